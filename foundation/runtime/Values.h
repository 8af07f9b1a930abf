// The platform's value objects: strings, numbers, data, dates, null, URLs and UUIDs.
//
// Values are immutable once decoded. Texts and bytes are views: into the archive's bytes
// (kept alive by the zone), into the zone's own storage, or into static storage for
// constants. Descriptions are the one-line texts that the tree printer shows.
//
// Every value class here is equal by value (`isEqual`), so that a dictionary keeps one entry
// for equal keys of any of them; `valueHash` agrees with that equality.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/runtime/Object.h"
#include "foundation/runtime/PlatformClasses.h"

namespace foundation {

// A string of Unicode text, held as WTF-8 (see Text.h): valid UTF-8, except that an unpaired
// surrogate of a UTF-16 string stays as its own 3-byte sequence (ED A0..BF 80..BF), while a
// surrogate pair is always the one 4-byte sequence of its code point. Equal bytes are
// therefore equal UTF-16 code units: equality, hashing and order (compareUtf16) see the
// real units, and U+D800, U+DFFF and U+FFFD are three different strings. Whatever writes a
// text out passes it through utf8ForWriting, which shows each lone surrogate as U+FFFD.
// Text read as UTF-8 (XML, NS.bytes) holds no surrogate: invalid UTF-8 there is repaired
// to U+FFFD. A string may hold U+0000.
class NSString : public NSObject {
 public:
  // Owns nothing outside its zone.
  static constexpr bool kZoneSkipsDestructor = true;
  ObjectFamily family() const override { return ObjectFamily::String; }
  explicit NSString(const Class* cls, std::string_view utf8 = {}) : NSObject(cls), text_(utf8) {}
  static NSString* constant(std::string_view utf8);  // lives for the process
  // The constant string "nil": what a placeholder, and a collection, holds in place of a
  // value that decoded to nothing.
  static NSString* nilString();

  std::string_view text() const { return text_; }

  void appendDescription(std::string& out, DescriptionContext& context) const override;
  bool isEqual(const NSObject* other) const override;
  void initWithCoder(NSKeyedUnarchiver& coder) override;

 private:
  std::string_view text_;
};

class NSNumber : public NSObject {
 public:
  // Owns nothing outside its zone.
  static constexpr bool kZoneSkipsDestructor = true;
  ObjectFamily family() const override { return ObjectFamily::Number; }
  enum class Type : std::uint8_t { Boolean, Signed, Unsigned, Real };

  static NSNumber* make(ObjectZone& zone, Type type, std::uint64_t bits);
  // The two booleans, shared by every pass: they live for the process.
  static NSNumber* boolean(bool value);
  static NSNumber* makeReal(ObjectZone& zone, double value);

  NSNumber(const Class* cls, Type type, std::uint64_t bits)
      : NSObject(cls), type_(type), bits_(bits) {}

  Type type() const { return type_; }
  bool boolValue() const { return bits_ != 0; }
  std::int64_t signedValue() const { return static_cast<std::int64_t>(bits_); }
  std::uint64_t unsignedValue() const { return bits_; }
  double realValue() const;

  // Orders two numbers by value: negative, zero or positive.
  int compare(const NSNumber& other) const;

  void appendDescription(std::string& out, DescriptionContext& context) const override;
  bool isEqual(const NSObject* other) const override;

 private:
  Type type_;
  std::uint64_t bits_;
};

class NSData : public NSObject {
 public:
  // Owns nothing outside its zone.
  static constexpr bool kZoneSkipsDestructor = true;
  ObjectFamily family() const override { return ObjectFamily::Data; }
  explicit NSData(const Class* cls, std::span<const std::uint8_t> bytes = {})
      : NSObject(cls), bytes_(bytes) {}

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t length() const { return bytes_.size(); }

  void appendDescription(std::string& out, DescriptionContext& context) const override;
  // Equal to data of the same bytes.
  bool isEqual(const NSObject* other) const override;
  void initWithCoder(NSKeyedUnarchiver& coder) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Seconds since 2001-01-01 00:00:00 UTC.
class NSDate : public NSObject {
 public:
  // Owns nothing outside its zone.
  static constexpr bool kZoneSkipsDestructor = true;
  ObjectFamily family() const override { return ObjectFamily::Date; }
  explicit NSDate(const Class* cls, double seconds = 0) : NSObject(cls), seconds_(seconds) {}

  double timeIntervalSinceReferenceDate() const { return seconds_; }

  void appendDescription(std::string& out, DescriptionContext& context) const override;
  // Equal to a date of the same time (0 and -0 are one time); NaN, as for numbers, equals
  // NaN, so that equality stays an equivalence.
  bool isEqual(const NSObject* other) const override;
  void initWithCoder(NSKeyedUnarchiver& coder) override;

 private:
  double seconds_;
};

class NSNull : public NSObject {
 public:
  // Owns nothing outside its zone.
  static constexpr bool kZoneSkipsDestructor = true;
  ObjectFamily family() const override { return ObjectFamily::Null; }
  using NSObject::NSObject;
  void appendDescription(std::string& out, DescriptionContext& context) const override;
  // Every null is equal to every other: the platform has one.
  bool isEqual(const NSObject* other) const override;
  void initWithCoder(NSKeyedUnarchiver&) override {}
};

class NSURL : public NSObject {
 public:
  // Owns nothing outside its zone.
  static constexpr bool kZoneSkipsDestructor = true;
  ObjectFamily family() const override { return ObjectFamily::URL; }
  using NSObject::NSObject;

  // Bases compared by value along two chains of bases; deeper than this (a chain that
  // loops, or one that no real URL has) only the same object is equal.
  static constexpr std::size_t kComparedBases = 64;

  const NSString* relativeString() const { return relative_; }
  const NSURL* baseURL() const { return base_; }

  void appendDescription(std::string& out, DescriptionContext& context) const override;
  // Equal to a URL of the same relative string whose base is equal (or which has no base
  // either), bases compared by the same rule up to kComparedBases levels.
  bool isEqual(const NSObject* other) const override;
  void initWithCoder(NSKeyedUnarchiver& coder) override;

 private:
  const NSString* relative_ = nullptr;
  const NSURL* base_ = nullptr;
};

class NSUUID : public NSObject {
 public:
  // Owns nothing outside its zone.
  static constexpr bool kZoneSkipsDestructor = true;
  ObjectFamily family() const override { return ObjectFamily::UUID; }
  using NSObject::NSObject;

  std::span<const std::uint8_t, 16> bytes() const { return bytes_; }

  void appendDescription(std::string& out, DescriptionContext& context) const override;
  // Equal to a UUID of the same 16 bytes.
  bool isEqual(const NSObject* other) const override;
  void initWithCoder(NSKeyedUnarchiver& coder) override;

 private:
  std::array<std::uint8_t, 16> bytes_ = {};
};

// The object as a string or a number when it is one, else nullptr.
inline const NSString* asString(const NSObject* object) {
  return object->family() == ObjectFamily::String ? static_cast<const NSString*>(object) : nullptr;
}
inline const NSNumber* asNumber(const NSObject* object) {
  return object->family() == ObjectFamily::Number ? static_cast<const NSNumber*>(object) : nullptr;
}

// A hash of `object` that agrees with its isEqual: the values above hash what they compare
// (strings their bytes, numbers and dates their values, data its length and its first and
// last bytes, URLs their relative strings, UUIDs their bytes, every null alike); every other
// object, equal only to itself, its identity.
std::size_t valueHash(const NSObject& object);

// Texts shared by the descriptions and by the tests.
std::string formatReal(double value);
std::string formatDate(double secondsSinceReferenceDate);
void appendReal(std::string& out, double value);
void appendDate(std::string& out, double secondsSinceReferenceDate);

}  // namespace foundation
