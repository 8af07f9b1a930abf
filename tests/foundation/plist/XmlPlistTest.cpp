// Tests of the XML reader's documents: every value form read through the accessors, the
// accessors' own checks, and every XML file of the shared corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/plist/PropertyList.h"
#include "foundation/plist/XmlPlist.h"
#include "tests/foundation/plist/XmlTestDocuments.h"
#include "tests/support/Corpus.h"

namespace foundation {
namespace {

using namespace xml_testing;

// One row of the table below. The value is wrapped into a whole document, read, and rendered back
// to text, so a row checks the kind as well as the content.
struct ValueCase {
  std::string_view value;  // the XML of the plist's one value
  // The notation keeps the kinds apart: <real>1</real> must give real(1) and not the 1 of an
  // integer, data shows as hex, and an integer above 2^63 - 1 carries a trailing u. Dates show as
  // seconds from 2001-01-01 UTC: 2020-01-06T10:40:00Z is 6944 days and 38400 seconds later, 6944 *
  // 86400 + 38400 = 600000000.
  std::string_view rendered;
};

// Every kind, the empty forms, entities, and the number and date forms the reader accepts.
constexpr ValueCase kValueCases[] = {
    {"<true/>", "true"},
    {"<false/>", "false"},
    {"<true></true>", "true"},
    {"<string>Hello, World!</string>", R"("Hello, World!")"},
    {"<string/>", R"("")"},
    {"<string></string>", R"("")"},
    {"<string>caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80</string>",
     "\"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\""},
    {"<string>&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos;</string>", R"("<a> & \"b\" 'c'")"},
    {"<string>&#65;&#x42;&#x1F600;</string>", "\"AB\xF0\x9F\x98\x80\""},
    {"<string><![CDATA[<dict> & ]]>tail</string>", R"("<dict> & tail")"},
    {"<string>  two\nlines\t</string>", R"("  two\x0alines\x09")"},
    {"<string>a<!-- note -->b<?pi x?>c</string>", R"("abc")"},
    {"<integer>0</integer>", "0"},
    {"<integer>-0</integer>", "0"},
    {"<integer>+42</integer>", "42"},
    {"<integer> \n\t-17\n </integer>", "-17"},
    {"<integer>&#49;2</integer>", "12"},
    {"<integer>0x1F</integer>", "31"},
    {"<integer>0XfF</integer>", "255"},
    {"<integer>-0x10</integer>", "-16"},
    {"<integer>9223372036854775807</integer>", "9223372036854775807"},
    {"<integer>9223372036854775808</integer>", "9223372036854775808u"},
    {"<integer>18446744073709551615</integer>", "18446744073709551615u"},
    {"<integer>0xFFFFFFFFFFFFFFFF</integer>", "18446744073709551615u"},
    {"<integer>-9223372036854775808</integer>", "-9223372036854775808"},
    {"<real>1.5</real>", "real(1.5)"},
    {"<real>-0.25</real>", "real(-0.25)"},
    {"<real>1</real>", "real(1)"},
    {"<real> 1e3 </real>", "real(1000)"},
    {"<real>+2.5E-2</real>", "real(0.025)"},
    {"<real>.5</real>", "real(0.5)"},
    {"<real>5.</real>", "real(5)"},
    {"<real>4.9406564584124654e-324</real>", "real(5e-324)"},
    {"<real>nan</real>", "real(nan)"},
    {"<real>NaN</real>", "real(nan)"},
    {"<real>inf</real>", "real(inf)"},
    {"<real>+inf</real>", "real(inf)"},
    {"<real>-inf</real>", "real(-inf)"},
    {"<real>Infinity</real>", "real(inf)"},
    {"<real>-INFINITY</real>", "real(-inf)"},
    {"<date>2001-01-01T00:00:00Z</date>", "date(0)"},
    {"<date>2020-01-06T10:40:00Z</date>", "date(600000000)"},
    {"<date>2024-02-29T23:59:59Z</date>", "date(730943999)"},
    {"<date>\n 1970-01-01T00:00:00Z\n</date>", "date(-978307200)"},
    {"<date>2000-02-29T12:00:00Z</date>", "date(-26481600)"},
    {"<date>1900-03-01T00:00:00Z</date>", "date(-3182198400)"},
    {"<date>0001-01-01T00:00:00Z</date>", "date(-63113904000)"},
    {"<date>9999-12-31T23:59:59Z</date>", "date(252423993599)"},
    {"<data>YWJj</data>", "data(616263)"},
    {"<data>YQ==</data>", "data(61)"},
    {"<data>YWI=</data>", "data(6162)"},
    {"<data>\n\tAAEC\n\tAw QF Bg\ncI\tCQ = =\n</data>", "data(00010203040506070809)"},
    {"<data>+/+/</data>", "data(fbffbf)"},
    {"<data/>", "data()"},
    {"<data>\n</data>", "data()"},
    {"<array/>", "[]"},
    {"<array></array>", "[]"},
    {"<array> <true/>\n<integer>1</integer> <string>x</string> </array>", R"([true, 1, "x"])"},
    {"<dict/>", "{}"},
    {"<dict><key>b</key><integer>2</integer><key>a</key><array><dict/></array></dict>",
     R"({"b": 2, "a": [{}]})"},
    {"<dict><key/><string/></dict>", R"({"": ""})"},
    {"<dict><key>CF$UID</key><integer>7</integer></dict>", "uid(7)"},
    {"<dict>\n  <key>CF$UID</key>\n  <integer>0</integer>\n</dict>", "uid(0)"},
    {"<dict><key>CF$UID</key><integer>4294967296</integer></dict>", "uid(4294967296)"},
    {"<dict><key>CF$UID</key><integer>18446744073709551615</integer></dict>",
     "uid(18446744073709551615)"},
    {"<array><dict><key>CF$UID</key><integer>1</integer></dict><dict><key>CF$UID</key>"
     "<integer>2</integer></dict></array>",
     "[uid(1), uid(2)]"},
    // Only the exact one-pair form is a UID.
    {"<dict><key>CF$UID</key><integer>-1</integer></dict>", R"({"CF$UID": -1})"},
    {"<dict><key>CF$UID</key><string>1</string></dict>", R"({"CF$UID": "1"})"},
    {"<dict><key>CF$UID</key><integer>1</integer><key>x</key><true/></dict>",
     R"({"CF$UID": 1, "x": true})"},
    {"<dict><key>cf$uid</key><integer>1</integer></dict>", R"({"cf$uid": 1})"},
    {"<dict><key>CF$UID</key><dict><key>CF$UID</key><integer>3</integer></dict></dict>",
     R"({"CF$UID": uid(3)})"},
};

TEST(XmlPlistTest, ReadsEveryValueForm) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.value);
    // EXPECT rather than ASSERT, so one wrong form does not hide the rows after it; the trace
    // names the XML that failed.
    EXPECT_EQ(renderXml(document(c.value)), c.rendered);
  }
}

// Builds one small document with a dictionary, an array, a real and a date, then calls accessors
// with the wrong kind of node, an index past the end and ids that do not exist. The exact message
// is compared, because it has to name the node, its real kind and the kind wanted.
TEST(XmlPlistTest, AccessorsCheckTheNodeAndIndex) {
  const std::string xml = document(
      "<dict><key>list</key><array><real>2.5</real></array>"
      "<key>when</key><date>2001-01-01T00:01:00Z</date></dict>");
  auto doc = openXmlPropertyList(bytesOf(xml));
  const NodeId root = doc->root();
  // These two are ASSERTs because the pair positions 0 and 1 used next have a meaning only if the
  // root is a dictionary of two pairs.
  ASSERT_EQ(doc->kind(root), NodeKind::Dictionary);
  ASSERT_EQ(doc->count(root), 2u);
  // Pairs keep the order of the XML, so pair 0 is "list" with its array and pair 1 is "when" with
  // its date.
  const NodeId list = doc->value(root, 0);
  const NodeId when = doc->value(root, 1);
  // Keys are nodes of their own, with an id and the String kind, which is why they count in the
  // node total checked below.
  EXPECT_EQ(doc->kind(doc->key(root, 1)), NodeKind::String);
  // The date is one minute after 2001-01-01T00:00:00Z, hence 60.
  EXPECT_EQ(doc->real(when), 60.0);  // real() reads dates too
  EXPECT_EQ(doc->real(doc->element(list, 0)), 2.5);

  // Runs the call and gives back the text of its PropertyListError. A call that wrongly succeeds
  // gives "(no error)", which matches no expected message; an exception of another type is not
  // caught and fails the test.
  auto messageOf = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const PropertyListError& error) {
      return error.what();
    }
    return "(no error)";
  };
  // Node ids are put into the expected text from the variables, so the test does not depend on how
  // the reader numbers its nodes.
  EXPECT_EQ(messageOf([&] { doc->string(root); }),
            "property list node " + std::to_string(root) + " is a dictionary, not a string");
  EXPECT_EQ(messageOf([&] { doc->element(root, 0); }),
            "property list node " + std::to_string(root) + " is a dictionary, not an array");
  EXPECT_EQ(messageOf([&] { doc->key(list, 0); }),
            "property list node " + std::to_string(list) + " is an array, not a dictionary");
  EXPECT_EQ(messageOf([&] { doc->integer(when); }),
            "property list node " + std::to_string(when) + " is a date, not an integer");
  // count() serves two kinds, so its message has to name both.
  EXPECT_EQ(messageOf([&] { doc->count(when); }), "property list node " + std::to_string(when) +
                                                      " is a date, not an array or a dictionary");
  // The array holds one element, so index 1 is the first one out of range.
  EXPECT_EQ(messageOf([&] { doc->element(list, 1); }),
            "index 1 is past the end of array node " + std::to_string(list) + " (count 1)");
  EXPECT_EQ(messageOf([&] { doc->value(root, 2); }),
            "index 2 is past the end of dictionary node " + std::to_string(root) + " (count 2)");
  // An index whose pair slot would wrap around must not reach another pair.
  const std::size_t wrapping = std::numeric_limits<std::size_t>::max() / 2 + 1;
  // With a 64-bit size_t this index is 2^63. Doubled to find its pair it wraps to 0, the slot of
  // the first key, so a bounds check made after the multiplication would accept it; the index
  // itself has to be compared with the count.
  EXPECT_EQ(messageOf([&] { doc->key(root, wrapping); }),
            "index " + std::to_string(wrapping) + " is past the end of dictionary node " +
                std::to_string(root) + " (count 2)");
  // The six nodes are the root, the keys "list" and "when", the array, the real inside it and the
  // date.
  EXPECT_EQ(messageOf([&] { doc->kind(1000); }),
            "property list node 1000 does not exist (the document has 6 nodes)");
  // The largest id there is: a check that adds one to the id before comparing would wrap to 0 and
  // let it pass.
  EXPECT_EQ(messageOf([&] { doc->kind(~NodeId{0}); }),
            "property list node 18446744073709551615 does not exist (the document has 6 nodes)");
}

// Finds a key by a linear scan and returns the value of the first match. A missing key is recorded
// as a failure without stopping, and the root is returned so that the caller still holds an
// existing node. A caller that then reads it as a string gets a PropertyListError, as the root is
// a dictionary.
NodeId valueFor(const PropertyListDocument& doc, NodeId dictionary, std::string_view wanted) {
  for (std::size_t i = 0; i < doc.count(dictionary); ++i) {
    const StringBytes key = doc.string(doc.key(dictionary, i));
    // Compares raw bytes and does not look at the encoding, which suits the plain ASCII names
    // asked for here.
    if (std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()) ==
        wanted) {
      return doc.value(dictionary, i);
    }
  }
  ADD_FAILURE() << "no key " << wanted;
  return doc.root();
}

// Every XML file of the corpus is a keyed archive: its table must read whole, and every UID
// in it must name one of its `$objects`.
TEST(XmlPlistTest, ReadsEveryXmlArchiveOfTheCorpus) {
  const std::filesystem::path corpus = test_support::corpusRoot();
  // A machine without the corpus skips the test. A corpus that is present but holds no XML is a
  // failure instead, caught by the count at the end.
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  std::size_t xmlFiles = 0;
  for (const auto& file : test_support::corpusFiles()) {
    const std::vector<std::uint8_t> bytes = test_support::readBytes(file.path);
    if (!looksLikeXml(bytes)) continue;
    ++xmlFiles;
    SCOPED_TRACE(file.path.string());
    std::unique_ptr<PropertyListDocument> doc;
    try {
      doc = openXmlPropertyList(bytes);
    } catch (const PropertyListError& error) {
      ADD_FAILURE() << error.what();
      // An unreadable file is recorded and the loop moves on to the next. The ASSERTs further down
      // are stricter: they leave the whole test, so later files go unchecked.
      continue;
    }
    const NodeId root = doc->root();
    ASSERT_EQ(doc->kind(root), NodeKind::Dictionary);
    const StringBytes archiver = doc->string(valueFor(*doc, root, "$archiver"));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(archiver.bytes.data()),
                               archiver.bytes.size()),
              "NSKeyedArchiver");
    const NodeId objects = valueFor(*doc, root, "$objects");
    // A UID is an index into this table, so its size is the bound for each UID met in the walk.
    const std::size_t objectCount = doc->count(objects);
    ASSERT_GT(objectCount, 0u);

    std::size_t uids = 0;
    // Depth-first walk with its own stack, so deep nesting does not use up the call stack. It
    // starts at the root, which also holds `$objects`, so the table's entries are visited without
    // following any UID.
    std::vector<NodeId> todo{root};
    while (!todo.empty()) {
      const NodeId node = todo.back();
      todo.pop_back();
      switch (doc->kind(node)) {
        case NodeKind::Uid:
          // With 3 objects, the UIDs 0, 1 and 2 are valid and 3 is not.
          EXPECT_LT(doc->uid(node), objectCount);
          ++uids;
          break;
        case NodeKind::String:
          EXPECT_EQ(doc->string(node).encoding, StringBytes::Encoding::Utf8);
          break;
        case NodeKind::Array:
          for (std::size_t i = 0; i < doc->count(node); ++i) todo.push_back(doc->element(node, i));
          break;
        case NodeKind::Dictionary:
          for (std::size_t i = 0; i < doc->count(node); ++i) {
            // Keys are pushed as well as values, so the encoding check on strings covers them too.
            todo.push_back(doc->key(node, i));
            todo.push_back(doc->value(node, i));
          }
          break;
        // The remaining kinds have no children to push; reading them without an error is all that
        // is asked.
        default:
          break;
      }
    }
    // The root of every one of them is a UID, so a reader that left UID dictionaries as
    // dictionaries shows here.
    EXPECT_GT(uids, 0u);
  }
  EXPECT_GT(xmlFiles, 0u) << "the corpus holds no XML archive";
}
}  // namespace
}  // namespace foundation
