// The decode loop observed from outside: passes, registrations, identity of shared objects,
// which top-level key is decoded, and the failures that end a crack.
//
// Placeholder classes are registered process-wide and never removed, so every test names
// its missing classes uniquely.
#include <gtest/gtest.h>

#include "arcsift/Delvix.h"
#include "arcsift/DelvixClasses.h"
#include "arcsift/Morphic.h"
#include "foundation/runtime/ClassRegistry.h"
#include "foundation/runtime/Collections.h"
#include "foundation/runtime/Exception.h"
#include "foundation/runtime/PlatformClasses.h"
#include "tests/support/KeyedArchiveXml.h"

namespace {

using namespace test_support;
using arcsift::Delvix;
using arcsift::Morphic;
using foundation::NSObject;

struct Cracked {
  std::shared_ptr<Delvix> delvix = std::make_shared<Delvix>();
  foundation::ObjectRef root;
};

Cracked crack(const std::string& xml) {
  Cracked cracked;
  cracked.root = cracked.delvix->crackData(
      foundation::dataWithBytes({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()}));
  return cracked;
}

const Morphic& asPlaceholder(const NSObject* object) {
  EXPECT_NE(object, nullptr);
  EXPECT_TRUE(arcsift::isPlaceholder(*object));
  return static_cast<const Morphic&>(*object);
}

NSObject* valueOf(const Morphic& placeholder, std::string_view key) {
  for (const auto& [k, v] : placeholder.data().entries()) {
    if (k->description() == key) return v;
  }
  return nullptr;
}

TEST(Cracker, ArchiveOfKnownClassesTakesOnePassAndRegistersNothing) {
  Cracked c = crack(keyedArchive(
      {object(3, {{"NS.objects", array({uid(2)})}}), string("x"), classDescription("NSArray")}));
  EXPECT_EQ(c.delvix->decodePasses(), 1u);
  EXPECT_TRUE(c.delvix->registeredClassNames().empty());
  ASSERT_TRUE(c.root);
  EXPECT_EQ(c.root.object->description(), "(x)");
}

TEST(Cracker, OneMissingClassAtAnyDepthIsRegisteredOnceAndCostsOnePass) {
  // root array -> [Widget, array -> [Widget]]; the Widgets are distinct objects.
  Cracked c = crack(keyedArchive({
      object(6, {{"NS.objects", array({uid(2), uid(3)})}}),  // 1 root array
      object(5, {{"size", integer(3)}, {"label", uid(4)}}),  // 2 Widget
      object(6, {{"NS.objects", array({uid(7)})}}),          // 3 array
      string("knob"),                                        // 4
      classDescription("CrackerWidget"),                     // 5
      classDescription("NSArray"),                           // 6
      object(5, {{"size", integer(4)}}),                     // 7 Widget
  }));
  EXPECT_EQ(c.delvix->decodePasses(), 2u);
  EXPECT_EQ(c.delvix->registeredClassNames(), std::vector<std::string>{"CrackerWidget"});
  const foundation::Class* widget =
      foundation::ClassRegistry::shared().lookUpClass("CrackerWidget");
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->superclass(), &Morphic::morphicClass());

  auto& root = static_cast<const foundation::NSArray&>(*c.root.object);
  const Morphic& outer = asPlaceholder(root.objects()[0]);
  EXPECT_EQ(outer.className(), "CrackerWidget");
  EXPECT_EQ(outer.data().count(), 2u);  // size and label, not $class
  EXPECT_EQ(valueOf(outer, "label")->description(), "knob");
  auto& inner = static_cast<const foundation::NSArray&>(*root.objects()[1]);
  EXPECT_EQ(asPlaceholder(inner.objects()[0]).className(), "CrackerWidget");
  EXPECT_EQ(valueOf(asPlaceholder(inner.objects()[0]), "size")->description(), "4");
}

TEST(Cracker, NestedMissingClassesRegisterOuterFirst) {
  Cracked c = crack(keyedArchive({
      object(3, {{"inner", uid(2)}}),
      object(4, {{"value", integer(1)}}),
      classDescription("CrackerOuter"),
      classDescription("CrackerInner"),
  }));
  EXPECT_EQ(c.delvix->decodePasses(), 3u);
  EXPECT_EQ(c.delvix->registeredClassNames(),
            (std::vector<std::string>{"CrackerOuter", "CrackerInner"}));
  const Morphic& outer = asPlaceholder(c.root.object);
  EXPECT_EQ(asPlaceholder(valueOf(outer, "inner")).className(), "CrackerInner");
}

TEST(Cracker, TwoReferencesToOneStoredObjectDecodeToOneInstance) {
  Cracked c = crack(keyedArchive({
      object(3, {{"left", uid(2)}, {"right", uid(2)}, {"self", uid(1)}}),
      object(4),
      classDescription("CrackerPair"),
      classDescription("CrackerLeaf"),
  }));
  const Morphic& pair = asPlaceholder(c.root.object);
  EXPECT_EQ(valueOf(pair, "left"), valueOf(pair, "right"));
  EXPECT_EQ(valueOf(pair, "self"), c.root.object);  // a cycle decodes to a cycle
}

TEST(Cracker, ValuesThatDecodeToNothingAreStoredAsNil) {
  Cracked c = crack(keyedArchive({
      object(2, {{"zero", uid(0)}, {"present", integer(7)}}),
      classDescription("CrackerHoles"),
  }));
  const Morphic& holes = asPlaceholder(c.root.object);
  EXPECT_EQ(valueOf(holes, "zero")->description(), "nil");
  EXPECT_EQ(valueOf(holes, "present")->description(), "7");
}

TEST(Cracker, TopLevelWithoutKeysDecodesNothing) {
  Cracked c = crack(keyedArchive({classDescription("CrackerNeverSeen")}, {}));
  EXPECT_FALSE(c.root);
  EXPECT_EQ(c.delvix->decodePasses(), 0u);
  EXPECT_EQ(foundation::ClassRegistry::shared().lookUpClass("CrackerNeverSeen"), nullptr);
}

TEST(Cracker, OnlyTheFirstTopLevelKeyIsDecoded) {
  // The second key names a missing class; it is never reached.
  std::vector<std::string> objects{string("first"), object(3), classDescription("CrackerSecond")};
  Cracked c = crack(keyedArchive(objects, {{"b", uid(1)}, {"a", uid(2)}}));
  ASSERT_TRUE(c.root);
  EXPECT_EQ(c.root.object->description(), "first");
  EXPECT_EQ(foundation::ClassRegistry::shared().lookUpClass("CrackerSecond"), nullptr);

  // A first key that decodes to nothing answers nothing; no other key is tried.
  Cracked none = crack(keyedArchive(objects, {{"a", uid(0)}, {"b", uid(1)}}));
  EXPECT_FALSE(none.root);
}

TEST(Cracker, PlaceholderUsedAsDictionaryKeyIsStoredAsItsClass) {
  Cracked c = crack(keyedArchive({
      object(4, {{"NS.keys", array({uid(2)})}, {"NS.objects", array({uid(3)})}}),
      object(5, {{"x", integer(1)}}),
      string("value"),
      classDescription("NSDictionary"),
      classDescription("CrackerKey"),
  }));
  auto& dictionary = static_cast<const foundation::NSDictionary&>(*c.root.object);
  ASSERT_EQ(dictionary.count(), 1u);
  const NSObject* key = dictionary.entries()[0].first;
  EXPECT_TRUE(key->isClassObject());
  EXPECT_EQ(key, foundation::ClassRegistry::shared().lookUpClass("CrackerKey"));
  EXPECT_EQ(key->description(), "CrackerKey");
}

TEST(Cracker, ClassNameIsParsedFromTheReason) {
  const std::string prefix =
      "*** -[CrackedUnarchiver decodeObjectForKey:]: cannot decode object of class (";
  struct Case {
    std::string reason;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {prefix + "Widget) for key (root); more", "Widget"},
      {prefix + "Two Words)", "Two Words"},
      {prefix + "Odd)Name)", "Odd"},
      {prefix + ")", std::nullopt},
      {prefix + "  Padded)", "Padded"},  // a scanner skips leading white space
      {prefix + "Unclosed", "Unclosed"},
      {"no prefix here (x)", "no prefix here (x"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    foundation::NSException exception(foundation::NSInvalidUnarchiveOperationException, c.reason);
    EXPECT_EQ(Delvix::getClassNameFromException(exception), c.name) << c.reason;
  }
}

TEST(Cracker, CopyOfPlaceholderIsItsClass) {
  Cracked c = crack(keyedArchive({object(2), classDescription("CrackerCopied")}));
  auto* placeholder = const_cast<NSObject*>(c.root.object);
  foundation::ObjectZone zone;
  EXPECT_EQ(placeholder->copyWithZone(zone), placeholder->objcClass());
}

TEST(Cracker, MissingClassThatCannotProgressEndsTheCrack) {
  // "CrackerOdd" is registered after the first failure; the second names it again.
  std::string xml = keyedArchive({object(2), classDescription("CrackerOdd)Name")});
  try {
    crack(xml);
    FAIL() << "expected an unhandled exception";
  } catch (const arcsift::UnhandledException& unhandled) {
    EXPECT_EQ(unhandled.exception().name(), foundation::NSInvalidUnarchiveOperationException);
    EXPECT_NE(unhandled.exception().reason().find("(CrackerOdd)Name)"), std::string::npos);
  }
  EXPECT_NE(foundation::ClassRegistry::shared().lookUpClass("CrackerOdd"), nullptr);
}

// Crackers on other threads register placeholders too: a name that another one registered
// since this pass looked it up lets the pass restart, once per name and crack, and a name in
// use by a class that is no placeholder never does.
TEST(Cracker, PlaceholderRegisteredMeanwhileByAnotherCrackerRestartsOnce) {
  auto mine = std::make_shared<Delvix>();
  auto other = std::make_shared<Delvix>();
  EXPECT_TRUE(other->addMorphicNamed("CrackerMeanwhile"));
  EXPECT_TRUE(mine->addMorphicNamed("CrackerMeanwhile"));
  EXPECT_FALSE(mine->addMorphicNamed("CrackerMeanwhile"));
  EXPECT_EQ(mine->registeredClassNames(), std::vector<std::string>{"CrackerMeanwhile"});
  EXPECT_FALSE(mine->addMorphicNamed("NSArray"));
  EXPECT_FALSE(mine->addMorphicNamed(std::nullopt));
}

TEST(Cracker, RegisteredClassThatCannotDecodeIsUnhandled) {
  for (const char* name : {"NSObject", "Delvix", "CrackedUnarchiver"}) {
    try {
      crack(keyedArchive({object(2), classDescription(name)}));
      FAIL() << name;
    } catch (const arcsift::UnhandledException& unhandled) {
      EXPECT_EQ(unhandled.exception().name(), foundation::NSInvalidArgumentException);
      EXPECT_EQ(
          unhandled.exception().reason(),
          std::string("-[") + name + " initWithCoder:]: unrecognized selector sent to instance");
    }
  }
}

TEST(Cracker, MorphicItselfDecodesAsAPlaceholder) {
  Cracked c = crack(keyedArchive({object(2, {{"k", integer(1)}}), classDescription("Morphic")}));
  EXPECT_EQ(c.delvix->decodePasses(), 1u);
  EXPECT_EQ(asPlaceholder(c.root.object).className(), "Morphic");
}

}  // namespace

namespace {

TEST(Cracker, RepeatedKeyOfAnEncodedFormKeepsOneEntry) {
  // A hostile encoded form may list a key twice; the placeholder keeps the later value.
  Cracked c =
      crack(keyedArchive({object(2, {{"a", integer(1)}, {"b", integer(2)}, {"a", integer(3)}}),
                          classDescription("CrackerRepeated")}));
  const Morphic& repeated = asPlaceholder(c.root.object);
  EXPECT_EQ(repeated.data().count(), 2u);
  EXPECT_EQ(valueOf(repeated, "a")->description(), "3");
}

TEST(Cracker, RepeatedKeyOfALargeEncodedFormKeepsOneEntry) {
  // Forms of many keys take another path to their data; a repeat there is kept once too.
  for (std::size_t repeated : {std::size_t{3}, std::size_t{30}}) {
    SCOPED_TRACE(repeated);
    auto name = [](std::size_t i) {
      std::string key = "k";
      key += std::to_string(i);
      return key;
    };
    std::vector<Field> fields;
    for (std::size_t i = 0; i < 40; ++i) fields.push_back({name(i), integer(i)});
    fields.push_back({name(repeated), integer(100)});
    Cracked c = crack(keyedArchive({object(2, fields), classDescription("CrackerManyKeys")}));
    const Morphic& placeholder = asPlaceholder(c.root.object);
    EXPECT_EQ(placeholder.data().count(), 40u);
    EXPECT_EQ(valueOf(placeholder, name(repeated))->description(), "100");
    EXPECT_EQ(valueOf(placeholder, "k39")->description(), "39");
  }
}

}  // namespace

namespace {

TEST(Cracker, PlaceholderDecodedByAnUnarchiverWithoutCrackerKeepsItsKeys) {
  // The class "Morphic" itself, decoded by the platform's own unarchiver: no cracker to ask
  // for the keys, so the placeholder reads them from its encoded form.
  arcsift::registerDelvixClasses();
  std::string xml = keyedArchive(
      {object(3, {{"b", uid(2)}, {"a", integer(7)}}), string("x"), classDescription("Morphic")});
  auto unarchiver = std::make_unique<foundation::NSKeyedUnarchiver>(
      foundation::platformClasses().NSKeyedUnarchiver);
  unarchiver->initForReadingWithData(
      foundation::dataWithBytes({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()}));
  NSObject* root = unarchiver->decodeObjectForKey("root");
  const Morphic& placeholder = asPlaceholder(root);
  ASSERT_EQ(placeholder.data().count(), 2u);
  EXPECT_EQ(valueOf(placeholder, "b")->description(), "x");
  EXPECT_EQ(valueOf(placeholder, "a")->description(), "7");
}

TEST(Cracker, RepeatedClassReferenceNamesTheLaterClass) {
  // $class twice, and $classname twice in the later class description: the later wins in
  // each, so only that class is missing and registered.
  Cracked c = crack(keyedArchive({
      object(2, {{"k", integer(1)}, {"$class", uid(3)}}),
      classDescription("CrackerEarlierClass"),
      dict({{"$classname", string("CrackerEarlierName")},
            {"$classes", array({string("CrackerLaterName"), string("NSObject")})},
            {"$classname", string("CrackerLaterName")}}),
  }));
  EXPECT_EQ(c.delvix->registeredClassNames(), std::vector<std::string>{"CrackerLaterName"});
  const Morphic& placeholder = asPlaceholder(c.root.object);
  EXPECT_EQ(placeholder.className(), "CrackerLaterName");
  EXPECT_EQ(valueOf(placeholder, "k")->description(), "1");
  EXPECT_EQ(foundation::ClassRegistry::shared().lookUpClass("CrackerEarlierClass"), nullptr);
}

}  // namespace
