/*
 * Gives the value objects their equality, their hashes and their one-line descriptions. Equality
 * tries the cheap tests first (identity, length, shared storage, kept hashes) and compares
 * contents last. Strings, data and URLs each carry one word that holds nothing, a hash or a link
 * to an object of the same bytes; long strings and data that compare equal are linked, so later
 * comparisons and hashes reuse the result. valueHash dispatches on the family and must stay in
 * step with each isEqual: a change to what one compares needs the same change in what the other
 * hashes. Dates and reals are turned into digits here by hand, without the locale.
 */
#include "foundation/runtime/Values.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/runtime/Hashing.h"
#include "foundation/runtime/ObjectZone.h"
#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/Text.h"

namespace foundation {
namespace {

// The hash of a string's, data's or URL's contents, computed afresh.
std::uint64_t contentHash(const NSObject& object);

// Null for families that keep no hash. The KeptHash methods dereference the answer unchecked, so
// they may be called only with strings, data or URLs.
const KeptHash* keptHashOf(const NSObject& object);

// An address can share the word with a hash because objects are aligned to more than one byte: an
// address is even, a hash is made odd, and 0 means that nothing is known.
bool isLink(std::uint64_t word) {
  return word != 0 && (word & 1) == 0;
}

}  // namespace

// Two walks: the first finds the end, the second points every object passed straight at it. With A
// linked to B and B to C, the answer is C and A is linked to C afterwards, so the next walk from A
// takes one step.
const NSObject& KeptHash::end(const NSObject& object) {
  const NSObject* at = &object;
  for (std::uint64_t word; isLink(word = keptHashOf(*at)->word_.load(std::memory_order_relaxed));) {
    at = reinterpret_cast<const NSObject*>(word);
  }
  const auto endWord = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(at));
  for (const NSObject* step = &object; step != at;) {
    std::atomic<std::uint64_t>& word = keptHashOf(*step)->word_;
    // The old link has to be read before the store below replaces it, or the walk could not go on.
    const std::uint64_t next = word.load(std::memory_order_relaxed);
    if (!isLink(next)) break;
    word.store(endWord, std::memory_order_relaxed);
    step = reinterpret_cast<const NSObject*>(next);
  }
  return *at;
}

// Links to the end of the source's chain rather than to the source, which keeps chains short.
// Whatever this word held is overwritten. The owner must not itself be that end: a word holding
// its own object's address would keep end() walking forever.
void KeptHash::takeFrom(const NSObject& source) {
  word_.store(reinterpret_cast<std::uintptr_t>(&end(source)), std::memory_order_relaxed);
}

// An odd word is the answer itself. Otherwise the hash is looked up in, or computed into, the
// object at the end of the links, so that all objects linked to it share one computation. The
// owner's own word stays a link.
std::uint64_t KeptHash::of(const NSObject& owner) const {
  const std::uint64_t word = word_.load(std::memory_order_relaxed);
  if ((word & 1) != 0) return word;
  const NSObject& holder = word == 0 ? owner : end(owner);
  std::atomic<std::uint64_t>& kept = keptHashOf(holder)->word_;
  std::uint64_t hash = kept.load(std::memory_order_relaxed);
  // Setting the lowest bit below keeps a computed hash from looking like "unknown" or like a link:
  // a content hash of 0 is kept as 1, and one of 6 as 7.
  if (hash == 0) {
    // The holder's contents are the owner's (a string's bytes hash as its text).
    hash = contentHash(holder) | 1;
    kept.store(hash, std::memory_order_relaxed);
  }
  return hash;
}

// False means only "not known", so the caller must still compare. Objects without links are not
// looked at further, which makes the common case two loads.
bool KeptHash::knownSame(const NSObject& left, const NSObject& right) {
  const std::uint64_t leftWord = keptHashOf(left)->word_.load(std::memory_order_relaxed);
  const std::uint64_t rightWord = keptHashOf(right)->word_.load(std::memory_order_relaxed);
  if (!isLink(leftWord) && !isLink(rightWord)) return false;  // two ends, or nothing known
  return &end(left) == &end(right);
}

// The lowest bit survives the AND only if both ends hold a hash; with one word 0 the answer is
// false. Equal hashes prove nothing, but different ones prove different contents. No hash is
// computed here.
bool KeptHash::knownDifferent(const NSObject& left, const NSObject& right) {
  const std::uint64_t leftHash = keptHashOf(end(left))->word_.load(std::memory_order_relaxed);
  const std::uint64_t rightHash = keptHashOf(end(right))->word_.load(std::memory_order_relaxed);
  return (leftHash & rightHash & 1) != 0 && leftHash != rightHash;
}

void KeptHash::rememberSame(const NSObject& left, const NSObject& right) {
  const NSObject& leftEnd = end(left);
  const NSObject& rightEnd = end(right);
  // Already joined. Going on would link the end to itself, and end() would then never finish.
  if (&leftEnd == &rightEnd) return;
  std::atomic<std::uint64_t>& kept = keptHashOf(leftEnd)->word_;
  std::atomic<std::uint64_t>& linked = keptHashOf(rightEnd)->word_;
  // The end that stays keeps whichever hash is known: the bytes are the same.
  if (kept.load(std::memory_order_relaxed) == 0) {
    // Must come before the link is stored, since that overwrites the hash in the other end's word.
    // If neither hash is known this stores 0 again, and the hash is computed when first asked for.
    kept.store(linked.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  linked.store(reinterpret_cast<std::uintptr_t>(&leftEnd), std::memory_order_relaxed);
}

// ---- NSString ----

NSString* NSString::constant(std::string_view utf8) {
  // Constants live for the process; the few that exist are made once each by their users.
  return new NSString(platformClasses().NSString, utf8);
}

// Lone surrogates go out as they are held; replacing them is left to whoever writes the finished
// text.
void NSString::appendDescription(std::string& out, DescriptionContext&) const {
  out += text_;
}

bool NSString::isEqual(const NSObject* other) const {
  if (other == this) return true;
  // Has to come before the bytes are compared: nothing() and nilString() both hold "nil" and would
  // otherwise be equal.
  if (this == nothing() || other == nothing()) return false;
  const NSString* string = other == nullptr ? nullptr : asString(other);
  if (string == nullptr || string->text_.size() != text_.size()) return false;
  // Strings made from the same bytes, or whose kept hashes differ, need no comparing.
  if (string->text_.data() == text_.data() || KeptHash::knownSame(*this, *string)) return true;
  // Differing kept hashes settle the question without reading the text. When a hash is missing or
  // the two agree, the bytes decide.
  if (KeptHash::knownDifferent(*this, *string) || string->text_ != text_) return false;
  // The length limit also keeps short process-wide constants such as "nil" out of the links, which
  // must not outlive the zone whose objects they point to.
  if (text_.size() >= KeptHash::kRememberedBytes) KeptHash::rememberSame(*this, *string);
  return true;
}

// ---- NSNumber ----

NSNumber* NSNumber::make(ObjectZone& zone, Type type, std::uint64_t bits) {
  // The meaning of `bits` depends on the type: zero or non-zero for a boolean, two's complement
  // for a signed integer, the plain value for an unsigned one, and the bit pattern of a double for
  // a real.
  return zone.make<NSNumber>(platformClasses().NSNumber, type, bits);
}

NSNumber* NSNumber::boolean(bool value) {
  // Initialization of function-local statics is thread-safe, so passes on several threads get the
  // same two objects. They belong to no zone and are not freed.
  static NSNumber* const kFalse = new NSNumber(platformClasses().NSNumber, Type::Boolean, 0);
  static NSNumber* const kTrue = new NSNumber(platformClasses().NSNumber, Type::Boolean, 1);
  return value ? kTrue : kFalse;
}

NSNumber* NSNumber::makeReal(ObjectZone& zone, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return make(zone, Type::Real, bits);
}

double NSNumber::realValue() const {
  switch (type_) {
    case Type::Boolean:
      return bits_ != 0 ? 1.0 : 0.0;
    case Type::Signed:
      // Integers beyond 2^53 in magnitude may be rounded here, which is why compare() goes through
      // exactValue instead.
      return static_cast<double>(signedValue());
    case Type::Unsigned:
      return static_cast<double>(bits_);
    case Type::Real:
      break;
  }
  double value;
  std::memcpy(&value, &bits_, sizeof value);
  return value;
}

namespace {

// Integers convert without loss where long double has a significand of at least 64 bits, as in the
// x87 format. A double would round both 2^64 - 1 and 2^64 - 2 to 2^64 and make them equal.
long double exactValue(const NSNumber& number) {
  switch (number.type()) {
    case NSNumber::Type::Boolean:
      return number.boolValue() ? 1 : 0;
    case NSNumber::Type::Signed:
      return static_cast<long double>(number.signedValue());
    case NSNumber::Type::Unsigned:
      return static_cast<long double>(number.unsignedValue());
    case NSNumber::Type::Real:
      break;
  }
  return number.realValue();
}

}  // namespace

int NSNumber::compare(const NSNumber& other) const {
  long double left = exactValue(*this);
  long double right = exactValue(other);
  if (left < right) return -1;
  if (left > right) return 1;
  // Every ordered comparison with NaN is false, so NaN falls through to here: NaN against 5 gives
  // 1 - 0 = 1, 5 against NaN gives -1, and two NaNs give 0.
  if (std::isnan(left) || std::isnan(right)) {
    // NaN sorts after every number and equal to itself, so the order stays total.
    return std::isnan(left) - std::isnan(right);
  }
  return 0;
}

void NSNumber::appendDescription(std::string& out, DescriptionContext&) const {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars has room and its
  // error code needs no check.
  char buffer[32];
  switch (type_) {
    case Type::Boolean:
      out += bits_ != 0 ? '1' : '0';
      return;
    case Type::Signed: {
      auto end = std::to_chars(buffer, buffer + sizeof buffer, signedValue()).ptr;
      out.append(buffer, end);
      return;
    }
    case Type::Unsigned: {
      auto end = std::to_chars(buffer, buffer + sizeof buffer, bits_).ptr;
      out.append(buffer, end);
      return;
    }
    case Type::Real:
      appendReal(out, realValue());
      return;
  }
}

bool NSNumber::isEqual(const NSObject* other) const {
  if (other == this) return true;
  const NSNumber* number = other == nullptr ? nullptr : asNumber(other);
  // Types do not matter, only values: true, 1 and 1.0 are equal, and so are two NaNs. hashNumber
  // has to follow this.
  return number != nullptr && compare(*number) == 0;
}

// The shortest digits that read back to the same double, in fixed notation when the
// decimal exponent is -4 to 16 and as d.ddde+XX otherwise.
void appendReal(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }

  // Without a precision, to_chars gives the shortest digits that read back to the same value, at
  // most 17 of them; both buffers here have room for that.
  char buffer[64];
  auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view text(buffer, end - buffer);
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // text is "d.ddde+XX" or "de-XX": the digits, then the decimal exponent.
  std::size_t e = text.find('e');
  char digitsBuffer[32];
  std::size_t count = 0;
  digitsBuffer[count++] = text[0];
  // Starts at 2 to skip the point. For "5e-05" the 'e' is at 1, so the loop does not run and the
  // single digit stands alone.
  for (std::size_t i = 2; i < e; ++i) digitsBuffer[count++] = text[i];
  std::string_view digits(digitsBuffer, count);
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus sign, so a '+' is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);

  if (exponent >= -4 && exponent <= 16) {
    // 1.5e-03 has the digits "15" and exponent -3: "0.", then two zeros, then the digits give
    // 0.0015.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
      // No fraction is left, so no point is written: 1.2e+03 has the digits "12", padded with two
      // zeros to 1200.
      out += digits;
      out.append(exponent + 1 - digits.size(), '0');
    } else {
      // The point falls inside the digits: 1.2345e+02 becomes "123", ".", "45".
      out += digits.substr(0, exponent + 1);
      out += '.';
      out += digits.substr(exponent + 1);
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  int magnitude = exponent < 0 ? -exponent : exponent;
  out += exponent < 0 ? "e-" : "e+";
  // Exponents have at least two digits: 1.5e-7 is written as 1.5e-07.
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

std::string formatReal(double value) {
  std::string out;
  appendReal(out, value);
  return out;
}

// ---- NSData ----

void NSData::appendDescription(std::string& out, DescriptionContext&) const {
  out += "NSData with: ";
  out += std::to_string(bytes_.size());
  out += " Bytes";
}

bool NSData::isEqual(const NSObject* other) const {
  if (other == this) return true;
  if (other == nullptr || other->family() != ObjectFamily::Data) return false;
  const auto& data = static_cast<const NSData&>(*other);
  std::span<const std::uint8_t> theirs = data.bytes_;
  if (theirs.size() != bytes_.size()) return false;
  // Objects whose offsets point at the same bytes in the file, or known to hold the same
  // bytes, or whose kept hashes differ, need no comparing.
  if (theirs.data() == bytes_.data() || bytes_.empty() || KeptHash::knownSame(*this, data)) {
    return true;
  }
  // Both lengths are equal and not zero here. Empty data was answered above, so memcmp is not
  // handed the null pointer that an empty span may hold.
  if (KeptHash::knownDifferent(*this, data) ||
      std::memcmp(theirs.data(), bytes_.data(), bytes_.size()) != 0) {
    return false;
  }
  if (bytes_.size() >= KeptHash::kRememberedBytes) KeptHash::rememberSame(*this, data);
  return true;
}

// ---- NSDate ----

CivilDate civilDateOfDays(std::int64_t days) {
  // Counts from 0000-03-01 instead of 1970-01-01. With years that begin in March the leap day is
  // the last day of a year, and the month lengths before it follow one pattern.
  days += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative counts are
  // shifted first to round down; dayOfEra then lies in 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days so that dividing by 365 gives a year from 0 to 399. For 1970-01-01,
  // dayOfEra is 135080 and (135080 - 92 + 3 - 0) / 365 = 369, which with era 4 is the March-based
  // year 1969.
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  CivilDate date;
  date.year = static_cast<std::int64_t>(yearOfEra) + era * 400;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March as 0, and each run of five has 153 days. Day 306 of the year gives
  // (1530 + 2) / 153 = 10, which is January, and the next line gives day 306 - 306 + 1 = 1.
  const unsigned monthPrime = (5 * dayOfYear + 2) / 153;
  date.day = dayOfYear - (153 * monthPrime + 2) / 5 + 1;
  date.month = monthPrime < 10 ? monthPrime + 3 : monthPrime - 9;
  // January and February end a March-based year but begin the next calendar year: 1969 becomes
  // 1970 in the example.
  if (date.month <= 2) ++date.year;
  return date;
}

namespace {

constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;  // 2001-01-01 00:00:00 UTC

}  // namespace

void appendDate(std::string& out, double seconds) {
  // Years -9999 to 9999 lie well within +-4e11 seconds of the reference date.
  if (std::isfinite(seconds) && std::fabs(seconds) < 4e11) {
    // Rounds down, so half a second before the reference date shows as 2000-12-31 23:59:59. The
    // bound tested above keeps the cast within 64 bits.
    std::int64_t unixSeconds =
        static_cast<std::int64_t>(std::floor(seconds)) + kReferenceDateUnixSeconds;
    // Rounds down before 1970 as well, so that secondOfDay is never negative: -1 gives day -1 and
    // second 86399, the last second of 1969-12-31.
    std::int64_t days = unixSeconds >= 0 ? unixSeconds / 86400 : -((-unixSeconds + 86399) / 86400);
    std::int64_t secondOfDay = unixSeconds - days * 86400;
    const CivilDate date = civilDateOfDays(days);
    const std::int64_t year = date.year;
    const unsigned month = date.month, day = date.day;
    if (year >= -9999 && year <= 9999) {
      // "YYYY-MM-DD HH:MM:SS +0000"; years before year 0 take a minus sign. Written into a
      // buffer of the exact form, then appended at once.
      char text[] = "-0000-00-00 00:00:00 +0000";
      // Fills a field from its last digit backwards, so short values keep leading zeros: 7 in
      // width 2 gives "07". The value must not be negative, hence the year's magnitude is passed
      // below.
      auto digits = [&text](std::size_t at, std::int64_t value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10) {
          text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        }
      };
      digits(1, year < 0 ? -year : year, 4);
      digits(6, month, 2);
      digits(9, day, 2);
      digits(12, secondOfDay / 3600, 2);
      digits(15, secondOfDay / 60 % 60, 2);
      digits(18, secondOfDay % 60, 2);
      // The template begins with the minus sign, skipped for years from 0 on. sizeof counts the
      // terminating zero, hence the 1 taken off in the length.
      const std::size_t from = year < 0 ? 0 : 1;
      out.append(text + from, sizeof text - 1 - from);
      return;
    }
  }
  // Takes what the fixed form cannot show: NaN, infinities and years beyond four digits.
  appendReal(out, seconds);
  out += " seconds since 2001-01-01 00:00:00 +0000";
}

std::string formatDate(double seconds) {
  std::string out;
  appendDate(out, seconds);
  return out;
}

void NSDate::appendDescription(std::string& out, DescriptionContext&) const {
  appendDate(out, seconds_);
}

bool NSDate::isEqual(const NSObject* other) const {
  if (other == this) return true;
  if (other == nullptr || other->family() != ObjectFamily::Date) return false;
  double theirs = static_cast<const NSDate*>(other)->seconds_;
  return theirs == seconds_ || (std::isnan(theirs) && std::isnan(seconds_));
}

// ---- NSNull ----

void NSNull::appendDescription(std::string& out, DescriptionContext&) const {
  out += "<null>";
}

bool NSNull::isEqual(const NSObject* other) const {
  return other != nullptr && other->family() == ObjectFamily::Null;
}

// ---- NSURL ----

namespace {

// Relative strings of URLs, which are strings once decoded (null only inside their own
// initWithCoder).
bool sameText(const NSString* left, const NSString* right) {
  // Two missing strings are the same; a missing one and a present one are not, even if the present
  // one is empty.
  if (left == nullptr || right == nullptr) return left == right;
  return left->text() == right->text();
}

}  // namespace

bool NSURL::isEqual(const NSObject* other) const {
  if (other == nullptr || other->family() != ObjectFamily::URL) return false;
  // Along both chains of bases at once, so that a chain that loops ends the walk.
  const NSURL* left = this;
  const NSURL* right = static_cast<const NSURL*>(other);
  for (std::size_t level = 0;; ++level) {
    // Also true when both chains end at the same level, as both pointers are then null. Being
    // tested before the level limit, it still accepts a shared base at level kComparedBases.
    if (left == right) return true;
    if (left == nullptr || right == nullptr || level == kComparedBases) return false;
    if (!sameText(left->relative_, right->relative_)) return false;
    left = left->base_;
    right = right->base_;
  }
}

void NSURL::appendDescription(std::string& out, DescriptionContext& context) const {
  if (relative_ != nullptr) out += relative_->text();
  if (base_ == nullptr) return;
  out += " -- ";
  // A refused enter means that the chain has come back or may go no further, and must not be
  // matched by a leave. A URL without a base returns before this and never enters.
  if (!context.enter(this)) {
    out += "(recursion)";
    return;
  }
  base_->appendDescription(out, context);
  context.leave();
}

// ---- NSUUID ----

void NSUUID::appendDescription(std::string& out, DescriptionContext&) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0F];
  }
}

bool NSUUID::isEqual(const NSObject* other) const {
  if (other == this) return true;
  return other != nullptr && other->family() == ObjectFamily::UUID &&
         static_cast<const NSUUID*>(other)->bytes_ == bytes_;
}

// ---- Hashing ----

namespace {

// A family added here needs a case in contentHash too; without one, all its objects would keep the
// same hash.
const KeptHash* keptHashOf(const NSObject& object) {
  switch (object.family()) {
    case ObjectFamily::String:
      return &static_cast<const NSString&>(object).keptHash();
    case ObjectFamily::Data:
      return &static_cast<const NSData&>(object).keptHash();
    case ObjectFamily::URL:
      return &static_cast<const NSURL&>(object).keptHash();
    default:
      return nullptr;
  }
}

// One word per level that NSURL::isEqual compares by value, then the end of the chain or
// the base that it compares by identity.
std::uint64_t urlChainHash(const NSURL& first) {
  constexpr std::uint64_t kNoRelative = 0x6E6F6E65, kEnd = 0x656E64;
  std::array<std::uint64_t, NSURL::kComparedBases + 1> words;
  std::size_t count = 0;
  const NSURL* url = &first;
  for (; url != nullptr && count < NSURL::kComparedBases; url = url->baseURL()) {
    const NSString* relative = url->relativeString();
    words[count++] = relative != nullptr ? relative->textHash() : kNoRelative;
  }
  // A chain of exactly kComparedBases URLs has ended here and takes kEnd. A longer one adds the
  // address of the next base, which isEqual accepts only if it is the same object.
  words[count++] = url == nullptr ? kEnd : reinterpret_cast<std::uintptr_t>(url);
  return hashWords({words.data(), count});
}

std::uint64_t contentHash(const NSObject& object) {
  switch (object.family()) {
    case ObjectFamily::String:
      return hashText(static_cast<const NSString&>(object).text());
    case ObjectFamily::Data: {
      std::span<const std::uint8_t> bytes = static_cast<const NSData&>(object).bytes();
      return hashBytes(bytes.data(), bytes.size());
    }
    case ObjectFamily::URL:
      return urlChainHash(static_cast<const NSURL&>(object));
    default:
      return 0;  // no other object keeps a hash
  }
}

// Tags that keep the hashes of different kinds of words apart.
enum HashTag : std::uint64_t {
  kNonNegative = 1,
  kNegative,
  kFraction,
  kNaN,
  kTime,
  kTimeNaN,
  kIdentity,
  // Data keep the hash of their bytes, which a string of those bytes shares (see
  // KeptHash::takeFrom); as keys they differ.
  kDataFamily = 0x5A5A5A5A5A5A5A5Aull,
};

std::uint64_t hashTagged(HashTag tag, std::uint64_t word = 0) {
  const std::array<std::uint64_t, 2> words{tag, word};
  return hashWords(words);
}

// Equal numbers hash alike: compare() orders them by exact value, so an integral real
// within 64 bits hashes as that integer, and every other real by its bits (0 and -0 are the
// integer 0; every NaN equals every other).
std::uint64_t hashNumber(const NSNumber& number) {
  switch (number.type()) {
    case NSNumber::Type::Boolean:
      return hashTagged(kNonNegative, number.boolValue() ? 1u : 0u);
    case NSNumber::Type::Signed: {
      const std::int64_t value = number.signedValue();
      // The signed -1 and the unsigned 2^64 - 1 have the same 64 bits; the tag keeps their hashes
      // from being computed over the same words.
      return hashTagged(value < 0 ? kNegative : kNonNegative, number.unsignedValue());
    }
    case NSNumber::Type::Unsigned:
      return hashTagged(kNonNegative, number.unsignedValue());
    case NSNumber::Type::Real:
      break;
  }
  const double value = number.realValue();
  if (std::isnan(value)) return hashTagged(kNaN);
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The upper bound is 2^64, itself excluded because it does not fit the cast. Infinities equal
  // their own truncation but fail the range test, and so are hashed by their bits.
  if (value == std::trunc(value) && value >= -kTwoTo63 && value < 2 * kTwoTo63) {
    if (value < 0) {
      // Goes through the signed type because converting a negative double straight to an unsigned
      // one is undefined. -1.0 thus gives the same word as the integer -1.
      return hashTagged(kNegative, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
    }
    return hashTagged(kNonNegative, static_cast<std::uint64_t>(value));
  }
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return hashTagged(kFraction, bits);
}

// Equal times hash alike: 0 and -0 are one time, and every NaN equals every other.
std::uint64_t hashTime(double seconds) {
  if (std::isnan(seconds)) return hashTagged(kTimeNaN);
  if (seconds == 0) seconds = 0;  // -0 too
  std::uint64_t bits;
  std::memcpy(&bits, &seconds, sizeof bits);
  return hashTagged(kTime, bits);
}

}  // namespace

std::uint64_t valueHash(const NSObject& object) {
  switch (object.family()) {
    case ObjectFamily::String:
      // The two "nil" constants hash alike although they are unequal; isEqual keeps them apart as
      // keys.
      return static_cast<const NSString&>(object).textHash();
    case ObjectFamily::Number:
      return hashNumber(static_cast<const NSNumber&>(object));
    case ObjectFamily::Date:
      return hashTime(static_cast<const NSDate&>(object).timeIntervalSinceReferenceDate());
    case ObjectFamily::Null:
      return 0;
    case ObjectFamily::Data:
      // The kept hash may be shared with a string of the same bytes, so the family is mixed in
      // here and not in the kept word.
      return static_cast<const NSData&>(object).bytesHash() ^ kDataFamily;
    case ObjectFamily::URL:
      return static_cast<const NSURL&>(object).chainHash();
    case ObjectFamily::UUID: {
      std::span<const std::uint8_t, 16> bytes = static_cast<const NSUUID&>(object).bytes();
      return hashBytes(bytes.data(), bytes.size());
    }
    default:
      // The address serves as the identity, so this hash holds only as long as the object lives.
      return hashTagged(kIdentity, reinterpret_cast<std::uintptr_t>(&object));
  }
}

}  // namespace foundation
