// The keyed unarchiver on its own: what decodeObjectForKey answers, object identity per
// unarchiver, the encoded form's keys, and the failures it raises.
#include <gtest/gtest.h>

#include "foundation/Collections.h"
#include "foundation/Exception.h"
#include "foundation/KeyedUnarchiver.h"
#include "foundation/PlatformClasses.h"
#include "foundation/Values.h"
#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/KeyedArchiveXml.h"

namespace {

using namespace test_support;
using foundation::NSKeyedUnarchiver;
using foundation::NSObject;

// Exercises NSKeyedUnarchiver directly: builds small archives in memory, decodes keys from them,
// and checks the returned objects or the exception raised. open wraps the two steps that must come
// first, constructing the unarchiver and handing it the data; damage at the top level is thrown
// there, damage in stored objects only by decodeObjectForKey. keyedArchive puts $null at index 0
// of $objects and its listed objects from 1, so uid(1) is the first one, and root refers to it by
// default. Decoded objects come back as raw pointers, so the tests keep the unarchiver in scope
// while they use them.
std::unique_ptr<NSKeyedUnarchiver> open(const std::string& xml) {
  auto unarchiver =
      std::make_unique<NSKeyedUnarchiver>(foundation::platformClasses().NSKeyedUnarchiver);
  unarchiver->initForReadingWithData(
      foundation::dataWithBytes({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()}));
  return unarchiver;
}

// Copies the key texts in the order of the entries, so a comparison checks their order as well as
// which keys are there.
std::vector<std::string> texts(std::span<const foundation::EncodedForm::Entry> entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.emplace_back(entry.key->text());
  return out;
}

TEST(KeyedUnarchiver, TopLevelKeysAndInlineValues) {
  // The value of list mixes an inline number, a reference to stored object 1 and a reference to
  // $null, which print as 1, stored and nil.
  auto u = open(keyedArchive({string("stored")}, {{"ref", uid(1)},
                                                  {"int", integer(-7)},
                                                  {"real", real("2.5")},
                                                  {"flag", boolean(true)},
                                                  {"text", string("inline")},
                                                  {"bytes", data("AAE=")},
                                                  {"list", array({integer(1), uid(1), uid(0)})},
                                                  {"nothing", uid(0)}}));
  EXPECT_EQ(
      texts(u->blobForCurrentObject().allKeys()),
      (std::vector<std::string>{"ref", "int", "real", "flag", "text", "bytes", "list", "nothing"}));
  EXPECT_EQ(u->decodeObjectForKey("ref")->description(), "stored");
  EXPECT_EQ(u->decodeObjectForKey("int")->description(), "-7");
  EXPECT_EQ(u->decodeObjectForKey("real")->description(), "2.5");
  EXPECT_EQ(u->decodeObjectForKey("flag")->description(), "1");
  EXPECT_EQ(u->decodeObjectForKey("text")->description(), "inline");
  EXPECT_EQ(u->decodeObjectForKey("bytes")->description(), "NSData with: 2 Bytes");
  NSObject* list = u->decodeObjectForKey("list");
  ASSERT_TRUE(list->isKindOfClass(foundation::platformClasses().NSArray));
  EXPECT_EQ(list->description(), "(1, stored, nil)");
  // A reference to $null and a key that is not there both give a null pointer; the key list
  // checked above is what tells them apart.
  EXPECT_EQ(u->decodeObjectForKey("nothing"), nullptr);
  EXPECT_EQ(u->decodeObjectForKey("absent"), nullptr);
}

TEST(KeyedUnarchiver, EachStoredObjectDecodesOncePerUnarchiver) {
  std::string xml = keyedArchive(
      {object(2, {{"NS.objects", array({uid(3)})}}), classDescription("NSArray"), string("s")},
      {{"a", uid(1)}, {"b", uid(1)}});
  auto first = open(xml);
  NSObject* a = first->decodeObjectForKey("a");
  EXPECT_EQ(first->decodeObjectForKey("b"), a);
  auto second = open(xml);
  // The first unarchiver is still alive here, so the two objects can't share an address by chance
  // and the inequality proves a separate instance.
  EXPECT_NE(second->decodeObjectForKey("a"), a);
}

// A binary property list may name one node from many places, which an archiver never
// does: each immutable value decodes once, while objects stored under a class still decode
// one instance each, of the class the archive names.
TEST(KeyedUnarchiver, ImmutableValuesNamedFromManyPlacesDecodeToOneObject) {
  test_support::BinaryPlistWriter w;
  using Ref = test_support::BinaryPlistWriter::Ref;
  // These two nodes must stay first: after the 8-byte header, $null takes a marker byte and 5
  // characters, which puts text at 8 + 6 = 14, the offset given to alias below.
  const Ref null = w.ascii("$null");   // 6 bytes at offset 8
  const Ref text = w.ascii("shared");  // at offset 14
  // This node serves to own an entry in the offset table; once that entry is 14, a reader
  // following it finds the string instead of the null.
  const Ref alias = w.null();
  w.setOffset(alias, 14);  // names the bytes of `text`
  const std::uint8_t bytes[] = {1, 2, 3};
  const Ref number = w.integer(7), real = w.real(2.5), date = w.date(60), data = w.data(bytes);
  const Ref mutableString = w.ascii("NSMutableString");
  const Ref cls =
      w.dictionary({{w.ascii("$classname"), mutableString},
                    {w.ascii("$classes"), w.array({mutableString, w.ascii("NSString")})}});
  const Ref classKey = w.ascii("$class"), stringKey = w.ascii("NS.string");
  const Ref form = w.dictionary({{classKey, w.uid(2)}, {stringKey, text}});
  const Ref objects = w.array({null, text, cls, form, form});
  const Ref top = w.dictionary({{w.ascii("values"), w.array({text, text, number, number, real, real,
                                                             date, date, data, data, alias})},
                                {w.ascii("stored"), w.uid(1)},
                                {w.ascii("first"), w.uid(3)},
                                {w.ascii("second"), w.uid(4)}});
  w.dictionary({{w.ascii("$objects"), objects}, {w.ascii("$top"), top}});
  const auto file = w.build();
  auto u = std::make_unique<NSKeyedUnarchiver>(foundation::platformClasses().NSKeyedUnarchiver);
  u->initForReadingWithData(foundation::dataWithBytes(file));

  auto* values = static_cast<foundation::NSArray*>(u->decodeObjectForKey("values"));
  // Stops the test on a wrong count, as the loop and v[10] below index without a check.
  ASSERT_EQ(values->count(), 11u);
  std::span<NSObject* const> v = values->objects();
  for (std::size_t i = 0; i < 10; i += 2) {
    SCOPED_TRACE(v[i]->description());
    EXPECT_EQ(v[i], v[i + 1]);
  }
  EXPECT_EQ(v[10], v[0]);  // the same bytes through another offset-table entry
  EXPECT_EQ(u->decodeObjectForKey("stored"), v[0]);  // the same node, stored
  EXPECT_EQ(values->description(),
            "(shared, shared, 7, 7, 2.5, 2.5, 2001-01-01 00:01:00 +0000, "
            "2001-01-01 00:01:00 +0000, NSData with: 3 Bytes, NSData with: 3 Bytes, shared)");

  NSObject* first = u->decodeObjectForKey("first");
  NSObject* second = u->decodeObjectForKey("second");
  // Entries 3 and 4 of $objects name the same form node, yet each index gives its own instance.
  // Neither may be the shared immutable string, or a change to the mutable one would show wherever
  // that string is used.
  EXPECT_NE(first, second);
  EXPECT_NE(first, v[0]);
  for (NSObject* object : {first, second}) {
    EXPECT_EQ(object->className(), "NSMutableString");
    EXPECT_EQ(static_cast<foundation::NSString*>(object)->text(), "shared");
  }
}

TEST(KeyedUnarchiver, MutableContainerSeesItselfWhileBeingDecoded) {
  auto u = open(keyedArchive(
      {object(2, {{"NS.keys", array({uid(3)})}, {"NS.objects", array({uid(1)})}}),
       classDescription("NSMutableDictionary", {"NSDictionary", "NSObject"}), string("me")}));
  auto* dictionary = static_cast<foundation::NSDictionary*>(u->decodeObjectForKey("root"));
  ASSERT_EQ(dictionary->count(), 1u);
  // Object 1 is its own value here. The dictionary has to be known under its index before its
  // contents are decoded; otherwise the reference to object 1 would start decoding it again,
  // without end.
  EXPECT_EQ(dictionary->entries()[0].second, dictionary);
  EXPECT_EQ(dictionary->description(), "{me = (recursion);}");
}

TEST(KeyedUnarchiver, MissingClassReasonNamesTheUnarchiverClassAndTheKey) {
  auto u =
      open(keyedArchive({object(2, {{"NS.objects", array({uid(3)})}}), classDescription("NSArray"),
                         object(4), classDescription("UnarchiverTestMissing")}));
  try {
    u->decodeObjectForKey("root");
    FAIL();
  } catch (const foundation::NSException& exception) {
    EXPECT_EQ(exception.name(), foundation::NSInvalidUnarchiveOperationException);
    // The missing class belongs to object 3, reached through the array, so the reason names
    // NS.objects, the key being decoded at that point, and not root. Arcsift's restart reads the
    // class name back out of such a failure, so the exact wording matters beyond this test.
    EXPECT_EQ(exception.reason(),
              "*** -[NSKeyedUnarchiver decodeObjectForKey:]: cannot decode object of class "
              "(UnarchiverTestMissing) for key (NS.objects); the class may be defined in source "
              "code or a library that is not linked");
  }
}

TEST(KeyedUnarchiver, DuplicateDictionaryKeysKeepOneEntry) {
  auto u =
      open(keyedArchive({object(2, {{"NS.keys", array({uid(3), uid(4), uid(3)})},
                                    {"NS.objects", array({integer(1), integer(2), integer(3)})}}),
                         classDescription("NSDictionary"), string("k"), string("l")}));
  // The keys are k, l, k with values 1, 2, 3: the second k replaces the value 1 with 3 but keeps
  // the first one's place ahead of l.
  EXPECT_EQ(u->decodeObjectForKey("root")->description(), "{k = 3; l = 2;}");
}

TEST(KeyedUnarchiver, DamageRaisesInconsistentArchive) {
  struct Case {
    const char* name;
    std::string archive;
    std::string reason;
  };
  // After the common prefix a reason says where the damage was met: object 1, or $top when the
  // reference there leads to something unusable. The cases with a missing or wrong $class use
  // dict, as object writes a $class reference itself. In the last case object 1 is a reference to
  // object 1, which could be followed forever.
  const Case cases[] = {
      {"NS.objects not an array",
       keyedArchive({object(2, {{"NS.objects", string("x")}}), classDescription("NSArray")}),
       "damaged archive: object 1: NS.objects is not an array"},
      {"no $class", keyedArchive({dict({{"k", integer(1)}})}),
       "damaged archive: object 1: it has no $class"},
      {"$class not a reference", keyedArchive({dict({{"$class", integer(2)}})}),
       "damaged archive: object 1: $class is not a reference"},
      {"class description without a name",
       keyedArchive({object(2), dict({{"$classes", array({string("X")})}})}),
       "damaged archive: object 1: $class is not a class description"},
      {"UUID of the wrong size",
       keyedArchive({object(2, {{"NS.uuidbytes", data("AAE=")}}), classDescription("NSUUID")}),
       "damaged archive: object 1: NS.uuidbytes is not 16 bytes of data"},
      {"URL whose relative part is not a string",
       keyedArchive({object(2, {{"NS.relative", integer(3)}}), classDescription("NSURL")}),
       "damaged archive: object 1: NS.relative is not a string"},
      {"key of the wrong kind",
       keyedArchive({object(2, {{"NS.string", integer(3)}}), classDescription("NSString")}),
       "damaged archive: object 1: NS.string is not a string"},
      {"stored object that is a bare reference", keyedArchive({uid(1)}),
       "damaged archive: $top: object 1 of $objects is a bare reference"},
  };
  for (const Case& c : cases) {
    // Opening stays outside the try block: these archives pass the top-level checks, and their
    // damage shows only when root is decoded.
    auto u = open(c.archive);
    try {
      u->decodeObjectForKey("root");
      ADD_FAILURE() << c.name;
    } catch (const foundation::NSException& exception) {
      EXPECT_EQ(exception.name(), foundation::NSInconsistentArchiveException) << c.name;
      EXPECT_EQ(exception.reason(), c.reason) << c.name;
    }
  }
}

TEST(KeyedUnarchiver, OpeningChecksTheTopLevel) {
  // Each text is well-formed XML, so the error comes from the top-level checks and not the parser.
  // In the third, $top is an array, and the wrong type is reported as a missing dictionary.
  const std::pair<std::string, std::string> cases[] = {
      {"<plist><string>x</string></plist>", "the top level is not a dictionary"},
      {"<plist><dict><key>$top</key><dict/></dict></plist>", "the top level has no $objects array"},
      {"<plist><dict><key>$objects</key><array/><key>$top</key><array/></dict></plist>",
       "the top level has no $top dictionary"},
  };
  for (const auto& [xml, message] : cases) {
    try {
      // The throw has to come from open itself, before a key is asked for, and it is a
      // PropertyListError, not the NSException that decoding raises.
      open(xml);
      ADD_FAILURE() << xml;
    } catch (const foundation::PropertyListError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

}  // namespace

namespace {

// The elements lie under separate keys, NS.object.0 to NS.object.99, written here from 99 down.
// Each value equals its index, so the description shows the order directly. Neither file order nor
// text order would pass, since as text NS.object.10 sorts before NS.object.2.
TEST(KeyedUnarchiver, OrderedSetElementsComeInIndexOrderWhateverTheFileOrder) {
  // Enough keys that lookups use the level's index rather than the scan.
  std::vector<test_support::Field> fields;
  std::string expected = "{(";
  for (int i = 99; i >= 0; --i) {
    fields.push_back({"NS.object." + std::to_string(i), test_support::integer(i)});
  }
  for (int i = 0; i < 100; ++i) expected += (i ? ", " : "") + std::to_string(i);
  expected += ")}";
  auto u = open(test_support::keyedArchive(
      {test_support::object(2, fields), test_support::classDescription("NSOrderedSet")}));
  EXPECT_EQ(u->decodeObjectForKey("root")->description(), expected);
}

}  // namespace
