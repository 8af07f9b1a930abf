#include "json/JsonWriter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "arcsift/DecodeStack.h"
#include "arcsift/Morphic.h"
#include "foundation/runtime/Collections.h"
#include "foundation/runtime/Exception.h"
#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/Text.h"
#include "foundation/runtime/Values.h"
#include "model/PlainPropertyList.h"

namespace arcsift {

using foundation::NSObject;
using foundation::ObjectFamily;
using foundation::OutputStream;
using foundation::PropertyListDocument;
using foundation::PropertyListError;
using Entry = foundation::NSDictionary::Entry;

namespace {

// ---- Leaves ----

// What each byte needs in a JSON string: 0 as it is, 1 a short escape or \u00XX, 2 the start
// of a multi-byte sequence to check.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 0x20; ++c) classes[c] = 1;
  classes['"'] = 1;
  classes['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) classes[c] = 2;
  return classes;
}();

constexpr char kHex[] = "0123456789abcdef";

void writeUnitEscape(OutputStream& out, unsigned unit) {
  char text[6] = {'\\',
                  'u',
                  kHex[(unit >> 12) & 0xF],
                  kHex[(unit >> 8) & 0xF],
                  kHex[(unit >> 4) & 0xF],
                  kHex[unit & 0xF]};
  out.write({text, sizeof text});
}

// The length of the generalized UTF-8 sequence at `at` (a lone surrogate's 3-byte form
// included), or 0 when the bytes there are not one.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  return foundation::wtf8SequenceLength(
      {reinterpret_cast<const std::uint8_t*>(text.data()) + at, text.size() - at});
}

void writeStringBody(OutputStream& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes not written yet
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    const std::uint8_t kind = kByteClass[byte];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 2) {
      const std::size_t length = sequenceLength(text, i);
      // A surrogate's own 3-byte form: ED A0..BF 80..BF.
      const bool surrogate =
          length == 3 && byte == 0xED && static_cast<std::uint8_t>(text[i + 1]) >= 0xA0;
      if (length != 0 && !surrogate) {
        i += length;
        continue;
      }
      out.write(text.substr(run, i - run));
      if (surrogate) {
        const unsigned unit = 0xD000 | ((static_cast<std::uint8_t>(text[i + 1]) & 0x3F) << 6) |
                              (static_cast<std::uint8_t>(text[i + 2]) & 0x3F);
        writeUnitEscape(out, unit);
        i += 3;
      } else {
        writeUnitEscape(out, 0xFFFD);
        ++i;
      }
      run = i;
      continue;
    }
    out.write(text.substr(run, i - run));
    switch (byte) {
      case '"':
        out.write("\\\"");
        break;
      case '\\':
        out.write("\\\\");
        break;
      case '\b':
        out.write("\\b");
        break;
      case '\f':
        out.write("\\f");
        break;
      case '\n':
        out.write("\\n");
        break;
      case '\r':
        out.write("\\r");
        break;
      case '\t':
        out.write("\\t");
        break;
      default:
        writeUnitEscape(out, byte);
    }
    run = ++i;
  }
  out.write(text.substr(run));
}

// The bytes writeStringBody writes for `text`, without writing them.
std::size_t stringBodySize(std::string_view text) {
  std::size_t size = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    const std::uint8_t kind = kByteClass[byte];
    if (kind == 0) {
      ++size, ++i;
    } else if (kind == 1) {
      const bool shortEscape = byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' ||
                               byte == '\n' || byte == '\r' || byte == '\t';
      size += shortEscape ? 2 : 6;
      ++i;
    } else {
      const std::size_t length = sequenceLength(text, i);
      const bool surrogate =
          length == 3 && byte == 0xED && static_cast<std::uint8_t>(text[i + 1]) >= 0xA0;
      if (length != 0 && !surrogate) {
        size += length, i += length;
      } else {
        size += 6;
        i += surrogate ? 3 : 1;
      }
    }
  }
  return size;
}

void writeUnsigned(OutputStream& out, std::uint64_t value) {
  char digits[24];
  out.write({digits, static_cast<std::size_t>(
                         std::to_chars(digits, digits + sizeof digits, value).ptr - digits)});
}

void writeSigned(OutputStream& out, std::int64_t value) {
  char digits[24];
  out.write({digits, static_cast<std::size_t>(
                         std::to_chars(digits, digits + sizeof digits, value).ptr - digits)});
}

// The shortest digits that read back to the same double, always with a fraction or an
// exponent, so that a real never reads as an integer; NaN and the infinities as
// {"$real": ...}, which JSON numbers cannot say.
void writeReal(OutputStream& out, double value) {
  if (std::isnan(value)) return out.write(R"({"$real":"nan"})");
  if (std::isinf(value)) return out.write(value < 0 ? R"({"$real":"-inf"})" : R"({"$real":"inf"})");
  char text[40];
  const std::size_t length =
      static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text);
  std::string_view digits(text, length);
  out.write(digits);
  if (digits.find_first_of(".e") == std::string_view::npos) out.write(".0");
}

void writeBase64(OutputStream& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char chunk[256];
  std::size_t used = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t bits = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    chunk[used++] = kAlphabet[bits >> 18];
    chunk[used++] = kAlphabet[(bits >> 12) & 0x3F];
    chunk[used++] = kAlphabet[(bits >> 6) & 0x3F];
    chunk[used++] = kAlphabet[bits & 0x3F];
    if (used == sizeof chunk) {
      out.write({chunk, used});
      used = 0;
    }
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const std::uint32_t bits = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
    chunk[used++] = kAlphabet[bits >> 18];
    chunk[used++] = kAlphabet[(bits >> 12) & 0x3F];
    chunk[used++] = two ? kAlphabet[(bits >> 6) & 0x3F] : '=';
    chunk[used++] = '=';
  }
  out.write({chunk, used});
}

// {"$date": "YYYY-MM-DDTHH:MM:SS[.F]Z"} (UTC) for years 1 to 9999, F the fewest digits that
// make the time read back to the same seconds; {"$date": SECONDS} (seconds since
// 2001-01-01 00:00:00 UTC, as a real) for every other time.
void writeDate(OutputStream& out, double seconds, bool pretty) {
  out.write(pretty ? R"({"$date": )" : R"({"$date":)");
  // Years 1 to 9999 lie within 6.4e10 seconds of the reference date: whole seconds and
  // fractions there are exact in a double's shortest digits.
  if (std::isfinite(seconds) && std::fabs(seconds) < 1e12) {
    // Fixed notation of a tiny fraction takes as many digits as its exponent says: up to
    // 1074 for the smallest double.
    char text[1100];
    const auto [end, error] =
        std::to_chars(text, text + sizeof text, std::fabs(seconds), std::chars_format::fixed);
    const std::size_t length = error == std::errc() ? static_cast<std::size_t>(end - text) : 0;
    std::string_view digits(text, length);
    const std::size_t point = digits.find('.');
    std::string_view whole = digits.substr(0, point);
    std::string fraction(point == std::string_view::npos ? std::string_view{}
                                                         : digits.substr(point + 1));
    std::int64_t wholeSeconds = 0;
    std::from_chars(whole.data(), whole.data() + whole.size(), wholeSeconds);
    if (seconds < 0) {
      wholeSeconds = -wholeSeconds;
      if (!fraction.empty()) {
        // Down to the whole second before, and the fraction counted up from there: 1 - 0.F
        // in as many digits (the nines' complement plus one; F is not zero).
        --wholeSeconds;
        for (char& digit : fraction) digit = static_cast<char>('9' - (digit - '0'));
        for (std::size_t i = fraction.size(); i-- > 0;) {
          if (fraction[i] != '9') {
            ++fraction[i];
            break;
          }
          fraction[i] = '0';
        }
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      }
    }
    constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;
    const std::int64_t unixSeconds = wholeSeconds + kReferenceDateUnixSeconds;
    const std::int64_t days =
        unixSeconds >= 0 ? unixSeconds / 86400 : -((-unixSeconds + 86399) / 86400);
    const std::int64_t secondOfDay = unixSeconds - days * 86400;
    const foundation::CivilDate date = foundation::civilDateOfDays(days);
    const std::int64_t year = date.year;
    const unsigned month = date.month, day = date.day;
    if (length != 0 && year >= 1 && year <= 9999) {
      char stamp[] = "\"0000-00-00T00:00:00";
      auto put = [&stamp](std::size_t at, std::int64_t value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10) {
          stamp[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        }
      };
      put(1, year, 4);
      put(6, month, 2);
      put(9, day, 2);
      put(12, secondOfDay / 3600, 2);
      put(15, secondOfDay / 60 % 60, 2);
      put(18, secondOfDay % 60, 2);
      out.write({stamp, sizeof stamp - 1});
      if (!fraction.empty()) {
        out.put('.');
        out.write(fraction);
      }
      out.write("Z\"}");
      return;
    }
  }
  writeReal(out, seconds);
  out.put('}');
}

// ---- Object numbers ----

// The number (the first place in `$objects`) of an object that may be anchored, learnt
// while it was decoded: containers, URLs, placeholders and (with `withData`) data that may
// hold a property list. Nothing for every other object, and for one that no entry of
// `$objects` decoded to.
std::uint32_t anchorableNumber(const NSObject& object, bool withData) {
  switch (object.family()) {
    case ObjectFamily::Array:
    case ObjectFamily::Set:
      return static_cast<const foundation::ElementList&>(object).objectNumber.value();
    case ObjectFamily::Dictionary:
      return static_cast<const foundation::NSDictionary&>(object).objectNumber.value();
    case ObjectFamily::URL:
      return static_cast<const foundation::NSURL&>(object).objectNumber.value();
    case ObjectFamily::Data: {
      auto& data = static_cast<const foundation::NSData&>(object);
      return withData && mayHoldPropertyList(data.bytes()) ? data.objectNumber.value() : 0;
    }
    case ObjectFamily::Other:
      return isPlaceholder(object)
                 ? static_cast<std::uint32_t>(static_cast<const Morphic&>(object).objectNumber())
                 : 0;
    default:
      return 0;
  }
}

bool isContainer(const NSObject& object) {
  switch (object.family()) {
    case ObjectFamily::Array:
    case ObjectFamily::Dictionary:
    case ObjectFamily::Set:
      return true;
    default:
      return false;
  }
}

// A shared container copied at each place holds at most this many members (entries).
constexpr std::size_t kMaxCopiedMembers = 16;

// ---- Places ----

// What each object of a document has, by number.
enum Mark : std::uint8_t {
  kReached = 1,   // counted: its references are counted
  kShared = 2,    // it has two or more places
  kWritten = 4,   // written in full with its "$id"
  kTried = 8,     // data: decoded once
  kDecodes = 16,  // data: and it holds a property list
};

}  // namespace

// The places of a keyed archive's objects that may be anchored, found once per list and
// kept with it, so that sizing and writing share them.
struct ObjectPlaces {
  bool withData;
  std::vector<std::uint8_t> marks;  // by number: kReached and kShared
  // At least the bytes of the document on one line, found from the same walk; nothing when
  // the document has data that may hold a property list, or an object outside `$objects`
  // that is written in full at more than one place.
  std::optional<std::uint64_t> sizeBound;

  std::optional<std::uint32_t> numberOf(const NSObject& object) const {
    const std::uint32_t number = anchorableNumber(object, withData);
    if (number == 0 || number >= marks.size()) return std::nullopt;
    return number;
  }
};

namespace {

// ---- Size bounds ----

// Saturating sums: a bound too large to count is no use anyway.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return UINT64_MAX - a < b ? UINT64_MAX : a + b;
}

// The most bytes a string takes as a JSON string, key or value: every byte escaped, a
// doubled "$", or null.
std::uint64_t stringBound(std::string_view text) {
  return plus(6 * std::uint64_t{text.size()}, 4);
}

constexpr std::uint64_t kReferenceBound = 24;  // {"$ref":N} with N below 2^32, or null
constexpr std::uint64_t kContainerBound = 48;  // brackets, "$id", "$orderedSet" and the like
constexpr std::uint64_t kMemberBound = 8;      // a member's comma, a pair's brackets
// Data that may hold a property list is decoded to bound a document for at most this many
// data objects.
constexpr std::size_t kMaxTriedData = 64;

// The most bytes one place of `object` takes when the object is a value (not walked for
// places): a number, a date, a string and so on.
std::uint64_t valueBound(const NSObject* object) {
  if (object == nullptr || foundation::NSString::isNothing(object)) return 4;
  switch (object->family()) {
    case ObjectFamily::String:
      return stringBound(static_cast<const foundation::NSString*>(object)->text());
    case ObjectFamily::Number:
    case ObjectFamily::Null:
      return 32;
    case ObjectFamily::Date: {
      // Shortest digits of at most 17 figures, unless a fraction below one second needs
      // as many zeros as its exponent says.
      const double seconds =
          static_cast<const foundation::NSDate*>(object)->timeIntervalSinceReferenceDate();
      return seconds == 0 || !(std::fabs(seconds) < 1) ? 80 : 1200;
    }
    case ObjectFamily::Data:
      return plus(16, (static_cast<const foundation::NSData*>(object)->bytes().size() + 2) / 3 * 4);
    case ObjectFamily::UUID:
      return 64;
    case ObjectFamily::Class:
    case ObjectFamily::Other:
      return plus(32, stringBound(object->className()));
    default:
      return UINT64_MAX;  // walked, not a value
  }
}

// The shape of what is copied at each place instead of anchored: a URL without a base, or a
// container of at most kMaxCopiedMembers members (entries), every one of them (keys
// included) `flat`.
template <typename Flat>
bool hasCopiedShape(const NSObject& object, Flat flat) {
  switch (object.family()) {
    case ObjectFamily::URL:
      return static_cast<const foundation::NSURL&>(object).baseURL() == nullptr;
    case ObjectFamily::Array:
    case ObjectFamily::Set: {
      std::span<NSObject* const> members =
          static_cast<const foundation::ElementList&>(object).objects();
      return members.size() <= kMaxCopiedMembers &&
             std::all_of(members.begin(), members.end(), flat);
    }
    case ObjectFamily::Dictionary: {
      std::span<const Entry> entries =
          static_cast<const foundation::NSDictionary&>(object).entries();
      return entries.size() <= kMaxCopiedMembers &&
             std::all_of(entries.begin(), entries.end(), [&](const Entry& entry) {
               return flat(entry.first) && flat(entry.second);
             });
    }
    default:
      return false;
  }
}

// Whether the walk may copy `object` at each of its places instead of anchoring it (see
// JsonWalk::isCopied, which also looks into data): a URL without a base, or a container of
// at most kMaxCopiedMembers members (entries) none of which is a container or a URL with a
// base.
bool mayBeCopied(const NSObject& object) {
  auto flat = [](const NSObject* member) {
    if (member == nullptr) return true;
    if (isContainer(*member)) return false;
    return member->family() != ObjectFamily::URL ||
           static_cast<const foundation::NSURL*>(member)->baseURL() == nullptr;
  };
  return hasCopiedShape(object, flat);
}

std::uint64_t urlBound(const foundation::NSURL& url) {
  const foundation::NSString* relative = url.relativeString();
  return plus(kContainerBound, relative != nullptr ? stringBound(relative->text()) : 4);
}

// The most bytes an object that mayBeCopied takes written in full, without "$id".
std::uint64_t copyBound(const NSObject& object) {
  auto member = [](const NSObject* member) {
    if (member != nullptr && member->family() == ObjectFamily::URL) {
      return plus(kMemberBound, urlBound(static_cast<const foundation::NSURL&>(*member)));
    }
    return plus(kMemberBound, valueBound(member));
  };
  std::uint64_t bound = kContainerBound;
  switch (object.family()) {
    case ObjectFamily::URL:
      return urlBound(static_cast<const foundation::NSURL&>(object));
    case ObjectFamily::Array:
    case ObjectFamily::Set:
      for (const NSObject* element :
           static_cast<const foundation::ElementList&>(object).objects()) {
        bound = plus(bound, member(element));
      }
      return bound;
    case ObjectFamily::Dictionary:
      for (const Entry& entry : static_cast<const foundation::NSDictionary&>(object).entries()) {
        bound = plus(bound, plus(member(entry.first), member(entry.second)));
      }
      return bound;
    default:
      return UINT64_MAX;
  }
}

// Counts the places of every object that may be anchored: its references from the top keys
// and from every object reachable from them, each object's references once. Bounds the
// document's size on the way: each object written in full is walked here once, and each of
// its places takes a reference at most, unless the object may be copied there.
std::shared_ptr<ObjectPlaces> countPlaces(const DecodedArchive& archive, bool withData) {
  auto places = std::make_shared<ObjectPlaces>();
  places->withData = withData;
  const foundation::NSKeyedUnarchiver& unarchiver = *archive.unarchiver;
  places->marks.assign(unarchiver.objectCount(), 0);
  std::vector<const NSObject*> pending;
  std::unordered_set<const NSObject*> unnumbered;  // reached objects outside `$objects`
  bool bounded = true;
  std::unordered_set<const NSObject*> tried;  // data that may hold a property list
  // Counts a place of `object` and answers the most bytes it takes there, the bytes of an
  // object written in full at its first place apart.
  auto reach = [&](const NSObject* object) -> std::uint64_t {
    if (object == nullptr) return 4;
    switch (object->family()) {
      case ObjectFamily::Array:
      case ObjectFamily::Dictionary:
      case ObjectFamily::Set:
      case ObjectFamily::URL:
        break;
      case ObjectFamily::Data:
        if (bounded && withData &&
            mayHoldPropertyList(static_cast<const foundation::NSData*>(object)->bytes())) {
          // Plain data unless its bytes decode; a few are tried (writing tries them all).
          if (tried.insert(object).second &&
              (tried.size() > kMaxTriedData ||
               decodeNestedPropertyList(static_cast<const foundation::NSData*>(object)->bytes(),
                                        unarchiver.sharedZone()) != nullptr)) {
            bounded = false;
          }
        }
        break;
      case ObjectFamily::Other:
        if (!isPlaceholder(*object)) return valueBound(object);
        break;
      default:
        return valueBound(object);
    }
    // Data is plain (or a reference) at each place. An object written in full at its
    // first place is walked once for its bytes; a later place takes a reference, or a
    // copy of an object that may be copied.
    const bool isData = object->family() == ObjectFamily::Data;
    const std::uint64_t dataBound = isData ? std::max(valueBound(object), kReferenceBound) : 0;
    std::optional<std::uint32_t> number = places->numberOf(*object);
    if (!number) {
      // Data without a number holds no property list; other objects outside `$objects`
      // are walked once, for what they name.
      if (isData) return dataBound;
      if (unnumbered.insert(object).second) {
        pending.push_back(object);
      } else if (object->family() != ObjectFamily::Other) {
        bounded = false;  // written in full at each place
      }
      return kReferenceBound;
    }
    std::uint8_t& mark = places->marks[*number];
    if (!(mark & kReached)) {
      mark |= kReached;
      pending.push_back(object);
      return isData ? dataBound : kReferenceBound;
    }
    mark |= kShared;
    if (isData) return dataBound;
    return mayBeCopied(*object) ? copyBound(*object) : kReferenceBound;
  };
  std::uint64_t bound = 2;
  for (const Entry& root : archive.roots) {
    bound = plus(bound, plus(kMemberBound, plus(valueBound(root.first), reach(root.second))));
  }
  while (!pending.empty()) {
    const NSObject* object = pending.back();
    pending.pop_back();
    bound = plus(bound, kContainerBound);
    switch (object->family()) {
      case ObjectFamily::Array:
      case ObjectFamily::Set:
        for (const NSObject* element :
             static_cast<const foundation::ElementList*>(object)->objects()) {
          bound = plus(bound, plus(kMemberBound, reach(element)));
        }
        break;
      case ObjectFamily::Dictionary:
        for (const Entry& entry : static_cast<const foundation::NSDictionary*>(object)->entries()) {
          bound = plus(bound, plus(2 * kMemberBound, reach(entry.first)));
          bound = plus(bound, reach(entry.second));
        }
        break;
      case ObjectFamily::URL: {
        auto& url = static_cast<const foundation::NSURL&>(*object);
        bound = plus(bound, plus(urlBound(url), reach(url.baseURL())));
        break;
      }
      case ObjectFamily::Other: {
        auto& placeholder = static_cast<const Morphic&>(*object);
        bound = plus(bound, stringBound(placeholder.className()));
        for (const Entry& entry : placeholder.data().entries()) {
          bound = plus(bound, plus(kMemberBound, valueBound(entry.first)));
          bound = plus(bound, reach(entry.second));
        }
        break;
      }
      default:
        break;
    }
  }
  if (bounded && bound != UINT64_MAX) places->sizeBound = bound;
  return places;
}

// ---- The walk ----

class JsonWalk {
 public:
  // With `sizing`, the walk only measures: `out` receives the document's structure, and
  // long strings, data and indentation are counted without being written (see size()).
  JsonWalk(OutputStream& out, const JsonOptions& options, bool sizing = false)
      : out_(out),
        indent_(options.indent < 0 ? 0 : options.indent),
        options_(options),
        sizing_(sizing) {}

  void run(const DecodedPropertyList& list) {
    enterDocument(list, nullptr);
    drain();
  }

  // What a sizing walk found the document to take.
  std::uint64_t size() const { return out_.bytesWritten() + skipped_; }

 private:
  enum class FrameKind : std::uint8_t { Elements, Members, Pairs, Pair, Close };

  struct Frame {
    FrameKind kind;
    char close;         // the bracket that ends it
    bool first;         // nothing written inside yet
    bool endsDocument;  // a "$plist" wrapper: its document goes with it
    const NSObject* const* elements;
    const Entry* entries;
    std::size_t next;
    std::size_t count;
  };

  // A document being written, with what names its objects and counts their places.
  struct Document {
    const DecodedPropertyList* list;
    std::unique_ptr<DecodedPropertyList> owned;  // a nested one, decoded here
    bool numbered = false;                       // a keyed archive: its objects have numbers
    std::shared_ptr<const ObjectPlaces> places;
    std::vector<std::uint8_t> marks;  // by number: the places, then what the walk did
    // Nested lists decoded before their data is written (to tell whether a container that
    // holds it may be copied), by the data's number.
    std::unordered_map<std::uint32_t, std::unique_ptr<DecodedPropertyList>> decodedAhead;
    // Long texts a sizing walk measured, by where they start: their length and their
    // escaped length.
    std::unordered_map<const char*, std::pair<std::size_t, std::uint64_t>> measured;
  };

  // ---- Output ----

  void newline() {
    if (indent_ == 0) return;
    out_.put('\n');
    const std::size_t spaces = depth_ * static_cast<std::size_t>(indent_);
    if (sizing_) {
      skipped_ += spaces;
    } else {
      out_.writeSpaces(spaces);
    }
  }
  void open(char bracket) {
    out_.put(bracket);
    ++depth_;
  }
  void beforeMember(Frame& frame) {
    if (!frame.first) out_.put(',');
    frame.first = false;
    newline();
  }
  void colon() {
    out_.put(':');
    if (indent_ != 0) out_.put(' ');
  }
  // A key of the mapping's own, in the object on top of the stack.
  void ownKey(std::string_view key) {
    beforeMember(frames_.back());
    out_.put('"');
    out_.write(key);
    out_.put('"');
    colon();
  }
  // A one-member object of the mapping's own around a leaf, on one line.
  void inlineKey(std::string_view key) {
    out_.write("{\"");
    out_.write(key);
    out_.write(indent_ != 0 ? "\": " : "\":");
  }
  // The end of an object of the mapping's own, whose members the caller writes.
  void pushClose(char bracket) {
    frames_.push_back(Frame{FrameKind::Close, bracket, true, false, nullptr, nullptr, 0, 0});
  }

  // Strings are measured once per text when sizing: a long string named from many places
  // costs one scan.
  void writeString(std::string_view text, bool asKey = false) {
    static constexpr std::size_t kMeasuredOnce = 64;
    if (!sizing_) return writeJsonString(out_, text, asKey);
    skipped_ += 2 + (asKey && !text.empty() && text.front() == '$' ? 1 : 0);
    if (text.size() < kMeasuredOnce) {
      skipped_ += stringBodySize(text);
      return;
    }
    auto& measured = documents_.back().measured;
    auto [place, added] = measured.try_emplace(text.data(), text.size(), 0);
    if (added || place->second.first != text.size()) {
      place->second = {text.size(), stringBodySize(text)};
    }
    skipped_ += place->second.second;
  }

  void writeBytes(std::span<const std::uint8_t> bytes) {
    if (!sizing_) return writeBase64(out_, bytes);
    skipped_ += (bytes.size() + 2) / 3 * 4;
  }

  // ---- Documents ----

  // Begins `list`'s document: its objects' places counted, then its top keys (or its
  // value) on the stack.
  void enterDocument(const DecodedPropertyList& list, std::unique_ptr<DecodedPropertyList> owned) {
    documents_.push_back(Document{&list, std::move(owned), false, nullptr, {}, {}, {}});
    Document& document = documents_.back();
    if (!list.isKeyedArchive()) return visit(list.value());
    document.numbered = true;
    document.places = list.placesOfObjects(decodesNested());
    document.marks = document.places->marks;
    open('{');
    const std::vector<Entry>& roots = list.archive().roots;
    frames_.push_back(
        Frame{FrameKind::Members, '}', true, false, nullptr, roots.data(), 0, roots.size()});
  }

  // Whether data of the current document gets its nested list decoded.
  bool decodesNested() const {
    return options_.decodeNestedPropertyLists && documents_.size() <= kMaxNestedPropertyLists;
  }

  // ---- The loop ----

  void drain() {
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.next == frame.count) {
        finish();
        continue;
      }
      const std::size_t index = frame.next++;
      switch (frame.kind) {
        case FrameKind::Elements:
          beforeMember(frame);
          visit(frame.elements[index]);
          break;
        case FrameKind::Members: {
          const Entry& entry = frame.entries[index];
          beforeMember(frame);
          writeString(static_cast<const foundation::NSString*>(entry.first)->text(), true);
          colon();
          visit(entry.second);
          break;
        }
        case FrameKind::Pairs: {
          beforeMember(frame);
          open('[');
          const Entry* entry = frame.entries + index;
          frames_.push_back(Frame{FrameKind::Pair, ']', true, false, nullptr, entry, 0, 2});
          break;
        }
        case FrameKind::Pair:
          beforeMember(frame);
          visit(index == 0 ? frame.entries->first : frame.entries->second);
          break;
        case FrameKind::Close:
          break;
      }
    }
  }

  void finish() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    --depth_;
    if (!frame.first) newline();
    out_.put(frame.close);
    if (frame.endsDocument) documents_.pop_back();
  }

  // ---- Identity ----

  // The number of a shared object of the current document: one with two or more places.
  std::optional<std::uint32_t> sharedNumber(const NSObject* object) {
    Document& document = documents_.back();
    if (!document.numbered) return std::nullopt;
    std::optional<std::uint32_t> number = document.places->numberOf(*object);
    if (!number || !(document.marks[*number] & kShared)) return std::nullopt;
    return number;
  }

  // Whether a shared `object` is copied at each place instead of anchored: a URL without a
  // base, or a container of at most kMaxCopiedMembers members (entries) none of which, keys
  // included, is a container, a URL with a base or data that holds a property list.
  bool isCopied(const NSObject& object) {
    auto flat = [this](const NSObject* member) {
      if (member == nullptr) return true;
      if (isContainer(*member)) return false;
      switch (member->family()) {
        case ObjectFamily::URL:
          return static_cast<const foundation::NSURL*>(member)->baseURL() == nullptr;
        case ObjectFamily::Data:
          return !holdsPropertyList(static_cast<const foundation::NSData&>(*member));
        default:
          return true;
      }
    };
    return hasCopiedShape(object, flat);
  }

  // Where the walk stands with `object`: nothing when it is written in full without an
  // "$id"; otherwise its number, after writing {"$ref": N} (and answering false in
  // `writeNow`) when it was written in full before.
  std::optional<std::uint32_t> anchor(const NSObject& object, bool& writeNow) {
    writeNow = true;
    std::optional<std::uint32_t> number = sharedNumber(&object);
    if (!number || isCopied(object)) return std::nullopt;
    std::uint8_t& mark = documents_.back().marks[*number];
    if (mark & kWritten) {
      writeReference(*number);
      writeNow = false;
    }
    mark |= kWritten;
    return number;
  }

  void writeAnchorId(std::optional<std::uint32_t> number) {
    if (!number) return;
    ownKey("$id");
    writeUnsigned(out_, *number);
  }

  // ---- Values ----

  void visit(const NSObject* object) {
    if (object == nullptr || foundation::NSString::isNothing(object)) {
      return out_.write("null");
    }
    switch (object->family()) {
      case ObjectFamily::String:
        return writeString(static_cast<const foundation::NSString*>(object)->text());
      case ObjectFamily::Number:
        return writeNumber(*static_cast<const foundation::NSNumber*>(object));
      case ObjectFamily::Null:
        return out_.write("null");
      case ObjectFamily::Date:
        return writeDate(
            out_, static_cast<const foundation::NSDate*>(object)->timeIntervalSinceReferenceDate(),
            indent_ != 0);
      case ObjectFamily::Data:
        return writeData(static_cast<const foundation::NSData&>(*object));
      case ObjectFamily::UUID: {
        std::string text;
        foundation::DescriptionContext context;
        object->appendDescription(text, context);
        inlineKey("$uuid");
        writeJsonString(out_, text);
        return out_.put('}');
      }
      case ObjectFamily::URL:
        return writeURL(static_cast<const foundation::NSURL&>(*object));
      case ObjectFamily::Array: {
        bool writeNow;
        const std::optional<std::uint32_t> number = anchor(*object, writeNow);
        if (!writeNow) return;
        auto& array = static_cast<const foundation::NSArray&>(*object);
        if (number) {
          open('{');
          pushClose('}');
          writeAnchorId(number);
          ownKey("$array");
        }
        return pushElements(array.objects());
      }
      case ObjectFamily::Set: {
        bool writeNow;
        const std::optional<std::uint32_t> number = anchor(*object, writeNow);
        if (!writeNow) return;
        const bool ordered = object->isKindOfClass(foundation::platformClasses().NSOrderedSet);
        open('{');
        pushClose('}');
        writeAnchorId(number);
        ownKey(ordered ? "$orderedSet" : "$set");
        return pushElements(static_cast<const foundation::NSSet&>(*object).objects());
      }
      case ObjectFamily::Dictionary: {
        bool writeNow;
        const std::optional<std::uint32_t> number = anchor(*object, writeNow);
        if (!writeNow) return;
        return writeDictionary(static_cast<const foundation::NSDictionary&>(*object), number);
      }
      case ObjectFamily::Class:
        inlineKey("$classObject");
        writeString(object->className());
        return out_.put('}');
      case ObjectFamily::Other:
        break;
    }
    if (isPlaceholder(*object)) return writePlaceholder(static_cast<const Morphic&>(*object));
    if (object->objcClass() == &PlistUid::uidClass()) {
      inlineKey("$uid");
      writeUnsigned(out_, static_cast<const PlistUid*>(object)->value());
      return out_.put('}');
    }
    inlineKey("$object");
    writeString(object->className());
    out_.put('}');
  }

  void writeNumber(const foundation::NSNumber& number) {
    switch (number.type()) {
      case foundation::NSNumber::Type::Boolean:
        return out_.write(number.boolValue() ? "true" : "false");
      case foundation::NSNumber::Type::Signed:
        return writeSigned(out_, number.signedValue());
      case foundation::NSNumber::Type::Unsigned:
        return writeUnsigned(out_, number.unsignedValue());
      case foundation::NSNumber::Type::Real:
        return writeReal(out_, number.realValue());
    }
  }

  void pushElements(std::span<NSObject* const> elements) {
    open('[');
    frames_.push_back(
        Frame{FrameKind::Elements, ']', true, false, elements.data(), nullptr, 0, elements.size()});
  }

  void writeDictionary(const foundation::NSDictionary& dictionary,
                       std::optional<std::uint32_t> number) {
    std::span<const Entry> entries = dictionary.entries();
    bool stringKeys = true;
    for (const Entry& entry : entries) {
      if (entry.first->family() != ObjectFamily::String ||
          foundation::NSString::isNothing(entry.first)) {
        stringKeys = false;
        break;
      }
    }
    open('{');
    if (stringKeys) {
      frames_.push_back(
          Frame{FrameKind::Members, '}', true, false, nullptr, entries.data(), 0, entries.size()});
      writeAnchorId(number);
      return;
    }
    pushClose('}');
    writeAnchorId(number);
    ownKey("$pairs");
    open('[');
    frames_.push_back(
        Frame{FrameKind::Pairs, ']', true, false, nullptr, entries.data(), 0, entries.size()});
  }

  void writePlaceholder(const Morphic& placeholder) {
    std::optional<std::uint64_t> number = placeholderNumber(placeholder);
    if (!placeholder.markVisited(walk_)) return writeReference(number);
    open('{');
    const std::span<const Entry> entries = placeholder.data().entries();
    frames_.push_back(
        Frame{FrameKind::Members, '}', true, false, nullptr, entries.data(), 0, entries.size()});
    ownKey("$class");
    writeString(placeholder.className());
    if (options_.classChains) writeClassChain(placeholder);
    ownKey("$id");
    writeNumberOrNull(number);
  }

  // "$classes": [NAME, ...], on one line: the class description's names in stored order.
  void writeClassChain(const Morphic& placeholder) {
    ownKey("$classes");
    std::vector<std::string_view> chain;
    if (documents_.back().list->isKeyedArchive()) {
      foundation::NSKeyedUnarchiver& unarchiver = *documents_.back().list->archive().unarchiver;
      chain = placeholder.classNumber() != 0
                  ? unarchiver.classChainOfDescription(placeholder.classNumber())
                  : unarchiver.classChainOf(placeholder.objectNumber());
    }
    out_.put('[');
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (i != 0) out_.write(indent_ != 0 ? ", " : ",");
      writeString(chain[i]);
    }
    out_.put(']');
  }

  void writeNumberOrNull(std::optional<std::uint64_t> number) {
    if (number) return writeUnsigned(out_, *number);
    out_.write("null");
  }

  void writeReference(std::optional<std::uint64_t> number) {
    inlineKey("$ref");
    writeNumberOrNull(number);
    out_.put('}');
  }

  void writeURL(const foundation::NSURL& url) {
    bool writeNow;
    const std::optional<std::uint32_t> number = anchor(url, writeNow);
    if (!writeNow) return;
    const foundation::NSString* relative = url.relativeString();
    const foundation::NSURL* base = url.baseURL();
    open('{');
    pushClose('}');
    writeAnchorId(number);
    ownKey("$url");
    if (relative != nullptr) {
      writeString(relative->text());
    } else {
      out_.write("null");
    }
    if (base != nullptr) {
      ownKey("$base");
      visit(base);
    }
  }

  void writeData(const foundation::NSData& data) {
    if (!decodesNested() || !mayHoldPropertyList(data.bytes())) return writePlainData(data);
    std::optional<std::uint32_t> number;
    if (holdsPropertyList(data)) {
      bool writeNow;
      number = anchor(data, writeNow);
      if (!writeNow) return;
    }
    std::unique_ptr<DecodedPropertyList> nested = takeNested(data);
    if (nested == nullptr) return writePlainData(data);
    open('{');
    pushClose('}');
    writeAnchorId(number);
    ownKey("$data");
    out_.put('"');
    writeBytes(data.bytes());
    out_.put('"');
    ownKey("$plist");
    frames_.back().endsDocument = true;
    const DecodedPropertyList& list = *nested;
    enterDocument(list, std::move(nested));
  }

  void writePlainData(const foundation::NSData& data) {
    inlineKey("$data");
    out_.put('"');
    writeBytes(data.bytes());
    out_.write("\"}");
  }

  // ---- Nested property lists ----

  // The number of data of the current document whose nested list is decoded once.
  std::optional<std::uint32_t> dataNumber(const foundation::NSData& data) {
    Document& document = documents_.back();
    if (!document.numbered) return std::nullopt;
    return document.places->numberOf(data);
  }

  // Whether `data` holds a property list that the walk decodes: decoded the first time it is
  // asked, and kept until the data is written.
  bool holdsPropertyList(const foundation::NSData& data) {
    if (!decodesNested()) return false;
    std::optional<std::uint32_t> number = dataNumber(data);
    if (!number) return mayHoldPropertyList(data.bytes());
    Document& document = documents_.back();
    std::uint8_t& mark = document.marks[*number];
    if (!(mark & kTried)) {
      mark |= kTried;
      std::unique_ptr<DecodedPropertyList> nested =
          decodeNestedPropertyList(data.bytes(), documents_.back().list->zoneOwner());
      if (nested != nullptr) {
        mark |= kDecodes;
        document.decodedAhead.emplace(*number, std::move(nested));
      }
    }
    return (mark & kDecodes) != 0;
  }

  // The nested list to write under "$plist", or nullptr for plain data.
  std::unique_ptr<DecodedPropertyList> takeNested(const foundation::NSData& data) {
    if (!decodesNested()) return nullptr;
    std::optional<std::uint32_t> number = dataNumber(data);
    if (!number) return decodeNestedPropertyList(data.bytes(), documents_.back().list->zoneOwner());
    holdsPropertyList(data);
    Document& document = documents_.back();
    auto ahead = document.decodedAhead.find(*number);
    if (ahead != document.decodedAhead.end()) {
      std::unique_ptr<DecodedPropertyList> nested = std::move(ahead->second);
      document.decodedAhead.erase(ahead);
      return nested;
    }
    // Written again after its first place (copied, never anchored): decoded again.
    if (!(document.marks[*number] & kDecodes)) return nullptr;
    return decodeNestedPropertyList(data.bytes(), documents_.back().list->zoneOwner());
  }

  // A placeholder's number, learnt while it was decoded; nothing in a plain list.
  std::optional<std::uint64_t> placeholderNumber(const Morphic& placeholder) {
    Document& document = documents_.back();
    if (!document.numbered) return std::nullopt;
    return document.places->numberOf(placeholder);
  }

  OutputStream& out_;
  const int indent_;
  const JsonOptions options_;
  const bool sizing_;
  std::uint64_t skipped_ = 0;  // bytes a sizing walk counted without writing
  std::vector<Frame> frames_;
  std::vector<Document> documents_;
  std::size_t depth_ = 0;
  const std::uint64_t walk_ = Morphic::newWalk();
};

}  // namespace

bool mayHoldPropertyList(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with("bplist")) return true;
  // UTF-16 text, told by its byte order mark or by a '<' as its first code unit: the XML
  // reader decides.
  if (text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE")) return true;
  if (text.starts_with(std::string_view("\0<", 2)) ||
      text.starts_with(std::string_view("<\0", 2))) {
    return true;
  }
  std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  // XML's white space, and nothing else (not form feed, not vertical tab).
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at < text.size() && text[at] == '<' && text.find("<plist", at) != std::string_view::npos;
}

std::unique_ptr<DecodedPropertyList> decodeNestedPropertyList(std::span<const std::uint8_t> bytes) {
  return decodeNestedPropertyList(bytes, nullptr);
}

std::unique_ptr<DecodedPropertyList> decodeNestedPropertyList(std::span<const std::uint8_t> bytes,
                                                              std::shared_ptr<const void> owner) {
  if (!mayHoldPropertyList(bytes)) return nullptr;
  std::unique_ptr<DecodedPropertyList> list;
  callOnDecodeStack([&] {
    try {
      list = std::make_unique<DecodedPropertyList>(DecodedPropertyList::decode(
          owner != nullptr ? foundation::dataViewingBytes(std::move(owner), bytes)
                           : foundation::dataWithBytes(bytes)));
    } catch (const PropertyListError&) {
    } catch (const foundation::NSException&) {
    }
  });
  return list;  // nullptr for bytes that do not decode: data, and nothing more
}

DecodedPropertyList DecodedPropertyList::decode(
    std::shared_ptr<const foundation::ArchiveBytes> data) {
  DecodedPropertyList decoded;
  decoded.data_ = data;
  const PropertyListDocument& document = data->document();
  if (arcsift::isKeyedArchive(document)) {
    decoded.archive_ = decodeArchive(std::move(data), TopKeys::all, Nothing::apart);
    return decoded;
  }
  auto zone = std::make_shared<foundation::ObjectZone>();
  zone->retain(data);
  NSObject* root = objectsOfPropertyList(document, *zone, data->bytes().size());
  decoded.value_ = foundation::ObjectRef{std::move(zone), root};
  return decoded;
}

std::shared_ptr<const void> DecodedPropertyList::zoneOwner() const {
  if (isKeyedArchive()) return archive_.unarchiver->sharedZone();
  return value_.zone;
}

std::shared_ptr<const ObjectPlaces> DecodedPropertyList::placesOfObjects(bool withData) const {
  std::lock_guard lock(places_->mutex);
  if (places_->places == nullptr || places_->places->withData != withData) {
    places_->places = countPlaces(archive_, withData);
  }
  return places_->places;
}

void writeJson(const DecodedPropertyList& list, OutputStream& out, const JsonOptions& options) {
  JsonWalk(out, options).run(list);
}

std::uint64_t jsonSize(const DecodedPropertyList& list, const JsonOptions& options) {
  OutputStream structure(OutputStream::kDiscard);
  JsonWalk walk(structure, options, true);
  walk.run(list);
  return walk.size();
}

std::optional<std::uint64_t> jsonSizeBound(const DecodedPropertyList& list,
                                           const JsonOptions& options) {
  if (!list.isKeyedArchive() || options.indent > 0) return std::nullopt;
  return list.placesOfObjects(options.decodeNestedPropertyLists)->sizeBound;
}

std::string jsonTooLargeMessage(std::string_view name, std::uint64_t size, std::uint64_t bound) {
  return std::string(name) + ": the JSON would take " + std::to_string(size) +
         " bytes, more than --max-output (" + std::to_string(bound) + ")";
}

std::uint64_t defaultMaxJsonOutput(std::uint64_t fileSize) {
  constexpr std::uint64_t kSlack = std::uint64_t{64} << 20;
  return fileSize > (UINT64_MAX - kSlack) / 64 ? UINT64_MAX : 64 * fileSize + kSlack;
}

void writeJsonString(OutputStream& out, std::string_view text, bool asKey) {
  out.put('"');
  if (asKey && !text.empty() && text.front() == '$') out.put('$');
  writeStringBody(out, text);
  out.put('"');
}

}  // namespace arcsift
