// Hostile inputs through the whole explorer: each crafted file with the exact status and
// message it must get, then the largest of them run through the shipped program under an
// address-space limit, so that memory stays a small multiple of the file size.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/ArcsiftRun.h"
#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/KeyedArchiveXml.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempFile.h"

namespace {

using test_support::BinaryPlistWriter;
using Ref = BinaryPlistWriter::Ref;
using Bytes = BinaryPlistWriter::Bytes;
namespace xml = test_support;

std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A binary keyed archive: `$objects` starts with "$null" (number 0 in the archive's own
// numbering); a test appends its objects with the writer and lists them in `objects`.
// build() appends `$objects`, `$top` {root: `root`} and the top dictionary, last.
struct BinaryArchive {
  BinaryPlistWriter w;
  std::vector<Ref> objects{w.ascii("$null")};

  // Appends `value` to `$objects` and answers its UID number.
  std::uint64_t add(Ref value) {
    objects.push_back(value);
    return objects.size() - 1;
  }
  // A class description {$classname: name, $classes: [name, NSObject]}.
  std::uint64_t addClass(const std::string& name) {
    Ref nameRef = w.ascii(name);
    Ref classes = w.array({nameRef, w.ascii("NSObject")});
    return add(w.dictionary({{w.ascii("$classname"), nameRef}, {w.ascii("$classes"), classes}}));
  }
  Bytes build(Ref root) {
    Ref objectsArray = w.array(objects);
    Ref top = w.dictionary({{w.ascii("root"), root}});
    w.dictionary({{w.ascii("$objects"), objectsArray}, {w.ascii("$top"), top}});
    return w.build();
  }
  std::string archive(Ref root) { return text(build(root)); }
};

// A whole bplist00 file with `raw` as its only object and the trailer as given.
std::string singleObject(const Bytes& raw, BinaryPlistWriter::Trailer trailer = {}) {
  BinaryPlistWriter w;
  w.raw(raw);
  return text(w.build(trailer));
}

Bytes counted(std::uint8_t type, std::uint64_t count) {
  Bytes bytes{static_cast<std::uint8_t>((type << 4) | 0x0F), 0x13};
  BinaryPlistWriter::appendBigEndian(bytes, count, 8);
  return bytes;
}

std::string nestedBinaryArrays(std::size_t depth) {
  BinaryArchive a;
  // Array i holds array i + 1; the innermost holds nothing. Appended innermost first.
  Ref inner = a.w.array({});
  for (std::size_t i = 1; i < depth; ++i) inner = a.w.array({inner});
  return a.archive(inner);
}

std::string nestedXmlArrays(std::size_t depth) {
  std::string open, close;
  open.reserve(depth * 7);
  close.reserve(depth * 8);
  for (std::size_t i = 0; i < depth; ++i) {
    open += "<array>";
    close += "</array>";
  }
  return xml::keyedArchive({}, {{"root", open + close}});
}

// A chain of `length` objects of one missing class, each holding the next under "next".
std::string objectChain(std::size_t length) {
  BinaryArchive a;
  const std::uint64_t first = a.objects.size() + 1;  // the class takes the next number
  const std::uint64_t cls = a.addClass("Link");
  EXPECT_EQ(cls + 1, first);
  Ref classRef = a.w.uid(cls), nextKey = a.w.ascii("next"), classKey = a.w.ascii("$class");
  for (std::size_t i = 0; i < length; ++i) {
    Ref next = a.w.uid(i + 1 < length ? first + i + 1 : 0);
    a.add(a.w.dictionary({{classKey, classRef}, {nextKey, next}}));
  }
  return a.archive(a.w.uid(first));
}

// Inline arrays that share their members: level i holds `width` references to level
// i + 1, so the tree they spell has width^depth leaves in a file of a few hundred bytes.
std::string sharedInlineArrays(std::size_t depth, std::size_t width) {
  BinaryArchive a;
  Ref inner = a.w.integer(7);
  for (std::size_t i = 0; i < depth; ++i) inner = a.w.array(std::vector<Ref>(width, inner));
  return a.archive(inner);
}

// Many offset-table entries naming the bytes of one large array, each listed in $objects:
// every entry is another copy of the same payload.
std::string aliasedObjects(std::size_t aliases, std::size_t members) {
  BinaryArchive a;
  Ref leaf = a.w.integer(1);
  a.w.array(std::vector<Ref>(members, leaf));
  // The writer lays objects out in order after the 8-byte header: "$null" (6 bytes) and
  // the integer (2 bytes) come before `big`.
  const std::uint64_t bigOffset = 8 + 6 + 2;
  for (std::size_t i = 0; i < aliases; ++i) {
    Ref alias = a.w.null();
    a.w.setOffset(alias, bigOffset);
    a.add(alias);
  }
  // The root: an array of UIDs of every alias.
  std::vector<Ref> uids;
  for (std::size_t i = 1; i <= aliases; ++i) uids.push_back(a.w.uid(i));
  return a.archive(a.w.array(uids));
}

// An inline array of `count` one-byte references to one string.
std::string referencesToOneString(std::size_t count) {
  BinaryArchive a;
  Ref text = a.w.ascii("shared");
  return a.archive(a.w.array(std::vector<Ref>(count, text)));
}

// An inline array of `count` one-byte references to one empty inline array.
std::string referencesToOneEmptyArray(std::size_t count) {
  BinaryArchive a;
  Ref inner = a.w.array({});
  return a.archive(a.w.array(std::vector<Ref>(count, inner)));
}

// An inline dictionary of `count` pairs, each of the same key node and the same value node.
std::string pairsOfOneKey(std::size_t count) {
  BinaryArchive a;
  Ref key = a.w.ascii("key"), value = a.w.ascii("value");
  return a.archive(a.w.dictionary(std::vector<std::pair<Ref, Ref>>(count, {key, value})));
}

// An inline set of `count` references to one string.
std::string setOfOneString(std::size_t count) {
  BinaryArchive a;
  Ref text = a.w.ascii("shared");
  return a.archive(a.w.set(std::vector<Ref>(count, text)));
}

// An inline dictionary of `count` distinct integer keys, each naming one string.
std::string distinctIntegerKeys(std::size_t count) {
  BinaryArchive a;
  Ref value = a.w.ascii("value");
  std::vector<std::pair<Ref, Ref>> pairs;
  pairs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    pairs.emplace_back(a.w.integer(static_cast<std::int64_t>(i)), value);
  }
  return a.archive(a.w.dictionary(pairs));
}

// An inline set of `count` references that alternate between two strings of 64 KiB: their
// nodes lie 65,536 apart and their texts 4,096 bytes apart, so that each shares one slot of
// the decoder's table of scalars by node and one of its recent texts by address. Past 4 MiB
// the file is mapped, and a string decoded again would copy its text again.
std::string alternatingLargeStrings(std::size_t count) {
  BinaryArchive a;                                       // "$null": offset 8, 6 bytes
  const Ref first = a.w.ascii(std::string(65536, 'a'));  // offset 14, a 6-byte head
  while (a.w.next() < first + 65535) a.w.integer(0);     // 2 bytes each, to offset 196624
  a.w.data(Bytes(4090, 0));                              // a 4-byte head, to offset 200718
  const Ref second = a.w.ascii(std::string(65536, 'b'));
  std::vector<Ref> members;
  members.reserve(count);
  for (std::size_t i = 0; i < count; ++i) members.push_back(i % 2 == 0 ? first : second);
  const std::string file = a.archive(a.w.set(members));
  EXPECT_EQ(second - first, 65536u);
  EXPECT_EQ((file.find(std::string(64, 'b')) - file.find(std::string(64, 'a'))) % 4096, 0u);
  return file;
}

// A stored object of a missing class whose encoded form repeats one key `count` times.
std::string placeholderOfOneKey(std::size_t count) {
  BinaryArchive a;
  const std::uint64_t cls = a.addClass("Repeater");
  Ref key = a.w.ascii("k"), value = a.w.ascii("v");
  std::vector<std::pair<Ref, Ref>> pairs(count + 1, {key, value});
  pairs[0] = {a.w.ascii("$class"), a.w.uid(cls)};
  const std::uint64_t form = a.add(a.w.dictionary(pairs));
  return a.archive(a.w.uid(form));
}

std::string billionLaughs() {
  std::string dtd = "<!DOCTYPE plist [\n<!ENTITY lol0 \"lol\">\n";
  for (int i = 1; i < 10; ++i) {
    dtd += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&lol" + std::to_string(i - 1) + ";";
    dtd += "\">\n";
  }
  dtd += "]>\n";
  return "<?xml version=\"1.0\"?>\n" + dtd +
         "<plist version=\"1.0\"><dict><key>$objects</key><array><string>&lol9;</string>"
         "</array><key>$top</key><dict/></dict></plist>\n";
}

// An internal subset that gives <true> `attributes` default attributes, and an array of
// `uses` elements <true/>: expat would apply every default to every use.
std::string defaultAttributes(std::size_t attributes, std::size_t uses) {
  std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ATTLIST true";
  for (std::size_t i = 0; i < attributes; ++i) xml += " a" + std::to_string(i) + " CDATA \"v\"";
  xml += ">]>\n<plist version=\"1.0\"><array>";
  for (std::size_t i = 0; i < uses; ++i) xml += "<true/>";
  return xml + "</array></plist>\n";
}

struct HostileCase {
  const char* name;
  std::function<std::string()> input;
  int status;
  std::string error;  // exact standard error
  std::string out = "";
  // Address space allowed per byte of input under the limit below; 0 for the default.
  std::size_t bytesPerInputByte = 0;
};

// A count or size that no file holds: 2^62.
constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;

const std::string kNotArchive = "arcsift: test.plist: not a keyed archive: ";
const std::string kUnhandled = "arcsift: unhandled exception: ";
const std::string kTooDeep = "objects nest deeper than 20000 levels\n";

std::vector<HostileCase> hostileCases() {
  return {
      // ---- The file and its trailer.
      {"header alone", [] { return std::string("bplist00"); }, 65,
       kNotArchive +
           "file of 8 bytes is too short, expected at least 40 bytes for the header and the "
           "trailer\n"},
      {"object count 0", [] { return singleObject({0x00}, {.numObjects = 0}); }, 65,
       kNotArchive + "trailer: object count 0, expected at least 1\n"},
      {"object count huge", [] { return singleObject({0x00}, {.numObjects = kHuge}); }, 65,
       kNotArchive + "trailer: offset table at offset 9 needs 4611686018427387904 entries of "
                     "size 1, only 1 fit before the trailer at offset 10\n"},
      {"offset size 0", [] { return singleObject({0x00}, {.offsetIntSize = 0}); }, 65,
       kNotArchive + "trailer: offset size 0, expected 1 to 8\n"},
      {"ref size huge", [] { return singleObject({0x00}, {.objectRefSize = 200}); }, 65,
       kNotArchive + "trailer: object ref size 200, expected 1 to 8\n"},
      {"table offset 0", [] { return singleObject({0x00}, {.offsetTableOffset = 0}); }, 65,
       kNotArchive + "trailer: offset table offset 0, expected 8 to 10 (between the header and "
                     "the trailer)\n"},
      {"table offset past the file",
       [] { return singleObject({0x00}, {.offsetTableOffset = ~std::uint64_t{0}}); }, 65,
       kNotArchive + "trailer: offset table offset 18446744073709551615, expected 8 to 10 "
                     "(between the header and the trailer)\n"},
      {"top object past the count", [] { return singleObject({0x00}, {.topObject = 1}); }, 65,
       kNotArchive + "trailer: top object 1, expected less than the object count 1\n"},
      {"offset past the table",
       [] {
         BinaryPlistWriter w;
         w.setOffset(w.null(), 1000);
         return text(w.build());
       },
       65,
       kNotArchive + "object 0: offset 1000 is outside the object area, expected at least 8 and "
                     "below the offset table at 9\n"},
      // ---- References and counts.
      {"top-level ref at the object count",
       [] {
         BinaryPlistWriter w;
         Ref key = w.ascii("$objects");
         w.dictionary({{key, w.next() + 5}});
         return text(w.build());
       },
       65,
       kNotArchive + "object 1 at offset 17: value 0 refers to object 6, expected less than 2\n"},
      {"$objects element past the object count",
       [] {
         BinaryArchive a;
         a.objects.push_back(200);
         return a.archive(a.w.uid(1));
       },
       65,
       kNotArchive + "object 2 at offset 16: element 1 refers to object 200, expected less "
                     "than 8\n"},
      {"string count far larger than the file",
       [] {
         BinaryArchive a;
         return a.archive(a.w.raw(counted(BinaryPlistWriter::kAscii, kHuge)));
       },
       65,
       kNotArchive + "object 1 at offset 14: ascii string of 4611686018427387904 bytes runs past "
                     "the object area (29 bytes remain)\n"},
      {"utf-16 count that overflows when doubled",
       [] {
         BinaryArchive a;
         return a.archive(a.w.raw(counted(BinaryPlistWriter::kUtf16, kHuge + 1)));
       },
       65,
       kNotArchive + "object 1 at offset 14: utf-16 string of 4611686018427387905 code units "
                     "runs past the object area (29 bytes remain)\n"},
      {"data count far larger than the file",
       [] {
         BinaryArchive a;
         return a.archive(a.w.raw(counted(BinaryPlistWriter::kData, kHuge)));
       },
       65,
       kNotArchive + "object 1 at offset 14: data of 4611686018427387904 bytes runs past the "
                     "object area (29 bytes remain)\n"},
      {"array count far larger than the file",
       [] {
         BinaryArchive a;
         return a.archive(a.w.raw(counted(BinaryPlistWriter::kArray, kHuge)));
       },
       65,
       kNotArchive + "object 1 at offset 14: array of 4611686018427387904 refs runs past the "
                     "object area (29 bytes remain)\n"},
      {"dictionary count far larger than the file",
       [] {
         BinaryArchive a;
         return a.archive(a.w.raw(counted(BinaryPlistWriter::kDictionary, kHuge)));
       },
       65,
       kNotArchive + "object 1 at offset 14: dictionary of 4611686018427387904 pairs runs past "
                     "the object area (29 bytes remain)\n"},
      {"negative extended count",
       [] {
         BinaryArchive a;
         return a.archive(a.w.raw(counted(BinaryPlistWriter::kArray, ~std::uint64_t{0})));
       },
       65, kNotArchive + "object 1 at offset 14: extended count is negative\n"},
      // ---- Containers that contain themselves.
      {"array that contains itself inline under $top",
       [] {
         BinaryArchive a;
         Ref self = a.w.next();
         a.w.array({self});
         return a.archive(self);
       },
       1, kUnhandled + "damaged archive: $top: " + kTooDeep},
      {"array that contains itself used as $objects",
       [] {
         BinaryPlistWriter w;
         Ref objects = w.next();
         w.array({w.next() + 1, objects});
         w.ascii("$null");
         Ref top = w.dictionary({{w.ascii("root"), w.uid(1)}});
         w.dictionary({{w.ascii("$objects"), objects}, {w.ascii("$top"), top}});
         return text(w.build());
       },
       1, kUnhandled + "damaged archive: $top: " + kTooDeep},
      {"array that contains itself as an NSArray's NS.objects",
       [] {
         BinaryArchive a;
         const std::uint64_t cls = a.addClass("NSArray");
         Ref self = a.w.next();
         a.w.array({self});
         const std::uint64_t array = a.add(a.w.dictionary(
             {{a.w.ascii("$class"), a.w.uid(cls)}, {a.w.ascii("NS.objects"), self}}));
         return a.archive(a.w.uid(array));
       },
       1, kUnhandled + "damaged archive: object 2: " + kTooDeep},
      {"arrays that contain each other",
       [] {
         BinaryArchive a;
         Ref key = a.w.ascii("k");
         Ref first = a.w.next();
         a.w.array({first + 1});
         a.w.dictionary({{key, first}});
         return a.archive(first);
       },
       1, kUnhandled + "damaged archive: $top: " + kTooDeep},
      {"stored arrays that refer to each other",
       [] {
         BinaryArchive a;
         const std::uint64_t first = a.objects.size();
         a.add(a.w.array({a.w.uid(first + 1)}));
         a.add(a.w.array({a.w.uid(first)}));
         return a.archive(a.w.uid(first));
       },
       1, kUnhandled + "damaged archive: $top: " + kTooDeep},
      {"dictionary that is its own key",
       [] {
         // Holder {d: D, s: NSSet {D}} with D = NSDictionary {D: "v"}.
         return xml::keyedArchive({
             xml::object(2, {{"d", xml::uid(3)}, {"s", xml::uid(6)}}),
             xml::classDescription("Holder"),
             xml::object(4, {{"NS.keys", xml::array({xml::uid(3)})},
                             {"NS.objects", xml::array({xml::uid(5)})}}),
             xml::classDescription("NSDictionary"),
             xml::string("v"),
             xml::object(7, {{"NS.objects", xml::array({xml::uid(3)})}}),
             xml::classDescription("NSSet"),
         });
       },
       0, "",
       "Holder\n  d\n        (recursion)\n            v\n  s\n      {({(recursion) = v;})}\n"},
      // ---- Depth.
      {"a million nested binary arrays", [] { return nestedBinaryArrays(1'000'000); }, 1,
       kUnhandled + "damaged archive: $top: " + kTooDeep},
      {"a million nested XML arrays", [] { return nestedXmlArrays(1'000'000); }, 1,
       kUnhandled + "damaged archive: $top: " + kTooDeep},
      {"a chain of 200,000 objects", [] { return objectChain(200'000); }, 1,
       kUnhandled + "damaged archive: object 20001: " + kTooDeep},
      // ---- Markers, keys and strings.
      {"unknown marker",
       [] {
         BinaryArchive a;
         return a.archive(a.w.raw({0x70}));
       },
       65, kNotArchive + "object 1 at offset 14: unknown marker 0x70\n"},
      {"$top key that is not a string",
       [] {
         BinaryArchive a;
         Ref objects = a.w.array(a.objects);
         Ref top = a.w.dictionary({{a.w.integer(5), a.w.uid(0)}});
         a.w.dictionary({{a.w.ascii("$objects"), objects}, {a.w.ascii("$top"), top}});
         return text(a.w.build());
       },
       1, kUnhandled + "damaged archive: $top: a key of its encoded form is not a string\n"},
      {"encoded-form key that is not a string",
       [] {
         BinaryArchive a;
         const std::uint64_t cls = a.addClass("Thing");
         const std::uint64_t thing = a.add(a.w.dictionary(
             {{a.w.ascii("$class"), a.w.uid(cls)}, {a.w.real(1.5), a.w.integer(1)}}));
         return a.archive(a.w.uid(thing));
       },
       1, kUnhandled + "damaged archive: object 2: a key of its encoded form is not a string\n"},
      {"top-level keys that are not strings are passed over",
       [] {
         BinaryArchive a;
         Ref objects = a.w.array({a.objects[0], a.w.ascii("fine")});
         Ref top = a.w.dictionary({{a.w.ascii("root"), a.w.uid(1)}});
         a.w.dictionary({{a.w.integer(1), a.w.integer(2)},
                         {a.w.ascii("$objects"), objects},
                         {a.w.ascii("$top"), top}});
         return text(a.w.build());
       },
       0, "", "fine\n"},
      {"unpaired surrogates become U+FFFD",
       [] {
         BinaryArchive a;
         return a.archive(
             a.w.utf16(u"a\xD800"
                       u"b\xDC00"));
       },
       0, "",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\n"},
      {"class name with an unpaired surrogate",
       [] {
         BinaryArchive a;
         Ref name = a.w.utf16(u"Odd\xDBFF");
         const std::uint64_t cls = a.add(a.w.dictionary(
             {{a.w.ascii("$classname"), name}, {a.w.ascii("$classes"), a.w.array({name})}}));
         const std::uint64_t thing = a.add(a.w.dictionary({{a.w.ascii("$class"), a.w.uid(cls)}}));
         return a.archive(a.w.uid(thing));
       },
       0, "", "Odd\xEF\xBF\xBD\n"},
      {"a message shows the lone surrogates of a class name and a key as U+FFFD",
       [] {
         // The name holds ")", so the restart can make no progress; the first $top key is
         // "r" and a lone high surrogate.
         BinaryArchive a;
         Ref name = a.w.utf16(u"Odd\xDC00)x");
         const std::uint64_t cls = a.add(a.w.dictionary(
             {{a.w.ascii("$classname"), name}, {a.w.ascii("$classes"), a.w.array({name})}}));
         const std::uint64_t thing = a.add(a.w.dictionary({{a.w.ascii("$class"), a.w.uid(cls)}}));
         Ref objects = a.w.array(a.objects);
         Ref top = a.w.dictionary({{a.w.utf16(u"r\xD800"), a.w.uid(thing)}});
         a.w.dictionary({{a.w.ascii("$objects"), objects}, {a.w.ascii("$top"), top}});
         return text(a.w.build());
       },
       1,
       kUnhandled +
           "*** -[CrackedUnarchiver decodeObjectForKey:]: cannot decode object of class "
           "(Odd\xEF\xBF\xBD)x) for key (r\xEF\xBF\xBD); the class may be defined in source "
           "code or a library that is not linked\n"},
      // ---- Numbers, data and dates.
      {"binary integer above 64 bits",
       [] {
         BinaryArchive a;
         Bytes wide{0x14, 0, 0, 0, 0, 0, 0, 0, 1};
         wide.insert(wide.end(), 8, 0);
         return a.archive(a.w.raw(wide));
       },
       65, kNotArchive + "object 1 at offset 14: 16-byte integer does not fit in 64 bits\n"},
      {"XML integer above 64 bits",
       [] {
         return xml::keyedArchive({}, {{"root", xml::integer("18446744073709551616")}});
       },
       65,
       kNotArchive + "line 2, column 172: <integer> holds \"18446744073709551616\", which does "
                     "not fit in 64 bits\n"},
      {"XML integer below int64",
       [] {
         return xml::keyedArchive({}, {{"root", xml::integer("-9223372036854775809")}});
       },
       65,
       kNotArchive + "line 2, column 172: <integer> holds \"-9223372036854775809\", which does "
                     "not fit in 64 bits\n"},
      {"bad base64 character",
       [] {
         return xml::keyedArchive({}, {{"root", xml::data("AAA*")}});
       },
       65, kNotArchive + "line 2, column 172: <data> holds \"*\", not a base64 character\n"},
      {"bad base64 padding",
       [] {
         return xml::keyedArchive({}, {{"root", xml::data("A===")}});
       },
       65, kNotArchive + "line 2, column 172: <data> has bad base64 padding\n"},
      {"XML date out of range",
       [] {
         return xml::keyedArchive({}, {{"root", xml::date("2024-02-30T00:00:00Z")}});
       },
       65,
       kNotArchive + "line 2, column 172: <date> holds \"2024-02-30T00:00:00Z\", not a date of "
                     "the form YYYY-MM-DDTHH:MM:SSZ\n"},
      {"binary date that is not a number",
       [] {
         BinaryArchive a;
         return a.archive(a.w.date(std::numeric_limits<double>::quiet_NaN()));
       },
       0, "", "nan seconds since 2001-01-01 00:00:00 +0000\n"},
      {"binary date beyond year 9999",
       [] {
         BinaryArchive a;
         return a.archive(a.w.date(1e300));
       },
       0, "", "1e+300 seconds since 2001-01-01 00:00:00 +0000\n"},
      // ---- XML entities.
      {"entity expansion (billion laughs)", billionLaughs, 65,
       kNotArchive + "line 3, column 15: the document declares entity \"lol0\"; entity "
                     "declarations are refused\n"},
      {"external entity",
       [] {
         return std::string(
             "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY xxe SYSTEM "
             "\"file:///etc/passwd\">]>\n<plist version=\"1.0\"><string>&xxe;</string></plist>\n");
       },
       65,
       kNotArchive + "line 2, column 58: the document declares entity \"xxe\"; entity "
                     "declarations are refused\n"},
      // Takes seconds if the declarations were read: the first one is refused.
      {"default attributes declared for an element used many times",
       [] { return defaultAttributes(20'000, 50'000); }, 65,
       kNotArchive + "line 2, column 42: the document declares attribute \"a0\" of <true>; "
                     "attribute declarations are refused\n"},
      {"external DTD and an undefined entity",
       [] {
         return std::string(
             "<?xml version=\"1.0\"?>\n<!DOCTYPE plist SYSTEM \"http://127.0.0.1:1/x.dtd\">\n"
             "<plist version=\"1.0\"><string>&xxe;</string></plist>\n");
       },
       65, kNotArchive + "line 3, column 30: reference to undefined entity \"xxe\"\n"},
      // ---- The archive's structure.
      {"top level that is not a dictionary",
       [] {
         BinaryPlistWriter w;
         w.array({});
         return text(w.build());
       },
       65, kNotArchive + "the top level is not a dictionary\n"},
      {"$objects that is not an array",
       [] {
         return std::string(
             "<plist version=\"1.0\"><dict><key>$objects</key><dict/><key>$top</key><dict/>"
             "</dict></plist>");
       },
       65, kNotArchive + "the top level has no $objects array\n"},
      {"$top that is not a dictionary",
       [] {
         return std::string(
             "<plist version=\"1.0\"><dict><key>$objects</key><array/><key>$top</key><array/>"
             "</dict></plist>");
       },
       65, kNotArchive + "the top level has no $top dictionary\n"},
      {"$class that is not a reference",
       [] {
         return xml::keyedArchive({xml::dict({{"$class", xml::integer(2)}})});
       },
       1, kUnhandled + "damaged archive: object 1: $class is not a reference\n"},
      {"$class that is not a class description",
       [] {
         return xml::keyedArchive({xml::object(2), xml::string("Thing")});
       },
       1, kUnhandled + "damaged archive: object 1: $class is not a class description\n"},
      {"class description without a name",
       [] {
         return xml::keyedArchive(
             {xml::object(2), xml::dict({{"$classes", xml::array({xml::string("Thing")})}})});
       },
       1, kUnhandled + "damaged archive: object 1: $class is not a class description\n"},
      {"$class that refers past $objects", [] { return xml::keyedArchive({xml::object(9)}); }, 1,
       kUnhandled + "damaged archive: object 1: $class refers past $objects\n"},
      {"NS.objects that is a string",
       [] {
         return xml::keyedArchive({xml::object(2, {{"NS.objects", xml::string("x")}}),
                                   xml::classDescription("NSArray")});
       },
       1, kUnhandled + "damaged archive: object 1: NS.objects is not an array\n"},
      {"NS.keys that is an integer",
       [] {
         return xml::keyedArchive(
             {xml::object(2, {{"NS.keys", xml::integer(3)}, {"NS.objects", xml::array({})}}),
              xml::classDescription("NSDictionary")});
       },
       1, kUnhandled + "damaged archive: object 1: NS.keys is not an array\n"},
      {"NS.keys and NS.objects of different lengths",
       [] {
         return xml::keyedArchive({xml::object(2, {{"NS.keys", xml::array({xml::string("k")})},
                                                   {"NS.objects", xml::array({})}}),
                                   xml::classDescription("NSDictionary")});
       },
       1,
       kUnhandled + "damaged archive: object 1: NS.keys holds 1 keys but NS.objects holds 0 "
                    "objects\n"},
      {"NS.string that is an integer",
       [] {
         return xml::keyedArchive(
             {xml::object(2, {{"NS.string", xml::integer(1)}}), xml::classDescription("NSString")});
       },
       1, kUnhandled + "damaged archive: object 1: NS.string is not a string\n"},
      {"NS.time that is a string",
       [] {
         return xml::keyedArchive(
             {xml::object(2, {{"NS.time", xml::string("now")}}), xml::classDescription("NSDate")});
       },
       1, kUnhandled + "damaged archive: object 1: NS.time is not a number\n"},
      {"NS.uuidbytes of the wrong length",
       [] {
         return xml::keyedArchive({xml::object(2, {{"NS.uuidbytes", xml::data("AAAA")}}),
                                   xml::classDescription("NSUUID")});
       },
       1, kUnhandled + "damaged archive: object 1: NS.uuidbytes is not 16 bytes of data\n"},
      {"object of $objects that is a bare reference",
       [] { return xml::keyedArchive({xml::uid(1)}); }, 1,
       kUnhandled + "damaged archive: $top: object 1 of $objects is a bare reference\n"},
      // ---- Encoded forms: repeated keys, references, values that contain themselves.
      {"repeated $top key and NS.string: the later wins",
       [] {
         BinaryArchive a;
         const std::uint64_t cls = a.addClass("NSString");
         Ref classKey = a.w.ascii("$class"), stringKey = a.w.ascii("NS.string");
         const std::uint64_t first = a.add(a.w.dictionary(
             {{classKey, a.w.uid(cls)}, {stringKey, a.w.ascii("a")}, {stringKey, a.w.ascii("b")}}));
         const std::uint64_t later = a.add(a.w.dictionary({{classKey, a.w.uid(cls)},
                                                           {a.w.ascii("NS.string"), a.w.ascii("c")},
                                                           {stringKey, a.w.ascii("d")}}));
         Ref objects = a.w.array(a.objects);
         Ref rootKey = a.w.ascii("root");
         Ref top = a.w.dictionary({{rootKey, a.w.uid(first)}, {rootKey, a.w.uid(later)}});
         a.w.dictionary({{a.w.ascii("$objects"), objects}, {a.w.ascii("$top"), top}});
         return text(a.w.build());
       },
       0, "", "d\n"},
      {"NSData whose NS.data is UID 0, NSDate whose NS.time is a stored integer",
       [] {
         BinaryArchive a;
         const std::uint64_t dataClass = a.addClass("NSData");
         const std::uint64_t dateClass = a.addClass("NSDate");
         Ref classKey = a.w.ascii("$class");
         const std::uint64_t seconds = a.add(a.w.integer(3600));
         const std::uint64_t data = a.add(
             a.w.dictionary({{classKey, a.w.uid(dataClass)}, {a.w.ascii("NS.data"), a.w.uid(0)}}));
         const std::uint64_t date = a.add(a.w.dictionary(
             {{classKey, a.w.uid(dateClass)}, {a.w.ascii("NS.time"), a.w.uid(seconds)}}));
         return a.archive(a.w.array({a.w.uid(data), a.w.uid(date)}));
       },
       0, "", "  NSData with: 0 Bytes\n  2001-01-01 01:00:00 +0000\n"},
      {"NSString whose NS.string is itself",
       [] {
         BinaryArchive a;
         const std::uint64_t cls = a.addClass("NSString");
         const std::uint64_t self = a.objects.size();
         a.add(a.w.dictionary(
             {{a.w.ascii("$class"), a.w.uid(cls)}, {a.w.ascii("NS.string"), a.w.uid(self)}}));
         return a.archive(a.w.uid(self));
       },
       1,
       kUnhandled + "damaged archive: object 2: NS.string refers back to object 2 while it is "
                    "being decoded\n"},
      {"NSData whose NS.data is itself",
       [] {
         BinaryArchive a;
         const std::uint64_t cls = a.addClass("NSMutableData");
         const std::uint64_t self = a.objects.size();
         a.add(a.w.dictionary(
             {{a.w.ascii("$class"), a.w.uid(cls)}, {a.w.ascii("NS.data"), a.w.uid(self)}}));
         return a.archive(a.w.uid(self));
       },
       1,
       kUnhandled + "damaged archive: object 2: NS.data refers back to object 2 while it is "
                    "being decoded\n"},
      {"NSURL whose base's base is itself",
       [] {
         BinaryArchive a;
         const std::uint64_t cls = a.addClass("NSURL");
         const std::uint64_t relative = a.add(a.w.ascii("r"));
         const std::uint64_t first = a.objects.size();
         Ref classKey = a.w.ascii("$class"), baseKey = a.w.ascii("NS.base"),
             relativeKey = a.w.ascii("NS.relative");
         for (std::uint64_t base : {first + 1, first}) {
           a.add(a.w.dictionary({{classKey, a.w.uid(cls)},
                                 {baseKey, a.w.uid(base)},
                                 {relativeKey, a.w.uid(relative)}}));
         }
         return a.archive(a.w.uid(first));
       },
       1,
       kUnhandled + "damaged archive: object 4: NS.base refers back to object 3 while it is "
                    "being decoded\n"},
      {"indexed dictionaries and arrays, as SceneKit writes them",
       [] {
         BinaryArchive a;
         const std::uint64_t material = a.addClass("IndexedMaterial");
         const std::uint64_t dictionary = a.addClass("NSDictionary");
         const std::uint64_t array = a.addClass("NSMutableArray");
         Ref classKey = a.w.ascii("$class");
         const std::uint64_t list =
             a.add(a.w.dictionary({{classKey, a.w.uid(array)},
                                   {a.w.ascii("NS.object.0"), a.w.real(0.5)},
                                   {a.w.ascii("NS.object.1"), a.w.real(1)}}));
         const std::uint64_t properties =
             a.add(a.w.dictionary({{classKey, a.w.uid(dictionary)},
                                   {a.w.ascii("NS.key.0"), a.w.ascii("diffuse")},
                                   {a.w.ascii("NS.object.0"), a.w.ascii("red")},
                                   {a.w.ascii("NS.key.1"), a.w.ascii("intensity")},
                                   {a.w.ascii("NS.object.1"), a.w.uid(list)}}));
         const std::uint64_t root = a.add(a.w.dictionary(
             {{classKey, a.w.uid(material)}, {a.w.ascii("properties"), a.w.uid(properties)}}));
         return a.archive(a.w.uid(root));
       },
       0, "",
       "IndexedMaterial\n  properties\n        diffuse\n            red\n        intensity\n"
       "              0.5\n              1\n"},
  };
}

// Inputs whose contents a decoder that trusted them would expand into gigabytes: run only
// through the program under an address-space limit (below), so that a regression fails the
// test instead of taking the test process's memory.
std::vector<HostileCase> expandingCases() {
  return {
      {"inline arrays that share their members", [] { return sharedInlineArrays(12, 14); }, 1,
       kUnhandled + "damaged archive: $top: decoding reads more values than an archive of 277 "
                    "bytes holds (objects share or overlap their contents)\n"},
      {"offset-table entries that alias one large array",
       [] { return aliasedObjects(20000, 20000); }, 1,
       kUnhandled + "damaged archive: $top: decoding reads more values than an archive of "
                    "359880 bytes holds (objects share or overlap their contents)\n"},
      {"a million empty dictionaries in an inline array",
       [] {
         std::string many;
         many.reserve(7'000'000);
         for (int i = 0; i < 1'000'000; ++i) many += "<dict/>";
         return xml::keyedArchive({}, {{"root", "<array>" + many + "</array>"}});
       },
       0, ""},
      // One node named from millions of places is one object: 8 bytes a reference (a
      // pointer in the array), where a string per reference would take 40.
      {"8 million references to one string", [] { return referencesToOneString(8'000'000); }, 0, "",
       "", 12},
      // A dictionary whose pairs repeat one key holds one entry, and decodes its key and
      // value once, where a pair of strings per pair would take 64 bytes a pair.
      {"4 million pairs of one key", [] { return pairsOfOneKey(4'000'000); }, 0, "", "", 12},
      // A container is decoded again at each reference, 40 bytes a time: the budget counts
      // it as 9 values, and stops the pass at 10 bytes per byte of the file.
      {"4 million references to one empty array",
       [] { return referencesToOneEmptyArray(4'000'000); }, 1,
       kUnhandled + "damaged archive: $top: decoding reads more values than an archive of "
                    "4000118 bytes holds (objects share or overlap their contents)\n",
       "", 12},
      // A set keeps one member per group of equal members: one string, where a pointer per
      // reference and the set's one-line description would take 16 bytes a reference.
      {"8 million references to one string in a set", [] { return setOfOneString(8'000'000); }, 0,
       "", "", 2},
      // An encoded form keeps each key once while its pairs are read: one entry, where an
      // entry per pair would take 32 bytes a pair; the pairs read go once the level is read.
      {"4 million pairs of one key in a placeholder", [] { return placeholderOfOneKey(4'000'000); },
       0, "", "", 10},
      // A dictionary of distinct keys finds them through a table of 4-byte positions at most
      // half full, and prints from one sorted copy of its entries (16 bytes an entry).
      {"2 million distinct integer keys", [] { return distinctIntegerKeys(2'000'000); }, 0, "", "",
       6},
      // Strings of 256 bytes or more decode once per place of their bytes: two strings and
      // their copied texts, where a copy per reference would take 32 KiB a byte of the file.
      {"2 million references alternating between two large strings in a set",
       [] { return alternatingLargeStrings(2'000'000); }, 0, "", "", 2},
  };
}

TEST(HostileInputTest, EachInputGetsItsStatusAndMessage) {
  for (const HostileCase& test : hostileCases()) {
    SCOPED_TRACE(test.name);
    const test_support::RunResult result = test_support::runArcsift(test.input());
    EXPECT_EQ(result.status, test.status);
    EXPECT_EQ(result.err, test.error);
    EXPECT_EQ(result.out, test.out);
  }
}

// ---- Memory, through the shipped program.

// Runs the program on `path` with its address space limited to `limit` bytes; standard
// output goes to /dev/null, standard error is captured.
test_support::ProcessResult runWithAddressSpaceLimit(const std::string& path, rlim_t limit) {
  test_support::ProcessOptions options;
  options.output = test_support::StandardOutput::Discarded;
  options.addressSpaceLimit = limit;
  return test_support::runProcess(ARCSIFT_PROGRAM, {ARCSIFT_PROGRAM, path}, options);
}

// What the program needs before any input (its code, the C++ runtime, the decode thread's
// 64 MiB stack reservation, the allocator's arenas), with room to spare.
constexpr rlim_t kBaseAddressSpace = rlim_t{256} << 20;
// Address space allowed per byte of input, over the base. The most that any case here
// needs is about 10 (a million nested XML elements: the XML tokenizer's blocks for its open
// elements and the reader's node table); what the cases guard against is memory that
// grows with the expanded graph instead, thousands of times the file.
constexpr rlim_t kBytesPerInputByte = 24;

TEST(HostileInputTest, MemoryStaysASmallMultipleOfTheFileSize) {
  if (test_support::kUnderSanitizer) {
    GTEST_SKIP() << "sanitizers reserve address space far beyond the program's own";
  }
  // With the expanding inputs, those of the table whose counts or nesting are large.
  const char* kLarge[] = {
      "string count far larger than the file",
      "array count far larger than the file",
      "a million nested binary arrays",
      "a million nested XML arrays",
      "a chain of 200,000 objects",
      "entity expansion (billion laughs)",
  };
  std::vector<HostileCase> cases = expandingCases();
  for (const HostileCase& candidate : hostileCases()) {
    for (const char* name : kLarge) {
      if (std::string(candidate.name) == name) cases.push_back(candidate);
    }
  }
  ASSERT_EQ(cases.size(), expandingCases().size() + std::size(kLarge));
  for (const HostileCase& testCase : cases) {
    const HostileCase* test = &testCase;
    SCOPED_TRACE(test->name);
    const std::string bytes = test->input();
    const test_support::TemporaryFile file(bytes);
    const std::string& path = file.path();
    const rlim_t perByte =
        test->bytesPerInputByte != 0 ? test->bytesPerInputByte : kBytesPerInputByte;
    const test_support::ProcessResult run =
        runWithAddressSpaceLimit(path, kBaseAddressSpace + perByte * bytes.size());
    EXPECT_FALSE(run.setupFailure);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, test->status);
    // The same message as in process, but naming the file by its path.
    std::string expected = test->error;
    const std::string inProcessName = "test.plist";
    if (auto at = expected.find(inProcessName); at != std::string::npos) {
      expected.replace(at, inProcessName.size(), path);
    }
    EXPECT_EQ(run.err, expected);
  }
}

// Runs the program on a file holding `bytes` under the address-space limit `limit`: it must
// exit with `status`, writing nothing or "arcsift: PATH" and `error` on standard error.
void expectLimitedRun(const std::string& bytes, rlim_t limit, int status,
                      const std::string& error) {
  const test_support::TemporaryFile file(bytes);
  const test_support::ProcessResult run = runWithAddressSpaceLimit(file.path(), limit);
  EXPECT_FALSE(run.setupFailure);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, status);
  EXPECT_EQ(run.err, error.empty() ? "" : "arcsift: " + file.path() + error);
}

std::string replaced(std::string text, std::string_view from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Scalars whose text is mostly white space, or far longer than any value: the reader keeps
// none of it, so the program needs the file and the reader's tables only (most of them
// address space reserved and never touched), where keeping the text takes its size again.
TEST(HostileInputTest, WhiteSpaceInScalarsCostsNoMemory) {
  if (test_support::kUnderSanitizer) {
    GTEST_SKIP() << "sanitizers reserve address space far beyond the program's own";
  }
  const std::string spaces(20'000'000, ' ');
  const struct {
    const char* name;
    std::string value;
    int status;
    std::string error;  // after the path
  } kCases[] = {
      {"integer", "<integer>" + spaces + "-12" + spaces + "</integer>", 0, ""},
      {"real", "<real>" + spaces + "2.5" + spaces + "</real>", 0, ""},
      {"date", "<date>" + spaces + "2001-01-01T00:00:00Z" + spaces + "</date>", 0, ""},
      {"data", "<data>" + spaces + "AAEC" + spaces + "</data>", 0, ""},
      {"integer of digits", "<integer>1" + std::string(50'000'000, '0') + "x</integer>", 65,
       ": not a keyed archive: line 2, column 172: <integer> holds "
       "\"1000000000000000000000000000000000000000...\", not an integer\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = xml::keyedArchive({}, {{"root", c.value}});
    // The program needs about 90 MiB and 2.1 times the file; keeping the text, 2.6 times.
    expectLimitedRun(bytes, (rlim_t{128} << 20) + bytes.size() * 5 / 2, c.status, c.error);
  }
}

// Three million empty dictionaries in `$objects`, none of them decoded: the program needs the
// file and the reader's table, which grows without holding its old and new storage at once
// (about 200 MiB of address space; growing as a std::vector does, about 250).
TEST(HostileInputTest, ManyEmptyDictionariesCostTheirTableOnly) {
  if (test_support::kUnderSanitizer) {
    GTEST_SKIP() << "sanitizers reserve address space far beyond the program's own";
  }
  std::string many;
  many.reserve(21'000'000);
  for (int i = 0; i < 3'000'000; ++i) many += "<dict/>";
  const std::string bytes = replaced(xml::keyedArchive({xml::string("x")}), "<string>x</string>",
                                     "<string>x</string>" + many);
  expectLimitedRun(bytes, (rlim_t{128} << 20) + bytes.size() * 5, 0, "");
}

// Memory that runs out inside expat (a start tag is held whole while it is read) is reported
// as every other shortage is, not as damage.
TEST(HostileInputTest, ExpatRunningOutOfMemoryIsOutOfMemory) {
  if (test_support::kUnderSanitizer) {
    GTEST_SKIP() << "sanitizers reserve address space far beyond the program's own";
  }
  const std::string bytes = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\" a=\"" +
                            std::string(20'000'000, 'x') + "\"><dict/></plist>\n";
  expectLimitedRun(bytes, rlim_t{150} << 20, 1, ": out of memory\n");
}

// Too little address space for the decode thread's stack: the program must not fall back on
// a stack that deep nesting overflows, whatever the file.
TEST(HostileInputTest, WithoutRoomForTheDecodeStackTheProgramStopsCleanly) {
  if (test_support::kUnderSanitizer) {
    GTEST_SKIP() << "sanitizers reserve address space far beyond the program's own";
  }
  const test_support::TemporaryFile file(objectChain(200'000));
  const test_support::ProcessResult run = runWithAddressSpaceLimit(file.path(), rlim_t{48} << 20);
  EXPECT_FALSE(run.setupFailure);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "arcsift: out of memory\n");
}

}  // namespace
