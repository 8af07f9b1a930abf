// Tests of expat's memory for one parser: small blocks from slabs at their size, freed
// blocks taken again, blocks that change size keeping their bytes, large blocks through the
// C library, and a parser's per-element blocks coming from it.
#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "foundation/plist/ExpatMemory.h"

namespace foundation::xml {
namespace {

const XML_Memory_Handling_Suite& suite() {
  return ExpatMemory::suite();
}

TEST(ExpatMemoryTest, SmallBlocksComeFromSlabsAndAreTakenAgainWhenFreed) {
  ExpatMemory memory;
  const ExpatMemory::Use use(memory);
  void* first = suite().malloc_fcn(88);
  void* second = suite().malloc_fcn(88);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_GT(memory.slabBytes(), 0u);
  // Blocks of one size lie side by side, at their size: no header between them.
  EXPECT_EQ(static_cast<std::byte*>(second) - static_cast<std::byte*>(first), 88);
  suite().free_fcn(first);
  EXPECT_EQ(suite().malloc_fcn(81), first);  // the same size class
  EXPECT_NE(suite().malloc_fcn(88), first);
}

TEST(ExpatMemoryTest, ReallocationKeepsTheBytes) {
  ExpatMemory memory;
  const ExpatMemory::Use use(memory);
  const struct {
    std::size_t from, to;
  } kCases[] = {{32, 24}, {32, 120}, {16, 4096}, {4096, 64}, {500, 9000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    auto* block = static_cast<unsigned char*>(suite().malloc_fcn(c.from));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < c.from; ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
    auto* moved = static_cast<unsigned char*>(suite().realloc_fcn(block, c.to));
    ASSERT_NE(moved, nullptr);
    for (std::size_t i = 0; i < std::min(c.from, c.to); ++i) {
      ASSERT_EQ(moved[i], static_cast<unsigned char>(i * 7 + 1)) << i;
    }
    suite().free_fcn(moved);
  }
  void* fresh = suite().realloc_fcn(nullptr, 40);
  EXPECT_NE(fresh, nullptr);
  suite().free_fcn(fresh);
}

TEST(ExpatMemoryTest, LargeBlocksAreTheCLibrarys) {
  ExpatMemory memory;
  const ExpatMemory::Use use(memory);
  void* large = suite().malloc_fcn(129);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(memory.slabBytes(), 0u);
  suite().free_fcn(large);  // to the C library: the sanitizers would report a bad free
}

// Expat keeps blocks for every open element; a parser made with the memory takes them from
// its slabs, and frees them there when it goes.
TEST(ExpatMemoryTest, AParsersElementBlocksComeFromItsSlabs) {
  constexpr std::size_t kDepth = 50'000;
  std::string xml;
  for (std::size_t i = 0; i < kDepth; ++i) xml += "<a>";
  for (std::size_t i = 0; i < kDepth; ++i) xml += "</a>";
  ExpatMemory memory;
  {
    const ExpatMemory::Use use(memory);
    XML_Parser parser = XML_ParserCreate_MM(nullptr, &suite(), nullptr);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE), XML_STATUS_OK);
    XML_ParserFree(parser);
  }
  EXPECT_GE(memory.slabBytes(), kDepth * 64);
}

}  // namespace
}  // namespace foundation::xml
