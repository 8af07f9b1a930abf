// The library's one-pass decode: which names decode as themselves, that any other name is a
// placeholder of exactly that name with every key, that the class table belongs to the
// document (the process's registry neither read nor changed, nothing alive after the
// document), and that decoding runs on the calling thread unless the archive nests deeper
// than its stack holds.
#include <gtest/gtest.h>
#include <pthread.h>
#include <ucontext.h>

#include <string>
#include <vector>

#include "arcsift/DecodeStack.h"
#include "arcsift/Delvix.h"
#include "arcsift/Morphic.h"
#include "arcsift/PlaceholderUnarchiver.h"
#include "foundation/runtime/ClassRegistry.h"
#include "foundation/runtime/Collections.h"
#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/KeyedArchiveXml.h"
#include "tests/support/Sanitizers.h"

namespace {

using namespace test_support;
using arcsift::DecodedArchive;
using arcsift::Morphic;
using arcsift::PlaceholderClassTable;
using arcsift::TopKeys;
using foundation::NSObject;

std::shared_ptr<const foundation::ArchiveBytes> bytesOf(std::string_view text) {
  return foundation::dataWithBytes(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

DecodedArchive decode(std::string_view text, TopKeys keys = TopKeys::all) {
  return arcsift::decodeArchive(bytesOf(text), keys);
}

const Morphic& asPlaceholder(const NSObject* object) {
  EXPECT_NE(object, nullptr);
  EXPECT_TRUE(object != nullptr && arcsift::isPlaceholder(*object));
  return static_cast<const Morphic&>(*object);
}

// root: an object of class `name` with k = "v".
std::string archiveOfClass(std::string_view name) {
  return keyedArchive({object(3, {{"k", uid(2)}}), string("v"), classDescription(name)});
}

TEST(OnePass, AnyOtherNameIsAPlaceholderOfExactlyThatNameWithItsKeys) {
  const std::string names[] = {
      "",
      "Delvix",
      "CrackedUnarchiver",
      "Morphic",
      "NSObject",
      "NSNumber",
      "NSKeyedUnarchiver",
      "A)B",
      " Foo",
      "Foo ",
      "*** -[CrackedUnarchiver decodeObjectForKey:]: cannot decode object of class (X) for "
      "key (root); the class may be defined in source code or a library that is not linked",
      "nsarray",
      "NSArrayX",
  };
  for (const std::string& name : names) {
    DecodedArchive decoded = decode(archiveOfClass(name));
    ASSERT_EQ(decoded.roots.size(), 1u) << name;
    const Morphic& root = asPlaceholder(decoded.roots[0].second);
    EXPECT_EQ(root.className(), name);
    EXPECT_EQ(root.objcClass()->superclass(), &Morphic::morphicClass()) << name;
    ASSERT_EQ(root.data().count(), 1u) << name;
    EXPECT_EQ(root.data().entries()[0].first->description(), "k") << name;
    EXPECT_EQ(root.data().entries()[0].second->description(), "v") << name;
  }
}

TEST(OnePass, ThePlatformsDecodableClassesDecodeAsThemselves) {
  struct Case {
    const char* name;
    std::string object;  // at $objects[1]; its class description at [2]
    const char* description;
  };
  const Case cases[] = {
      {"NSArray", object(2, {{"NS.objects", array({})}}), "()"},
      {"NSMutableArray", object(2, {{"NS.objects", array({})}}), "()"},
      {"NSDictionary", object(2, {{"NS.keys", array({})}, {"NS.objects", array({})}}), "{}"},
      {"NSMutableDictionary", object(2, {{"NS.keys", array({})}, {"NS.objects", array({})}}), "{}"},
      {"NSSet", object(2, {{"NS.objects", array({})}}), "{()}"},
      {"NSMutableSet", object(2, {{"NS.objects", array({})}}), "{()}"},
      {"NSOrderedSet", object(2), "{()}"},
      {"NSMutableOrderedSet", object(2), "{()}"},
      {"NSString", object(2, {{"NS.string", string("s")}}), "s"},
      {"NSMutableString", object(2, {{"NS.string", string("s")}}), "s"},
      {"NSData", object(2, {{"NS.data", data("AQI=")}}), "NSData with: 2 Bytes"},
      {"NSMutableData", object(2, {{"NS.data", data("AQI=")}}), "NSData with: 2 Bytes"},
      {"NSDate", object(2, {{"NS.time", real("0")}}), "2001-01-01 00:00:00 +0000"},
      {"NSNull", object(2), "<null>"},
      {"NSURL", object(2, {{"NS.relative", string("r")}}), "r"},
      {"NSUUID", object(2, {{"NS.uuidbytes", data("AAAAAAAAAAAAAAAAAAAAAA==")}}),
       "00000000-0000-0000-0000-000000000000"},
  };
  for (const Case& c : cases) {
    DecodedArchive decoded = decode(keyedArchive({c.object, classDescription(c.name)}));
    const NSObject* root = decoded.roots.at(0).second;
    ASSERT_NE(root, nullptr) << c.name;
    EXPECT_FALSE(arcsift::isPlaceholder(*root)) << c.name;
    EXPECT_EQ(root->className(), c.name);
    EXPECT_EQ(root->description(), c.description) << c.name;
  }
}

TEST(OnePass, NamesThatDifferOnlyInALoneSurrogateAreTwoClasses) {
  BinaryPlistWriter w;
  auto name = [&](char16_t unit) { return w.utf16(std::u16string(u"Lone") + unit); };
  auto description = [&](BinaryPlistWriter::Ref className) {
    return w.dictionary(
        {{w.ascii("$classname"), className}, {w.ascii("$classes"), w.array({className})}});
  };
  // $objects: "$null", the root array [3, 4], two objects of classes 5 and 6.
  const auto null = w.ascii("$null");
  const auto root = w.dictionary(
      {{w.ascii("$class"), w.uid(7)}, {w.ascii("NS.objects"), w.array({w.uid(3), w.uid(4)})}});
  const auto unused = w.ascii("unused");
  const auto first = w.dictionary({{w.ascii("$class"), w.uid(5)}});
  const auto second = w.dictionary({{w.ascii("$class"), w.uid(6)}});
  const auto high = description(name(0xD800));
  const auto low = description(name(0xDC00));
  const auto array = w.dictionary({{w.ascii("$classname"), w.ascii("NSArray")}});
  const auto objects = w.array({null, root, unused, first, second, high, low, array});
  w.dictionary({{w.ascii("$objects"), objects},
                {w.ascii("$top"), w.dictionary({{w.ascii("root"), w.uid(1)}})}});
  const std::vector<std::uint8_t> bytes = w.build();
  DecodedArchive decoded = arcsift::decodeArchive(foundation::dataWithBytes(bytes), TopKeys::all);
  const auto& elements = static_cast<const foundation::NSArray*>(decoded.roots.at(0).second);
  ASSERT_EQ(elements->count(), 2u);
  const Morphic& a = asPlaceholder(elements->objects()[0]);
  const Morphic& b = asPlaceholder(elements->objects()[1]);
  EXPECT_EQ(a.className(), "Lone\xED\xA0\x80");  // WTF-8 keeps each surrogate's own bytes
  EXPECT_EQ(b.className(), "Lone\xED\xB0\x80");
  EXPECT_NE(a.objcClass(), b.objcClass());
}

TEST(OnePass, TheProcesssRegistryIsNeitherReadNorChanged) {
  auto& registry = foundation::ClassRegistry::shared();
  // A placeholder class that the explorer's restart registered process-wide...
  auto cracked = std::make_shared<arcsift::Delvix>()->crackData(
      bytesOf(archiveOfClass("OnePassRegisteredByTheCracker")));
  const foundation::Class* registered = registry.lookUpClass("OnePassRegisteredByTheCracker");
  ASSERT_NE(registered, nullptr);
  // ...plays no part in a one-pass decode, which registers nothing of its own either.
  DecodedArchive decoded = decode(archiveOfClass("OnePassRegisteredByTheCracker"));
  EXPECT_NE(decoded.roots.at(0).second->objcClass(), registered);
  decoded = decode(archiveOfClass("OnePassOnly"));
  EXPECT_EQ(registry.lookUpClass("OnePassOnly"), nullptr);
  // One class per name within a document, shared by every description of that name.
  decoded = decode(keyedArchive({object(4, {{"NS.objects", array({uid(2), uid(3)})}}), object(5),
                                 object(6), classDescription("NSArray"), classDescription("Twice"),
                                 classDescription("Twice")}));
  const auto* both = static_cast<const foundation::NSArray*>(decoded.roots.at(0).second);
  EXPECT_EQ(both->objects()[0]->objcClass(), both->objects()[1]->objcClass());
}

TEST(OnePass, TheClassTableGoesWithItsDocument) {
  const std::size_t before = PlaceholderClassTable::aliveInProcess();
  foundation::ObjectRef kept;
  {
    std::vector<DecodedArchive> documents;
    for (int i = 0; i < 50; ++i) {
      documents.push_back(decode(
          keyedArchive({object(4, {{"NS.objects", array({uid(2), uid(3)})}}), object(5), object(6),
                        classDescription("NSArray"), classDescription("Left" + std::to_string(i)),
                        classDescription("Right" + std::to_string(i))})));
    }
    EXPECT_EQ(PlaceholderClassTable::aliveInProcess(), before + 100);
    // An object of the last document outlives its unarchiver: its zone keeps the classes.
    kept = foundation::ObjectRef{documents.back().unarchiver->sharedZone(),
                                 documents.back().roots.at(0).second};
  }
  EXPECT_EQ(PlaceholderClassTable::aliveInProcess(), before + 2);
  const auto* array = static_cast<const foundation::NSArray*>(kept.object);
  EXPECT_EQ(array->objects()[1]->className(), "Right49");
  kept = {};
  EXPECT_EQ(PlaceholderClassTable::aliveInProcess(), before);
}

TEST(OnePass, TheFirstKeyAloneLeavesALaterDamagedKeyAlone) {
  const std::string xml = keyedArchive({string("first")}, {{"a", uid(1)}, {"b", uid(9)}});
  EXPECT_EQ(decode(xml, TopKeys::first).roots.size(), 1u);
  EXPECT_THROW(decode(xml, TopKeys::all), foundation::NSException);
}

// A chain of `depth` placeholders, each holding the next under "next".
std::string chainOf(std::size_t depth) {
  std::vector<std::string> objects;
  const std::uint64_t classUid = depth + 1;
  for (std::size_t i = 1; i <= depth; ++i) {
    objects.push_back(i < depth ? object(classUid, {{"next", uid(i + 1)}}) : object(classUid));
  }
  objects.push_back(classDescription("Link"));
  return keyedArchive(objects);
}

std::size_t chainLength(const NSObject* link) {
  std::size_t length = 0;
  while (link != nullptr && arcsift::isPlaceholder(*link)) {
    ++length;
    const auto& data = static_cast<const Morphic*>(link)->data();
    link = data.count() == 0 ? nullptr : data.entries()[0].second;
  }
  return length;
}

// Runs `body` on a new thread with a stack of `bytes`.
void onThreadWithStack(std::size_t bytes, void (*body)(void*), void* context) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, bytes);
  struct Call {
    void (*body)(void*);
    void* context;
  } call{body, context};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* c) -> void* {
                  auto* run = static_cast<Call*>(c);
                  run->body(run->context);
                  return nullptr;
                },
                &call),
            0);
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
}

TEST(DecodeStack, ShallowArchivesDecodeOnTheCallingThreadDeepOnesOnADeepStack) {
  struct Run {
    std::string xml;
    pthread_t caller{};
    bool sameThread = false;
    std::size_t length = 0;
  };
  auto body = [](void* context) {
    auto* run = static_cast<Run*>(context);
    run->caller = pthread_self();
    arcsift::callOnDecodeStack([&] {
      run->sameThread = pthread_equal(pthread_self(), run->caller) != 0;
      DecodedArchive decoded = decode(run->xml);
      run->length = chainLength(decoded.roots.at(0).second);
    });
  };
  // 1 MiB holds a chain of 100 on the calling thread, not one of 15,000 (about 6 MiB); the
  // sanitizers' frames take several times more, and their budget a larger stack.
  const std::size_t stack = std::size_t{test_support::kUnderSanitizer ? 8 : 1} << 20;
  Run shallow{chainOf(100)};
  onThreadWithStack(stack, body, &shallow);
  EXPECT_TRUE(shallow.sameThread);
  EXPECT_EQ(shallow.length, 100u);
  Run deep{chainOf(15000)};
  onThreadWithStack(stack, body, &deep);
  EXPECT_FALSE(deep.sameThread);  // the second start, on the deep stack
  EXPECT_EQ(deep.length, 15000u);
}

// A fiber: code on a stack of its own, which the thread's stack bounds do not cover, so its
// room is unknown and decoding goes to the deep stack at once.
struct FiberRun {
  std::string xml;
  pthread_t caller{};
  bool sameThread = true;
  std::size_t length = 0;
  ucontext_t fiber{};
  ucontext_t back{};
};
FiberRun* gFiberRun = nullptr;

void fiberBody() {
  FiberRun& run = *gFiberRun;
  arcsift::callOnDecodeStack([&] {
    run.sameThread = pthread_equal(pthread_self(), run.caller) != 0;
    run.length = chainLength(decode(run.xml).roots.at(0).second);
  });
}

TEST(DecodeStack, AFibersStackOfUnknownSizeDecodesOnTheDeepStack) {
  FiberRun run;
  run.xml = chainOf(2000);  // about 800 KiB of stack: more than the fiber has
  run.caller = pthread_self();
  std::vector<char> stack(std::size_t{256} << 10);
  ASSERT_EQ(getcontext(&run.fiber), 0);
  run.fiber.uc_stack.ss_sp = stack.data();
  run.fiber.uc_stack.ss_size = stack.size();
  run.fiber.uc_link = &run.back;
  makecontext(&run.fiber, fiberBody, 0);
  gFiberRun = &run;
  ASSERT_EQ(swapcontext(&run.back, &run.fiber), 0);
  gFiberRun = nullptr;
  EXPECT_FALSE(run.sameThread);
  EXPECT_EQ(run.length, 2000u);
}

}  // namespace
