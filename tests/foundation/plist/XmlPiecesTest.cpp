// Tests of the parse in pieces on several threads, which must build the table and the
// messages of the parse on one thread: small archives under many cuttings, damage anywhere,
// expat running out of memory in a piece, the defaults, and the archives of the corpus.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/plist/PropertyList.h"
#include "foundation/plist/XmlPlist.h"
#include "tests/foundation/plist/XmlTestDocuments.h"
#include "tests/support/Corpus.h"
#include "tests/support/Sanitizers.h"

namespace foundation {
namespace {

using namespace xml_testing;

// Every node of `expected`, referenced or not, must be in `actual` under the same id: the same
// kind, the same value, the same children, and its text at the same place in the byte buffer.
void expectSameTable(const PropertyListDocument& expected, const PropertyListDocument& actual) {
  ASSERT_EQ(actual.root(), expected.root());
  const std::uint8_t* expectedBase = nullptr;
  const std::uint8_t* actualBase = nullptr;
  auto expectSameBytes = [&](NodeId node, std::span<const std::uint8_t> want,
                             std::span<const std::uint8_t> got) {
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin(), got.end())) << "node " << node;
    if (expectedBase == nullptr) {
      expectedBase = want.data();
      actualBase = got.data();
    }
    EXPECT_EQ(got.data() - actualBase, want.data() - expectedBase) << "node " << node;
  };
  for (NodeId node = 0;; ++node) {
    NodeKind kind;
    try {
      kind = expected.kind(node);
    } catch (const PropertyListError&) {
      EXPECT_THROW(actual.kind(node), PropertyListError) << "node " << node << " is extra";
      return;
    }
    ASSERT_EQ(actual.kind(node), kind) << "node " << node;
    switch (kind) {
      case NodeKind::Boolean:
        EXPECT_EQ(actual.boolean(node), expected.boolean(node)) << "node " << node;
        break;
      case NodeKind::Integer:
        EXPECT_EQ(actual.integer(node).bits, expected.integer(node).bits) << "node " << node;
        EXPECT_EQ(actual.integer(node).isUnsigned, expected.integer(node).isUnsigned);
        break;
      case NodeKind::Real:
      case NodeKind::Date: {
        const double want = expected.real(node);
        const double got = actual.real(node);
        EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << "node " << node;
        break;
      }
      case NodeKind::Uid:
        EXPECT_EQ(actual.uid(node), expected.uid(node)) << "node " << node;
        break;
      case NodeKind::Data:
        expectSameBytes(node, expected.data(node), actual.data(node));
        break;
      case NodeKind::String:
        expectSameBytes(node, expected.string(node).bytes, actual.string(node).bytes);
        break;
      case NodeKind::Array:
        ASSERT_EQ(actual.count(node), expected.count(node)) << "node " << node;
        for (std::size_t i = 0; i < expected.count(node); ++i) {
          EXPECT_EQ(actual.element(node, i), expected.element(node, i)) << "node " << node;
        }
        break;
      case NodeKind::Dictionary:
        ASSERT_EQ(actual.count(node), expected.count(node)) << "node " << node;
        for (std::size_t i = 0; i < expected.count(node); ++i) {
          EXPECT_EQ(actual.key(node, i), expected.key(node, i)) << "node " << node;
          EXPECT_EQ(actual.value(node, i), expected.value(node, i)) << "node " << node;
        }
        break;
      default:
        ADD_FAILURE() << "node " << node << " has kind " << static_cast<int>(kind);
        break;
    }
  }
}

XmlParallelism inPieces(std::size_t pieceBytes, unsigned threads, std::size_t tailBytes) {
  XmlParallelism parallelism;
  parallelism.minimumBytes = 0;
  parallelism.threads = threads;
  parallelism.pieceBytes = pieceBytes;
  parallelism.tailBytes = tailBytes;
  return parallelism;
}

XmlParallelism whole() {
  XmlParallelism parallelism;
  parallelism.minimumBytes = std::numeric_limits<std::size_t>::max();
  return parallelism;
}

// The ways of cutting a small document that the tests try: pieces from a byte (most cuts
// are then missed) to a few hundred bytes, on one thread, on a few, and on more threads than
// pieces; the tail left to the calling thread from nothing to a few records.
struct Cutting {
  std::size_t pieceBytes;
  unsigned threads;
  std::size_t tailBytes;
};
constexpr Cutting kCuttings[] = {
    {1, 3, 0},   {7, 2, 0},   {16, 4, 0},   {16, 1, 100},    {50, 3, 0},
    {97, 8, 40}, {200, 5, 0}, {600, 16, 0}, {2000, 2, 1000},
};
constexpr Cutting kFineCutting = {16, 4, 0};

// One object of a keyed archive as plutil writes it, a tab per level, at the indentation of
// the elements of `$objects`: a record that mixes every value kind, and its name.
std::string indentedRecord(std::size_t index, std::string_view indent) {
  const std::string n = std::to_string(index);
  const std::string i2 = std::string(indent) + "\t";
  const std::string i3 = i2 + "\t";
  return std::string(indent) + "<dict>" + i2 + "<key>$class</key>" + i2 + "<dict>" + i3 +
         "<key>CF$UID</key>" + i3 + "<integer>1</integer>" + i2 + "</dict>" + i2 +
         "<key>name</key>" + i2 + "<dict>" + i3 + "<key>CF$UID</key>" + i3 + "<integer>" +
         std::to_string(index + 1) + "</integer>" + i2 + "</dict>" + i2 + "<key>count</key>" + i2 +
         "<integer>" + n + "</integer>" + i2 + "<key>ratio</key>" + i2 + "<real>" + n +
         ".25</real>" + i2 + "<key>flag</key>" + i2 + (index % 2 == 0 ? "<true/>" : "<false/>") +
         i2 + "<key>blob</key>" + i2 + "<data>" + i2 + "AAECAwQF" + n.substr(0, 1) + "A==" + i2 +
         "</data>" + i2 + "<key>when</key>" + i2 + "<date>2001-01-01T00:00:0" + n.substr(0, 1) +
         "Z</date>" + i2 + "<key>tags</key>" + i2 + "<array>" + i3 + "<string>a " + n +
         "</string>" + i3 + "<string>b</string>" + i2 + "</array>" + std::string(indent) +
         "</dict>" + std::string(indent) + "<string>Record " + n + "</string>";
}

// A keyed archive whose `$objects` hold `records` records, each followed by `extra` (which
// begins with its own indentation), with `$top` and `$version` after the objects.
std::string indentedArchive(std::size_t records, std::string_view extra = "",
                            std::string_view lineBreak = "\n") {
  const std::string i1 = std::string(lineBreak) + "\t";
  const std::string i2 = i1 + "\t";
  std::string xml = std::string(kPrologue) + "<plist version=\"1.0\">" + std::string(lineBreak) +
                    "<dict>" + i1 + "<key>$archiver</key>" + i1 +
                    "<string>NSKeyedArchiver</string>" + i1 + "<key>$objects</key>" + i1 +
                    "<array>" + i2 + "<string>$null</string>";
  for (std::size_t i = 0; i < records; ++i) {
    xml += indentedRecord(i, i2);
    xml += extra;
  }
  return xml + i1 + "</array>" + i1 + "<key>$top</key>" + i1 + "<dict>" + i2 + "<key>root</key>" +
         i2 + "<dict><key>CF$UID</key><integer>1</integer></dict>" + i1 + "</dict>" + i1 +
         "<key>$version</key>" + i1 + "<integer>100000</integer>" + std::string(lineBreak) +
         "</dict>" + std::string(lineBreak) + "</plist>" + std::string(lineBreak);
}

std::string replacedOnce(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The same archive with no white space between elements.
std::string keyedArchiveOnOneLine(std::size_t records) {
  std::string xml = indentedArchive(records);
  std::erase_if(xml, [](char c) { return c == '\t' || c == '\n'; });
  return xml;
}

// What the parse in pieces must do with a document: join its pieces, however it is cut;
// parse it again whole after a part failed, under the fine cutting (and match the whole
// parse under every cutting); or not try pieces at all.
enum class Expected { Joined, Reparsed, Whole };

struct PiecesCase {
  std::string_view name;
  std::string xml;
  Expected expected;
};

const PiecesCase kPiecesCases[] = {
    {"records", indentedArchive(60), Expected::Joined},
    {"cuts sought inside a long CDATA section",
     indentedArchive(30,
                     "\n\t\t<string><![CDATA[<dict>\n\t\t\tand\n\t\t]]>after\n"
                     "\t\t&amp;</string>"),
     Expected::Joined},
    {"a CDATA section holding a start tag at the array's indentation",
     indentedArchive(30, "\n\t\t<string><![CDATA[x\n\t\t<dict>]]></string>"), Expected::Reparsed},
    {"comments between the elements",
     indentedArchive(30, "\n\t\t<!-- a note\n\t\t  on two lines -->"), Expected::Joined},
    {"a comment holding a start tag at the array's indentation",
     indentedArchive(30, "\n\t\t<!--\n\t\t<dict>\n\t\t-->"), Expected::Reparsed},
    {"a processing instruction holding a start tag",
     indentedArchive(30, "\n\t\t<?note\n\t\t<dict>?>"), Expected::Reparsed},
    {"multi-line strings", indentedArchive(30, "\n\t\t<string>first\n\t\tsecond\n\t\t</string>"),
     Expected::Joined},
    {"nested arrays at the array's indentation",
     indentedArchive(30, "\n\t\t<array>\n\t\t<string>inner</string>\n\t\t<array/>\n\t\t</array>"),
     Expected::Reparsed},
    {"entities and character references",
     indentedArchive(30, "\n\t\t<string>&amp;&lt;&#x1F600;&#65;\n\t\t&gt;&quot;</string>"),
     Expected::Joined},
    {"uids among the objects",
     indentedArchive(30,
                     "\n\t\t<dict>\n\t\t\t<key>CF$UID</key>\n\t\t\t<integer>3</integer>"
                     "\n\t\t</dict>"),
     Expected::Joined},
    // Only the last piece ends inside a construct: no later piece can notice.
    {"the last object holding a start tag at the array's indentation",
     replacedOnce(indentedArchive(30), "<string>Record 29</string>",
                  "<string>Record 29</string>\n\t\t<string><![CDATA[x\n\t\t<dict>]]></string>"),
     Expected::Reparsed},
    {"empty containers", indentedArchive(30, "\n\t\t<dict/>\n\t\t<array/>\n\t\t<dict></dict>"),
     Expected::Joined},
    {"line breaks CR LF", indentedArchive(30, "", "\r\n"), Expected::Joined},
    // A cut after a lone CR, which expat holds back at the end of the first part.
    {"line breaks CR", indentedArchive(30, "", "\r"), Expected::Joined},
    {"objects not indented", keyedArchiveOnOneLine(40), Expected::Whole},
    {"objects indented without a line break",
     replacedOnce(indentedArchive(30), "<array>\n\t\t<string>$null", "<array>\t\t<string>$null"),
     Expected::Whole},
    {"an empty objects array",
     replacedOnce(indentedArchive(30), "<key>$objects</key>",
                  "<key>$objects</key>\n\t<array>"
                  "\n\t</array>\n\t<key>more</key>"),
     Expected::Whole},
    {"objects key first met in a nested dictionary",
     replacedOnce(indentedArchive(30), "\t<key>$archiver</key>",
                  "\t<key>$other</key>\n\t<dict>\n\t\t<key>$objects</key>\n\t\t<array>\n\t\t\t"
                  "<string>x</string>\n\t\t\t<string>y</string>\n\t\t\t<string>z</string>"
                  "\n\t\t</array>\n\t</dict>\n\t<key>$archiver</key>"),
     Expected::Reparsed},
    {"objects key first met in a comment",
     replacedOnce(indentedArchive(30), "\t<key>$archiver</key>",
                  "<!-- <key>$objects</key> <array>\n\t\t<string> -->\n\t<key>$archiver</key>"),
     Expected::Reparsed},
};

std::string describe(const Cutting& cutting) {
  return "pieces of " + std::to_string(cutting.pieceBytes) + " bytes on " +
         std::to_string(cutting.threads) + " threads, tail " + std::to_string(cutting.tailBytes);
}

void expectOutcome(Expected expected, const Cutting& cutting, const XmlParseOutcome& outcome) {
  switch (expected) {
    case Expected::Joined:
      EXPECT_GT(outcome.piecesJoined, 0u);
      EXPECT_FALSE(outcome.reparsed);
      break;
    case Expected::Reparsed:  // coarser cuttings may miss the trap
      if (cutting.pieceBytes == kFineCutting.pieceBytes && cutting.tailBytes == 0) {
        EXPECT_EQ(outcome.piecesJoined, 0u);
        EXPECT_TRUE(outcome.reparsed);
      }
      break;
    case Expected::Whole:
      EXPECT_EQ(outcome.piecesJoined, 0u);
      EXPECT_FALSE(outcome.reparsed);
      break;
  }
}

TEST(XmlPiecesTest, PiecesJoinIntoTheTableOfTheWholeParse) {
  for (const PiecesCase& c : kPiecesCases) {
    SCOPED_TRACE(c.name);
    const auto expected = openXmlPropertyList(bytesOf(c.xml), whole());
    for (const Cutting& cutting : kCuttings) {
      SCOPED_TRACE(describe(cutting));
      XmlParseOutcome outcome;
      const auto actual = openXmlPropertyList(
          bytesOf(c.xml), inPieces(cutting.pieceBytes, cutting.threads, cutting.tailBytes),
          &outcome);
      expectSameTable(*expected, *actual);
      expectOutcome(c.expected, cutting, outcome);
    }
  }
}

// Damage anywhere, in a piece or in the parts that the calling thread parses, must be
// reported as the whole parse reports it, at the same line and column.
const PiecesCase kBrokenPiecesCases[] = {
    {"a bad integer in a later piece",
     replacedOnce(indentedArchive(40), "<integer>33</integer>", "<integer>3x3</integer>"),
     Expected::Reparsed},
    {"an element left open in a piece",
     replacedOnce(indentedArchive(40),
                  "<string>a 20</string>\n\t\t\t\t<string>b</string>\n\t\t\t</array>",
                  "<string>a 20</string>\n\t\t\t\t<string>b</string>"),
     Expected::Reparsed},
    {"bad base64 in a piece",
     replacedOnce(indentedArchive(40), "<string>Record 25</string>", "<data>AA!A</data>"),
     Expected::Reparsed},
    {"an undefined entity in a piece",
     replacedOnce(indentedArchive(40), "<string>Record 25</string>", "<string>&nbsp;</string>"),
     Expected::Reparsed},
    {"an undefined entity in a piece of a document without a DTD",
     replacedOnce(
         replacedOnce(indentedArchive(40), "<string>Record 25</string>", "<string>&nbsp;</string>"),
         kPrologue, ""),
     Expected::Reparsed},
    {"text between the objects",
     replacedOnce(indentedArchive(40), "\n\t\t<string>Record 25",
                  "\n\t\toops\n\t\t<string>Record 25"),
     Expected::Reparsed},
    {"a plist inside a piece",
     replacedOnce(indentedArchive(40), "<string>Record 25</string>", "<plist/>"),
     Expected::Reparsed},
    // What looks like the objects array starts in a comment that ends inside the first
    // piece, where it parses as text of a string: the calling thread must see that it has
    // not met the array's start tag.
    {"objects key met in a comment inside another array",
     replacedOnce(indentedArchive(40), "\t<key>$objects</key>\n\t<array>\n\t\t<string>$null",
                  "\t<key>a</key>\n\t<array><!-- <key>$objects</key>\n\t<array>\n\t\t"
                  "<string>x -->"),
     Expected::Reparsed},
    // Scalars refused before their end, in a piece and after the pieces.
    {"a long wrong integer in a piece",
     replacedOnce(indentedArchive(40), "<integer>33</integer>",
                  "<integer>\n\t\t\t3x" + std::string(300, '3') + "\n\t\t\t</integer>"),
     Expected::Reparsed},
    {"a long date in a piece",
     replacedOnce(indentedArchive(40), "<string>Record 25</string>",
                  "<date>2001-01-01T00:00:00Z " + std::string(300, '0') + "</date>"),
     Expected::Reparsed},
    {"a real too long after the pieces",
     replacedOnce(indentedArchive(40), "<string>Record 39</string>",
                  "<real>" + std::string(3000, '1') + "</real>"),
     Expected::Joined},
    {"a fault before the objects",
     replacedOnce(indentedArchive(40), "<string>NSKeyedArchiver</string>",
                  "<strin>NSKeyedArchiver</strin>"),
     Expected::Reparsed},
    {"an entity declaration",
     std::string("<!DOCTYPE plist [<!ENTITY x \"y\">]>\n") +
         indentedArchive(40).substr(kPrologue.size()),
     Expected::Reparsed},
    {"a fault in the last object, parsed after the pieces",
     replacedOnce(indentedArchive(40), "<string>Record 39</string>",
                  "<string>Record 39</string>\n\t\t<integer>4x</integer>"),
     Expected::Joined},
    {"an unknown element after the pieces",
     replacedOnce(indentedArchive(40), "<string>Record 39</string>",
                  "<string>Record 39</string><bogus/>"),
     Expected::Joined},
    {"a key without its value after the objects",
     replacedOnce(indentedArchive(40), "\n\t<integer>100000</integer>", ""), Expected::Joined},
    {"junk after the root element", indentedArchive(40) + "<plist/>\n", Expected::Joined},
    {"a document cut short after the pieces",
     indentedArchive(40).substr(0, indentedArchive(40).find("Record 39")), Expected::Joined},
};

TEST(XmlPiecesTest, PiecesFailWithTheMessagesOfTheWholeParse) {
  for (const PiecesCase& c : kBrokenPiecesCases) {
    SCOPED_TRACE(c.name);
    std::string expected = "(no error)";
    try {
      openXmlPropertyList(bytesOf(c.xml), whole());
    } catch (const PropertyListError& error) {
      expected = error.what();
    }
    ASSERT_NE(expected, "(no error)");
    for (const Cutting& cutting : kCuttings) {
      SCOPED_TRACE(describe(cutting));
      XmlParseOutcome outcome;
      std::string actual = "(no error)";
      try {
        openXmlPropertyList(bytesOf(c.xml),
                            inPieces(cutting.pieceBytes, cutting.threads, cutting.tailBytes),
                            &outcome);
      } catch (const PropertyListError& error) {
        actual = error.what();
      }
      EXPECT_EQ(actual, expected);
      if (cutting.pieceBytes == kFineCutting.pieceBytes && cutting.tailBytes == 0) {
        expectOutcome(c.expected, cutting, outcome);
      }
    }
  }
}

// What opening `xml` throws in a child process whose address space is limited to what it
// uses already plus `room`: "bad_alloc", the message of a PropertyListError, or "(no error)".
std::string failureUnderMemoryLimit(const std::string& xml, const XmlParallelism& parallelism,
                                    std::size_t room) {
  int channel[2];
  if (pipe(channel) != 0) return "(no pipe)";
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    std::string said = "(no error)";
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) _exit(127);
    std::fclose(statm);
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
    const struct rlimit rl { limit, limit };
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(127);
    try {
      openXmlPropertyList(bytesOf(xml), parallelism);
    } catch (const std::bad_alloc&) {
      said = "bad_alloc";
    } catch (const PropertyListError& error) {
      said = error.what();
    }
    [[maybe_unused]] ssize_t wrote = write(channel[1], said.data(), said.size());
    _exit(0);
  }
  close(channel[1]);
  std::string heard;
  char buffer[256];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) heard.append(buffer, got);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return heard;
}

// Expat holds a start tag whole while it reads it: when memory runs out there, the reader
// throws std::bad_alloc, as every other shortage does, not a fault of the document; in a
// piece of the parse on several threads too.
TEST(XmlPiecesTest, ExpatRunningOutOfMemoryIsBadAlloc) {
  if (test_support::kUnderSanitizer) {
    GTEST_SKIP() << "sanitizers reserve address space far beyond the program's own";
  }
  const std::string attribute(20'000'000, 'x');
  const std::string big = "<plist version=\"1.0\" a=\"" + attribute + "\"><true/></plist>";
  EXPECT_EQ(failureUnderMemoryLimit(big, whole(), std::size_t{24} << 20), "bad_alloc");
  const std::string archive = replacedOnce(indentedArchive(40), "<string>Record 25</string>",
                                           "<dict a=\"" + attribute + "\"/>");
  EXPECT_EQ(failureUnderMemoryLimit(archive, inPieces(4000, 4, 0), std::size_t{24} << 20),
            "bad_alloc");
  // With room enough, the same documents read.
  EXPECT_EQ(failureUnderMemoryLimit(big, whole(), std::size_t{512} << 20), "(no error)");
  EXPECT_EQ(failureUnderMemoryLimit(archive, inPieces(4000, 4, 0), std::size_t{512} << 20),
            "(no error)");
}

// The defaults: a document of several mebibytes is cut for the hardware's threads.
TEST(XmlPiecesTest, ALargeArchiveIsParsedInPiecesByDefault) {
  const std::string xml = indentedArchive(8000);
  ASSERT_GT(xml.size(), XmlParallelism{}.minimumBytes);
  const auto expected = openXmlPropertyList(bytesOf(xml), whole());
  XmlParseOutcome outcome;
  const auto actual = openXmlPropertyList(bytesOf(xml), XmlParallelism{}, &outcome);
  expectSameTable(*expected, *actual);
  if (std::thread::hardware_concurrency() >= 2) {
    EXPECT_GE(outcome.piecesJoined, std::min(std::thread::hardware_concurrency(), 8u));
  }
  EXPECT_FALSE(outcome.reparsed);
  expectSameTable(*expected, *openXmlPropertyList(bytesOf(xml)));

  // Below the threshold, the same document is parsed whole.
  XmlParallelism higher;
  higher.minimumBytes = xml.size() + 1;
  openXmlPropertyList(bytesOf(xml), higher, &outcome);
  EXPECT_EQ(outcome.piecesJoined, 0u);
}

// The archives of the corpus, cut finely, read as they do whole.
TEST(XmlPiecesTest, CorpusArchivesReadAlikeInPieces) {
  const std::filesystem::path corpus = test_support::corpusRoot();
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  std::size_t joined = 0;
  for (const auto& file : test_support::corpusFiles()) {
    const std::vector<std::uint8_t> bytes = test_support::readBytes(file.path);
    if (!looksLikeXml(bytes)) continue;
    SCOPED_TRACE(file.path.string());
    const auto expected = openXmlPropertyList(bytes, whole());
    for (const Cutting& cutting : kCuttings) {
      SCOPED_TRACE(describe(cutting));
      XmlParseOutcome outcome;
      const auto actual = openXmlPropertyList(
          bytes, inPieces(cutting.pieceBytes, cutting.threads, cutting.tailBytes), &outcome);
      expectSameTable(*expected, *actual);
      if (outcome.piecesJoined > 0) ++joined;
    }
  }
  EXPECT_GT(joined, 0u) << "no archive of the corpus was parsed in pieces";
}
}  // namespace
}  // namespace foundation
