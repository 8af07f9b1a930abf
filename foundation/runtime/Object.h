// The object model of the platform layer: every value is an `NSObject` of a `Class`, and
// classes are objects too.
//
// A class has a process-unique name, one superclass (`NSObject` has none) and a factory
// that makes its instances. Dispatch by the most derived kind is C++ virtual dispatch;
// `isKindOfClass` walks the class chain the way the runtime does, which is what lets a
// class created at run time (with no C++ type of its own) be recognised by its ancestry.
//
// Ownership: decoded objects belong to the `ObjectZone` of the decode pass that made them
// (see ObjectZone.h) and refer to each other by plain pointers, so a graph with cycles is
// freed in one step. Class objects belong to the process-wide `ClassRegistry` and live until
// the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

class Class;
class DescriptionContext;
class NSKeyedUnarchiver;
class ObjectZone;

// The platform's families of objects, for code that must tell them apart on every object
// (printing, key order, equality). An instance of any class derived from a platform value or
// collection class answers that class's family; every other object answers Other.
enum class ObjectFamily : std::uint8_t {
  Other,
  Class,
  String,
  Number,
  Data,
  Date,
  Null,
  URL,
  UUID,
  Array,
  Dictionary,
  Set,
};

// The first entry of a keyed archive's `$objects` that decoded to an object (the lowest,
// when one object is decoded from two entries), kept in the objects that readers name by
// number: containers, URLs and data. 0 for an object that no entry decoded to.
class ObjectNumber {
 public:
  std::uint32_t value() const { return value_; }
  void note(std::uint64_t number) {
    if (number != 0 && number <= UINT32_MAX && (value_ == 0 || number < value_)) {
      value_ = static_cast<std::uint32_t>(number);
    }
  }

 private:
  std::uint32_t value_ = 0;
};

class NSObject {
 public:
  // See ObjectZone::make: a zone destroys its objects unless their class opts out, which a
  // class may do only when it owns nothing outside the zone.
  static constexpr bool kZoneSkipsDestructor = false;

  explicit NSObject(const Class* objcClass) : class_(objcClass) {}
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;
  virtual ~NSObject() = default;

  // The receiver's class; a class object answers itself.
  virtual const Class* objcClass() const { return class_; }
  // The name of the receiver's class.
  virtual std::string_view className() const;
  // True when the receiver's class is `cls` or inherits from it. Class objects are kinds of
  // no class.
  virtual bool isKindOfClass(const Class* cls) const;
  virtual bool isClassObject() const { return false; }
  virtual ObjectFamily family() const { return ObjectFamily::Other; }

  // One-line text. Containers describe their contents; a container met again inside its
  // own description reads "(recursion)".
  std::string description() const;
  virtual void appendDescription(std::string& out, DescriptionContext& context) const;

  // Identity, unless a value class says otherwise.
  virtual bool isEqual(const NSObject* other) const { return other == this; }

  // What a dictionary stores when this object is used as a key. Immutable values answer
  // themselves.
  virtual NSObject* copyWithZone(ObjectZone& zone);

  // Fills a fresh instance from its encoded form. `NSObject` itself cannot decode and
  // raises NSInvalidArgumentException, as the runtime does for an unknown selector.
  virtual void initWithCoder(NSKeyedUnarchiver& coder);

 private:
  const Class* class_;
};

// Makes an uninitialised instance of `cls` in `zone`: the runtime's `alloc`.
using InstanceFactory = NSObject* (*)(const Class& cls, ObjectZone& zone);

class Class final : public NSObject {
 public:
  Class(std::string name, const Class* superclass, InstanceFactory factory)
      : NSObject(nullptr), name_(std::move(name)), superclass_(superclass), factory_(factory) {}

  const std::string& name() const { return name_; }
  const Class* superclass() const { return superclass_; }
  bool inheritsFrom(const Class* ancestor) const;

  // An instance of this class, or nullptr for classes that have no instances to decode
  // into (none in practice: every class has at least NSObject's factory).
  NSObject* createInstance(ObjectZone& zone) const { return factory_(*this, zone); }
  InstanceFactory factory() const { return factory_; }

  const Class* objcClass() const override { return this; }
  std::string_view className() const override { return name_; }
  bool isKindOfClass(const Class*) const override { return false; }
  bool isClassObject() const override { return true; }
  ObjectFamily family() const override { return ObjectFamily::Class; }
  void appendDescription(std::string& out, DescriptionContext& context) const override;
  NSObject* copyWithZone(ObjectZone&) override { return this; }

 private:
  std::string name_;
  const Class* superclass_;
  InstanceFactory factory_;
};

// Tracks the containers whose descriptions are being written, to cut cycles and bound the
// nesting of nested descriptions.
class DescriptionContext {
 public:
  // False when `container` is already being described (the caller writes "(recursion)").
  // Throws NSException when descriptions nest deeper than the platform's limit.
  bool enter(const NSObject* container);
  void leave();

 private:
  static constexpr std::size_t kMaxDepth = 1000;
  std::vector<const NSObject*> open_;  // allocated only when a container is described
};

}  // namespace foundation
