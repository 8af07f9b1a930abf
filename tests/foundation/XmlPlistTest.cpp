// Tests of the XML property-list reader: documents rendered to a compact text, documents
// that must fail with their exact messages, the accessors' own checks, deep nesting, text
// that crosses the reader's feeding boundaries, every XML file of the shared corpus, and the
// parse in pieces on several threads, which must build the table and the messages of the
// parse on one thread.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/plist/PropertyList.h"
#include "foundation/plist/XmlPlist.h"
#include "tests/support/Corpus.h"

namespace foundation {
namespace {

// Tests openXmlPropertyList from outside, by two results that are compared with literals: the line
// of text that render makes of a parsed document and the message of a thrown PropertyListError.
// document wraps a value so that it starts at a known line and column, which the expected messages
// depend on. The later tests take a parse under whole() as the reference, parse the same bytes
// under the cuttings of kCuttings, and compare the node tables through expectSameTable or the two
// messages. XmlParseOutcome then tells whether pieces were joined, thrown away or not tried. The
// spans made here are views, so the text behind them must live through the reader call.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view kPrologue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// `value` as the single value of a document with the usual prologue, on line 3.
std::string document(std::string_view value) {
  // The start tag is 21 characters long, which puts the value at column 22. A fault behind a
  // further tag adds that tag's length: in <string>\xFF</string> the bad byte stands behind 8 more
  // characters, at column 30, as the "invalid utf-8" case expects.
  return std::string(kPrologue) + "<plist version=\"1.0\">" + std::string(value) + "</plist>\n";
}

// Writes the shortest digits that read back as the same double, so 4.9406564584124654e-324 comes
// out as 5e-324. NaN is handled first because to_chars may put a sign in front of it. Dates ask
// for the fixed format, since the general one would turn 600000000 into 6e+08.
std::string number(double value, std::chars_format format = std::chars_format::general) {
  if (std::isnan(value)) return "nan";
  // The fixed format is the longest: the largest double takes 309 digits, and the smallest ones
  // need more than 320 characters for their leading zeros. to_chars writes no terminating zero, so
  // the end of the text is known from result.ptr alone.
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, result.ptr);
}

// Keeps the rendering on one line and unambiguous: a quote or backslash gets a backslash before
// it, and a control byte becomes \x with two hexadecimal digits, so a line feed shows as \x0a.
// Bytes from 0x80 up pass unchanged, which lets the expected texts spell UTF-8 sequences directly.
std::string quotedBytes(std::span<const std::uint8_t> bytes) {
  std::string out = "\"";
  for (std::uint8_t byte : bytes) {
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out + "\"";
}

// One line for the whole value tree: 1, 18446744073709551615u, real(1.5), date(0),
// data(616263), "text", uid(3), [a, b], {"k": v}. Walked with an explicit stack.
std::string render(const PropertyListDocument& doc) {
  // One pending piece of output: either a node still to be rendered or a fixed text such as a
  // bracket or separator. When literal is set, node is not looked at, which is why those steps
  // carry 0. The pointers refer to string literals, so nothing has to own them.
  struct Step {
    NodeId node;
    const char* literal;  // emitted as is when set
  };
  std::string out;
  // The stack is last in, first out, so whatever must appear first in the output has to be pushed
  // last. Keeping the pending work in a vector lets the nesting depth of the document grow without
  // using up the call stack.
  std::vector<Step> todo{{doc.root(), nullptr}};
  while (!todo.empty()) {
    // Taken as a copy, because pop_back destroys the element and the pushes further down may move
    // the vector's storage.
    const Step step = todo.back();
    todo.pop_back();
    if (step.literal != nullptr) {
      out += step.literal;
      continue;
    }
    const NodeId node = step.node;
    switch (doc.kind(node)) {
      case NodeKind::Boolean:
        out += doc.boolean(node) ? "true" : "false";
        break;
      case NodeKind::Integer: {
        const IntegerValue value = doc.integer(node);
        // The suffix u tells apart the two readings of 64 bits. 9223372036854775807 still fits a
        // signed integer and prints bare, while 9223372036854775808 is expected as unsigned and
        // prints with the u.
        out +=
            value.isUnsigned ? std::to_string(value.bits) + "u" : std::to_string(value.asSigned());
        break;
      }
      case NodeKind::Real:
        out += "real(" + number(doc.real(node)) + ")";
        break;
      case NodeKind::Date:
        // real() also reads dates, as seconds counted from 2001-01-01T00:00:00Z: that instant
        // gives date(0), and 1970-01-01T00:00:00Z gives date(-978307200).
        out += "date(" + number(doc.real(node), std::chars_format::fixed) + ")";
        break;
      case NodeKind::Data: {
        out += "data(";
        for (std::uint8_t byte : doc.data(node)) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        }
        out += ")";
        break;
      }
      case NodeKind::String: {
        const StringBytes text = doc.string(node);
        // Checked for each string that is rendered, keys included. A failure is recorded without
        // stopping the walk, so the rendered text is still there for the caller to compare.
        EXPECT_EQ(text.encoding, StringBytes::Encoding::Utf8);
        out += quotedBytes(text.bytes);
        break;
      }
      case NodeKind::Uid:
        out += "uid(" + std::to_string(doc.uid(node)) + ")";
        break;
      case NodeKind::Array:
        out += "[";
        // The closing bracket goes in first and so comes out last. For two elements the pushes are
        // "]", b, ", ", a, and the pops give a, ", ", b, "]". The separator is pushed after its
        // element, hence written before it, and is left out for index 0.
        todo.push_back({0, "]"});
        // Counting down with i-- > 0 is right for an unsigned index: the test sees the value
        // before the decrement, so index 0 is still handled, and an empty array runs the loop zero
        // times.
        for (std::size_t i = doc.count(node); i-- > 0;) {
          todo.push_back({doc.element(node, i), nullptr});
          if (i > 0) todo.push_back({0, ", "});
        }
        break;
      case NodeKind::Dictionary:
        out += "{";
        todo.push_back({0, "}"});
        // The same reversal with four steps a pair: value, colon, key and separator are pushed, so
        // separator, key, colon and value are written. Pairs keep the order in which the document
        // gives them and are not sorted, as the case with key b before key a requires.
        for (std::size_t i = doc.count(node); i-- > 0;) {
          todo.push_back({doc.value(node, i), nullptr});
          todo.push_back({0, ": "});
          todo.push_back({doc.key(node, i), nullptr});
          if (i > 0) todo.push_back({0, ", "});
        }
        break;
      default:
        // A kind not listed above is reported as a failure and adds nothing to the text, so the
        // walk goes on with the rest of the tree.
        ADD_FAILURE() << "the XML reader made a node of kind " << static_cast<int>(doc.kind(node));
        break;
    }
  }
  return out;
}

// The document is a temporary that lives until the end of the full expression, long enough for
// render to return its own string. A PropertyListError is not caught here, so a document that
// should read but is refused fails the calling test.
std::string renderXml(std::string_view xml) {
  return render(*openXmlPropertyList(bytesOf(xml)));
}

// Turns a refusal into a string that can be compared. A document that is accepted yields "(no
// error)", which no expected message equals, so a missing refusal shows as a mismatch. Exceptions
// of other types pass through and fail the test.
std::string errorOf(std::string_view xml) {
  try {
    openXmlPropertyList(bytesOf(xml));
  } catch (const PropertyListError& error) {
    return error.what();
  }
  return "(no error)";
}

// Both members view string literals, which live as long as the program, so the table can be
// constexpr and needs no memory of its own.
struct ValueCase {
  std::string_view value;  // the XML of the plist's one value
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

// An exception from the reader leaves the loop, so the forms after a wrongly refused one are not
// tried in that run; a wrong rendering is recorded and the loop goes on. The trace names the XML
// value in both outcomes of a check.
TEST(XmlPlistTest, ReadsEveryValueForm) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(renderXml(document(c.value)), c.rendered);
  }
}

TEST(XmlPlistTest, AcceptsTheOptionalPartsOfTheFrame) {
  // Each document holds the single value true, so one expected text serves for all and the frame
  // is what varies: no version, no XML declaration, a byte-order mark, comments around and inside
  // the root. The document type that names a nonexistent DTD would fail if the reader had to load
  // that file. The internal subset with a comment and a processing instruction passes because it
  // declares nothing; kBadCases holds the subsets that do.
  constexpr std::string_view kDocuments[] = {
      "<plist><true/></plist>",
      "<plist version=\"1.0\"><true/></plist>",
      "<?xml version=\"1.0\"?><plist><true/></plist>",
      "<!DOCTYPE plist SYSTEM \"file:///nonexistent/plist.dtd\"><plist><true/></plist>",
      "<!DOCTYPE plist [<!-- nothing declared --><?note x?>]><plist><true/></plist>",
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist>\n <true/>\n</plist>\n",
      "<!-- before --><plist><!-- in -->\n<true/><!-- after --></plist><!-- end -->\n",
  };
  for (std::string_view xml : kDocuments) {
    SCOPED_TRACE(xml);
    EXPECT_EQ(renderXml(xml), "true");
  }
}

TEST(XmlPlistTest, StringsOfAUtf16DocumentComeOutAsUtf8) {
  const std::u16string text =
      u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><string>caf\u00E9 \U0001F600"
      u"</string></plist>";
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit >> 8);
    bytes += static_cast<char>(unit & 0xFF);
  }
  EXPECT_EQ(renderXml(bytes), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"");
}

// The encodings expat knows besides UTF-8, declared or marked: text comes out as UTF-8, and
// a fault is placed by characters, with or without a byte-order mark.
std::string encoded(std::u16string_view text, bool bigEndian, bool byteOrderMark) {
  std::string bytes;
  // Splits one code unit into its two bytes and appends them in the order asked for. A character
  // outside the basic plane arrives as two units and is written by two calls, the high surrogate
  // first in both byte orders.
  auto put = [&](char16_t unit) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  };
  // The mark goes through put like the text, so it gets the document's own byte order: FE FF for
  // big-endian and FF FE for little-endian. Without it the order has to be found from the first
  // character, which is 00 3C or 3C 00 for the opening bracket.
  if (byteOrderMark) put(u'\uFEFF');
  for (char16_t unit : text) put(unit);
  return bytes;
}

TEST(XmlPlistTest, PlacesFaultsOfUtf16DocumentsByCharacter) {
  constexpr std::u16string_view kDamaged =
      u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<plist>\n<array>\n"
      u"  <string>caf\u00E9 \U0001F600</string> <integer>1x</integer>\n</array>\n</plist>\n";
  for (const bool bigEndian : {false, true}) {
    for (const bool byteOrderMark : {false, true}) {
      SCOPED_TRACE(std::string(bigEndian ? "big" : "little") + "-endian" +
                   (byteOrderMark ? " with a byte-order mark" : ""));
      EXPECT_EQ(errorOf(encoded(kDamaged, bigEndian, byteOrderMark)),
                "line 4, column 27: <integer> holds \"1x\", not an integer");
      // This document has no XML declaration, so the encoding must be recognised from the bytes
      // alone, with the mark or from the zero byte beside the first bracket.
      EXPECT_EQ(
          renderXml(encoded(u"<plist><string>\u00E9</string></plist>", bigEndian, byteOrderMark)),
          "\"\xC3\xA9\"");
    }
  }
  EXPECT_EQ(renderXml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><string>caf\xE9"
                      "</string></plist>"),
            "\"caf\xC3\xA9\"");
  // The start tag fills columns 1 to 7, so the stray text begins at column 8. The message quotes
  // it in UTF-8: each single byte E9 of the document appears as the pair C3 A9.
  EXPECT_EQ(errorOf("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<plist>\xE9\xE9<true/>"
                    "</plist>"),
            "line 2, column 8: <plist> holds text \"\xC3\xA9\xC3\xA9\", not an element");
  // US-ASCII ends at 0x7F, so the byte C3 is itself the fault, even though C3 A9 would be valid
  // UTF-8. The declaration takes 41 characters, <plist> 7 and <string> 8, which places it at
  // column 57.
  EXPECT_EQ(errorOf("<?xml version=\"1.0\" encoding=\"US-ASCII\"?><plist><string>\xC3\xA9"
                    "</string></plist>"),
            "line 1, column 57: not a property list: not well-formed (invalid token)");
}

// The name serves as the trace in a failure report, because the document itself may hold binary
// bytes or run over many lines.
struct BadCase {
  std::string_view name;
  // Owns its text, since most of the cases are put together by document at run time. A document
  // with a zero byte needs an explicit length, as "binary bytes" gives with 10; built from the
  // bare literal, the string would stop at the zero.
  std::string xml;
  std::string_view message;
};

// Documents that must be refused, each with its exact message. Values sit at line 3,
// column 22 of `document`.
const BadCase kBadCases[] = {
    {"empty file", "", "line 1, column 1: not a property list: no element found"},
    {"not xml", "hello", "line 1, column 1: not a property list: syntax error"},
    {"binary bytes", std::string("\x89PNG\r\n\x1A\n\x00\x01", 10),
     "line 1, column 1: not a property list: not well-formed (invalid token)"},
    {"invalid utf-8", document("<string>\xFF</string>"),
     "line 3, column 30: not a property list: not well-formed (invalid token)"},
    {"truncated", std::string(kPrologue) + "<plist version=\"1.0\"><dict><key>a</key><string>b",
     "line 3, column 49: not a property list: no element found"},
    {"truncated inside a tag", std::string(kPrologue) + "<plist><arr",
     "line 3, column 8: not a property list: unclosed token"},
    {"mismatched tag", document("<array></dict>"),
     "line 3, column 31: not a property list: mismatched tag"},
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
     "line 1, column 16: not a property list: undefined entity"},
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
     "line 1, column 31: not a property list: unknown encoding"},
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

// The whole message is compared, position included. A change to the wording or to how positions
// are counted therefore shows here, and a document that is accepted shows as "(no error)".
TEST(XmlPlistTest, RefusesBadDocumentsWithTheirMessages) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.xml), c.message);
  }
}

TEST(XmlPlistTest, AccessorsCheckTheNodeAndIndex) {
  // This makes six nodes: the outer dictionary, its two keys, the array, the real and the date.
  // The messages at the end of the test state that number, so another value in this text changes
  // them as well.
  const std::string xml = document(
      "<dict><key>list</key><array><real>2.5</real></array>"
      "<key>when</key><date>2001-01-01T00:01:00Z</date></dict>");
  auto doc = openXmlPropertyList(bytesOf(xml));
  const NodeId root = doc->root();
  ASSERT_EQ(doc->kind(root), NodeKind::Dictionary);
  // Fatal, because the lookups below index pairs 0 and 1 and would throw on a shorter dictionary.
  ASSERT_EQ(doc->count(root), 2u);
  const NodeId list = doc->value(root, 0);
  const NodeId when = doc->value(root, 1);
  EXPECT_EQ(doc->kind(doc->key(root, 1)), NodeKind::String);
  EXPECT_EQ(doc->real(when), 60.0);  // real() reads dates too
  EXPECT_EQ(doc->real(doc->element(list, 0)), 2.5);

  // Runs one accessor call and returns what it threw as text. The expected messages are built from
  // the ids that the document itself handed out, so the test does not depend on how the reader
  // numbers its nodes.
  auto messageOf = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const PropertyListError& error) {
      return error.what();
    }
    return "(no error)";
  };
  EXPECT_EQ(messageOf([&] { doc->string(root); }),
            "property list node " + std::to_string(root) + " is a dictionary, not a string");
  EXPECT_EQ(messageOf([&] { doc->element(root, 0); }),
            "property list node " + std::to_string(root) + " is a dictionary, not an array");
  EXPECT_EQ(messageOf([&] { doc->key(list, 0); }),
            "property list node " + std::to_string(list) + " is an array, not a dictionary");
  EXPECT_EQ(messageOf([&] { doc->integer(when); }),
            "property list node " + std::to_string(when) + " is a date, not an integer");
  EXPECT_EQ(messageOf([&] { doc->count(when); }), "property list node " + std::to_string(when) +
                                                      " is a date, not an array or a dictionary");
  // Index 1 equals the count of the one-element array, so it is the smallest index that must be
  // refused.
  EXPECT_EQ(messageOf([&] { doc->element(list, 1); }),
            "index 1 is past the end of array node " + std::to_string(list) + " (count 1)");
  EXPECT_EQ(messageOf([&] { doc->value(root, 2); }),
            "index 2 is past the end of dictionary node " + std::to_string(root) + " (count 2)");
  // An index whose pair slot would wrap around must not reach another pair.
  const std::size_t wrapping = std::numeric_limits<std::size_t>::max() / 2 + 1;
  // With a 64-bit size_t the index is 2 to the power 63, and twice that wraps to 0. A check made
  // on the doubled slot would accept it and return the first key, so the index has to be compared
  // with the count before it is multiplied.
  EXPECT_EQ(messageOf([&] { doc->key(root, wrapping); }),
            "index " + std::to_string(wrapping) + " is past the end of dictionary node " +
                std::to_string(root) + " (count 2)");
  EXPECT_EQ(messageOf([&] { doc->kind(1000); }),
            "property list node 1000 does not exist (the document has 6 nodes)");
  // The largest id there is. Adding 1 to it would give 0, so a range check written as id + 1 <=
  // count would let it through.
  EXPECT_EQ(messageOf([&] { doc->kind(~NodeId{0}); }),
            "property list node 18446744073709551615 does not exist (the document has 6 nodes)");
}

TEST(XmlPlistTest, AMillionNestedArraysNeedNoDeepStack) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string xml = "<plist>";
  // A level takes 15 bytes, 7 for the start tag and 8 for the end tag, so the document is about 15
  // million bytes long. Reserving that much spares the two loops from copying the growing string
  // over and over.
  xml.reserve(kDepth * 15 + 20);
  for (std::size_t i = 0; i < kDepth; ++i) xml += "<array>";
  xml += "<integer>7</integer>";
  for (std::size_t i = 0; i < kDepth; ++i) xml += "</array>";
  xml += "</plist>";

  auto doc = openXmlPropertyList(bytesOf(xml));
  NodeId node = doc->root();
  std::size_t depth = 0;
  // Walks down in a loop, since recursion in the test itself would need the deep stack that the
  // reader must do without. Testing the count before element(node, 0) keeps the index valid. The
  // loop stops at the integer, having counted one step for each array, the root included.
  // Destroying the document at the end of the test meets the same depth.
  while (doc->kind(node) == NodeKind::Array && doc->count(node) == 1) {
    node = doc->element(node, 0);
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(doc->integer(node).asSigned(), 7);
}

// Scalars are trimmed and read as their text arrives: white space around them costs nothing
// however long, an integer may have any number of digits, and a wrong value is refused with
// the message it gets when short, once that message is known.
TEST(XmlPlistTest, ScalarTextIsTrimmedAsItArrives) {
  const std::string spaces(3'000'000, ' ');  // crosses several of the reader's feeding cuts
  const std::string zeros(3'000'000, '0');
  // The leading zeros make three million digits, yet the values stay 42 and 255: range is judged
  // by the value, not by the number of digits. The zeros after 0x show the same for hexadecimal,
  // and the line feed after 2.5 is trimmed along with the spaces.
  EXPECT_EQ(renderXml(document("<array><integer>" + spaces + "-12" + spaces + "</integer><real>" +
                               spaces + "2.5\n" + spaces + "</real><date>" + spaces +
                               "2001-01-01T00:00:00Z" + spaces + "</date><integer>" + zeros +
                               "42</integer><integer>0x" + zeros + "fF</integer></array>")),
            "[-12, real(2.5), date(0), 42, 255]");

  // The messages show when the kind of fault is settled. Forty digits followed by an x are far
  // beyond 64 bits, yet the complaint is "not an integer", so overflow may not be reported before
  // the end of the digits is known. The quoted text stops after 40 bytes: for the date these are
  // its 20 characters and 20 of the spaces behind it. Spaces are quoted if more text follows them
  // and trimmed if nothing does, as with 1x.
  const struct {
    std::string value;
    std::string_view message;
  } kRefused[] = {
      {"<integer>" + spaces + "1" + spaces + "2" + spaces + "</integer>",
       "line 3, column 22: <integer> holds \"1                                       ...\", not "
       "an integer"},
      {"<integer>1" + std::string(39, '0') + "x" + spaces + "</integer>",
       "line 3, column 22: <integer> holds \"1000000000000000000000000000000000000000...\", not "
       "an integer"},
      {"<integer>1" + zeros + "</integer>",
       "line 3, column 22: <integer> holds \"1000000000000000000000000000000000000000...\", "
       "which does not fit in 64 bits"},
      {"<integer>" + spaces + "</integer>",
       "line 3, column 22: <integer> holds \"\", not an integer"},
      {"<date>" + spaces + "2001-01-01T00:00:00Z" + spaces + "x</date>",
       "line 3, column 22: <date> holds \"2001-01-01T00:00:00Z                    ...\", not a "
       "date of the form YYYY-MM-DDTHH:MM:SSZ"},
      {"<real>0." + zeros + "1</real>",
       "line 3, column 22: <real> holds \"0.00000000000000000000000000000000000000...\", longer "
       "than the 2048 bytes a real may take"},
      {"<real>" + spaces + "1x" + spaces + "</real>",
       "line 3, column 22: <real> holds \"1x\", not a real number"},
  };
  for (const auto& c : kRefused) {
    // The trace uses the message, because the values here run to millions of bytes.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(errorOf(document(c.value)), c.message);
  }
  // The longest real taken, and one byte more.
  const std::string longest = "1." + std::string(2046, '0');
  // "1." and 2046 zeros are exactly 2048 bytes. One more zero would not change the value 1 but
  // must be refused, so the limit is on the length of the text, and its last allowed byte counts
  // as inside.
  EXPECT_EQ(renderXml(document("<real>" + longest + "</real>")), "real(1)");
  EXPECT_EQ(
      errorOf(document("<real>" + longest + "0</real>")),
      "line 3, column 22: <real> holds \"1.00000000000000000000000000000000000000...\", longer "
      "than the 2048 bytes a real may take");
}

// The reader feeds expat in pieces of at most a mebibyte, and expat splits text further at
// entities and line ends: values that straddle those cuts must come out whole.
TEST(XmlPlistTest, LongValuesSurviveTheFeedingBoundaries) {
  // Each value is longer than a mebibyte, so each crosses at least one cut.
  constexpr std::size_t kLength = 1'200'000;
  std::string text;
  std::string expectedText;
  // One round adds 19 bytes of XML and 10 bytes of expected text, so 120,000 rounds give a string
  // of 1,200,000 bytes from 2,280,000 bytes of input. The mixture puts two-byte characters, an
  // entity, a character reference and a line feed near the cuts, where any of them may be split.
  while (expectedText.size() < kLength) {
    text += "ab\xC3\xA9&amp;\n&#x1F600;";
    expectedText += "ab\xC3\xA9&\n\xF0\x9F\x98\x80";
  }
  std::string base64;
  std::vector<std::uint8_t> expectedData;
  // AAEC decodes to 00 01 02 and /+7d to FF EE DD, so a line of 8 characters gives 6 bytes. The
  // line feed after each line must be skipped, and a group of four characters split by a cut must
  // be carried over, or the bytes after it would shift.
  while (expectedData.size() < kLength) {
    base64 += "AAEC/+7d\n";
    expectedData.insert(expectedData.end(), {0x00, 0x01, 0x02, 0xFF, 0xEE, 0xDD});
  }
  const std::string xml =
      document("<array><string>" + text + "</string><data>" + base64 + "</data><integer>" +
               std::string(kLength, ' ') + "12</integer></array>");
  auto doc = openXmlPropertyList(bytesOf(xml));
  const NodeId root = doc->root();
  ASSERT_EQ(doc->count(root), 3u);

  const StringBytes string = doc->string(doc->element(root, 0));
  // With the comparison inside EXPECT_TRUE, a mismatch does not print two texts of more than a
  // mebibyte each.
  EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(string.bytes.data()),
                               string.bytes.size()) == expectedText);
  const std::span<const std::uint8_t> data = doc->data(doc->element(root, 1));
  // The form of std::equal with four iterators also compares the lengths, so data cut short or
  // with bytes added at the end is not taken as equal.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), expectedData.begin(), expectedData.end()));
  EXPECT_EQ(doc->integer(doc->element(root, 2)).asSigned(), 12);
}

// Looks at no more than the first 6 bytes, the length of "<plist"; a shorter or empty file gives a
// shorter head and simply does not match. A file that begins with white space or a byte-order mark
// does not match either, and the corpus tests pass over it.
bool looksLikeXml(std::span<const std::uint8_t> bytes) {
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                              std::min<std::size_t>(bytes.size(), 6));
  return head.starts_with("<?xml") || head.starts_with("<plist");
}

// Searches from the front and returns the value of the first matching key, so a later duplicate is
// not seen. The key is compared byte for byte. The caller must pass a dictionary, since key()
// throws on any other node.
NodeId valueFor(const PropertyListDocument& doc, NodeId dictionary, std::string_view wanted) {
  for (std::size_t i = 0; i < doc.count(dictionary); ++i) {
    const StringBytes key = doc.string(doc.key(dictionary, i));
    if (std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()) ==
        wanted) {
      return doc.value(dictionary, i);
    }
  }
  ADD_FAILURE() << "no key " << wanted;
  // After a miss the failure is already recorded; the root is returned because it is an id that
  // exists, so the caller can go on using the result without asking for a node that is not there.
  return doc.root();
}

// Every XML file of the corpus is a keyed archive: its table must read whole, and every UID
// in it must name one of its `$objects`.
TEST(XmlPlistTest, ReadsEveryXmlArchiveOfTheCorpus) {
  const std::filesystem::path corpus = test_support::corpusRoot();
  // A missing corpus skips the test, but a corpus directory in which no file looks like XML fails
  // it at the end, so a wrong or emptied directory does not pass unnoticed.
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  std::size_t xmlFiles = 0;
  for (const auto& file : test_support::corpusFiles()) {
    const std::vector<std::uint8_t> bytes = test_support::readBytes(file.path);
    if (!looksLikeXml(bytes)) continue;
    ++xmlFiles;
    SCOPED_TRACE(file.path.string());
    // Declared outside the try block because the checks below still need the document. A refused
    // file is recorded and skipped, which leaves the remaining files of the corpus to be read in
    // the same run.
    std::unique_ptr<PropertyListDocument> doc;
    try {
      doc = openXmlPropertyList(bytes);
    } catch (const PropertyListError& error) {
      ADD_FAILURE() << error.what();
      continue;
    }
    const NodeId root = doc->root();
    // The ASSERT checks return from the whole test, not from this round of the loop, so the files
    // after the failing one stay unread.
    ASSERT_EQ(doc->kind(root), NodeKind::Dictionary);
    const StringBytes archiver = doc->string(valueFor(*doc, root, "$archiver"));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(archiver.bytes.data()),
                               archiver.bytes.size()),
              "NSKeyedArchiver");
    const NodeId objects = valueFor(*doc, root, "$objects");
    const std::size_t objectCount = doc->count(objects);
    ASSERT_GT(objectCount, 0u);

    std::size_t uids = 0;
    // Visits all that hangs below the root, keys as well as values. XML elements nest and cannot
    // refer back, so no record of visited nodes is needed for the walk to end. UIDs are counted
    // but not followed: they are numbers to the reader, and their meaning belongs to the archive.
    std::vector<NodeId> todo{root};
    while (!todo.empty()) {
      const NodeId node = todo.back();
      todo.pop_back();
      switch (doc->kind(node)) {
        case NodeKind::Uid:
          // A UID is an index into $objects that counts from 0, so with 5 objects the largest
          // valid one is 4.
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
            todo.push_back(doc->key(node, i));
            todo.push_back(doc->value(node, i));
          }
          break;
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

// ---- Parsing in pieces ----------------------------------------------------------------------

// Every node of `expected`, referenced or not, must be in `actual` under the same id: the same
// kind, the same value, the same children, and its text at the same place in the byte buffer.
void expectSameTable(const PropertyListDocument& expected, const PropertyListDocument& actual) {
  // A failed ASSERT ends this function alone; the caller goes on with its next cutting. The ids
  // must be equal as numbers, so the parse in pieces has to number its nodes as the parse on one
  // thread does.
  ASSERT_EQ(actual.root(), expected.root());
  const std::uint8_t* expectedBase = nullptr;
  const std::uint8_t* actualBase = nullptr;
  // Two documents keep their bytes at different addresses, so places are compared as distances
  // from the first string or data node met in each. If a text lies 12 bytes behind that node in
  // one document, it must lie 12 bytes behind it in the other. The first such node sets both
  // bases, and its own distance is 0 by definition.
  auto expectSameBytes = [&](NodeId node, std::span<const std::uint8_t> want,
                             std::span<const std::uint8_t> got) {
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin(), got.end())) << "node " << node;
    if (expectedBase == nullptr) {
      expectedBase = want.data();
      actualBase = got.data();
    }
    EXPECT_EQ(got.data() - actualBase, want.data() - expectedBase) << "node " << node;
  };
  // The document offers no node count, so the loop has no bound: ids run from 0 without gaps, and
  // the first id that expected refuses is the end. The same id must then be refused by actual,
  // which shows it has no further nodes. A table that is too short makes actual.kind throw out of
  // this function and fails the test.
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
        // The bits alone do not fix the value: 18446744073709551615 and -1 have the same 64 bits
        // and differ in this flag.
        EXPECT_EQ(actual.integer(node).isUnsigned, expected.integer(node).isUnsigned);
        break;
      case NodeKind::Real:
      case NodeKind::Date: {
        const double want = expected.real(node);
        const double got = actual.real(node);
        // NaN is not equal to itself, so two NaN values need the second condition to count as the
        // same.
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
        // Fatal, because the loop takes its indexes from expected, and one past the end of actual
        // would throw.
        ASSERT_EQ(actual.count(node), expected.count(node)) << "node " << node;
        for (std::size_t i = 0; i < expected.count(node); ++i) {
          // Children are compared by id only. Their contents are checked when the outer loop
          // reaches those ids, which makes the comparison of nested values complete without
          // recursion.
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

// Setting minimumBytes to 0 makes documents of a few kilobytes eligible for cutting, which their
// size would otherwise rule out. The arguments then decide how the text is divided and shared out.
XmlParallelism inPieces(std::size_t pieceBytes, unsigned threads, std::size_t tailBytes) {
  XmlParallelism parallelism;
  parallelism.minimumBytes = 0;
  parallelism.threads = threads;
  parallelism.pieceBytes = pieceBytes;
  parallelism.tailBytes = tailBytes;
  return parallelism;
}

// No document can reach the largest size_t, so this setting keeps the parse on the calling thread.
// It gives the reference for both tables and messages.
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
// Must stay among the entries of kCuttings: the expectation Reparsed is checked under this one
// alone, and without the entry those cases would no longer assert it. It is recognised by piece
// size and tail, not by thread count; {16, 1, 100} has the same piece size and is told apart by
// its tail.
constexpr Cutting kFineCutting = {16, 4, 0};

// One object of a keyed archive as plutil writes it, a tab per level, at the indentation of
// the elements of `$objects`: a record that mixes every value kind, and its name.
std::string indentedRecord(std::size_t index, std::string_view indent) {
  // The indentation handed in starts with the line break, so writing it before a tag opens a new
  // line, and each deeper level only appends a tab. One call adds two elements to the array, the
  // dictionary and the string after it.
  const std::string n = std::to_string(index);
  const std::string i2 = std::string(indent) + "\t";
  const std::string i3 = i2 + "\t";
  // The base64 text and the seconds take just the first digit of the index, which keeps their
  // length fixed: record 25 gives AAECAwQF2A==, 7 bytes, and the second 02. With the full number,
  // the group of four before the padding and the two-digit seconds would break from record 10 on.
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
  // The elements of $objects stand at a line break and two tabs, and the traps in the tables below
  // copy exactly that prefix. Changing the depth here would disarm them. The lineBreak argument
  // governs the archive's own breaks; kPrologue and the text of extra keep theirs.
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
  // What comes after the array gives the calling thread something to parse once the pieces are
  // done, so faults placed here, such as a removed $version value, test that last part.
  return xml + i1 + "</array>" + i1 + "<key>$top</key>" + i1 + "<dict>" + i2 + "<key>root</key>" +
         i2 + "<dict><key>CF$UID</key><integer>1</integer></dict>" + i1 + "</dict>" + i1 +
         "<key>$version</key>" + i1 + "<integer>100000</integer>" + std::string(lineBreak) +
         "</dict>" + std::string(lineBreak) + "</plist>" + std::string(lineBreak);
}

// Replaces the first match, which may not be the obvious one. "<integer>33</integer>" first occurs
// as the name UID of record 32, written as index + 1, before the count of record 33. If nothing
// matches, a failure is recorded and the text comes back unchanged, so an edit to the archive's
// layout that leaves a case without its change is noticed.
std::string replacedOnce(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The same archive with no white space between elements.
std::string keyedArchiveOnOneLine(std::size_t records) {
  std::string xml = indentedArchive(records);
  // Spaces stay, because the declaration, the document type and the attributes need them to remain
  // well formed. The breaks of the prologue and those inside <data> go too, which changes no
  // value. What is lost is the indentation by which places to cut are found.
  std::erase_if(xml, [](char c) { return c == '\t' || c == '\n'; });
  return xml;
}

// What the parse in pieces must do with a document: join its pieces, however it is cut;
// parse it again whole after a part failed, under the fine cutting (and match the whole
// parse under every cutting); or not try pieces at all.
enum class Expected { Joined, Reparsed, Whole };

// Used for intact and for broken documents alike. The text is owned, since the archives are built
// at run time, and expected tells expectOutcome which path the reader must have taken.
struct PiecesCase {
  std::string_view name;
  std::string xml;
  Expected expected;
};

// The trap is a start tag right after a line break and two tabs that is not an element of
// $objects: inside CDATA, a comment, a processing instruction or a nested array. A piece that
// starts there does not fit its neighbours, so the case expects Reparsed. The same indentation
// before plain text, as in the multi-line strings, is no trap and expects Joined, and so is a tag
// that follows other text on its line.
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

// The two fields together separate three paths: pieces used, pieces tried and thrown away, and
// pieces not tried. Whole therefore checks reparsed as well, because zero joined pieces alone
// would also fit a failed attempt. For Reparsed under other cuttings nothing is asserted here; the
// caller's comparison with the whole parse still applies.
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

TEST(XmlPlistTest, PiecesJoinIntoTheTableOfTheWholeParse) {
  for (const PiecesCase& c : kPiecesCases) {
    SCOPED_TRACE(c.name);
    // Parsed once per document, as the reference does not depend on the cutting.
    const auto expected = openXmlPropertyList(bytesOf(c.xml), whole());
    for (const Cutting& cutting : kCuttings) {
      SCOPED_TRACE(describe(cutting));
      // A new outcome for each cutting, so that counts from the one before cannot satisfy the
      // check.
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

// Both parses must end in the same text, line and column included. A fault met in a piece is
// counted from the start of the whole document, not from the start of that piece, or the position
// would differ.
TEST(XmlPlistTest, PiecesFailWithTheMessagesOfTheWholeParse) {
  for (const PiecesCase& c : kBrokenPiecesCases) {
    SCOPED_TRACE(c.name);
    std::string expected = "(no error)";
    try {
      openXmlPropertyList(bytesOf(c.xml), whole());
    } catch (const PropertyListError& error) {
      expected = error.what();
    }
    // Guards the case itself: if the change no longer damaged the document, both parses would give
    // "(no error)", and the comparisons below would pass without testing anything.
    ASSERT_NE(expected, "(no error)");
    for (const Cutting& cutting : kCuttings) {
      SCOPED_TRACE(describe(cutting));
      // Read after the call has thrown, so the reader has to fill it in on the failing path too
      // and not just when it returns a document.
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
      // Stricter than for intact documents, where Joined is asserted under all cuttings. Here the
      // cutting decides whether the damage falls into a piece or into the part left to the calling
      // thread, so the path is fixed under the fine cutting alone, while the message must agree
      // under each.
      if (cutting.pieceBytes == kFineCutting.pieceBytes && cutting.tailBytes == 0) {
        expectOutcome(c.expected, cutting, outcome);
      }
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro when the address sanitizer is on. Exactly one of the four definitions is
// compiled, so the test can use the constant in an ordinary if.
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature. The question stands in an #if of its own because a
// preprocessor without __has_feature cannot parse it, not even behind a defined() check in the
// same condition.
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// What opening `xml` throws in a child process whose address space is limited to what it
// uses already plus `room`: "bad_alloc", the message of a PropertyListError, or "(no error)".
std::string failureUnderMemoryLimit(const std::string& xml, const XmlParallelism& parallelism,
                                    std::size_t room) {
  int channel[2];
  if (pipe(channel) != 0) return "(no pipe)";
  // The limit is set in a child because it covers the whole process; in the test's own process it
  // would starve the tests that follow. The child inherits xml and parallelism by the fork and
  // sends back its answer through the pipe.
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    std::string said = "(no error)";
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    // The first field of statm is the size of the process's address space in pages. Status 127
    // marks a failed preparation, which the parent's check of the exit status reports, so it is
    // not mistaken for a result of the reader.
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) _exit(127);
    std::fclose(statm);
    // With 5000 pages of 4096 bytes and a room of 24 MiB, the limit is 20,480,000 + 25,165,824 =
    // 45,645,824 bytes. The current size is measured at run time because the test binary and its
    // libraries already take an amount that differs between systems.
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
    // Ends the child at once, without exit handlers or a second flush of the output buffers copied
    // by the fork. Returning instead would let the child run the rest of the tests as well.
    _exit(0);
  }
  // The parent has to close its copy of the writing end. While any copy is open, read waits for
  // more data instead of reporting the end, and the loop below would not finish.
  close(channel[1]);
  std::string heard;
  char buffer[256];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) heard.append(buffer, got);
  close(channel[0]);
  int status = 0;
  // Called after the pipe has been read to its end, so a child that is still writing cannot be
  // waited for while it waits for a reader. It also collects the exit status and leaves no zombie
  // behind.
  waitpid(child, &status, 0);
  // Separates a reported answer from a child that was killed by a signal or left with 127. In that
  // case the text returned is whatever had arrived, often empty.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return heard;
}

// Expat holds a start tag whole while it reads it: when memory runs out there, the reader
// throws std::bad_alloc, as every other shortage does, not a fault of the document; in a
// piece of the parse on several threads too.
TEST(XmlPlistTest, ExpatRunningOutOfMemoryIsBadAlloc) {
  if (kUnderAddressSanitizer) {
    GTEST_SKIP() << "sanitizers reserve address space far beyond the program's own";
  }
  // Twenty million bytes fit once into the 25,165,824 bytes of 24 MiB but not twice, and a buffer
  // that grows by copying needs the old and the new block at the same time. The tag cannot be
  // handed on in parts, so this is where memory runs out.
  const std::string attribute(20'000'000, 'x');
  const std::string big = "<plist version=\"1.0\" a=\"" + attribute + "\"><true/></plist>";
  EXPECT_EQ(failureUnderMemoryLimit(big, whole(), std::size_t{24} << 20), "bad_alloc");
  // Puts the same long tag among the objects, in place of one record's name, so that with pieces
  // of 4000 bytes on 4 threads it is met in a piece. The exception then has to travel from there
  // to the caller unchanged.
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
TEST(XmlPlistTest, ALargeArchiveIsParsedInPiecesByDefault) {
  const std::string xml = indentedArchive(8000);
  // Fatal, so that a higher default threshold is reported as such here, and not as missing pieces
  // further down.
  ASSERT_GT(xml.size(), XmlParallelism{}.minimumBytes);
  const auto expected = openXmlPropertyList(bytesOf(xml), whole());
  XmlParseOutcome outcome;
  const auto actual = openXmlPropertyList(bytesOf(xml), XmlParallelism{}, &outcome);
  expectSameTable(*expected, *actual);
  // hardware_concurrency may return 0 when the number is unknown, and on one thread no joined
  // pieces are promised, so the count is checked from two threads on. The lower bound stops at 8:
  // a machine with 4 threads must join at least 4 pieces, one with 32 at least 8.
  if (std::thread::hardware_concurrency() >= 2) {
    EXPECT_GE(outcome.piecesJoined, std::min(std::thread::hardware_concurrency(), 8u));
  }
  EXPECT_FALSE(outcome.reparsed);
  // The call without settings must give the same table too, as it is the one that ordinary callers
  // make.
  expectSameTable(*expected, *openXmlPropertyList(bytesOf(xml)));

  // Below the threshold, the same document is parsed whole.
  XmlParallelism higher;
  // One byte above the size of the document is the smallest threshold that must keep it whole, so
  // this tests the edge and not just a large number.
  higher.minimumBytes = xml.size() + 1;
  openXmlPropertyList(bytesOf(xml), higher, &outcome);
  // The outcome object is the one used above, where several threads will have left a positive
  // count in it. Zero here shows that the reader also clears the values of an earlier call.
  EXPECT_EQ(outcome.piecesJoined, 0u);
}

// The archives of the corpus, cut finely, read as they do whole.
TEST(XmlPlistTest, CorpusArchivesReadAlikeInPieces) {
  const std::filesystem::path corpus = test_support::corpusRoot();
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  // Counts pairs of a file and a cutting, not files. A single archive may be laid out so that it
  // cannot be cut, hence no check per file; but if the total stayed 0, the test would have
  // compared whole parses with whole parses.
  std::size_t joined = 0;
  for (const auto& file : test_support::corpusFiles()) {
    const std::vector<std::uint8_t> bytes = test_support::readBytes(file.path);
    if (!looksLikeXml(bytes)) continue;
    SCOPED_TRACE(file.path.string());
    // The reference for this file, shared by all cuttings. Unlike in the test that reads the
    // corpus whole, an exception here is not caught and ends the test at that file.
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
