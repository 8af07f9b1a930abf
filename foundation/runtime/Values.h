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
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/runtime/Object.h"
#include "foundation/runtime/PlatformClasses.h"

namespace foundation {

// The hash of a value's contents (see valueHash), kept in the value, and what is known of
// which other values hold the same bytes. Strings, data and URLs keep one: however many
// objects share one large text or run of bytes, it is hashed once, and compared in full
// once.
//
// One word: 0 while nothing is known, an odd number once the hash is (hashes keep their top
// 63 bits), else the address of an object of the same bytes, which holds the hash for both:
// the one this value was made from (takeFrom), or one that a comparison found equal
// (rememberSame). Links form trees, as in union-find: objects at the same end hold the same
// bytes. Links join only values of one decode pass (one zone, one thread); a constant of the
// process is never linked (it is short: see kRememberedBytes), so relaxed atomics suffice,
// for the hash that the threads of several passes may compute at once and store alike.
class KeptHash {
 public:
  // Contents at least this long that compare equal are remembered as the same; shorter
  // ones cost little to compare again.
  static constexpr std::size_t kRememberedBytes = 256;

  // Takes the hash from `source`, a string or data of the same bytes as the owner's text
  // or bytes (texts and bytes hash alike; valueHash tells the families apart), and
  // remembers that both hold them.
  void takeFrom(const NSObject& source);
  // The kept hash of `owner`, computing it from its contents when it is not known yet.
  std::uint64_t of(const NSObject& owner) const;

  // For the isEqual of strings and data, whose contents are of one length: whether `left`
  // and `right` are known to hold the same bytes, whether their hashes are known and
  // differ (their bytes differ), and, once a comparison found them equal, remembering it.
  static bool knownSame(const NSObject& left, const NSObject& right);
  static bool knownDifferent(const NSObject& left, const NSObject& right);
  static void rememberSame(const NSObject& left, const NSObject& right);

 private:
  // The object at the end of `object`'s links (itself when it has none), every object on
  // the way linked to it directly from then on.
  static const NSObject& end(const NSObject& object);

  mutable std::atomic<std::uint64_t> word_{0};
};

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
  static NSString* nilString() {
    static NSString* const kNil = constant("nil");
    return kNil;
  }
  // Another constant "nil", for decoders that keep a value that decoded to nothing apart
  // from a stored string "nil" (NSKeyedUnarchiver::keepNothingApart): equal only to itself,
  // so that the two stay distinct keys and set members.
  static NSString* nothing() {
    static NSString* const kNothing = constant("nil");
    return kNothing;
  }
  // Either constant: a value that decoded to nothing.
  static bool isNothing(const NSObject* object) {
    return object == nilString() || object == nothing();
  }

  std::string_view text() const { return text_; }
  // The seeded hash of the text (see Hashing.h), computed once.
  std::uint64_t textHash() const { return hash_.of(*this); }
  const KeptHash& keptHash() const { return hash_; }

  void appendDescription(std::string& out, DescriptionContext& context) const override;
  bool isEqual(const NSObject* other) const override;
  void initWithCoder(NSKeyedUnarchiver& coder) override;

 private:
  std::string_view text_;
  KeptHash hash_;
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
  // The seeded hash of every byte, computed once.
  std::uint64_t bytesHash() const { return hash_.of(*this); }
  const KeptHash& keptHash() const { return hash_; }

  void appendDescription(std::string& out, DescriptionContext& context) const override;
  // Equal to data of the same bytes.
  bool isEqual(const NSObject* other) const override;
  void initWithCoder(NSKeyedUnarchiver& coder) override;

  ObjectNumber objectNumber;

 private:
  std::span<const std::uint8_t> bytes_;
  KeptHash hash_;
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
  // A hash that agrees with isEqual: the relative strings along the chain of bases as far
  // as isEqual compares them, and past that the identity of the base that it compares
  // there; computed once, after decoding.
  std::uint64_t chainHash() const { return hash_.of(*this); }
  const KeptHash& keptHash() const { return hash_; }

  void appendDescription(std::string& out, DescriptionContext& context) const override;
  // Equal to a URL of the same relative string whose base is equal (or which has no base
  // either), bases compared by the same rule up to kComparedBases levels.
  bool isEqual(const NSObject* other) const override;
  void initWithCoder(NSKeyedUnarchiver& coder) override;

  ObjectNumber objectNumber;

 private:
  const NSString* relative_ = nullptr;
  const NSURL* base_ = nullptr;
  KeptHash hash_;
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

// A seeded hash of `object` that agrees with its isEqual: the values above hash all that
// they compare (strings and data every byte, numbers their exact values, so that 1, 1.0 and
// true hash alike while 2^64 - 1 and 2^64 - 2 do not, dates their times, URLs their chains
// of bases, UUIDs their bytes, every null alike); every other object, equal only to itself,
// its identity. Strings, data and URLs keep their hashes, so a value met again costs no
// second pass over its contents.
std::uint64_t valueHash(const NSObject& object);

// Texts shared by the descriptions and by the tests.
std::string formatReal(double value);
std::string formatDate(double secondsSinceReferenceDate);
void appendReal(std::string& out, double value);
// A proleptic Gregorian date: the one rule that every form of a date (the tree's, the JSON's,
// Python's) turns days into years, months and days by.
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};
// The date `days` days after 1970-01-01 (before it when negative), for any 64-bit count
// that a date of the platform's seconds can give.
CivilDate civilDateOfDays(std::int64_t days);

void appendDate(std::string& out, double secondsSinceReferenceDate);

}  // namespace foundation
