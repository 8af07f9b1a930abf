/*
 * Builds the platform's classes once and keeps the map in which classes are found by name. The
 * first use of the registry makes the platform class set, then moves its registered classes into
 * the map. The raw pointers that platformClasses() hands out stay good, because moving a
 * unique_ptr leaves the class itself where it is. A class made at run time goes through
 * allocateClassPair, then registerClassPair, which checks the name again under the lock.
 */
#include "foundation/runtime/ClassRegistry.h"

#include "foundation/runtime/Collections.h"
#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/Values.h"

namespace foundation {
namespace {

// The platform's classes, built once. The registered ones are handed to the registry; the
// others stay here.
struct PlatformClassSet {
  std::vector<std::unique_ptr<Class>> registered;
  std::unique_ptr<Class> number;
  std::unique_ptr<Class> keyedUnarchiver;
  PlatformClasses pointers{};

  PlatformClassSet() {
    // A superclass must be added before its subclasses: each call reads a pointer that an earlier
    // line set, and a line moved up too far would pass null. The pointer returned survives growth
    // of the vector, which moves only the owners.
    auto add = [this](const char* name, const Class* superclass, InstanceFactory factory) {
      registered.push_back(std::make_unique<Class>(name, superclass, factory));
      return registered.back().get();
    };
    PlatformClasses& p = pointers;
    p.NSObject = add("NSObject", nullptr, makeInstance<NSObject>);
    p.NSString = add("NSString", p.NSObject, makeInstance<NSString>);
    p.NSMutableString = add("NSMutableString", p.NSString, makeInstance<NSString>);
    p.NSData = add("NSData", p.NSObject, makeInstance<NSData>);
    p.NSMutableData = add("NSMutableData", p.NSData, makeInstance<NSData>);
    p.NSDate = add("NSDate", p.NSObject, makeInstance<NSDate>);
    p.NSNull = add("NSNull", p.NSObject, makeInstance<NSNull>);
    p.NSURL = add("NSURL", p.NSObject, makeInstance<NSURL>);
    p.NSUUID = add("NSUUID", p.NSObject, makeInstance<NSUUID>);
    p.NSArray = add("NSArray", p.NSObject, makeInstance<NSArray>);
    p.NSMutableArray = add("NSMutableArray", p.NSArray, makeInstance<NSArray>);
    p.NSDictionary = add("NSDictionary", p.NSObject, makeInstance<NSDictionary>);
    p.NSMutableDictionary = add("NSMutableDictionary", p.NSDictionary, makeInstance<NSDictionary>);
    p.NSSet = add("NSSet", p.NSObject, makeInstance<NSSet>);
    p.NSMutableSet = add("NSMutableSet", p.NSSet, makeInstance<NSSet>);
    p.NSOrderedSet = add("NSOrderedSet", p.NSObject, makeInstance<NSOrderedSet>);
    p.NSMutableOrderedSet = add("NSMutableOrderedSet", p.NSOrderedSet, makeInstance<NSOrderedSet>);
    // Kept out of `registered`, so lookUpClass("NSNumber") answers nullptr unless a class of that
    // name is registered later.
    number = std::make_unique<Class>("NSNumber", p.NSObject, makeInstance<NSObject>);
    p.NSNumber = number.get();
    keyedUnarchiver =
        std::make_unique<Class>("NSKeyedUnarchiver", p.NSObject, makeInstance<NSObject>);
    p.NSKeyedUnarchiver = keyedUnarchiver.get();
  }
};

PlatformClassSet& platformClassSet() {
  static PlatformClassSet* set = new PlatformClassSet();  // never destroyed: used at exit
  return *set;
}

}  // namespace

const PlatformClasses& platformClasses() {
  // shared() runs first, so the registered classes have reached their final owner before a pointer
  // is handed out. The registry's constructor must not call this function, which would re-enter
  // the initialisation of `classes`.
  static const PlatformClasses& classes = (ClassRegistry::shared(), platformClassSet().pointers);
  return classes;
}

ClassRegistry& ClassRegistry::shared() {
  static ClassRegistry* registry = new ClassRegistry();  // lives until the process ends
  return *registry;
}

ClassRegistry::ClassRegistry() {
  for (auto& cls : platformClassSet().registered) {
    std::string name = cls->name();
    classes_.emplace(std::move(name), std::move(cls));
  }
  platformClassSet().registered.clear();
}

Class* ClassRegistry::lookUpClass(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto found = classes_.find(name);
  return found == classes_.end() ? nullptr : found->second.get();
}

std::unique_ptr<Class> ClassRegistry::allocateClassPair(const Class& superclass,
                                                        std::string_view name) const {
  if (lookUpClass(name) != nullptr) return nullptr;
  return std::make_unique<Class>(std::string(name), &superclass, superclass.factory());
}

Class* ClassRegistry::registerClassPair(std::unique_ptr<Class> cls) {
  std::lock_guard lock(mutex_);
  // No lookup sees the null placeholder, as the lock is held until the class is in place.
  auto [where, inserted] = classes_.try_emplace(cls->name(), nullptr);
  if (!inserted) return nullptr;
  where->second = std::move(cls);
  return where->second.get();
}

}  // namespace foundation
