// The XML reader's node table, shared by the parts that fill it (XmlTableBuilder.h, and the
// parse in pieces that joins the tables of several builders) and the document that reads it
// (XmlPlist.cpp). A table is three growing arrays: the nodes, the children of every container
// as one contiguous id range, and one byte buffer holding every decoded string and data
// value. Whoever holds the arrays owns them; the document takes them over when it is made.
// Internal to the XML reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "foundation/io/HugePages.h"
#include "foundation/plist/PropertyList.h"

namespace foundation::xml {

// One value of the document. `word` holds the integer bits, the bits of a double (Real,
// Date), the UID, the offset of a string or data value in the byte buffer, or the index of
// a container's first child in the children vector; `length` holds the byte length or the
// number of children (a dictionary's children alternate key, value).
// Packed: a document of empty containers holds a node for every 7 bytes of the file, and the
// two bytes of padding would be an eighth of its table; x86 reads the unaligned word at no
// cost.
struct [[gnu::packed]] Node {
  std::uint64_t word = 0;
  std::uint32_t length = 0;
  NodeKind kind = NodeKind::Null;
  bool flag = false;  // Boolean: the value; Integer: stored above 2^63 - 1.
};
static_assert(sizeof(Node) == 14);

// A growing array of trivially copyable values in one block of malloc'd memory. It grows by
// realloc, which moves a large block by remapping its pages: the table never needs its old
// and new storage at once, as a std::vector's growth does, and capacity never written costs
// no memory.
template <typename T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowingArray() = default;
  GrowingArray(GrowingArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  GrowingArray& operator=(GrowingArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~GrowingArray() { std::free(data_); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t index) { return data_[index]; }
  const T& operator[](std::size_t index) const { return data_[index]; }
  T& back() { return data_[size_ - 1]; }

  void push_back(const T& value) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = value;
  }
  void pop_back() { --size_; }
  void append(const T* values, std::size_t count) {
    if (count > capacity_ - size_) grow(size_ + count);
    if (count != 0) std::memcpy(data_ + size_, values, count * sizeof(T));
    size_ += count;
  }
  void truncate(std::size_t size) { size_ = size; }

  // Room for `capacity` values, advised onto huge pages. Only the first block is advised:
  // advice given again after a block has been remapped makes the system fault pages of the
  // whole new block in, about doubling what the array costs.
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    const bool first = data_ == nullptr;
    reallocate(capacity);
    if (first) adviseHugePages(data_, capacity_ * sizeof(T));
  }

 private:
  void grow(std::size_t needed) {
    if (needed > std::numeric_limits<std::size_t>::max() / sizeof(T) / 2) throw std::bad_alloc();
    reallocate(std::max({needed, capacity_ * 2, std::size_t{16}}));
  }

  void reallocate(std::size_t capacity) {
    void* moved = std::realloc(data_, capacity * sizeof(T));
    if (moved == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(moved);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The document over a finished table, which it takes over; `root` is the id of the root
// value. Immutable once made, so any number of decode passes may read it at once.
std::unique_ptr<PropertyListDocument> documentOverTable(GrowingArray<Node> nodes,
                                                        GrowingArray<std::uint32_t> children,
                                                        GrowingArray<std::uint8_t> bytes,
                                                        NodeId root);

}  // namespace foundation::xml
