#include "foundation/ObjectZone.h"

#include <cstring>
#include <memory>

#include "foundation/Object.h"

namespace foundation {

ObjectZone::~ObjectZone() {
  for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) (*it)->~NSObject();
}

void* ObjectZone::allocate(std::size_t size, std::size_t alignment) {
  std::size_t padding = reinterpret_cast<std::uintptr_t>(cursor_) % alignment;
  if (padding != 0) padding = alignment - padding;
  if (cursor_ == nullptr || padding + size > remaining_) {
    std::size_t blockSize = size + alignment > kBlockSize ? size + alignment : kBlockSize;
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(blockSize));
    blocksBytes_ += blockSize;
    cursor_ = blocks_.back().get();
    remaining_ = blockSize;
    padding = reinterpret_cast<std::uintptr_t>(cursor_) % alignment;
    if (padding != 0) padding = alignment - padding;
  }
  void* result = cursor_ + padding;
  cursor_ += padding + size;
  remaining_ -= padding + size;
  return result;
}

std::string_view ObjectZone::copyText(std::string_view text) {
  if (text.empty()) return {};
  char* copy = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

}  // namespace foundation
