// The owner of every object made by one decode pass.
//
// A zone hands out objects from large blocks and destroys them all when it goes, so a
// graph with cycles needs no reference counting and a failed pass is freed in one step.
// Objects of a zone point at each other, at class objects (process-wide) and at bytes that
// the zone keeps alive through `retain` (the archive's bytes, for strings and data read in
// place). A zone is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace foundation {

class NSObject;

class ObjectZone {
 public:
  ObjectZone() = default;
  ObjectZone(const ObjectZone&) = delete;
  ObjectZone& operator=(const ObjectZone&) = delete;
  ~ObjectZone();

  // Constructs a T in the zone. The zone runs its destructor when it goes, unless the class
  // opts out by declaring `kZoneSkipsDestructor` true (NSObject declares it false): its
  // members then own nothing outside the zone (views, zone vectors, plain values), so there
  // is nothing to run. A class that forgets to decide is destroyed: the safe side. An object
  // of an opted-out class that comes to own something later hands itself to
  // `destroyWithZone` before it takes what it will own.
  template <typename T, typename... Args>
  T* make(Args&&... args) {
    static_assert(std::is_base_of_v<NSObject, T>);
    // Room in the list before the object exists, so that one made is always destroyed.
    if constexpr (!T::kZoneSkipsDestructor) reserveOneMore(owned_);
    void* memory = allocate(sizeof(T), alignof(T));
    T* object = new (memory) T(std::forward<Args>(args)...);
    if constexpr (!T::kZoneSkipsDestructor) owned_.push_back(object);
    return object;
  }
  void destroyWithZone(NSObject* object) {
    reserveOneMore(owned_);
    owned_.push_back(object);
  }

  // Raw storage that lives as long as the zone, for texts and arrays of pointers.
  void* allocate(std::size_t size, std::size_t alignment) {
    // The common case, inline: the current block has room.
    std::size_t padding = paddingFor(cursor_, alignment);
    if (cursor_ != nullptr && size <= remaining_ && padding <= remaining_ - size) {
      void* result = cursor_ + padding;
      cursor_ += padding + size;
      remaining_ -= padding + size;
      return result;
    }
    return allocateInNewBlock(size, alignment);
  }
  std::string_view copyText(std::string_view text);
  template <typename T>
  std::span<T> allocateArray(std::size_t count) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (count == 0) return {};
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* memory = allocate(sizeof(T) * count, alignof(T));
    return {static_cast<T*>(memory), count};
  }

  // Sizes the first block for objects made from an input of about `bytes` bytes, before the
  // zone has any: a small input takes one small block, which a later call of the allocator
  // serves again, instead of the default first block.
  void expectInputOf(std::size_t bytes);

  // Keeps `owner` alive for the zone's life (the bytes that its objects view).
  void retain(std::shared_ptr<const void> owner) { retained_.push_back(std::move(owner)); }

  std::size_t bytesAllocated() const { return blocksBytes_; }

 private:
  struct Block {
    std::byte* memory;
    std::size_t size;
    bool pooled;  // a huge-page block, which goes back to the pool; others to the heap
  };

  // Makes room for one more element, growing by doubling; throws before anything changes.
  template <typename T>
  static void reserveOneMore(std::vector<T>& list) {
    if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(16, 2 * list.size()));
  }
  // The bytes from `at` to the next multiple of `alignment`, a power of two.
  static std::size_t paddingFor(const std::byte* at, std::size_t alignment) {
    return (0 - reinterpret_cast<std::uintptr_t>(at)) & (alignment - 1);
  }
  // Starts a block with room for the request, and serves it from there.
  void* allocateInNewBlock(std::size_t size, std::size_t alignment);

  std::vector<Block> blocks_;
  std::size_t nextBlock_ = 0;
  std::byte* cursor_ = nullptr;
  std::size_t remaining_ = 0;
  std::size_t blocksBytes_ = 0;
  std::vector<NSObject*> owned_;
  std::vector<std::shared_ptr<const void>> retained_;
};

// A growable array whose storage lives in a zone: no allocation of its own to free, so
// objects holding one need no destructor. Growing copies into fresh zone storage (the old
// storage is not reused); callers that know the final size reserve it up front. Sizes are
// 32-bit, which keeps every collection object 8 bytes smaller; a capacity past that
// (more elements than a file of 4 GiB could name) throws std::bad_alloc.
template <typename T>
class ZoneVector {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t index) { return data_[index]; }
  const T& operator[](std::size_t index) const { return data_[index]; }
  std::span<T> view() { return {data_, size_}; }
  std::span<const T> view() const { return {data_, size_}; }

  void reserve(ObjectZone& zone, std::size_t capacity) {
    if (capacity <= capacity_) return;
    if (capacity > kMaxSize) throw std::bad_alloc();
    std::span<T> storage = zone.allocateArray<T>(capacity);
    std::uninitialized_copy(data_, data_ + size_, storage.data());
    data_ = storage.data();
    capacity_ = static_cast<std::uint32_t>(capacity);
  }
  void push_back(ObjectZone& zone, const T& value) {
    if (size_ == capacity_) grow(zone);
    new (data_ + size_++) T(value);
  }
  // Keeps the first `size` elements; the storage stays the zone's.
  void truncate(std::size_t size) {
    if (size < size_) size_ = static_cast<std::uint32_t>(size);
  }

 private:
  static constexpr std::size_t kMaxSize = UINT32_MAX;
  void grow(ObjectZone& zone) {
    if (capacity_ == kMaxSize) throw std::bad_alloc();
    reserve(zone, capacity_ < 4 ? 4 : std::min(std::size_t{capacity_} * 2, kMaxSize));
  }
  T* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

}  // namespace foundation
