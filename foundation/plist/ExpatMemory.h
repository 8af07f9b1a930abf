// Expat's memory for one parser. Expat keeps two blocks for every element open at once, of
// 88 and 32 bytes; the C library's allocator rounds them up and heads them, to 96 and 48
// bytes, which for a document of deeply nested arrays (15 bytes of the file a level) is most
// of what the parse costs. Here blocks of up to 128 bytes come from slabs of blocks of one
// size, at their size, with no header; larger blocks come from the C library. A freed block
// goes on its size's free list, and every slab goes with the memory.
//
// Expat's memory functions take no argument to say whose memory they serve, so the memory
// a thread's calls into a parser use is named by a `Use` in scope around each of them
// (creating it, parsing, freeing it). Internal to the XML reader.
#pragma once

#include <expat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

namespace foundation::xml {

class ExpatMemory {
 public:
  ExpatMemory() = default;
  ExpatMemory(const ExpatMemory&) = delete;
  ExpatMemory& operator=(const ExpatMemory&) = delete;
  ~ExpatMemory();

  // The functions to create a parser with (XML_ParserCreate_MM).
  static const XML_Memory_Handling_Suite& suite();

  // Makes `memory` the memory of this thread's calls into expat while it is in scope.
  class Use {
   public:
    explicit Use(ExpatMemory& memory) : previous_(current_) { current_ = &memory; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { current_ = previous_; }

   private:
    ExpatMemory* previous_;
  };

  // Bytes held in slabs, used or free (for tests).
  std::size_t slabBytes() const { return slabBytes_; }

 private:
  static constexpr std::size_t kGrain = 8;
  static constexpr std::size_t kLargest = 128;  // larger blocks come from the C library
  static constexpr std::size_t kFirstSlab = 4096;
  static constexpr std::size_t kLargestSlab = std::size_t{1} << 20;

  struct SizeClass {
    void* free = nullptr;  // each free block holds the next
    std::byte* next = nullptr;
    std::byte* end = nullptr;
    std::size_t slabBytes = 0;  // of the last slab
  };

  struct Slab {
    std::uintptr_t end;
    std::uint32_t blockSize;
  };

  static void* allocateCurrent(std::size_t size);
  static void* reallocateCurrent(void* block, std::size_t size);
  static void freeCurrent(void* block);

  void* allocate(std::size_t size);
  void* reallocate(void* block, std::size_t size);
  void release(void* block);
  // The size of a block of a slab of this memory, or 0 when `block` is not one.
  std::uint32_t blockSizeOf(const void* block);
  void* allocateFromNewSlab(SizeClass& sizeClass, std::size_t blockSize);

  static thread_local ExpatMemory* current_;

  std::array<SizeClass, kLargest / kGrain> classes_;
  std::map<std::uintptr_t, Slab> slabs_;  // by start
  std::size_t slabBytes_ = 0;
  // The slab found last: frees come in runs from one slab.
  std::uintptr_t lastStart_ = 0;
  std::uintptr_t lastEnd_ = 0;
  std::uint32_t lastBlockSize_ = 0;
};

}  // namespace foundation::xml
