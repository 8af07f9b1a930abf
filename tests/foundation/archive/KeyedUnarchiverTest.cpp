// The keyed unarchiver on its own: what decodeObjectForKey answers, object identity per
// unarchiver, the encoded form's keys, and the failures it raises.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/archive/KeyedUnarchiver.h"
#include "foundation/runtime/Collections.h"
#include "foundation/runtime/Exception.h"
#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/Values.h"
#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/KeyedArchiveXml.h"
#include "tests/support/TempFile.h"

namespace {

using namespace test_support;
using foundation::NSKeyedUnarchiver;
using foundation::NSObject;

// Builds a fresh unarchiver over the text of `xml` and hands its ownership to the caller, so each
// call has its own table of decoded objects. What opening throws passes straight out, which
// OpeningChecksTheTopLevel relies on. Many callers pass a temporary string that dies at the end of
// their statement while decoding goes on afterwards, so nothing kept by the unarchiver may depend
// on `xml` outliving this call.
std::unique_ptr<NSKeyedUnarchiver> open(const std::string& xml) {
  auto unarchiver =
      std::make_unique<NSKeyedUnarchiver>(foundation::platformClasses().NSKeyedUnarchiver);
  unarchiver->initForReadingWithData(
      foundation::dataWithBytes({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()}));
  return unarchiver;
}

// Copies the key texts into owned strings, in the order of the entries, so that a whole key list
// compares with a literal vector in one EXPECT_EQ and a failure prints both lists.
std::vector<std::string> texts(std::span<const foundation::EncodedForm::Entry> entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.emplace_back(entry.key->text());
  return out;
}

// Covers each kind of value a key can hold directly, next to references. The test reads results
// through description(), which keeps one form of check for numbers, strings, data and lists.
TEST(KeyedUnarchiver, TopLevelKeysAndInlineValues) {
  // Entry 0 of $objects is $null and the objects given to keyedArchive follow from index 1. So
  // uid(1) names "stored" here, and uid(0) names nothing. The second argument gives the entries of
  // $top; archives built without it answer under the key "root", which names object 1.
  auto u = open(keyedArchive({string("stored")}, {{"ref", uid(1)},
                                                  {"int", integer(-7)},
                                                  {"real", real("2.5")},
                                                  {"flag", boolean(true)},
                                                  {"text", string("inline")},
                                                  {"bytes", data("AAE=")},
                                                  {"list", array({integer(1), uid(1), uid(0)})},
                                                  {"nothing", uid(0)}}));
  // Keys come back in file order, and "nothing" is listed although its value is a null reference:
  // the listing tells which keys are written, not which of them decode to an object.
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
  // Inside a list a null reference keeps its place, so the elements after it don't shift. The
  // middle element is a reference and comes out as the stored string, while the first is an inline
  // integer.
  EXPECT_EQ(list->description(), "(1, stored, nil)");
  // A key that names $null and a key that isn't there both answer nullptr, so a caller can't tell
  // them apart by the result; allKeys() can.
  EXPECT_EQ(u->decodeObjectForKey("nothing"), nullptr);
  EXPECT_EQ(u->decodeObjectForKey("absent"), nullptr);
}

// Two keys of one unarchiver that name the same object must give the same pointer, since shared
// objects in an archive have to stay shared once decoded. The identity ends at the unarchiver.
TEST(KeyedUnarchiver, EachStoredObjectDecodesOncePerUnarchiver) {
  // The first argument of object() is the index of its class description. Here object 1 is the
  // array, object 2 describes NSArray and object 3 is the string the array holds; "a" and "b" both
  // name object 1.
  std::string xml = keyedArchive(
      {object(2, {{"NS.objects", array({uid(3)})}}), classDescription("NSArray"), string("s")},
      {{"a", uid(1)}, {"b", uid(1)}});
  auto first = open(xml);
  NSObject* a = first->decodeObjectForKey("a");
  EXPECT_EQ(first->decodeObjectForKey("b"), a);
  // `first` is still alive when the pointers are compared, so the second array can't land on the
  // address of a released first one and make the check fail by chance.
  auto second = open(xml);
  EXPECT_NE(second->decodeObjectForKey("a"), a);
}

// A binary property list may name one node from many places, which an archiver never
// does: each immutable value decodes once, while objects stored under a class still decode
// one instance each, of the class the archive names.
TEST(KeyedUnarchiver, ImmutableValuesNamedFromManyPlacesDecodeToOneObject) {
  // The file is written node by node, as the XML helpers can't make two offset-table entries share
  // bytes. The offsets noted below must stay true: a node added or resized before `text` moves it
  // away from offset 14.
  test_support::BinaryPlistWriter w;
  using Ref = test_support::BinaryPlistWriter::Ref;
  // The file header takes 8 bytes, so the first node starts at offset 8. A short string is one
  // marker byte and its characters: 1 + 5 = 6 bytes, which puts the next node at 8 + 6 = 14.
  const Ref null = w.ascii("$null");   // 6 bytes at offset 8
  const Ref text = w.ascii("shared");  // at offset 14
  // This null only reserves a reference with an offset-table entry of its own. Once setOffset
  // points the entry at 14, `alias` and `text` are two references that read the same bytes, which
  // tells identity by node apart from identity by bytes.
  const Ref alias = w.null();
  w.setOffset(alias, 14);  // names the bytes of `text`
  const std::uint8_t bytes[] = {1, 2, 3};
  const Ref number = w.integer(7), real = w.real(2.5), date = w.date(60), data = w.data(bytes);
  const Ref mutableString = w.ascii("NSMutableString");
  // A class description as the unarchiver expects it: the class's own name under $classname, and
  // under $classes the chain that starts with it. It lands at index 2 of $objects, the number that
  // `form` gives under $class.
  const Ref cls =
      w.dictionary({{w.ascii("$classname"), mutableString},
                    {w.ascii("$classes"), w.array({mutableString, w.ascii("NSString")})}});
  const Ref classKey = w.ascii("$class"), stringKey = w.ascii("NS.string");
  const Ref form = w.dictionary({{classKey, w.uid(2)}, {stringKey, text}});
  // One node stands at both index 3 and index 4, so "first" and "second" reach the same bytes by
  // different object numbers. Index 1 is the same node as the inline "shared" in `values`.
  const Ref objects = w.array({null, text, cls, form, form});
  // Each value appears twice in a row, as the loop below compares neighbours, and the alias comes
  // last at index 10. These are direct references to nodes, not UIDs, so they take the path of
  // inline values.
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
  ASSERT_EQ(values->count(), 11u);
  std::span<NSObject* const> v = values->objects();
  // Steps over the five pairs at 0, 2, 4, 6 and 8: string, integer, real, date and data. The trace
  // carries the description, so a failure tells which kind of value was decoded twice.
  for (std::size_t i = 0; i < 10; i += 2) {
    SCOPED_TRACE(v[i]->description());
    EXPECT_EQ(v[i], v[i + 1]);
  }
  EXPECT_EQ(v[10], v[0]);  // the same bytes through another offset-table entry
  EXPECT_EQ(u->decodeObjectForKey("stored"), v[0]);  // the same node, stored
  // The date was written as 60 seconds, counted from 2001-01-01 00:00:00 UTC, hence one minute
  // past midnight.
  EXPECT_EQ(values->description(),
            "(shared, shared, 7, 7, 2.5, 2.5, 2001-01-01 00:01:00 +0000, "
            "2001-01-01 00:01:00 +0000, NSData with: 3 Bytes, NSData with: 3 Bytes, shared)");

  NSObject* first = u->decodeObjectForKey("first");
  NSObject* second = u->decodeObjectForKey("second");
  // Objects stored under a class keep one instance for each index of $objects, even where both
  // indexes name one node. Sharing them would be wrong for a mutable class: a change made through
  // one would show in the other.
  EXPECT_NE(first, second);
  // The mutable string must not be the shared immutable value it takes its text from either,
  // though both read "shared".
  EXPECT_NE(first, v[0]);
  for (NSObject* object : {first, second}) {
    EXPECT_EQ(object->className(), "NSMutableString");
    EXPECT_EQ(static_cast<foundation::NSString*>(object)->text(), "shared");
  }
}

// Strings and data of 256 bytes or more decode to one object per place of their bytes, even
// where the tables that remember recent nodes and texts by slot are made to miss: nodes
// 65,536 apart, texts 4,096 bytes apart. So one large value named from many places has one
// text copy and one hash.
TEST(KeyedUnarchiver, LargeValuesDecodeOncePerPlaceOfTheirBytes) {
  // The layout is worked out by hand so that nodes and texts collide in the slot tables on
  // purpose. From 15 bytes on, a string or data needs a longer header: for 300 bytes it is 4
  // bytes, so the node takes 304.
  test_support::BinaryPlistWriter w;
  using Ref = test_support::BinaryPlistWriter::Ref;
  using Bytes = test_support::BinaryPlistWriter::Bytes;
  const Ref null = w.ascii("$null");                 // offset 8, 6 bytes
  const Ref first = w.ascii(std::string(300, 'a'));  // offset 14, its text at 18
  const Bytes large(300, 7);
  const Ref data = w.data(large);                     // offset 318, 304 bytes
  // Padding that no reference names. It pushes `second` to 622 + 3488 = 4110, so its text starts
  // at 4114, exactly 4096 bytes after the text of `first` at 18. Any other size would lose the
  // collision of the texts.
  w.data(Bytes(3484, 0));                             // offset 622, 3488 bytes
  const Ref second = w.ascii(std::string(300, 'b'));  // offset 4110, its text at 4114
  // Confirms that each writer call made one new node, with nothing merged: `data`, the padding and
  // `second` follow one another. The loop after it counts references and needs this to hold.
  ASSERT_EQ(second, data + 2);
  while (w.next() < first + 65536) w.integer(0);
  const Ref secondAlias = w.null();  // in the slot of `first`, naming the bytes of `second`
  // Reference 65537 shares its remainder by 65536 with `first`, which is reference 1. Reading it
  // must give the text of `second`, so an answer taken from the slot without comparing the node
  // would show as the wrong string.
  w.setOffset(secondAlias, 4110);
  const Ref dataAlias = w.null();  // in the slot of `data`, naming its bytes
  w.setOffset(dataAlias, 318);
  // With `first` at 1 and `data` at 2, the aliases are 65537 and 65538. If these two fail, the
  // values below no longer compete for slots and the test would prove nothing, so it stops here.
  ASSERT_EQ(secondAlias % 65536, first);
  ASSERT_EQ(dataAlias % 65536, data);
  const Ref objects = w.array({null});
  // The order matters: alternating `first` and `secondAlias` makes each lookup find the other
  // one's entry in the slot, so a table that only remembers the latest misses each time. The data
  // half does the same with two nodes that name identical bytes.
  const Ref top = w.dictionary({{w.ascii("values"), w.array({first, secondAlias, first, secondAlias,
                                                             data, dataAlias, data, dataAlias})}});
  w.dictionary({{w.ascii("$objects"), objects}, {w.ascii("$top"), top}});
  auto u = std::make_unique<NSKeyedUnarchiver>(foundation::platformClasses().NSKeyedUnarchiver);
  u->initForReadingWithData(foundation::dataWithBytes(w.build()));

  auto* values = static_cast<foundation::NSArray*>(u->decodeObjectForKey("values"));
  ASSERT_EQ(values->count(), 8u);
  std::span<NSObject* const> v = values->objects();
  // The contents are compared before the identities, as equal pointers would mean little if both
  // strings had been read from the wrong place.
  EXPECT_EQ(static_cast<foundation::NSString*>(v[0])->text(), std::string(300, 'a'));
  EXPECT_EQ(static_cast<foundation::NSString*>(v[1])->text(), std::string(300, 'b'));
  EXPECT_EQ(v[2], v[0]);
  EXPECT_EQ(v[3], v[1]);
  // All four data elements are one object, though two different references name the bytes. This
  // shows that large data is known by where its bytes lie and not by its node.
  for (std::size_t i = 5; i < 8; ++i) EXPECT_EQ(v[i], v[4]) << i;
  EXPECT_EQ(v[4]->description(), "NSData with: 300 Bytes");
  // Stored NSData over those bytes are objects of their own that share the one hash.
  EXPECT_EQ(&u->sharedLargeData(static_cast<foundation::NSData*>(v[4])->bytes()), v[4]);
}

// A container has to be known under its object number before its elements are decoded; otherwise
// the reference back to it would start a second decoding of object 1, and so on without end.
TEST(KeyedUnarchiver, MutableContainerSeesItselfWhileBeingDecoded) {
  // Object 1 is the dictionary, object 2 its class and object 3 the key "me". The value is uid(1),
  // the dictionary itself.
  auto u = open(keyedArchive(
      {object(2, {{"NS.keys", array({uid(3)})}, {"NS.objects", array({uid(1)})}}),
       classDescription("NSMutableDictionary", {"NSDictionary", "NSObject"}), string("me")}));
  auto* dictionary = static_cast<foundation::NSDictionary*>(u->decodeObjectForKey("root"));
  ASSERT_EQ(dictionary->count(), 1u);
  EXPECT_EQ(dictionary->entries()[0].second, dictionary);
  // description() has to notice the cycle as well: where it meets the dictionary it is already
  // printing, it writes (recursion) in place of the contents.
  EXPECT_EQ(dictionary->description(), "{me = (recursion);}");
}

// The key in the reason is the one being decoded when the class lookup failed. Here it is
// NS.objects, the key through which the array reaches object 3, and not "root", the key the caller
// asked for.
TEST(KeyedUnarchiver, MissingClassReasonNamesTheUnarchiverClassAndTheKey) {
  auto u =
      open(keyedArchive({object(2, {{"NS.objects", array({uid(3)})}}), classDescription("NSArray"),
                         object(4), classDescription("UnarchiverTestMissing")}));
  try {
    u->decodeObjectForKey("root");
    // Reached only if nothing was raised. FAIL records the failure and returns from the test
    // without throwing, so the handler below can't take it for the expected exception.
    FAIL();
  } catch (const foundation::NSException& exception) {
    EXPECT_EQ(exception.name(), foundation::NSInvalidUnarchiveOperationException);
    EXPECT_EQ(exception.reason(),
              "*** -[NSKeyedUnarchiver decodeObjectForKey:]: cannot decode object of class "
              "(UnarchiverTestMissing) for key (NS.objects); the class may be defined in source "
              "code or a library that is not linked");
  }
}

// With keys k, l, k and values 1, 2, 3, the third pair replaces the value of k but leaves the
// entry where it first stood. So k prints first with 3, and the count stays at two.
TEST(KeyedUnarchiver, DuplicateDictionaryKeysKeepOneEntry) {
  auto u =
      open(keyedArchive({object(2, {{"NS.keys", array({uid(3), uid(4), uid(3)})},
                                    {"NS.objects", array({integer(1), integer(2), integer(3)})}}),
                         classDescription("NSDictionary"), string("k"), string("l")}));
  EXPECT_EQ(u->decodeObjectForKey("root")->description(), "{k = 3; l = 2;}");
}

// Each archive parses as a property list and opens; the damage only shows once "root" is decoded.
// The reason has to name the object and the key at fault, so the whole text is compared.
TEST(KeyedUnarchiver, DamageRaisesInconsistentArchive) {
  struct Case {
    const char* name;
    std::string archive;
    std::string reason;
  };
  // In most cases object 1 is the root and object 2 its class description, so reasons speak of
  // object 1. The last case is different: the fault lies in the entry of $objects that $top names,
  // so the reason starts at $top.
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
    // Each case opens its own unarchiver, so nothing left over from a decoding that raised can
    // reach the next one.
    auto u = open(c.archive);
    try {
      u->decodeObjectForKey("root");
      // ADD_FAILURE, unlike FAIL, lets the loop go on, so one run reports every damaged archive
      // that was accepted.
      ADD_FAILURE() << c.name;
    } catch (const foundation::NSException& exception) {
      EXPECT_EQ(exception.name(), foundation::NSInconsistentArchiveException) << c.name;
      EXPECT_EQ(exception.reason(), c.reason) << c.name;
    }
  }
}

// Faults of the outermost dictionary surface on opening, before a key is asked for, and as
// PropertyListError, not as the NSException that damage inside objects raises.
TEST(KeyedUnarchiver, OpeningChecksTheTopLevel) {
  // The cases follow the checks one step further each time: no dictionary at all, then one without
  // $objects, then one whose $objects is fine, though empty, but whose $top is an array. A $top of
  // the wrong kind reads the same as none.
  const std::pair<std::string, std::string> cases[] = {
      {"<plist><string>x</string></plist>", "the top level is not a dictionary"},
      {"<plist><dict><key>$top</key><dict/></dict></plist>", "the top level has no $objects array"},
      {"<plist><dict><key>$objects</key><array/><key>$top</key><array/></dict></plist>",
       "the top level has no $top dictionary"},
  };
  for (const auto& [xml, message] : cases) {
    try {
      open(xml);
      ADD_FAILURE() << xml;
    } catch (const foundation::PropertyListError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

}  // namespace

namespace {

// The elements must be ordered by the number at the end of their key. A hundred elements also
// catch an order by key text, in which NS.object.10 would come before NS.object.2.
TEST(KeyedUnarchiver, OrderedSetElementsComeInIndexOrderWhateverTheFileOrder) {
  // Enough keys that lookups use the level's index rather than the scan.
  std::vector<test_support::Field> fields;
  std::string expected = "{(";
  // Written from 99 down to 0, so an unarchiver that took the elements in file order would print
  // the list reversed.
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

namespace {

using namespace test_support;

// The root's description after decoding, or the reason of the exception raised.
std::string decodeRoot(const std::string& xml) {
  try {
    auto u = open(xml);
    foundation::NSObject* root = u->decodeObjectForKey("root");
    // A null root gets a word of its own, since an empty description is a valid result: an
    // NSString without contents prints as nothing at all.
    return root == nullptr ? "(nothing)" : root->description();
  } catch (const foundation::NSException& exception) {
    // Joins name and reason the way kDamaged spells them, so one string comparison covers both the
    // kind of exception and its text.
    return exception.name() + ": " + exception.reason();
  }
}

// One row of the tables below. `name` serves only the failure message. Since `expected` holds
// either a description or an exception's text, a table can mix archives that decode with archives
// that raise.
struct FormCase {
  const char* name;
  std::string archive;
  std::string expected;  // the root's description, or "NAME: REASON"
};

// `count` keys f0, f1, ... of no meaning, to make an encoded form large.
std::vector<Field> fillers(std::size_t count) {
  std::vector<Field> fields;
  for (std::size_t i = 0; i < count; ++i) {
    std::string key = "f";
    key += std::to_string(i);
    fields.push_back({key, integer(0)});
  }
  return fields;
}

// The fillers go first, so `fields` end up last in the form and a lookup has to get past all of
// them. The form has count plus fields.size() of these keys: 18 fillers and 2 fields make the case
// of 20 keys.
std::vector<Field> withFillers(std::size_t count, std::vector<Field> fields) {
  std::vector<Field> all = fillers(count);
  all.insert(all.end(), fields.begin(), fields.end());
  return all;
}

// The part shared by the expected texts for damage: the exception's name and separator as
// decodeRoot writes them, then the start of the reason. A case adds the object and what is wrong
// with it.
const std::string kDamaged = "NSInconsistentArchiveException: damaged archive: ";

// EXPECT_EQ keeps going after a mismatch, so one wrong case doesn't hide the ones after it.
void expectCases(const std::vector<FormCase>& cases) {
  for (const FormCase& c : cases) EXPECT_EQ(decodeRoot(c.archive), c.expected) << c.name;
}

// One rule for the whole archive: where a dictionary repeats a key, the last value counts. It is
// checked for objects of each form, for class descriptions, for $top and for the outermost
// dictionary, because a reader that stopped at the first match in one of these places would decode
// a different object.
TEST(KeyedUnarchiver, RepeatedKeyAnswersItsLaterValueInEveryForm) {
  const std::string dataClass = classDescription("NSData");
  // In the $class case, object() has already written a reference to object 2, NSArray, so the
  // uid(3) in the fields is the repeat and makes the object an NSString. In the NS.time case,
  // 86400 seconds are one day, which gives January 2. The last two archives are spelled out as XML
  // in order to repeat $objects and $top themselves.
  expectCases({
      {"NS.string",
       keyedArchive({object(2, {{"NS.string", string("first")}, {"NS.string", string("later")}}),
                     classDescription("NSString")}),
       "later"},
      {"NS.string by reference, then inline",
       keyedArchive({object(2, {{"NS.string", uid(3)}, {"NS.string", string("later")}}),
                     classDescription("NSString"), string("first")}),
       "later"},
      {"NS.base and NS.relative",
       keyedArchive({object(2, {{"NS.base", uid(0)},
                                {"NS.relative", uid(3)},
                                {"NS.base", uid(4)},
                                {"NS.relative", uid(5)}}),
                     classDescription("NSURL"), string("first"),
                     object(2, {{"NS.relative", uid(6)}}), string("later"), string("base")}),
       "later -- base"},
      {"NS.time",
       keyedArchive({object(2, {{"NS.time", real("0")}, {"NS.time", real("86400")}}),
                     classDescription("NSDate")}),
       "2001-01-02 00:00:00 +0000"},
      {"NS.objects",
       keyedArchive({object(2, {{"NS.objects", array({string("a")})},
                                {"NS.objects", array({string("b"), string("c")})}}),
                     classDescription("NSArray")}),
       "(b, c)"},
      {"NS.keys and NS.objects",
       keyedArchive({object(2, {{"NS.keys", array({string("a")})},
                                {"NS.objects", array({integer(1)})},
                                {"NS.keys", array({string("b")})},
                                {"NS.objects", array({integer(2)})}}),
                     classDescription("NSDictionary")}),
       "{b = 2;}"},
      {"NS.object.0 of an indexed form",
       keyedArchive({object(2, {{"NS.object.0", string("first")},
                                {"NS.object.1", string("x")},
                                {"NS.object.0", string("later")}}),
                     classDescription("NSArray")}),
       "(later, x)"},
      {"NS.data",
       keyedArchive({object(2, {{"NS.data", data("AA==")}, {"NS.data", data("AAEC")}}), dataClass}),
       "NSData with: 3 Bytes"},
      {"$class",
       keyedArchive({object(2, {{"NS.string", string("s")}, {"$class", uid(3)}}),
                     classDescription("NSArray"), classDescription("NSString")}),
       "s"},
      {"$classname",
       keyedArchive({object(2, {{"NS.string", string("s")}}),
                     dict({{"$classname", string("NSArray")},
                           {"$classes", array({string("NSString"), string("NSObject")})},
                           {"$classname", string("NSString")}})}),
       "s"},
      {"$top key",
       keyedArchive({string("first"), string("later")}, {{"root", uid(1)}, {"root", uid(2)}}),
       "later"},
      {"$objects in the top dictionary",
       "<plist version=\"1.0\"><dict><key>$objects</key><array><string>$null</string>"
       "<string>first</string></array><key>$top</key><dict><key>root</key>" +
           uid(1) +
           "</dict><key>$objects</key><array><string>$null</string><string>later</string>"
           "</array></dict></plist>",
       "later"},
      {"$top in the top dictionary",
       "<plist version=\"1.0\"><dict><key>$top</key><dict><key>root</key>" + uid(1) +
           "</dict><key>$objects</key><array><string>$null</string><string>first</string>"
           "<string>later</string></array><key>$top</key><dict><key>root</key>" +
           uid(2) + "</dict></dict></plist>",
       "later"},
      // Forms of 17 to 32 keys and of more than 32 take other lookup paths.
      {"NS.string in a form of 20 keys",
       keyedArchive({object(2, withFillers(18, {{"NS.string", string("first")},
                                                {"NS.string", string("later")}})),
                     classDescription("NSString")}),
       "later"},
      {"NS.string in a form of 40 keys",
       keyedArchive({object(2, withFillers(38, {{"NS.string", string("first")},
                                                {"NS.string", string("later")}})),
                     classDescription("NSString")}),
       "later"},
      {"NS.string once, last of 40 keys",
       keyedArchive({object(2, withFillers(39, {{"NS.string", string("only")}})),
                     classDescription("NSString")}),
       "only"},
      {"NS.string twice, a filler repeated too",
       keyedArchive({object(2, withFillers(38, {{"NS.string", string("first")},
                                                {"f3", integer(1)},
                                                {"NS.string", string("later")}})),
                     classDescription("NSString")}),
       "later"},
  });
}

// allKeys lists each key once, at its first place, and every lookup answers its last value:
// in small forms (searched in order), and in large ones whose repeats are found through the
// table of places, repeats met before and after the table is built alike.
TEST(KeyedUnarchiver, AllKeysListsEachKeyOnceAtItsFirstPlace) {
  // Must build the same names as fillers(), as the expected keys and the lookups below are made
  // with it.
  auto filler = [](std::size_t i) {
    std::string key = "f";
    key += std::to_string(i);
    return key;
  };
  // 70,000 keys are read in two pieces, the repeats in the second.
  for (std::size_t count : {3, 16, 17, 40, 3000, 70000}) {
    SCOPED_TRACE(count);
    // f0 ... f(count-1) with value i; then f1 again (value -1), f0 again twice (-2, -3), and
    // g, a new key among the repeats; then the last filler again (-4).
    std::vector<Field> fields = fillers(count);
    // Gives each filler its own index as value in place of the 0 from fillers(), so a lookup that
    // lands on a neighbouring key shows up as a wrong number.
    for (std::size_t i = 0; i < count; ++i)
      fields[i].second = integer(static_cast<std::int64_t>(i));
    fields.push_back({"f1", integer(-1)});
    fields.push_back({"f0", integer(-2)});
    fields.push_back({"g", integer(7)});
    fields.push_back({"f0", integer(-3)});
    // The counts start at 3 so that f0, f1 and the last filler are three different keys. With 2,
    // f1 would also be the last one, and its final value would be -4 and not the -1 expected
    // below.
    fields.push_back({filler(count - 1), integer(-4)});
    // No objects are stored: $top itself is the large form under test, and its values are inline
    // integers.
    auto u = open(keyedArchive({}, fields));
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; ++i) expected.push_back(filler(i));
    // "g" first appears among the repeats, so it follows the fillers; the repeats around it add no
    // entries. For a count of 3 the list is f0, f1, f2, g, although eight pairs were written.
    expected.push_back("g");
    EXPECT_EQ(texts(u->blobForCurrentObject().allKeys()), expected);
    // allKeys() has no repeats left at this point, yet keysAreDistinct() has to answer for the
    // keys as written, so it stays false.
    EXPECT_FALSE(u->blobForCurrentObject().keysAreDistinct());
    for (std::size_t i = 0; i < count; ++i) {
      const std::string key = filler(i);
      // The last value written for each key: f0 was repeated twice, and -3 came after -2; f1 and
      // the last filler were repeated once; the rest still hold their index.
      const std::string value = i == 0           ? "-3"
                                : i == 1         ? "-1"
                                : i == count - 1 ? "-4"
                                                 : std::to_string(i);
      // Stops at a missing key, since the next line dereferences the result.
      ASSERT_NE(u->decodeObjectForKey(key), nullptr) << key;
      EXPECT_EQ(u->decodeObjectForKey(key)->description(), value) << key;
    }
    EXPECT_EQ(u->decodeObjectForKey("g")->description(), "7");
    // The entries carry the later values too, for callers that walk them.
    for (const auto& entry : u->blobForCurrentObject().allKeys()) {
      if (entry.text != "f0") continue;
      EXPECT_EQ(u->decodeObjectForKey("f0"), u->decodeObjectForKey(entry.text));
    }
  }
}

TEST(KeyedUnarchiver, LargeFormsWithDistinctKeysAreKnownDistinct) {
  // A form of many keys whose bits collide but whose keys all differ.
  auto u = open(keyedArchive({}, fillers(100)));
  EXPECT_TRUE(u->blobForCurrentObject().keysAreDistinct());
  // Writes 101 pairs with 100 different keys. The repeat of f7 must take effect without touching
  // its neighbour f8, which still answers the 0 of the filler.
  auto repeated = open(keyedArchive({}, withFillers(100, {{"f7", integer(1)}})));
  EXPECT_FALSE(repeated->blobForCurrentObject().keysAreDistinct());
  EXPECT_EQ(repeated->blobForCurrentObject().allKeys().size(), 100u);
  EXPECT_EQ(repeated->decodeObjectForKey("f7")->description(), "1");
  EXPECT_EQ(repeated->decodeObjectForKey("f8")->description(), "0");
}

// A reference to object 0, or to a stored "$null", counts as if the key weren't written. So
// optional contents fall back to their default (empty data, empty text, second 0 of 2001), and a
// null NS.data or NS.string still lets NS.bytes supply the contents.
TEST(KeyedUnarchiver, ReferenceToNothingIsAnAbsentValue) {
  // Two limits of the rule show here. Under NS.object.0 a null reference is an element and doesn't
  // end the indexed form, hence (nil, 1). For NS.relative, NS.uuidbytes and $class, which have no
  // default, the null reference raises the damage error.
  expectCases({
      {"NS.data", keyedArchive({object(2, {{"NS.data", uid(0)}}), classDescription("NSData")}),
       "NSData with: 0 Bytes"},
      {"NS.data, then NS.bytes",
       keyedArchive({object(2, {{"NS.data", uid(0)}, {"NS.bytes", data("AAE=")}}),
                     classDescription("NSMutableData")}),
       "NSData with: 2 Bytes"},
      {"NS.data naming a stored $null",
       keyedArchive(
           {object(2, {{"NS.data", uid(3)}}), classDescription("NSData"), string("$null")}),
       "NSData with: 0 Bytes"},
      {"NS.string",
       keyedArchive({object(2, {{"NS.string", uid(0)}}), classDescription("NSString")}), ""},
      {"NS.string, then NS.bytes",
       keyedArchive({object(2, {{"NS.string", uid(0)}, {"NS.bytes", data("aGk=")}}),
                     classDescription("NSString")}),
       "hi"},
      {"NS.time", keyedArchive({object(2, {{"NS.time", uid(0)}}), classDescription("NSDate")}),
       "2001-01-01 00:00:00 +0000"},
      {"NS.objects of an array",
       keyedArchive({object(2, {{"NS.objects", uid(0)}}), classDescription("NSArray")}), "()"},
      {"NS.objects of a set",
       keyedArchive({object(2, {{"NS.objects", uid(0)}}), classDescription("NSSet")}), "{()}"},
      {"NS.keys and NS.objects",
       keyedArchive({object(2, {{"NS.keys", uid(0)}, {"NS.objects", uid(0)}}),
                     classDescription("NSDictionary")}),
       "{}"},
      {"NS.base",
       keyedArchive({object(2, {{"NS.base", uid(0)}, {"NS.relative", uid(3)}}),
                     classDescription("NSURL"), string("rel")}),
       "rel"},
      {"an element of an indexed form",
       keyedArchive({object(2, {{"NS.object.0", uid(0)}, {"NS.object.1", integer(1)}}),
                     classDescription("NSArray")}),
       "(nil, 1)"},
      {"NS.relative",
       keyedArchive({object(2, {{"NS.relative", uid(0)}}), classDescription("NSURL")}),
       kDamaged + "object 1: NS.relative is not a string"},
      {"NS.uuidbytes",
       keyedArchive({object(2, {{"NS.uuidbytes", uid(0)}}), classDescription("NSUUID")}),
       kDamaged + "object 1: NS.uuidbytes is not 16 bytes of data"},
      {"$class", keyedArchive({dict({{"$class", uid(0)}})}),
       kDamaged + "object 1: it has no $class"},
  });
}

// A value's contents may stand in the form itself or be a reference to an entry of $objects, and
// both must decode alike. The kind is checked after the reference is followed, so a stored string
// under NS.time is damage and is not parsed as a number.
TEST(KeyedUnarchiver, ScalarsAreTakenInlineOrByReference) {
  // Times are seconds from the start of 2001 and may be negative: -60 gives 23:59:00 on the last
  // day of 2000. In the case of uid(9), $objects holds three entries, $null, the date and its
  // class, and the reason reports that count together with the object that made the reference.
  expectCases({
      {"NS.time naming a stored real",
       keyedArchive({object(2, {{"NS.time", uid(3)}}), classDescription("NSDate"), real("86400")}),
       "2001-01-02 00:00:00 +0000"},
      {"NS.time naming a stored integer",
       keyedArchive({object(2, {{"NS.time", uid(3)}}), classDescription("NSDate"), integer(60)}),
       "2001-01-01 00:01:00 +0000"},
      {"NS.time naming a stored date",
       keyedArchive({object(2, {{"NS.time", uid(3)}}), classDescription("NSDate"),
                     date("2001-01-01T00:00:02Z")}),
       "2001-01-01 00:00:02 +0000"},
      {"NS.time inline integer",
       keyedArchive({object(2, {{"NS.time", integer(-60)}}), classDescription("NSDate")}),
       "2000-12-31 23:59:00 +0000"},
      {"NS.data naming stored data",
       keyedArchive({object(2, {{"NS.data", uid(3)}}), classDescription("NSData"), data("AAE=")}),
       "NSData with: 2 Bytes"},
      {"NS.bytes of a string naming stored data",
       keyedArchive(
           {object(2, {{"NS.bytes", uid(3)}}), classDescription("NSString"), data("aGk=")}),
       "hi"},
      {"NS.string naming a stored NSString",
       keyedArchive({object(2, {{"NS.string", uid(3)}}), classDescription("NSString"),
                     object(2, {{"NS.string", string("inner")}})}),
       "inner"},
      {"NS.relative inline",
       keyedArchive({object(2, {{"NS.relative", string("rel")}}), classDescription("NSURL")}),
       "rel"},
      {"NS.uuidbytes naming stored data",
       keyedArchive({object(2, {{"NS.uuidbytes", uid(3)}}), classDescription("NSUUID"),
                     data("AAECAwQFBgcICQoLDA0ODw==")}),
       "00010203-0405-0607-0809-0A0B0C0D0E0F"},
      {"NS.objects naming a stored array",
       keyedArchive({object(2, {{"NS.objects", uid(3)}}), classDescription("NSArray"),
                     array({string("a"), uid(0)})}),
       "(a, nil)"},
      {"NS.time naming a stored string",
       keyedArchive({object(2, {{"NS.time", uid(3)}}), classDescription("NSDate"), string("now")}),
       kDamaged + "object 1: NS.time is not a number"},
      {"NS.time naming past $objects",
       keyedArchive({object(2, {{"NS.time", uid(9)}}), classDescription("NSDate")}),
       kDamaged + "object 1: reference to object 9 past the 3 objects of $objects"},
      {"NS.data naming a stored string",
       keyedArchive({object(2, {{"NS.data", uid(3)}}), classDescription("NSData"), string("x")}),
       kDamaged + "object 1: NS.data is not data"},
      {"NS.base naming a stored string",
       keyedArchive({object(2, {{"NS.base", uid(3)}, {"NS.relative", uid(3)}}),
                     classDescription("NSURL"), string("x")}),
       kDamaged + "object 1: NS.base is not a URL"},
  });
}

// A string, date, URL and the like can't be made until its contents are known, so contents that
// lead back to it can't be resolved and must raise, not recurse. A container can exist while still
// empty, so it may hold itself.
TEST(KeyedUnarchiver, ValueWhoseContentsLeadBackToItselfIsDamage) {
  // The local `string` hides test_support::string for the rest of this test, so the cases that
  // need the helper call it by its qualified name.
  const std::string string = classDescription("NSString"), url = classDescription("NSURL");
  // The reason names two objects: the one whose key closes the loop and the one still being
  // decoded. With object 1 naming 3 and 3 naming 1, it reads "object 3: NS.string refers back to
  // object 1". In the last case object 3 names object 2, which is finished by then, so a second
  // use is no cycle.
  expectCases({
      {"NSString", keyedArchive({object(2, {{"NS.string", uid(1)}}), string}),
       kDamaged + "object 1: NS.string refers back to object 1 while it is being decoded"},
      {"NSString through NS.bytes", keyedArchive({object(2, {{"NS.bytes", uid(1)}}), string}),
       kDamaged + "object 1: NS.bytes refers back to object 1 while it is being decoded"},
      {"NSString through another NSString",
       keyedArchive(
           {object(2, {{"NS.string", uid(3)}}), string, object(2, {{"NS.string", uid(1)}})}),
       kDamaged + "object 3: NS.string refers back to object 1 while it is being decoded"},
      {"NSData",
       keyedArchive({object(2, {{"NS.data", uid(1)}}), classDescription("NSMutableData")}),
       kDamaged + "object 1: NS.data refers back to object 1 while it is being decoded"},
      {"NSURL base",
       keyedArchive({object(2, {{"NS.base", uid(1)}, {"NS.relative", uid(3)}}), url,
                     test_support::string("r")}),
       kDamaged + "object 1: NS.base refers back to object 1 while it is being decoded"},
      {"NSURL whose base's base is itself",
       keyedArchive({object(2, {{"NS.base", uid(4)}, {"NS.relative", uid(3)}}), url,
                     test_support::string("r"),
                     object(2, {{"NS.base", uid(1)}, {"NS.relative", uid(3)}})}),
       kDamaged + "object 4: NS.base refers back to object 1 while it is being decoded"},
      {"NSURL relative", keyedArchive({object(2, {{"NS.relative", uid(1)}}), url}),
       kDamaged + "object 1: NS.relative refers back to object 1 while it is being decoded"},
      {"NSDate", keyedArchive({object(2, {{"NS.time", uid(1)}}), classDescription("NSDate")}),
       kDamaged + "object 1: NS.time refers back to object 1 while it is being decoded"},
      {"NSUUID", keyedArchive({object(2, {{"NS.uuidbytes", uid(1)}}), classDescription("NSUUID")}),
       kDamaged + "object 1: NS.uuidbytes refers back to object 1 while it is being decoded"},
      {"NSArray whose NS.objects is itself",
       keyedArchive({object(2, {{"NS.objects", uid(1)}}), classDescription("NSArray")}),
       kDamaged + "object 1: NS.objects refers back to object 1 while it is being decoded"},
      // Containers may hold themselves; only a value's contents may not.
      {"NSArray that holds itself",
       keyedArchive(
           {object(2, {{"NS.objects", array({uid(1)})}}), classDescription("NSMutableArray")}),
       "((recursion))"},
      {"NSString named by two objects, no cycle",
       keyedArchive({object(4, {{"NS.objects", array({uid(2), uid(3)})}}),
                     object(5, {{"NS.string", uid(6)}}), object(5, {{"NS.string", uid(2)}}),
                     classDescription("NSArray"), string, test_support::string("t")}),
       "(t, t)"},
  });
}

// Collections may also be written as numbered keys, NS.key.N and NS.object.N, in place of two
// arrays. Numbers are taken from 0 upwards wherever the keys stand in the form, and reading ends
// at the first number that is incomplete.
TEST(KeyedUnarchiver, CollectionsReadTheIndexedForm) {
  const std::string dictionary = classDescription("NSDictionary");
  // In the case with a missing half, number 1 has a key but no object, so the complete pair at
  // number 2 is left out as well and only {a = 1;} remains. Where both forms are present, the
  // arrays are used and the numbered keys are ignored, even if those come first.
  expectCases({
      {"dictionary",
       keyedArchive({object(2, {{"NS.key.0", uid(3)},
                                {"NS.object.0", integer(1)},
                                {"NS.key.1", uid(4)},
                                {"NS.object.1", integer(2)}}),
                     dictionary, string("a"), string("b")}),
       "{a = 1; b = 2;}"},
      {"mutable dictionary, keys first",
       keyedArchive({object(2, {{"NS.key.0", string("a")},
                                {"NS.key.1", string("b")},
                                {"NS.object.1", integer(2)},
                                {"NS.object.0", integer(1)}}),
                     classDescription("NSMutableDictionary")}),
       "{a = 1; b = 2;}"},
      {"dictionary stops where a half is missing",
       keyedArchive({object(2, {{"NS.key.0", string("a")},
                                {"NS.object.0", integer(1)},
                                {"NS.key.1", string("b")},
                                {"NS.key.2", string("c")},
                                {"NS.object.2", integer(3)}}),
                     dictionary}),
       "{a = 1;}"},
      {"dictionary with an object but no key",
       keyedArchive({object(2, {{"NS.object.0", integer(1)}}), dictionary}), "{}"},
      {"dictionary: the array form wins",
       keyedArchive({object(2, {{"NS.key.0", string("i")},
                                {"NS.object.0", integer(0)},
                                {"NS.keys", array({string("k")})},
                                {"NS.objects", array({integer(1)})}}),
                     dictionary}),
       "{k = 1;}"},
      {"dictionary: a repeated key keeps one entry",
       keyedArchive({object(2, {{"NS.key.0", string("k")},
                                {"NS.object.0", integer(1)},
                                {"NS.key.1", string("k")},
                                {"NS.object.1", integer(2)}}),
                     dictionary}),
       "{k = 2;}"},
      {"array",
       keyedArchive({object(2, {{"NS.object.0", string("x")}, {"NS.object.1", string("y")}}),
                     classDescription("NSArray")}),
       "(x, y)"},
      {"mutable array out of order",
       keyedArchive({object(2, {{"NS.object.1", string("y")}, {"NS.object.0", string("x")}}),
                     classDescription("NSMutableArray")}),
       "(x, y)"},
      {"array stops at a gap",
       keyedArchive({object(2, {{"NS.object.0", string("x")}, {"NS.object.2", string("z")}}),
                     classDescription("NSArray")}),
       "(x)"},
      {"array: the array form wins",
       keyedArchive(
           {object(2, {{"NS.object.0", string("i")}, {"NS.objects", array({string("a")})}}),
            classDescription("NSArray")}),
       "(a)"},
      {"set",
       keyedArchive({object(2, {{"NS.object.0", integer(1)}, {"NS.object.1", integer(2)}}),
                     classDescription("NSMutableSet")}),
       "{(1, 2)}"},
      {"ordered set in the array form",
       keyedArchive({object(2, {{"NS.objects", array({integer(1), integer(2)})}}),
                     classDescription("NSOrderedSet")}),
       "{(1, 2)}"},
      {"ordered set: the array form wins",
       keyedArchive({object(2, {{"NS.object.0", integer(0)}, {"NS.objects", array({integer(1)})}}),
                     classDescription("NSMutableOrderedSet")}),
       "{(1)}"},
      {"dictionary of indexed arrays",
       keyedArchive({object(2, {{"NS.key.0", string("list")}, {"NS.object.0", uid(3)}}), dictionary,
                     object(4, {{"NS.object.0", string("x")}}), classDescription("NSArray")}),
       "{list = (x);}"},
  });
}

TEST(KeyedUnarchiver, LargeIndexedDictionaryInReverseOrder) {
  // Enough keys that lookups use the level's index; every pair is met out of order.
  std::vector<Field> fields;
  std::string expected = "{";
  // Writes the pairs from 59 down to 0, with the object before its key, so neither the order of
  // the numbers nor that within a pair matches the order in which they are read.
  for (int i = 59; i >= 0; --i) {
    std::string objectKey = "NS.object.", keyKey = "NS.key.";
    objectKey += std::to_string(i);
    keyKey += std::to_string(i);
    fields.push_back({objectKey, integer(i)});
    // Keys are the number plus 1000 and objects the number itself, so a pair that is swapped, or
    // joined from two different numbers, shows in the description.
    fields.push_back({keyKey, integer(1000 + i)});
  }
  // The expected text runs in number order: {1000 = 0; 1001 = 1; and so on up to 1059 = 59;}, with
  // a space between entries but none before the first.
  for (int i = 0; i < 60; ++i) {
    if (i != 0) expected += ' ';
    expected += std::to_string(1000 + i);
    expected += " = ";
    expected += std::to_string(i);
    expected += ';';
  }
  expected += "}";
  EXPECT_EQ(decodeRoot(keyedArchive({object(2, fields), classDescription("NSDictionary")})),
            expected);
}

// In a large file that the programs map, data below 256 bytes keeps a copy of its bytes in the
// zone, as short strings do: writing it out after decoding then faults in none of the file's
// pages that decoding gave back. Offset-table entries that name the same bytes share the
// copy. Larger data, and data of bytes read into memory, stay views of the bytes.
TEST(KeyedUnarchiver, SmallDataOfAMappedFileIsACopyOfItsBytes) {
  using Ref = test_support::BinaryPlistWriter::Ref;
  // The sizes pick the paths: 32 bytes is below the limit of 256 and 300 is above it. The 5 MiB of
  // padding only make the file large enough to be mapped.
  std::vector<std::uint8_t> small(32), large(300), padding(std::size_t{5} << 20);
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(i + 1);
  // The product is cut to one byte, so it wraps: at index 37, 259 becomes 3. The bytes still
  // differ from those of `small`, so the two can't be confused.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  test_support::BinaryPlistWriter w;
  const Ref null = w.ascii("$null");    // 6 bytes at offset 8
  const Ref smallData = w.data(small);  // at offset 14
  const Ref alias = w.null();
  // Offset 14 is again the 8 bytes of the header plus the 6 bytes of "$null". A node written
  // before `smallData` would break this.
  w.setOffset(alias, 14);  // names the bytes of `smallData`
  const Ref largeData = w.data(large);
  // The padding is stored as object 1, but no key names it, so it is never asked for and only adds
  // to the file's size.
  const Ref objects = w.array({null, w.data(padding)});
  const Ref top = w.dictionary(
      {{w.ascii("small"), smallData}, {w.ascii("again"), alias}, {w.ascii("large"), largeData}});
  w.dictionary({{w.ascii("$objects"), objects}, {w.ascii("$top"), top}});
  const test_support::TemporaryFile file(w.build());

  struct Case {
    foundation::FileAccess access;
    bool mapped;
  };
  // Both rounds read the same file and differ only in how its bytes are reached, so a difference
  // in the results comes from the mapping alone.
  for (const Case c : {Case{foundation::FileAccess::mapLargeFiles, true},
                       Case{foundation::FileAccess::readOnly, false}}) {
    SCOPED_TRACE(c.mapped ? "mapped" : "read");
    auto bytes = foundation::dataWithContentsOfFile(file.path(), c.access);
    // Checks that the round runs in the mode it claims; if the file were too small to be mapped,
    // the checks on where the bytes lie would be about the wrong case.
    ASSERT_EQ(bytes->isMapped(), c.mapped);
    auto u = std::make_unique<NSKeyedUnarchiver>(foundation::platformClasses().NSKeyedUnarchiver);
    u->initForReadingWithData(bytes);
    const std::span<const std::uint8_t> whole = bytes->bytes();
    // Tells a view of the file from a copy by where it starts. Content can't tell them apart, as a
    // copy holds equal bytes.
    auto inFile = [&](std::span<const std::uint8_t> view) {
      return view.data() >= whole.data() && view.data() < whole.data() + whole.size();
    };
    auto bytesOf = [&](std::string_view key) {
      NSObject* object = u->decodeObjectForKey(key);
      // A non-fatal check, as the fatal ASSERT forms need a function that returns void and this
      // lambda returns a span.
      EXPECT_EQ(object->family(), foundation::ObjectFamily::Data) << key;
      return static_cast<const foundation::NSData*>(object)->bytes();
    };
    const std::span<const std::uint8_t> first = bytesOf("small"), again = bytesOf("again");
    const std::span<const std::uint8_t> big = bytesOf("large");
    EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.end()), small);
    EXPECT_EQ(std::vector<std::uint8_t>(again.begin(), again.end()), small);
    EXPECT_EQ(std::vector<std::uint8_t>(big.begin(), big.end()), large);
    // Mapped, the small data must lie outside the file's bytes; read into memory, it must lie
    // inside them. That is why the expectation flips with c.mapped.
    EXPECT_EQ(inFile(first), !c.mapped);
    // Holds in both rounds: either both keys share the one copy, or both are views of the same
    // place in the file.
    EXPECT_EQ(again.data(), first.data());
    // 300 bytes is over the limit, so the large data stays a view even when the file is mapped.
    EXPECT_TRUE(inFile(big));
  }
}

// The resident bytes of the mapping that holds `address`, from /proc/self/smaps.
std::size_t residentBytesOfMapping(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  // In smaps, a line with an address range opens each mapping and its "Name: value" lines follow.
  // `inside` remembers whether the latest range holds the address, so the first Rss line seen
  // while it is set belongs to the right mapping.
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    // Only a line that starts with two hexadecimal numbers joined by a dash is a range. A name
    // such as "Anonymous" begins with a hexadecimal letter, but no dash follows it, so it isn't
    // taken for one.
    if (range >> std::hex >> start >> dash >> end && dash == '-') {
      inside = at >= start && at < end;
    } else if (inside && line.starts_with("Rss:")) {
      // The value is given in kB. stoul skips the blanks before the number and stops at the unit
      // after it.
      return std::stoul(line.substr(4)) * 1024;
    }
  }
  // No mapping holds the address. The largest value makes a check for few resident bytes fail,
  // where 0 would let it pass unnoticed.
  return SIZE_MAX;
}

// A large mapped archive gives its pages back behind the decoding whatever its objects
// are: here a million dates, and no string of the file after the class names at its start.
TEST(KeyedUnarchiver, AMappedArchiveGivesBackThePagesBehindTheDecodingWithoutStrings) {
  using Ref = BinaryPlistWriter::Ref;
  constexpr std::size_t kDates = 1'000'000;
  BinaryPlistWriter w;
  const Ref classKey = w.ascii("$class");
  const Ref timeKey = w.ascii("NS.time");
  // Hides the helper of the same name from test_support, which gives XML text, with one that
  // writes nodes. The name's node is used for both $classname and the first entry of $classes.
  auto classDescription = [&](std::string_view name) {
    const Ref text = w.ascii(name);
    return w.dictionary({{w.ascii("$classname"), text},
                         {w.ascii("$classes"), w.array({text, w.ascii("NSObject")})}});
  };
  // $objects: $null, the root array (made last, once its members are), its class, the
  // dates' class, then the dates, in the order the archiver writes them.
  std::vector<Ref> stored = {w.ascii("$null"), 0, classDescription("NSArray"),
                             classDescription("NSDate")};
  // The braces above are evaluated from left to right, which puts NSArray's description at index 2
  // and NSDate's at 3. One UID node serves every date.
  const Ref dateClass = w.uid(3);
  std::vector<Ref> members;
  for (std::size_t i = 0; i < kDates; ++i) {
    stored.push_back(w.dictionary({{classKey, dateClass}, {timeKey, w.real(1.5 * i)}}));
    // The UID is the index the date has just received: the four entries before the loop put the
    // first date at 4, and the last at 1,000,003.
    members.push_back(w.uid(stored.size() - 1));
  }
  // Fills the place held at index 1, now that the members have their references. The root's node
  // thus lies behind the dates in the file although its index comes before theirs.
  stored[1] = w.dictionary({{classKey, w.uid(2)}, {w.ascii("NS.objects"), w.array(members)}});
  const Ref objects = w.array(stored);
  const Ref top = w.dictionary({{w.ascii("root"), w.uid(1)}});
  w.dictionary({{w.ascii("$objects"), objects}, {w.ascii("$top"), top}});
  const TemporaryFile file(w.build());
  const auto data = foundation::dataWithContentsOfFile(file.path());
  ASSERT_TRUE(data->isMapped());
  const std::size_t size = data->bytes().size();
  // The starting point of the measurement: if few pages were resident before decoding, the last
  // check would pass without a single page having been given back.
  ASSERT_GE(residentBytesOfMapping(data->bytes().data()), size / 2);  // mapped loaded

  NSKeyedUnarchiver u(foundation::platformClasses().NSKeyedUnarchiver);
  u.initForReadingWithData(data);
  auto* root = static_cast<foundation::NSArray*>(u.decodeObjectForKey("root"));
  ASSERT_EQ(root->count(), kDates);
  // Looking at the last date shows that the decoding went through to the end of the array. The
  // expected text comes from a date built directly with the same 1.5 * 999,999 = 1,499,998.5
  // seconds.
  EXPECT_EQ(
      root->objects().back()->description(),
      foundation::NSDate(foundation::platformClasses().NSDate, 1.5 * (kDates - 1)).description());
  // The zone passed a step of the release (16 MiB) well into the dates: the pages before
  // it went (more than an eighth of the file), where nothing would go without strings.
  EXPECT_LT(residentBytesOfMapping(data->bytes().data()), size * 7 / 8);
}

}  // namespace
