#include "arcsift/JsonWriter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "arcsift/DecodeStack.h"
#include "arcsift/Morphic.h"
#include "arcsift/PlainPropertyList.h"
#include "foundation/runtime/Collections.h"
#include "foundation/runtime/Exception.h"
#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/Values.h"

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
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length;
  std::uint32_t minimum;
  std::uint32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, value = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  return value >= minimum && value <= 0x10FFFF ? length : 0;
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

// Days since 1970-01-01 to a proleptic Gregorian civil date.
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  year = static_cast<std::int64_t>(yearOfEra) + era * 400;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthPrime = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthPrime + 2) / 5 + 1;
  month = monthPrime < 10 ? monthPrime + 3 : monthPrime - 9;
  if (month <= 2) ++year;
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
    std::int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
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

// The numbers (places in `$objects`) of the objects of one pass, found by pointer. Objects
// are mostly met in the order of `$objects`, so the places near the last answer are tried
// first; past them, an open-addressing table of the numbers of the objects that `wanted`
// picks, built on the first miss (the unarchiver answers each number's object).
class ObjectNumbers {
 public:
  using Wanted = bool (*)(const NSObject&);

  std::optional<std::uint64_t> numberOf(const foundation::NSKeyedUnarchiver& unarchiver,
                                        const NSObject* object, Wanted wanted) {
    const std::uint64_t count = unarchiver.objectCount();
    if (recent_ < count && unarchiver.decodedObject(recent_) == object) return recent_;
    for (std::uint64_t step = 1; step <= kNear; ++step) {
      if (recent_ + step < count && unarchiver.decodedObject(recent_ + step) == object) {
        return recent_ += step;
      }
      if (recent_ >= step && recent_ - step < count &&
          unarchiver.decodedObject(recent_ - step) == object) {
        return recent_ -= step;
      }
    }
    if (!built_) build(unarchiver, wanted);
    if (slots_.empty()) return std::nullopt;
    for (std::size_t at = slotOf(object);; at = (at + 1) & (slots_.size() - 1)) {
      const std::uint32_t n = slots_[at];
      if (n == 0) return std::nullopt;
      if (unarchiver.decodedObject(n) == object) return recent_ = n;
    }
  }

 private:
  static constexpr std::uint64_t kNear = 16;

  void build(const foundation::NSKeyedUnarchiver& unarchiver, Wanted wanted) {
    built_ = true;
    const std::uint64_t count = unarchiver.objectCount();
    if (count > UINT32_MAX) return;  // more objects than memory holds
    std::vector<std::uint32_t> picked;
    for (std::uint64_t n = 1; n < count; ++n) {
      const NSObject* object = unarchiver.decodedObject(n);
      if (object != nullptr && wanted(*object)) picked.push_back(static_cast<std::uint32_t>(n));
    }
    std::size_t size = 16;
    while (size < picked.size() * 2) size *= 2;
    slots_.assign(size, 0);
    for (std::uint32_t n : picked) {
      std::size_t at = slotOf(unarchiver.decodedObject(n));
      while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = n;
    }
  }

  std::size_t slotOf(const NSObject* object) const {
    const auto bits = reinterpret_cast<std::uintptr_t>(object);
    return static_cast<std::size_t>(((bits >> 4) * 0x9E3779B97F4A7C15ull) >> 20) &
           (slots_.size() - 1);
  }

  bool built_ = false;
  std::uint64_t recent_ = 0;
  std::vector<std::uint32_t> slots_;  // 0: empty (object 0 is never an object)
};

bool isPlaceholderObject(const NSObject& object) {
  return object.family() == ObjectFamily::Other && isPlaceholder(object);
}

bool isContainer(const NSObject& object) {
  switch (object.family()) {
    case ObjectFamily::Array:
    case ObjectFamily::Dictionary:
    case ObjectFamily::Set:
    case ObjectFamily::URL:
      return true;
    default:
      return false;
  }
}

// ---- Nested property lists ----

// Whether `bytes` may be a property list: a binary header, or XML that names a plist
// element. Most data is neither, and is then not handed to the readers at all.
bool mayBePropertyList(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kBinary = "bplist";
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.substr(0, kBinary.size()) == kBinary) return true;
  std::size_t at = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at < text.size() && text[at] == '<' && text.find("<plist", at) != std::string_view::npos;
}

// ---- The walk ----

class JsonWalk {
 public:
  JsonWalk(OutputStream& out, const JsonOptions& options)
      : out_(out), indent_(options.indent < 0 ? 0 : options.indent), options_(options) {}

  void run(const DecodedPropertyList& list) {
    documents_.push_back(Document{&list, {}, {}, {}});
    writeDocument(list);
    drain();
  }

 private:
  enum class FrameKind : std::uint8_t { Elements, Members, Pairs, Pair, Close };

  struct Frame {
    FrameKind kind;
    char close;         // the bracket that ends it
    bool first;         // nothing written inside yet
    bool endsDocument;  // a "$plist" wrapper: its document goes with it
    bool endsScope;     // a placeholder's: its scope of walked containers ends
    const NSObject* const* elements;
    const Entry* entries;
    std::size_t next;
    std::size_t count;
    std::size_t savedScope;  // the scope that was current when it began (endsScope)
  };

  // A document being written, with what names its objects.
  struct Document {
    const DecodedPropertyList* list;
    std::unique_ptr<DecodedPropertyList> owned;  // a nested one, decoded here
    ObjectNumbers placeholders;
    ObjectNumbers containers;  // built when a container is first met inside itself
  };

  // ---- Output ----

  void newline() {
    if (indent_ == 0) return;
    out_.put('\n');
    out_.writeSpaces(depth_ * static_cast<std::size_t>(indent_));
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
    frames_.push_back(
        Frame{FrameKind::Close, bracket, true, false, false, nullptr, nullptr, 0, 0, 0});
  }

  // ---- Documents ----

  void writeDocument(const DecodedPropertyList& list) {
    if (!list.isKeyedArchive()) return visit(list.value());
    open('{');
    const std::vector<Entry>& roots = list.archive().roots;
    frames_.push_back(Frame{FrameKind::Members, '}', true, false, false, nullptr, roots.data(), 0,
                            roots.size(), 0});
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
          writeJsonString(out_, static_cast<const foundation::NSString*>(entry.first)->text(),
                          true);
          colon();
          visit(entry.second);
          break;
        }
        case FrameKind::Pairs: {
          beforeMember(frame);
          open('[');
          const Entry* entry = frame.entries + index;
          frames_.push_back(
              Frame{FrameKind::Pair, ']', true, false, false, nullptr, entry, 0, 2, 0});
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
    // The containers whose frames have all gone are no longer being walked.
    while (!walking_.empty() && walking_.back().frameCount >= frames_.size()) leaveContainer();
    // Containers entered since the placeholder (or nested document) began have all ended.
    if (frame.endsScope) scope_ = frame.savedScope;
    if (frame.endsDocument) documents_.pop_back();
  }

  // ---- Values ----

  void visit(const NSObject* object) {
    if (object == nullptr || object == foundation::NSString::nilString()) {
      return out_.write("null");
    }
    switch (object->family()) {
      case ObjectFamily::String:
        return writeJsonString(out_, static_cast<const foundation::NSString*>(object)->text());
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
        if (!enterContainer(object)) return;
        auto& array = static_cast<const foundation::NSArray&>(*object);
        return pushElements(array.objects());
      }
      case ObjectFamily::Set: {
        if (!enterContainer(object)) return;
        const bool ordered = object->isKindOfClass(foundation::platformClasses().NSOrderedSet);
        open('{');
        pushClose('}');
        ownKey(ordered ? "$orderedSet" : "$set");
        return pushElements(static_cast<const foundation::NSSet&>(*object).objects());
      }
      case ObjectFamily::Dictionary:
        if (!enterContainer(object)) return;
        return writeDictionary(static_cast<const foundation::NSDictionary&>(*object));
      case ObjectFamily::Class:
        inlineKey("$classObject");
        writeJsonString(out_, object->className());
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
    writeJsonString(out_, object->className());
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
    frames_.push_back(Frame{FrameKind::Elements, ']', true, false, false, elements.data(), nullptr,
                            0, elements.size(), 0});
  }

  void writeDictionary(const foundation::NSDictionary& dictionary) {
    std::span<const Entry> entries = dictionary.entries();
    bool stringKeys = true;
    for (const Entry& entry : entries) {
      if (entry.first->family() != ObjectFamily::String ||
          entry.first == foundation::NSString::nilString()) {
        stringKeys = false;
        break;
      }
    }
    open('{');
    if (stringKeys) {
      frames_.push_back(Frame{FrameKind::Members, '}', true, false, false, nullptr, entries.data(),
                              0, entries.size(), 0});
      return;
    }
    pushClose('}');
    ownKey("$pairs");
    open('[');
    frames_.push_back(Frame{FrameKind::Pairs, ']', true, false, false, nullptr, entries.data(), 0,
                            entries.size(), 0});
  }

  void writePlaceholder(const Morphic& placeholder) {
    std::optional<std::uint64_t> number = placeholderNumber(placeholder);
    if (!placeholder.markVisited(walk_)) return writeReference(number);
    open('{');
    const std::span<const Entry> entries = placeholder.data().entries();
    frames_.push_back(Frame{FrameKind::Members, '}', true, false, true, nullptr, entries.data(), 0,
                            entries.size(), scope_});
    scope_ = walking_.size();
    ownKey("$class");
    writeJsonString(out_, placeholder.className());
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
      writeJsonString(out_, chain[i]);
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
    if (!enterContainer(&url)) return;
    const foundation::NSString* relative = url.relativeString();
    const foundation::NSURL* base = url.baseURL();
    open('{');
    pushClose('}');
    ownKey("$url");
    if (relative != nullptr) {
      writeJsonString(out_, relative->text());
    } else {
      out_.write("null");
    }
    if (base != nullptr) {
      ownKey("$base");
      visit(base);
    }
  }

  void writeData(const foundation::NSData& data) {
    std::unique_ptr<DecodedPropertyList> nested = decodeNested(data.bytes());
    if (nested == nullptr) {
      inlineKey("$data");
      out_.put('"');
      writeBase64(out_, data.bytes());
      out_.write("\"}");
      return;
    }
    open('{');
    pushClose('}');
    ownKey("$data");
    out_.put('"');
    writeBase64(out_, data.bytes());
    out_.put('"');
    ownKey("$plist");
    frames_.back().endsDocument = true;
    const DecodedPropertyList& list = *nested;
    documents_.push_back(Document{&list, std::move(nested), {}, {}});
    // Containers of the nested document are its own: a scope of their own.
    frames_.back().endsScope = true;
    frames_.back().savedScope = scope_;
    scope_ = walking_.size();
    writeDocument(list);
  }

  std::unique_ptr<DecodedPropertyList> decodeNested(std::span<const std::uint8_t> bytes) {
    if (!options_.decodeNestedPropertyLists || documents_.size() > kMaxNestedPropertyLists) {
      return nullptr;
    }
    return decodeNestedPropertyList(bytes);
  }

  // ---- Containers met inside themselves ----

  // Marks `container` as being walked; false, after writing {"$ref": N}, when it is being
  // walked already in the current scope (no placeholder between). The first kShallow
  // containers of a scope are looked through; deeper ones are found by their last place
  // in `deepPlaces_`, so a long chain of containers costs a lookup per level.
  bool enterContainer(const NSObject* container) {
    const std::size_t inScope = walking_.size() - scope_;
    const std::size_t shallowEnd = scope_ + std::min(inScope, kShallow);
    for (std::size_t i = scope_; i < shallowEnd; ++i) {
      if (walking_[i].object == container) return refuseContainer(container);
    }
    if (inScope > kShallow) {
      auto place = deepPlaces_.find(container);
      if (place != deepPlaces_.end() && place->second >= scope_ + kShallow) {
        return refuseContainer(container);
      }
    }
    Walking walking{container, frames_.size(), inScope >= kShallow, kNoPlace};
    if (walking.deep) {
      auto [place, added] = deepPlaces_.try_emplace(container, walking_.size());
      if (!added) {
        walking.savedPlace = place->second;
        place->second = walking_.size();
      }
    }
    walking_.push_back(walking);
    return true;
  }

  void leaveContainer() {
    const Walking walking = walking_.back();
    walking_.pop_back();
    if (!walking.deep) return;
    if (walking.savedPlace == kNoPlace) {
      deepPlaces_.erase(walking.object);
    } else {
      deepPlaces_[walking.object] = walking.savedPlace;
    }
  }

  bool refuseContainer(const NSObject* container) {
    writeContainerReference(container);
    return false;
  }

  void writeContainerReference(const NSObject* container) {
    writeReference(numberOf(container, isContainer, true));
  }

  // A placeholder's number, learnt while it was decoded; nothing in a plain list.
  std::optional<std::uint64_t> placeholderNumber(const Morphic& placeholder) {
    if (!documents_.back().list->isKeyedArchive()) return std::nullopt;
    if (std::uint64_t number = placeholder.objectNumber(); number != 0) return number;
    return numberOf(&placeholder, isPlaceholderObject, false);
  }

  // The number of an object of the current document; nothing in a plain list.
  std::optional<std::uint64_t> numberOf(const NSObject* object, ObjectNumbers::Wanted wanted,
                                        bool container) {
    Document& document = documents_.back();
    if (!document.list->isKeyedArchive()) return std::nullopt;
    ObjectNumbers& numbers = container ? document.containers : document.placeholders;
    return numbers.numberOf(*document.list->archive().unarchiver, object, wanted);
  }

  static constexpr std::size_t kShallow = 32;
  static constexpr std::size_t kNoPlace = SIZE_MAX;
  struct Walking {
    const NSObject* object;
    std::size_t frameCount;  // the stack's size before the container's frames
    bool deep;               // it has a place in deepPlaces_
    std::size_t savedPlace;  // the place there that it hides, or kNoPlace
  };

  OutputStream& out_;
  const int indent_;
  const JsonOptions options_;
  std::vector<Frame> frames_;
  std::vector<Document> documents_;
  std::vector<Walking> walking_;
  std::unordered_map<const NSObject*, std::size_t> deepPlaces_;
  std::size_t scope_ = 0;  // walking_ from here on belongs to the innermost placeholder
  std::size_t depth_ = 0;
  const std::uint64_t walk_ = Morphic::newWalk();
};

}  // namespace

std::unique_ptr<DecodedPropertyList> decodeNestedPropertyList(std::span<const std::uint8_t> bytes) {
  if (!mayBePropertyList(bytes)) return nullptr;
  std::unique_ptr<DecodedPropertyList> list;
  callOnDecodeStack([&] {
    try {
      list = std::make_unique<DecodedPropertyList>(
          DecodedPropertyList::decode(foundation::dataWithBytes(bytes)));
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
    decoded.archive_ = decodeArchive(std::move(data), TopKeys::all);
    return decoded;
  }
  auto zone = std::make_shared<foundation::ObjectZone>();
  zone->retain(data);
  NSObject* root = objectsOfPropertyList(document, *zone, data->bytes().size());
  decoded.value_ = foundation::ObjectRef{std::move(zone), root};
  return decoded;
}

void writeJson(const DecodedPropertyList& list, OutputStream& out, const JsonOptions& options) {
  JsonWalk(out, options).run(list);
}

void writeJsonString(OutputStream& out, std::string_view text, bool asKey) {
  out.put('"');
  if (asKey && !text.empty() && text.front() == '$') out.put('$');
  writeStringBody(out, text);
  out.put('"');
}

}  // namespace arcsift
