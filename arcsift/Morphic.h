// The base class of every placeholder class.
//
// A placeholder class is made at run time for an archived class name that the process does
// not have; it derives from `Morphic` and adds nothing, so its instances are `Morphic`
// objects whose class object carries the archived name. An instance keeps every key of its
// encoded form with the decoded value in `data` (the string "nil" for a value that decoded
// to nothing). Instances live in the zone of the decode pass that made them.
#pragma once

#include <cstdint>

#include "foundation/archive/KeyedUnarchiver.h"
#include "foundation/runtime/Collections.h"
#include "foundation/runtime/Object.h"

namespace arcsift {

class Morphic : public foundation::NSObject {
 public:
  // Owns nothing outside its zone.
  static constexpr bool kZoneSkipsDestructor = true;
  // The class object of Morphic itself, registered under the name "Morphic".
  static const foundation::Class& morphicClass();

  explicit Morphic(const foundation::Class* cls) : NSObject(cls) {}

  // Gives the instance an empty `data`.
  void init(foundation::ObjectZone& zone);
  // Fills `data` from the encoded form, one decode per key, in the order of the keys.
  void initWithCoder(foundation::NSKeyedUnarchiver& coder) override;
  // A copy of a placeholder is its class object, without any of its data.
  foundation::NSObject* copyWithZone(foundation::ObjectZone& zone) override;

  const foundation::NSDictionary& data() const { return *data_; }

  // The printer's visited set, kept on its members: true the first time a walk marks this
  // placeholder, false every later time. Each walk has its own number (see newWalk).
  bool markVisited(std::uint64_t walk) const {
    if (visitedBy_ == walk) return false;
    visitedBy_ = walk;
    return true;
  }
  static std::uint64_t newWalk();

  // The instance's number in `$objects`, learnt while it was decoded; 0 when it was not
  // decoded from there (or the number does not fit 32 bits).
  std::uint64_t objectNumber() const { return objectNumber_; }
  // The number in `$objects` of the class description its `$class` named; 0 as above.
  std::uint64_t classNumber() const { return classNumber_; }

 private:
  const foundation::NSDictionary* data_ = nullptr;
  mutable std::uint64_t visitedBy_ = 0;  // the last walk that met this placeholder
  std::uint32_t objectNumber_ = 0;
  std::uint32_t classNumber_ = 0;
};

// True for instances of Morphic and of every placeholder class.
inline bool isPlaceholder(const foundation::NSObject& object) {
  return object.isKindOfClass(&Morphic::morphicClass());
}

}  // namespace arcsift
