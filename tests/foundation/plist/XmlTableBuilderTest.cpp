// Tests of the XML reader's table builder: the frame around the value, documents in the
// encodings expat knows, documents that must fail with their exact messages, deep nesting,
// and text that crosses the reader's feeding boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/plist/PropertyList.h"
#include "foundation/plist/XmlPlist.h"
#include "tests/foundation/plist/XmlTestDocuments.h"

namespace foundation {
namespace {

using namespace xml_testing;

// Each document holds the same `<true/>`, so one expected text serves them all and a difference
// can come only from the frame. The DOCTYPE that names a nonexistent file must still parse, so
// reading a property list may not depend on loading its DTD. The internal subset passes because it
// holds just a comment and a processing instruction; kBadCases shows that a declaration in the
// same place is refused.
TEST(XmlTableBuilderTest, AcceptsTheOptionalPartsOfTheFrame) {
  constexpr std::string_view kDocuments[] = {
      "<plist><true/></plist>",
      "<plist version=\"1.0\"><true/></plist>",
      "<?xml version=\"1.0\"?><plist><true/></plist>",
      "<!DOCTYPE plist SYSTEM \"file:///nonexistent/plist.dtd\"><plist><true/></plist>",
      "<!DOCTYPE plist [<!-- nothing declared --><?note x?>]><plist><true/></plist>",
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist>\n <true/>\n</plist>\n",
      "<!-- before --><plist><!-- in -->\n<true/><!-- after --></plist><!-- end -->\n",
  };
  // renderXml does not catch PropertyListError. A wrong rendering is recorded and the loop goes
  // on, but a refused document throws out of the test body, and the documents after it are not
  // tried.
  for (std::string_view xml : kDocuments) {
    SCOPED_TRACE(xml);
    EXPECT_EQ(renderXml(xml), "true");
  }
}

// Checks decoding from two-byte units, surrogate pairs included. The declaration says just
// "UTF-16" without a byte order, so the byte-order mark at the start has to settle it.
TEST(XmlTableBuilderTest, StringsOfAUtf16DocumentComeOutAsUtf8) {
  const std::u16string text =
      u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><string>caf\u00E9 \U0001F600"
      u"</string></plist>";
  std::string bytes;
  // Walks code units, not characters: U+1F600 is two units here, D83D DE00, and goes out as the
  // four bytes D8 3D DE 00. The high byte comes first, so the document is big-endian and its mark
  // becomes FE FF.
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit >> 8);
    bytes += static_cast<char>(unit & 0xFF);
  }
  // U+00E9 went in as 00 E9 and comes out as C3 A9. The surrogate pair becomes the single
  // four-byte sequence F0 9F 98 80; converting each surrogate by itself would give two three-byte
  // sequences instead.
  EXPECT_EQ(renderXml(bytes), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"");
}

// The encodings expat knows besides UTF-8, declared or marked: text comes out as UTF-8, and
// a fault is placed by characters, with or without a byte-order mark.
std::string encoded(std::u16string_view text, bool bigEndian, bool byteOrderMark) {
  std::string bytes;
  // Splits by shifting and masking, so the bytes do not depend on the byte order of the machine
  // that runs the test. For U+00E9 the high byte is 00 and the low byte E9, written as 00 E9 in
  // big-endian and E9 00 in little-endian.
  auto put = [&](char16_t unit) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  };
  // The mark goes through `put` like any other unit, so it always agrees with the byte order of
  // the text: FE FF for big-endian, FF FE for little-endian.
  if (byteOrderMark) put(u'\uFEFF');
  for (char16_t unit : text) put(unit);
  return bytes;
}

TEST(XmlTableBuilderTest, PlacesFaultsOfUtf16DocumentsByCharacter) {
  // The fault sits behind one accented letter and one character outside the basic plane, so that
  // counting characters, UTF-16 units and UTF-8 bytes gives three different columns. A document
  // with ASCII alone before the fault could not tell them apart.
  constexpr std::u16string_view kDamaged =
      u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<plist>\n<array>\n"
      u"  <string>caf\u00E9 \U0001F600</string> <integer>1x</integer>\n</array>\n</plist>\n";
  // Runs the four combinations of byte order and mark. Without a mark, the byte order has to be
  // found from the first bytes, where `<` is 3C 00 or 00 3C.
  for (const bool bigEndian : {false, true}) {
    for (const bool byteOrderMark : {false, true}) {
      SCOPED_TRACE(std::string(bigEndian ? "big" : "little") + "-endian" +
                   (byteOrderMark ? " with a byte-order mark" : ""));
      // Column 27 by characters: two spaces (1-2), `<string>` (3-10), four letters (11-14), a
      // space (15), the emoji (16), `</string>` (17-25), a space (26), then `<integer>`. Counting
      // UTF-16 units would give 28 and UTF-8 bytes 31. A mark must not shift the position either,
      // as all four runs expect the same message.
      EXPECT_EQ(errorOf(encoded(kDamaged, bigEndian, byteOrderMark)),
                "line 4, column 27: <integer> holds \"1x\", not an integer");
      // This document has no XML declaration at all, so in the two runs without a mark nothing but
      // the zero bytes between the ASCII characters shows that it is UTF-16.
      EXPECT_EQ(
          renderXml(encoded(u"<plist><string>\u00E9</string></plist>", bigEndian, byteOrderMark)),
          "\"\xC3\xA9\"");
    }
  }
  // In ISO-8859-1 the single byte E9 is a whole character. Read as UTF-8 it would be the start of
  // a longer sequence and the document would fail, so this passes only if the declared encoding is
  // honoured.
  EXPECT_EQ(renderXml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><string>caf\xE9"
                      "</string></plist>"),
            "\"caf\xC3\xA9\"");
  // Text quoted in a message is converted as well: two input bytes appear as four bytes of UTF-8.
  // The position is that of the first stray character, column 8, just after the seven characters
  // of `<plist>`.
  EXPECT_EQ(errorOf("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<plist>\xE9\xE9<true/>"
                    "</plist>"),
            "line 2, column 8: <plist> holds text \"\xC3\xA9\xC3\xA9\", not an element");
  // C3 A9 would be valid UTF-8, but the declaration promises US-ASCII, so the first byte above 7F
  // is already the fault. Its column is 57: 41 characters of declaration, 7 of `<plist>` and 8 of
  // `<string>` come before it.
  EXPECT_EQ(errorOf("<?xml version=\"1.0\" encoding=\"US-ASCII\"?><plist><string>\xC3\xA9"
                    "</string></plist>"),
            "line 1, column 57: not well-formed (invalid token)");
}

// One row of the refusal table: a label for the failure trace, the input, and the full text of the
// error including its "line L, column C: " prefix.
struct BadCase {
  std::string_view name;
  // Owns its bytes, because many rows are built at run time by `document` or by concatenation and
  // a view would dangle once the temporary is gone. The name and message can be views since the
  // table fills them from string literals. A row with a zero byte inside, such as "binary bytes",
  // has to give its length, or the text would end at that zero.
  std::string xml;
  std::string_view message;
};

// Documents that must be refused, each with its exact message. Values sit at line 3,
// column 22 of `document`.
const BadCase kBadCases[] = {
    {"empty file", "", "line 1, column 1: no element found"},
    {"not xml", "hello", "line 1, column 1: syntax error"},
    {"binary bytes", std::string("\x89PNG\r\n\x1A\n\x00\x01", 10),
     "line 1, column 1: not well-formed (invalid token)"},
    {"invalid utf-8", document("<string>\xFF</string>"),
     "line 3, column 30: not well-formed (invalid token)"},
    {"truncated", std::string(kPrologue) + "<plist version=\"1.0\"><dict><key>a</key><string>b",
     "line 3, column 49: no element found"},
    {"truncated inside a tag", std::string(kPrologue) + "<plist><arr",
     "line 3, column 8: unclosed token"},
    {"mismatched tag", document("<array></dict>"), "line 3, column 31: mismatched tag"},
    // Positions count CR, LF and CR LF as one line break each and a character (not a byte)
    // as one column, in documents with and without a declaration.
    {"position after mixed line breaks and multi-byte text",
     "<plist>\r\n<array>\r<string>\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80</string>\n\n"
     "\t<integer>1x</integer></array></plist>",
     "line 5, column 2: <integer> holds \"1x\", not an integer"},
    {"position after multi-byte text on the same line",
     "<?xml version=\"1.0\" encoding=\"utf-8\"?><plist><array><string>\xC3\xA9\xC3\xA9"
     "</string><bogus/></array></plist>",
     "line 1, column 72: unknown element <bogus>"},
    {"root not plist", std::string(kPrologue) + "<dict/>",
     "line 3, column 1: the root element is <dict>, not <plist>"},
    {"other version", "<plist version=\"2.0\"><true/></plist>",
     "line 1, column 1: <plist> has version \"2.0\", not \"1.0\""},
    {"no value", document(""), "line 3, column 1: <plist> holds no value"},
    {"empty plist", "<plist/>", "line 1, column 1: <plist> holds no value"},
    {"two root values", document("<true/><false/>"),
     "line 3, column 29: <plist> holds a second value <false>"},
    {"nested plist", document("<array><plist/></array>"),
     "line 3, column 29: <plist> may only be the root element"},
    {"unknown element", document("<array><integer>1</integer><nsnumber/></array>"),
     "line 3, column 49: unknown element <nsnumber>"},
    {"unknown element name is quoted", document("<a\xC3\xA9/>"),
     "line 3, column 22: unknown element <a\xC3\xA9>"},
    {"element inside a string", document("<string>a<array/></string>"),
     "line 3, column 31: <string> cannot hold an element <array>"},
    {"element inside an integer", document("<integer><true/></integer>"),
     "line 3, column 31: <integer> cannot hold an element <true>"},
    {"text in a dict", document("<dict> <key>a</key>oops<true/></dict>"),
     "line 3, column 41: <dict> holds text \"oops\", not an element"},
    {"text in an array", document("<array>\n  x\n</array>"),
     "line 4, column 1: <array> holds text \"x\", not an element"},
    {"text beside the value", document("<true/>x"),
     "line 3, column 29: <plist> holds text \"x\", not an element"},
    {"text in true", document("<true>yes</true>"),
     "line 3, column 22: <true> holds text \"yes\", but must be empty"},
    {"key without value at the end", document("<dict><key>a</key><true/><key>b</key></dict>"),
     "line 3, column 59: key \"b\" has no value"},
    {"key followed by a key", document("<dict><key>a</key><key>b</key></dict>"),
     "line 3, column 40: key \"a\" has no value"},
    {"value without key", document("<dict><string>x</string></dict>"),
     "line 3, column 28: <dict> expects a <key>, found <string>"},
    {"key outside a dict", document("<array><key>a</key></array>"),
     "line 3, column 29: <key> outside a <dict>"},
    {"key as the root value", document("<key>a</key>"),
     "line 3, column 22: <key> outside a <dict>"},
    {"long key is cut in the message",
     document("<dict><key>" + std::string(60, 'k') + "</key></dict>"),
     "line 3, column 99: key \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk...\" has no value"},
    {"integer with junk", document("<integer> 12x </integer>"),
     "line 3, column 22: <integer> holds \"12x\", not an integer"},
    {"empty integer", document("<integer/>"),
     "line 3, column 22: <integer> holds \"\", not an integer"},
    {"integer with two signs", document("<integer>--1</integer>"),
     "line 3, column 22: <integer> holds \"--1\", not an integer"},
    {"integer with inner space", document("<integer>1 2</integer>"),
     "line 3, column 22: <integer> holds \"1 2\", not an integer"},
    {"hex prefix without digits", document("<integer>0x</integer>"),
     "line 3, column 22: <integer> holds \"0x\", not an integer"},
    {"integer as a real", document("<integer>1.0</integer>"),
     "line 3, column 22: <integer> holds \"1.0\", not an integer"},
    {"integer overflow", document("<integer>18446744073709551616</integer>"),
     "line 3, column 22: <integer> holds \"18446744073709551616\", which does not fit in 64 bits"},
    {"hex integer overflow", document("<integer>0x10000000000000000</integer>"),
     "line 3, column 22: <integer> holds \"0x10000000000000000\", which does not fit in 64 bits"},
    {"negative integer overflow", document("<integer>-9223372036854775809</integer>"),
     "line 3, column 22: <integer> holds \"-9223372036854775809\", which does not fit in 64 "
     "bits"},
    {"real word", document("<real>abc</real>"),
     "line 3, column 22: <real> holds \"abc\", not a real number"},
    {"real without exponent digits", document("<real>1e</real>"),
     "line 3, column 22: <real> holds \"1e\", not a real number"},
    {"real with a lone point", document("<real>.</real>"),
     "line 3, column 22: <real> holds \".\", not a real number"},
    {"real in hexadecimal", document("<real>0x1p3</real>"),
     "line 3, column 22: <real> holds \"0x1p3\", not a real number"},
    {"real with a comma", document("<real>1,5</real>"),
     "line 3, column 22: <real> holds \"1,5\", not a real number"},
    {"empty real", document("<real></real>"),
     "line 3, column 22: <real> holds \"\", not a real number"},
    {"real overflow", document("<real>1e999</real>"),
     "line 3, column 22: <real> holds \"1e999\", beyond the range of a double"},
    {"month 13", document("<date>2001-13-01T00:00:00Z</date>"),
     "line 3, column 22: <date> holds \"2001-13-01T00:00:00Z\", not a date of the form "
     "YYYY-MM-DDTHH:MM:SSZ"},
    {"day 0", document("<date>2001-01-00T00:00:00Z</date>"),
     "line 3, column 22: <date> holds \"2001-01-00T00:00:00Z\", not a date of the form "
     "YYYY-MM-DDTHH:MM:SSZ"},
    {"february 29 of a common year", document("<date>2001-02-29T00:00:00Z</date>"),
     "line 3, column 22: <date> holds \"2001-02-29T00:00:00Z\", not a date of the form "
     "YYYY-MM-DDTHH:MM:SSZ"},
    {"february 29 of 1900", document("<date>1900-02-29T00:00:00Z</date>"),
     "line 3, column 22: <date> holds \"1900-02-29T00:00:00Z\", not a date of the form "
     "YYYY-MM-DDTHH:MM:SSZ"},
    {"april 31", document("<date>2001-04-31T00:00:00Z</date>"),
     "line 3, column 22: <date> holds \"2001-04-31T00:00:00Z\", not a date of the form "
     "YYYY-MM-DDTHH:MM:SSZ"},
    {"hour 24", document("<date>2001-01-01T24:00:00Z</date>"),
     "line 3, column 22: <date> holds \"2001-01-01T24:00:00Z\", not a date of the form "
     "YYYY-MM-DDTHH:MM:SSZ"},
    {"minute 60", document("<date>2001-01-01T00:60:00Z</date>"),
     "line 3, column 22: <date> holds \"2001-01-01T00:60:00Z\", not a date of the form "
     "YYYY-MM-DDTHH:MM:SSZ"},
    {"second 60", document("<date>2001-01-01T00:00:60Z</date>"),
     "line 3, column 22: <date> holds \"2001-01-01T00:00:60Z\", not a date of the form "
     "YYYY-MM-DDTHH:MM:SSZ"},
    {"date without zone", document("<date>2001-01-01T00:00:00</date>"),
     "line 3, column 22: <date> holds \"2001-01-01T00:00:00\", not a date of the form "
     "YYYY-MM-DDTHH:MM:SSZ"},
    {"date with fraction", document("<date>2001-01-01T00:00:00.5Z</date>"),
     "line 3, column 22: <date> holds \"2001-01-01T00:00:00.5Z\", not a date of the form "
     "YYYY-MM-DDTHH:MM:SSZ"},
    {"date with a space for T", document("<date>2001-01-01 00:00:00Z</date>"),
     "line 3, column 22: <date> holds \"2001-01-01 00:00:00Z\", not a date of the form "
     "YYYY-MM-DDTHH:MM:SSZ"},
    {"base64 bad character", document("<data>YW!j</data>"),
     "line 3, column 22: <data> holds \"!\", not a base64 character"},
    {"base64 url alphabet", document("<data>YW-j</data>"),
     "line 3, column 22: <data> holds \"-\", not a base64 character"},
    {"base64 non-ascii character", document("<data>YW\xC3\xA9j</data>"),
     "line 3, column 22: <data> holds \"\xC3\xA9\", not a base64 character"},
    {"base64 missing padding", document("<data>YQ</data>"),
     "line 3, column 22: <data> has bad base64 padding"},
    {"base64 short padding", document("<data>YQ=</data>"),
     "line 3, column 22: <data> has bad base64 padding"},
    {"base64 extra padding", document("<data>YQ===</data>"),
     "line 3, column 22: <data> has bad base64 padding"},
    {"base64 padding after one character", document("<data>Y===</data>"),
     "line 3, column 22: <data> has bad base64 padding"},
    {"base64 lone padding", document("<data>=</data>"),
     "line 3, column 22: <data> has bad base64 padding"},
    {"base64 after padding", document("<data>YQ==YQ==</data>"),
     "line 3, column 22: <data> has bad base64 padding"},
    {"base64 single character", document("<data>YWJjZ</data>"),
     "line 3, column 22: <data> has bad base64 padding"},
    {"undefined entity", "<plist><string>&nbsp;</string></plist>",
     "line 1, column 16: undefined entity"},
    {"undefined entity with an external dtd", document("<string>&nbsp;</string>"),
     "line 3, column 30: reference to undefined entity \"nbsp\""},
    {"internal entity",
     "<!DOCTYPE plist [<!ENTITY name \"value\">]><plist><string>&name;</string></plist>",
     "line 1, column 32: the document declares entity \"name\"; entity declarations are refused"},
    {"external entity",
     "<!DOCTYPE plist [\n<!ENTITY secret SYSTEM \"file:///etc/passwd\">\n]>\n"
     "<plist><string>&secret;</string></plist>",
     "line 2, column 44: the document declares entity \"secret\"; entity declarations are "
     "refused"},
    {"external parameter entity",
     "<!DOCTYPE plist [<!ENTITY % remote SYSTEM \"http://example.invalid/x.dtd\"> %remote;]>"
     "<plist><true/></plist>",
     "line 1, column 73: the document declares entity \"%remote\"; entity declarations are "
     "refused"},
    // A parameter entity that is never read leaves general entities undecidable: refused too.
    {"undefined entity after a parameter entity",
     "<!DOCTYPE plist [%remote;]><plist><string>&secret;</string></plist>",
     "line 1, column 43: reference to undefined entity \"secret\""},
    // A property list needs no document type: every declaration of an internal subset is
    // refused, the first one met.
    {"element declaration",
     "<!DOCTYPE plist [<!ELEMENT plist ANY><!ATTLIST plist version CDATA \"1.0\">]>"
     "<plist><true/></plist>",
     "line 1, column 34: the document declares element \"plist\"; element declarations are "
     "refused"},
    {"default attributes",
     "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ATTLIST true a1 CDATA \"v\" a2 CDATA \"w\">]>\n"
     "<plist><array><true/><true/></array></plist>",
     "line 2, column 42: the document declares attribute \"a1\" of <true>; attribute "
     "declarations are refused"},
    {"notation declaration",
     "<!DOCTYPE plist [<!NOTATION gif SYSTEM \"image/gif\">]><plist><true/></plist>",
     "line 1, column 40: the document declares notation \"gif\"; notation declarations are "
     "refused"},
    {"unknown declared encoding",
     "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><plist><true/></plist>",
     "line 1, column 31: unknown encoding"},
    {"billion laughs",
     "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n"
     " <!ENTITY lol \"lol\">\n"
     " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
     " <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
     " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
     " <!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
     " <!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
     " <!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">\n"
     " <!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">\n"
     " <!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">\n"
     " <!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">\n"
     "]>\n<plist><string>&lol9;</string></plist>\n",
     "line 3, column 15: the document declares entity \"lol\"; entity declarations are refused"},
};

// The positions follow a pattern to keep in mind when adding rows. A value with bad content is
// reported at its start tag: ` 12x ` inside `<integer>` gives column 22, not the column of the
// junk. A misplaced element is reported at its own tag: `<array><plist/></array>` gives 22 + 7 =
// 29. A key without a value is reported where the value was expected, at the next `<key>` or at
// `</dict>`.
TEST(XmlTableBuilderTest, RefusesBadDocumentsWithTheirMessages) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.name);
    // errorOf returns "(no error)" when the document is accepted, so a row that wrongly parses
    // fails here with a readable difference. It catches PropertyListError alone; an exception of
    // another type leaves the test body and the remaining rows do not run.
    EXPECT_EQ(errorOf(c.xml), c.message);
  }
}

// A parser that recursed once per level would exhaust the stack at this depth. The same holds for
// releasing the document when `doc` goes out of scope at the end of the test, so building and
// destroying are both exercised.
TEST(XmlTableBuilderTest, AMillionNestedArraysNeedNoDeepStack) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string xml = "<plist>";
  // One level costs 15 characters, 7 for `<array>` and 8 for `</array>`, which makes about 15
  // million bytes for the whole document.
  xml.reserve(kDepth * 15 + 20);
  for (std::size_t i = 0; i < kDepth; ++i) xml += "<array>";
  xml += "<integer>7</integer>";
  for (std::size_t i = 0; i < kDepth; ++i) xml += "</array>";
  xml += "</plist>";

  auto doc = openXmlPropertyList(bytesOf(xml));
  NodeId node = doc->root();
  std::size_t depth = 0;
  // Walks down in a loop, so the check needs no deep stack of its own. It stops at the first node
  // that is not an array with exactly one element; a lost, extra or misplaced child anywhere in
  // the chain ends the walk early and shows up as a smaller depth.
  while (doc->kind(node) == NodeKind::Array && doc->count(node) == 1) {
    node = doc->element(node, 0);
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(doc->integer(node).asSigned(), 7);
}

// Open containers keep their frames in their own nodes, chained to the container that holds
// them: each level must come back with its own kind, members and siblings, a UID made of a
// dictionary inside the chain included, and with the frames of the text inside it.
TEST(XmlTableBuilderTest, DeepMixedNestingKeepsEveryLevel) {
  constexpr std::size_t kLevels = 30'000;  // each a dictionary and an array
  std::string xml = "<plist>";
  // Writes the opening half of every level. With two levels the finished document would render as
  // {"k0": [uid(0), {"k1": [uid(1), "end", true]}, true]}. The level number appears in both the
  // key and the UID, so members that ended up at another level are recognised by their number.
  for (std::size_t i = 0; i < kLevels; ++i) {
    const std::string number = std::to_string(i);
    // The inner dictionary with the single key CF$UID and an integer must come back as one UID
    // node, not as a dictionary. It opens and closes while its level's dictionary and array are
    // still open, so turning it into a UID must leave those two intact.
    xml.append("<dict><key>k").append(number).append("</key><array><dict><key>CF$UID</key>");
    xml.append("<integer>").append(number).append("</integer></dict>");
  }
  xml += "<string>end</string>";
  // The `<true/>` stands after the nested level has closed. The array can take it as its third
  // element only if its own state was restored correctly when the child ended.
  for (std::size_t i = 0; i < kLevels; ++i) xml += "<true/></array></dict>";
  xml += "</plist>";

  auto doc = openXmlPropertyList(bytesOf(xml));
  NodeId node = doc->root();
  for (std::size_t i = 0; i < kLevels; ++i) {
    SCOPED_TRACE(i);
    // The checks in this loop are ASSERTs because each step uses the node found by the one before.
    // Going on after a mismatch would query nodes of the wrong kind or index, and could repeat the
    // failure for thousands of levels.
    ASSERT_EQ(doc->kind(node), NodeKind::Dictionary);
    ASSERT_EQ(doc->count(node), 1u);
    const StringBytes key = doc->string(doc->key(node, 0));
    const std::string expected = std::string("k").append(std::to_string(i));
    ASSERT_EQ(std::string(key.bytes.begin(), key.bytes.end()), expected);
    const NodeId array = doc->value(node, 0);
    ASSERT_EQ(doc->kind(array), NodeKind::Array);
    // Three elements: the UID, the next level and the trailing `<true/>`. The count must be right
    // before elements 0 to 2 are read below.
    ASSERT_EQ(doc->count(array), 3u);
    ASSERT_EQ(doc->kind(doc->element(array, 0)), NodeKind::Uid);
    ASSERT_EQ(doc->uid(doc->element(array, 0)), i);
    ASSERT_EQ(doc->kind(doc->element(array, 2)), NodeKind::Boolean);
    ASSERT_TRUE(doc->boolean(doc->element(array, 2)));
    // Element 1 is the next level's dictionary. After the last round it is the "end" string
    // instead, which is why the kind is checked again behind the loop.
    node = doc->element(array, 1);
  }
  ASSERT_EQ(doc->kind(node), NodeKind::String);
  const StringBytes end = doc->string(node);
  EXPECT_EQ(std::string(end.bytes.begin(), end.bytes.end()), "end");
}

// A document parsed whole tells, after each piece it feeds expat, how many of its first
// bytes it no longer needs; the programs give those pages back. Bytes told are overwritten
// here at once, so a reader that still read them would answer something else.
TEST(XmlTableBuilderTest, TellsWhichBytesItNeedsNoMore) {
  const std::string piece(700'000, 'p');  // values that cross the pieces of a mebibyte
  std::string xml = "<plist><array>";
  // Each string takes 700,018 bytes with its tags, so the five make about 3.5 million bytes, more
  // than three mebibytes. The digit at the end tells the otherwise equal strings apart.
  for (int i = 0; i < 5; ++i) xml += "<string>" + piece + std::to_string(i) + "</string>";
  xml += "<dict><key>k</key><array><integer>7</integer></array></dict></array></plist>";
  std::vector<std::size_t> told;
  // The number passed in is a total counted from the start of the document, not the size of the
  // latest piece, so each call fills from the beginning again. Filling changes the bytes in place
  // and keeps the string's length and buffer, which matters because the reader still holds a view
  // of that buffer while this runs.
  const std::function<void(std::size_t)> consumed = [&](std::size_t bytes) {
    told.push_back(bytes);
    std::fill(xml.begin(), xml.begin() + static_cast<std::ptrdiff_t>(bytes), '#');
  };
  const std::size_t size = xml.size();
  // The default XmlParallelism and the null pointer just fill the parameters in front of
  // `consumed`.
  auto doc = openXmlPropertyList(bytesOf(xml), XmlParallelism{}, nullptr, consumed);
  // Pieces of at most a mebibyte mean at least three reports for this size. Being an ASSERT, it
  // also guarantees that `told` is not empty when `back()` is called below.
  ASSERT_GE(told.size(), 3u);
  // Totals may repeat but must not go back, since bytes once given up cannot be asked for again.
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  // The last report covers the whole document, so by now all of `xml` is `#`. Whatever the nodes
  // return from here on has to come from storage other than the input; a string that still pointed
  // into it would compare as a run of `#`.
  EXPECT_EQ(told.back(), size);
  const NodeId root = doc->root();
  ASSERT_EQ(doc->count(root), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    const StringBytes text = doc->string(doc->element(root, i));
    EXPECT_EQ(std::string(text.bytes.begin(), text.bytes.end()), piece + std::to_string(i));
  }
  // The small nested values after the large strings must survive as well: the dictionary's one
  // value is an array whose first element is 7.
  const NodeId dict = doc->element(root, 5);
  EXPECT_EQ(doc->integer(doc->element(doc->value(dict, 0), 0)).asSigned(), 7);
}

// The reader feeds expat in pieces of at most a mebibyte, and expat splits text further at
// entities and line ends: values that straddle those cuts must come out whole.
TEST(XmlTableBuilderTest, LongValuesSurviveTheFeedingBoundaries) {
  // Each value is longer than a mebibyte, so each crosses at least one cut.
  constexpr std::size_t kLength = 1'200'000;
  std::string text;
  std::string expectedText;
  // Each round adds 19 source bytes that decode to 10: the two-byte letter stays, `&amp;` shrinks
  // to one byte and the character reference becomes four. The loop is bounded by the decoded size,
  // so it takes 120,000 rounds and the source grows to 2,280,000 bytes. As 19 does not divide a
  // mebibyte, successive full pieces are cut at different places in the pattern, which can be
  // inside a reference or a multi-byte character.
  while (expectedText.size() < kLength) {
    text += "ab\xC3\xA9&amp;\n&#x1F600;";
    expectedText += "ab\xC3\xA9&\n\xF0\x9F\x98\x80";
  }
  std::string base64;
  std::vector<std::uint8_t> expectedData;
  // Each line is eight base64 characters for six bytes: AAEC gives 00 01 02 and /+7d gives FF EE
  // DD, so both non-alphanumeric characters of the alphabet occur. Whole groups need no padding.
  // The line breaks fall between groups and have to be skipped, and a cut inside a group must
  // carry its leftover bits into the next piece.
  while (expectedData.size() < kLength) {
    base64 += "AAEC/+7d\n";
    expectedData.insert(expectedData.end(), {0x00, 0x01, 0x02, 0xFF, 0xEE, 0xDD});
  }
  // The integer is 1,200,000 spaces followed by two digits. Its leading white space alone is
  // longer than a piece, so the digits must be found after text that arrived in more than one
  // delivery.
  const std::string xml =
      document("<array><string>" + text + "</string><data>" + base64 + "</data><integer>" +
               std::string(kLength, ' ') + "12</integer></array>");
  auto doc = openXmlPropertyList(bytesOf(xml));
  const NodeId root = doc->root();
  ASSERT_EQ(doc->count(root), 3u);

  const StringBytes string = doc->string(doc->element(root, 0));
  // Compares inside EXPECT_TRUE, so a mismatch reports just false; EXPECT_EQ would print both
  // texts, each over a megabyte long.
  EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(string.bytes.data()),
                               string.bytes.size()) == expectedText);
  const std::span<const std::uint8_t> data = doc->data(doc->element(root, 1));
  // The form of std::equal with both end iterators also compares the lengths, so data that is cut
  // short or has extra bytes fails instead of matching on a common prefix.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), expectedData.begin(), expectedData.end()));
  EXPECT_EQ(doc->integer(doc->element(root, 2)).asSigned(), 12);
}
}  // namespace
}  // namespace foundation
