// The XML property-list reader: expat tokenises the file once, and a SAX builder turns the
// events into a compact node table that the returned document owns (nodes, the children of
// every container as one contiguous id range, and one byte buffer holding every decoded
// string and data value). Nothing is recursive: open elements live on an explicit stack, so
// the nesting of the input never decides how deep the C++ stack goes. Entities that a
// document declares are refused before anything could expand them, and nothing is ever
// fetched from outside the bytes given. A large keyed archive is parsed in pieces on several
// threads into the same table (see XmlPlist.h and `parseInPieces`).
#include "foundation/plist/XmlPlist.h"

#include <expat.h>
#include <string.h>  // memmem

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/io/HugePages.h"
#include "foundation/plist/PropertyList.h"

namespace foundation {
namespace {

// One value of the document. `word` holds the integer bits, the bits of a double (Real,
// Date), the UID, the offset of a string or data value in the byte buffer, or the index of
// a container's first child in the children vector; `length` holds the byte length or the
// number of children (a dictionary's children alternate key, value).
// Packed: a document of empty containers holds a node for every 7 bytes of the file, and the
// two bytes of padding would be an eighth of its table; x86 reads the unaligned word at no
// cost.
struct [[gnu::packed]] Node {
  std::uint64_t word = 0;
  std::uint32_t length = 0;
  NodeKind kind = NodeKind::Null;
  bool flag = false;  // Boolean: the value; Integer: stored above 2^63 - 1.
};
static_assert(sizeof(Node) == 14);

// A growing array of trivially copyable values in one block of malloc'd memory. It grows by
// realloc, which moves a large block by remapping its pages: the table never needs its old
// and new storage at once, as a std::vector's growth does, and capacity never written costs
// no memory.
template <typename T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowingArray() = default;
  GrowingArray(GrowingArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  GrowingArray& operator=(GrowingArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~GrowingArray() { std::free(data_); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t index) { return data_[index]; }
  const T& operator[](std::size_t index) const { return data_[index]; }
  T& back() { return data_[size_ - 1]; }

  void push_back(const T& value) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = value;
  }
  void pop_back() { --size_; }
  void append(const T* values, std::size_t count) {
    if (count > capacity_ - size_) grow(size_ + count);
    if (count != 0) std::memcpy(data_ + size_, values, count * sizeof(T));
    size_ += count;
  }
  void truncate(std::size_t size) { size_ = size; }

  // Room for `capacity` values, advised onto huge pages. Only the first block is advised:
  // advice given again after a block has been remapped makes the system fault pages of the
  // whole new block in, about doubling what the array costs.
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    const bool first = data_ == nullptr;
    reallocate(capacity);
    if (first) adviseHugePages(data_, capacity_ * sizeof(T));
  }

 private:
  void grow(std::size_t needed) {
    if (needed > std::numeric_limits<std::size_t>::max() / sizeof(T) / 2) throw std::bad_alloc();
    reallocate(std::max({needed, capacity_ * 2, std::size_t{16}}));
  }

  void reallocate(std::size_t capacity) {
    void* moved = std::realloc(data_, capacity * sizeof(T));
    if (moved == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(moved);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

const char* kindName(NodeKind kind) {
  static constexpr const char* kNames[] = {"null",  "boolean", "integer",     "real",
                                           "date",  "data",    "string",      "uid",
                                           "array", "set",     "ordered set", "dictionary"};
  const auto index = static_cast<std::size_t>(kind);
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

std::string withArticle(NodeKind kind) {
  const bool vowel =
      kind == NodeKind::Array || kind == NodeKind::Integer || kind == NodeKind::OrderedSet;
  return (vowel ? "an " : "a ") + std::string(kindName(kind));
}

// The document built by `TableBuilder`; immutable once built, so any number of decode
// passes may read it at once.
class XmlDocument final : public PropertyListDocument {
 public:
  XmlDocument(GrowingArray<Node> nodes, GrowingArray<std::uint32_t> children,
              GrowingArray<std::uint8_t> bytes, NodeId root)
      : nodes_(std::move(nodes)),
        children_(std::move(children)),
        bytes_(std::move(bytes)),
        root_(root) {}

  NodeId root() const override { return root_; }
  NodeKind kind(NodeId node) const override { return at(node).kind; }

  bool boolean(NodeId node) const override { return expect(node, NodeKind::Boolean).flag; }

  IntegerValue integer(NodeId node) const override {
    const Node& n = expect(node, NodeKind::Integer);
    return IntegerValue{n.word, n.flag};
  }

  double real(NodeId node) const override {
    const Node& n = at(node);
    if (n.kind != NodeKind::Real && n.kind != NodeKind::Date) {
      throw wrongKind(node, n.kind, "a real or a date");
    }
    const std::uint64_t bits = n.word;  // a copy: the packed member may be misaligned
    return std::bit_cast<double>(bits);
  }

  std::span<const std::uint8_t> data(NodeId node) const override {
    return payload(expect(node, NodeKind::Data));
  }

  StringBytes string(NodeId node) const override {
    return StringBytes{StringBytes::Encoding::Utf8, payload(expect(node, NodeKind::String))};
  }

  std::uint64_t uid(NodeId node) const override { return expect(node, NodeKind::Uid).word; }

  std::size_t count(NodeId node) const override {
    const Node& n = at(node);
    if (n.kind == NodeKind::Array) return n.length;
    if (n.kind == NodeKind::Dictionary) return n.length / 2;
    throw wrongKind(node, n.kind, "an array or a dictionary");
  }

  NodeId element(NodeId node, std::size_t index) const override {
    return child(node, expect(node, NodeKind::Array), index, 1, 0);
  }
  NodeId key(NodeId node, std::size_t index) const override {
    return child(node, expect(node, NodeKind::Dictionary), index, 2, 0);
  }
  NodeId value(NodeId node, std::size_t index) const override {
    return child(node, expect(node, NodeKind::Dictionary), index, 2, 1);
  }

 private:
  const Node& at(NodeId node) const {
    if (node >= nodes_.size()) {
      throw PropertyListError("property list node " + std::to_string(node) +
                              " does not exist (the document has " + std::to_string(nodes_.size()) +
                              " nodes)");
    }
    return nodes_[node];
  }

  const Node& expect(NodeId node, NodeKind kind) const {
    const Node& n = at(node);
    if (n.kind != kind) {
      throw wrongKind(node, n.kind, withArticle(kind));
    }
    return n;
  }

  static PropertyListError wrongKind(NodeId node, NodeKind actual, const std::string& wanted) {
    return PropertyListError("property list node " + std::to_string(node) + " is " +
                             withArticle(actual) + ", not " + wanted);
  }

  // Child `index` of a container whose children come in groups of `stride` (a dictionary's
  // key, value), taking member `member` of the group.
  NodeId child(NodeId node, const Node& n, std::size_t index, std::size_t stride,
               std::size_t member) const {
    const std::size_t count = n.length / stride;
    if (index >= count) {
      throw PropertyListError("index " + std::to_string(index) + " is past the end of " +
                              kindName(n.kind) + " node " + std::to_string(node) + " (count " +
                              std::to_string(count) + ")");
    }
    return children_[n.word + index * stride + member];
  }

  std::span<const std::uint8_t> payload(const Node& n) const {
    return std::span<const std::uint8_t>(bytes_.data() + n.word, n.length);
  }

  GrowingArray<Node> nodes_;
  GrowingArray<std::uint32_t> children_;
  GrowingArray<std::uint8_t> bytes_;
  NodeId root_;
};

// ---- Scalar texts -------------------------------------------------------------------------

bool isXmlWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimWhitespace(std::string_view text) {
  while (!text.empty() && isXmlWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

bool isAllWhitespace(std::string_view text) {
  return trimWhitespace(text).empty();
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexDigitValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class IntegerProblem { None, NotAnInteger, TooLarge };

// Reads an integer as its characters arrive: decimal or 0x-hexadecimal, with an optional
// sign, any number of digits (leading zeros included) in constant memory. A character that
// can stand in no integer spoils it for good, whatever follows.
class IntegerDigits {
 public:
  void spoil() { spoiled_ = true; }
  bool spoiled() const { return spoiled_; }

  void feed(char c) {
    if (spoiled_) return;
    switch (stage_) {
      case Stage::Sign:
        if (c == '+' || c == '-') {
          negative_ = c == '-';
          stage_ = Stage::First;
          return;
        }
        [[fallthrough]];
      case Stage::First:
        stage_ = c == '0' ? Stage::AfterZero : Stage::Digits;
        break;
      case Stage::AfterZero:
        stage_ = Stage::Digits;
        if (c == 'x' || c == 'X') {
          base_ = 16;
          digits_ = 0;
          return;
        }
        break;
      case Stage::Digits:
        break;
    }
    const int digit = base_ == 16 ? hexDigitValue(c) : (isDigit(c) ? c - '0' : -1);
    if (digit < 0) {
      spoiled_ = true;
      return;
    }
    if (magnitude_ > (std::numeric_limits<std::uint64_t>::max() - digit) / base_) overflow_ = true;
    magnitude_ = magnitude_ * base_ + static_cast<unsigned>(digit);
    ++digits_;
  }

  IntegerProblem finish(IntegerValue& result) const {
    if (spoiled_ || digits_ == 0) return IntegerProblem::NotAnInteger;
    constexpr std::uint64_t kSignedMax = std::numeric_limits<std::int64_t>::max();
    if (overflow_ || (negative_ && magnitude_ > kSignedMax + 1)) return IntegerProblem::TooLarge;
    result.bits = negative_ ? 0 - magnitude_ : magnitude_;
    result.isUnsigned = !negative_ && magnitude_ > kSignedMax;
    return IntegerProblem::None;
  }

 private:
  enum class Stage : std::uint8_t { Sign, First, AfterZero, Digits };
  Stage stage_ = Stage::Sign;
  bool negative_ = false;
  bool spoiled_ = false;
  bool overflow_ = false;
  unsigned base_ = 10;
  std::uint64_t magnitude_ = 0;
  std::uint64_t digits_ = 0;
};

// The text of an open <integer>, <real> or <date>, trimmed as it arrives: white space before
// the first other character is dropped, white space after the last one is counted (it may yet
// turn out to stand inside), and at most `kKept` bytes are kept, so that no scalar costs more
// than that however much text it holds. An integer is read as it arrives besides.
class ScalarText {
 public:
  // More than the longest real this reader takes (see kMaxRealBytes), and more than a
  // message quotes of any value.
  static constexpr std::size_t kKept = 2048;

  void reset(bool integer) {
    kept_.clear();
    length_ = 0;
    trimmedLength_ = 0;
    integer_ = integer;
    digits_ = IntegerDigits();
  }

  void append(std::string_view text) {
    for (const char c : text) {
      if (isXmlWhitespace(c)) {
        if (length_ == 0) continue;
      } else {
        if (integer_) {
          if (trimmedLength_ != length_) digits_.spoil();  // white space inside
          digits_.feed(c);
        }
        trimmedLength_ = length_ + 1;
      }
      if (kept_.size() < kKept) kept_ += c;
      ++length_;
    }
  }

  // The text less its white space at both ends: all of it while it is at most `kKept`
  // bytes long, else its first `kKept` bytes.
  std::string_view trimmed() const {
    return std::string_view(kept_).substr(0, std::min(trimmedLength_, kept_.size()));
  }
  std::size_t trimmedLength() const { return trimmedLength_; }
  const IntegerDigits& digits() const { return digits_; }

 private:
  std::string kept_;
  std::size_t length_ = 0;         // bytes since the first that is not white space
  std::size_t trimmedLength_ = 0;  // of those, up to the last that is not white space
  bool integer_ = false;
  IntegerDigits digits_;
};

bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase) {
  if (text.size() != lowerCase.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerCase[i]) return false;
  }
  return true;
}

enum class RealProblem { None, NotAReal, OutOfRange };

// The longest real text taken: room for the exact decimal expansion of any double (the
// smallest subnormal takes 1,077 characters written out in full), twice over.
constexpr std::size_t kMaxRealBytes = 2048;
static_assert(ScalarText::kKept >= kMaxRealBytes);

// [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?, or nan, [+-]inf, [+-]infinity
// in any case; `text` is already trimmed.
RealProblem parseReal(std::string_view text, double& result) {
  if (equalsIgnoringCase(text, "nan")) {
    result = std::numeric_limits<double>::quiet_NaN();
    return RealProblem::None;
  }
  bool negative = !text.empty() && text.front() == '-';
  std::string_view unsignedText = text;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) unsignedText.remove_prefix(1);
  if (equalsIgnoringCase(unsignedText, "inf") || equalsIgnoringCase(unsignedText, "infinity")) {
    result = negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    return RealProblem::None;
  }
  std::size_t i = 0;
  auto skipDigits = [&] {
    std::size_t start = i;
    while (i < unsignedText.size() && isDigit(unsignedText[i])) ++i;
    return i - start;
  };
  std::size_t digits = skipDigits();
  if (i < unsignedText.size() && unsignedText[i] == '.') {
    ++i;
    digits += skipDigits();
  }
  if (digits == 0) return RealProblem::NotAReal;
  if (i < unsignedText.size() && (unsignedText[i] == 'e' || unsignedText[i] == 'E')) {
    ++i;
    if (i < unsignedText.size() && (unsignedText[i] == '+' || unsignedText[i] == '-')) ++i;
    if (skipDigits() == 0) return RealProblem::NotAReal;
  }
  if (i != unsignedText.size()) return RealProblem::NotAReal;
  // from_chars takes a leading '-' but not a '+'.
  std::string_view number = negative ? text : unsignedText;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), result);
  if (error == std::errc::result_out_of_range) return RealProblem::OutOfRange;
  if (error != std::errc() || end != number.data() + number.size()) return RealProblem::NotAReal;
  return RealProblem::None;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// YYYY-MM-DDTHH:MM:SSZ → seconds since 2001-01-01 00:00:00 UTC; `text` is already trimmed.
std::optional<double> parseDate(std::string_view text) {
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kPattern.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kPattern[i] == 'd' ? !isDigit(text[i]) : text[i] != kPattern[i]) return std::nullopt;
  }
  auto field = [&](std::size_t at, std::size_t width) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + width; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const unsigned year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const unsigned hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr std::array<unsigned, 12> kDaysInMonth = {31, 28, 31, 30, 31, 30,
                                                            31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return std::nullopt;
  const unsigned daysInMonth = kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > daysInMonth || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  constexpr std::int64_t kDaysFrom1970To2001 = 11323;
  const std::int64_t days = daysFromCivil(year, month, day) - kDaysFrom1970To2001;
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
}

// Decodes base64 text that may arrive in several pieces, appending the bytes to `out`.
// White space may stand anywhere; the text must end on a whole group, padded with '='.
class Base64Decoder {
 public:
  enum class Problem { None, BadCharacter, BadPadding };

  void reset() { *this = Base64Decoder(); }

  // On BadCharacter, `badAt` is the offset of the offending byte in `text`.
  Problem feed(std::string_view text, GrowingArray<std::uint8_t>& out, std::size_t& badAt) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (isXmlWhitespace(c)) continue;
      if (c == '=') {
        if (padding_ == 0) {
          if (pending_ < 2) return Problem::BadPadding;
          paddingWanted_ = 4 - pending_;
          flushPartialGroup(out);
        }
        if (++padding_ > paddingWanted_) return Problem::BadPadding;
        continue;
      }
      const int value = sextet(c);
      if (value < 0) {
        badAt = i;
        return Problem::BadCharacter;
      }
      if (padding_ != 0) return Problem::BadPadding;
      group_ = (group_ << 6) | static_cast<std::uint32_t>(value);
      if (++pending_ == 4) {
        out.push_back(static_cast<std::uint8_t>(group_ >> 16));
        out.push_back(static_cast<std::uint8_t>(group_ >> 8));
        out.push_back(static_cast<std::uint8_t>(group_));
        group_ = 0;
        pending_ = 0;
      }
    }
    return Problem::None;
  }

  Problem finish() const {
    if (padding_ != 0) return padding_ == paddingWanted_ ? Problem::None : Problem::BadPadding;
    return pending_ == 0 ? Problem::None : Problem::BadPadding;
  }

 private:
  static int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (isDigit(c)) return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  }

  // Two characters carry one byte, three carry two; the low bits left over are dropped.
  void flushPartialGroup(GrowingArray<std::uint8_t>& out) {
    if (pending_ == 2) {
      out.push_back(static_cast<std::uint8_t>(group_ >> 4));
    } else {
      out.push_back(static_cast<std::uint8_t>(group_ >> 10));
      out.push_back(static_cast<std::uint8_t>(group_ >> 2));
    }
  }

  std::uint32_t group_ = 0;
  unsigned pending_ = 0;  // characters of the current group
  unsigned padding_ = 0;
  unsigned paddingWanted_ = 0;
};

// ---- Messages -----------------------------------------------------------------------------

struct Position {
  XML_Size line = 0;
  XML_Size column = 0;  // as expat counts it, from 0
  // Where asking expat for the line on every element would cost a tenth of the parse, the
  // position is kept as a byte index and turned into line and column only for a message.
  XML_Index byte = -1;
};

// Every positioned message of this reader is built here.
PropertyListError positionedError(Position where, std::string_view what) {
  return PropertyListError("line " + std::to_string(where.line) + ", column " +
                           std::to_string(where.column + 1) + ": " + std::string(what));
}

// `text` in double quotes for a message: at most `kQuotedBytes` bytes, cut on a character
// boundary, with quotes, backslashes and control bytes escaped. What it shows of a text
// longer than that is decided by the text's first `kQuotedBytes` + 1 bytes.
constexpr std::size_t kQuotedBytes = 40;
static_assert(ScalarText::kKept > kQuotedBytes);

std::string quoted(std::string_view text) {
  constexpr std::size_t kLimit = kQuotedBytes;
  bool cut = false;
  if (text.size() > kLimit) {
    std::size_t end = kLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += cut ? "...\"" : "\"";
  return out;
}

// ---- Building the table -------------------------------------------------------------------

enum class Element : std::uint8_t {
  Plist,
  Dict,
  Array,
  Key,
  String,
  Integer,
  Real,
  Date,
  Data,
  True,
  False,
};

// Each element the reader knows, with the kind of node it makes (<plist> makes none).
struct ElementName {
  std::string_view name;
  Element element;
  NodeKind kind;
};

constexpr std::array<ElementName, 11> kElements = {{
    {"plist", Element::Plist, NodeKind::Null},
    {"dict", Element::Dict, NodeKind::Dictionary},
    {"array", Element::Array, NodeKind::Array},
    {"key", Element::Key, NodeKind::String},
    {"string", Element::String, NodeKind::String},
    {"integer", Element::Integer, NodeKind::Integer},
    {"real", Element::Real, NodeKind::Real},
    {"date", Element::Date, NodeKind::Date},
    {"data", Element::Data, NodeKind::Data},
    {"true", Element::True, NodeKind::Boolean},
    {"false", Element::False, NodeKind::Boolean},
}};

std::optional<Element> elementNamed(std::string_view name) {
  for (const auto& entry : kElements) {
    if (entry.name == name) return entry.element;
  }
  return std::nullopt;
}

static_assert(
    [] {
      for (std::size_t i = 0; i < kElements.size(); ++i) {
        if (static_cast<std::size_t>(kElements[i].element) != i) return false;
      }
      return true;
    }(),
    "kElements must list the elements in the order of Element");

const ElementName& entryFor(Element element) {
  return kElements[static_cast<std::size_t>(element)];
}

std::string elementTag(Element element) {
  return "<" + std::string(entryFor(element).name) + ">";
}

// A name from the file, bracketed for a message.
std::string nameTag(std::string_view name) {
  std::string text = quoted(name);
  return "<" + text.substr(1, text.size() - 2) + ">";
}

bool isContainer(Element element) {
  return element == Element::Plist || element == Element::Dict || element == Element::Array;
}

// True when the document is UTF-8 (no declaration of another encoding, no byte-order
// mark of UTF-16): line and column can then be counted from a byte index as expat counts
// them, a line break being LF, CR or CR LF, a column one character.
bool isPlainUtf8(std::span<const std::uint8_t> input) {
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  // UTF-16 without a byte-order mark starts with '<' and a zero byte (little-endian) or the
  // other way round; expat recognises both.
  if (!text.starts_with("<") || (text.size() >= 2 && text[1] == '\0')) return false;
  if (!text.starts_with("<?xml")) return true;
  std::string_view declaration = text.substr(0, text.find("?>"));
  std::size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return true;
  std::string_view rest = declaration.substr(at + 8);
  std::size_t quote = rest.find_first_of("\"'");
  if (quote == std::string_view::npos) return false;
  std::string_view name = rest.substr(quote + 1, 5);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string folded;
  for (char c : name) folded += lower(c);
  return folded == "utf-8" && rest.size() > quote + 6 && rest[quote + 6] == rest[quote];
}

struct ParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// One open element. Containers collect the ids of their finished children on the pending
// stack from `mark` on; strings and keys collect text in the byte buffer from `mark` on;
// other scalars collect text in the scratch string.
struct Frame {
  Element element;
  std::uint32_t node;  // unused for <plist>
  std::size_t mark;
  Position start;
};

// Turns expat's events into the node table. A handler that finds a fault throws; the
// trampoline catches it, stops expat and `parse` rethrows once control is back in C++ code
// of ours, so no exception ever unwinds through expat.
//
// A builder parses a whole document (`build`), or one of the parts of a parse on several
// threads (see `parseInPieces`): a fragment, the run of elements between two cuts of the
// big array, parsed inside a wrapper element that makes no node; or the document less the
// fragments, parsed up to the array's first element (`parseUpTo`), then given the
// fragments' tables in file order (`join`), then parsed on from the last cut (`finishFrom`).
class TableBuilder {
 public:
  enum class Part { Document, Fragment };

  explicit TableBuilder(std::span<const std::uint8_t> bytes, Part part = Part::Document)
      : input_(bytes), fragment_(part == Part::Fragment) {}

  std::unique_ptr<PropertyListDocument> build() {
    begin();
    parse(0, input_.size(), true);
    return finish();
  }

  // Parses the fragment, closing every element it opens: afterwards `pending_` holds the
  // ids of its top-level values. Throws what the whole parse would throw, or less.
  void parseFragment() {
    begin();
    feed(kWrapperStart.data(), kWrapperStart.size(), false);
    parse(0, input_.size(), false);
    feed(kWrapperEnd.data(), kWrapperEnd.size(), true);
    parser_.reset();  // expat's buffers go before the tables are joined
  }

  // Parses the document up to `firstChild`, the offset of the first element of the array
  // whose start tag is at `arrayStart`; true when that array is then open as a value of the
  // root dictionary, with nothing in it yet.
  bool parseUpTo(std::size_t arrayStart, std::size_t firstChild) {
    begin();
    parse(0, firstChild, false);
    parsedUpTo_ = firstChild;
    return stack_.size() == 3 && stack_[0].element == Element::Plist &&
           stack_[1].element == Element::Dict && stack_[2].element == Element::Array &&
           stack_[2].start.byte == static_cast<XML_Index>(arrayStart) &&
           stack_[2].node + std::size_t{1} == nodes_.size() && pending_.size() == stack_[2].mark;
  }

  // Appends a parsed fragment's tables, renumbered as though this builder had parsed its
  // text; false when the joined table would outgrow the node ids.
  bool join(const TableBuilder& fragment) {
    const std::size_t nodeBase = nodes_.size();
    const std::size_t childBase = children_.size();
    const std::size_t byteBase = bytes_.size();
    if (fragment.nodes_.size() > std::numeric_limits<std::uint32_t>::max() - nodeBase) return false;
    nodes_.append(fragment.nodes_.data(), fragment.nodes_.size());
    for (Node* node = nodes_.begin() + nodeBase; node != nodes_.end(); ++node) {
      switch (node->kind) {
        case NodeKind::Array:
        case NodeKind::Dictionary:
          node->word += childBase;
          break;
        case NodeKind::String:
        case NodeKind::Data:
          node->word += byteBase;
          break;
        default:
          break;
      }
    }
    const auto base = static_cast<std::uint32_t>(nodeBase);
    children_.append(fragment.children_.data(), fragment.children_.size());
    for (std::uint32_t* child = children_.begin() + childBase; child != children_.end(); ++child) {
      *child += base;
    }
    bytes_.append(fragment.bytes_.data(), fragment.bytes_.size());
    for (std::uint32_t value : fragment.pending_) pending_.push_back(value + base);
    return true;
  }

  // Parses the rest of the document from `offset`, a cut after the last joined fragment.
  std::unique_ptr<PropertyListDocument> finishFrom(std::size_t offset) {
    skipped_ = static_cast<XML_Index>(offset - parsedUpTo_);
    parse(offset, input_.size(), true);
    return finish();
  }

 private:
  // A fragment's wrapper: any name will do, since the wrapper makes no node, and a fragment
  // that closes it early fails on the second end tag.
  static constexpr std::string_view kWrapperStart = "<fragment>";
  static constexpr std::string_view kWrapperEnd = "</fragment>";

  void begin() {
    countsPositionsItself_ = fragment_ || isPlainUtf8(input_);
    parser_.reset(XML_ParserCreate(fragment_ ? "UTF-8" : nullptr));
    if (!parser_) throw std::bad_alloc();
    XML_Parser parser = parser_.get();
    XML_SetUserData(parser, this);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(parser, &TableBuilder::onStart, &TableBuilder::onEnd);
    XML_SetCharacterDataHandler(parser, &TableBuilder::onText);
    XML_SetEntityDeclHandler(parser, &TableBuilder::onEntityDeclaration);
    XML_SetElementDeclHandler(parser, &TableBuilder::onElementDeclaration);
    XML_SetAttlistDeclHandler(parser, &TableBuilder::onAttributeDeclaration);
    XML_SetNotationDeclHandler(parser, &TableBuilder::onNotationDeclaration);
    XML_SetSkippedEntityHandler(parser, &TableBuilder::onSkippedEntity);

    // Room for the usual density of a property list (a node for every 16 bytes or so), so
    // that the tables rarely move while they fill. Capacity that is never filled is never
    // touched, and costs no memory.
    nodes_.reserve(input_.size() / 16 + 16);
    children_.reserve(input_.size() / 16 + 16);
    bytes_.reserve(input_.size() / 8 + 64);
  }

  // Feeds input_[from, to) to expat, the end of the document when `last`.
  void parse(std::size_t from, std::size_t to, bool last) {
    // Pieces of a mebibyte: one piece for the whole file would spare expat its position
    // bookkeeping at each piece's end (a tenth of the parse), but costs a third more memory.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::size_t offset = from;
    do {
      const std::size_t length = std::min(kChunk, to - offset);
      const char* chunk =
          input_.empty() ? "" : reinterpret_cast<const char*>(input_.data()) + offset;
      feed(chunk, length, last && offset + length == to);
      offset += length;
    } while (offset < to);
  }

  void feed(const char* text, std::size_t length, bool last) {
    const XML_Status status = XML_Parse(parser_.get(), text, static_cast<int>(length), last);
    if (failure_) std::rethrow_exception(failure_);
    if (status != XML_STATUS_OK) {
      const XML_Error error = XML_GetErrorCode(parser_.get());
      // Memory, not the document, ran out: reported as every other shortage is.
      if (error == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
      throw errorAt(here(), std::string("not a property list: ") + XML_ErrorString(error));
    }
  }

  std::unique_ptr<PropertyListDocument> finish() {
    if (!root_) throw PropertyListError("not a property list: no <plist> value");
    return std::make_unique<XmlDocument>(std::move(nodes_), std::move(children_), std::move(bytes_),
                                         *root_);
  }

  template <auto Handler, typename... Args>
  static void trampoline(void* self, Args... args) {
    auto& builder = *static_cast<TableBuilder*>(self);
    if (builder.failure_) return;  // expat may still report an event or two after a stop
    try {
      (builder.*Handler)(args...);
    } catch (...) {
      builder.failure_ = std::current_exception();
      XML_StopParser(builder.parser_.get(), XML_FALSE);
    }
  }

  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** attributes) {
    trampoline<&TableBuilder::startElement>(self, name, attributes);
  }
  static void XMLCALL onEnd(void* self, const XML_Char* /*name*/) {
    trampoline<&TableBuilder::endElement>(self);
  }
  static void XMLCALL onText(void* self, const XML_Char* text, int length) {
    trampoline<&TableBuilder::text>(self, std::string_view(text, static_cast<std::size_t>(length)));
  }
  static void XMLCALL onEntityDeclaration(void* self, const XML_Char* name, int isParameter,
                                          const XML_Char* /*value*/, int /*valueLength*/,
                                          const XML_Char* /*base*/, const XML_Char* /*systemId*/,
                                          const XML_Char* /*publicId*/,
                                          const XML_Char* /*notation*/) {
    trampoline<&TableBuilder::entityDeclaration>(self, std::string_view(name), isParameter != 0);
  }
  // A property list needs nothing from a document type: any declaration in the internal
  // subset is refused at once, before expat could spend work on it (default attributes
  // applied to every element, declarations checked against each other).
  static void XMLCALL onElementDeclaration(void* self, const XML_Char* name, XML_Content* model) {
    XML_FreeContentModel(static_cast<TableBuilder*>(self)->parser_.get(), model);
    trampoline<&TableBuilder::declaration>(self, "element", name,
                                           static_cast<const XML_Char*>(nullptr));
  }
  static void XMLCALL onAttributeDeclaration(void* self, const XML_Char* element,
                                             const XML_Char* attribute, const XML_Char* /*type*/,
                                             const XML_Char* /*value*/, int /*required*/) {
    trampoline<&TableBuilder::declaration>(self, "attribute", attribute, element);
  }
  static void XMLCALL onNotationDeclaration(void* self, const XML_Char* name,
                                            const XML_Char* /*base*/, const XML_Char* /*systemId*/,
                                            const XML_Char* /*publicId*/) {
    trampoline<&TableBuilder::declaration>(self, "notation", name,
                                           static_cast<const XML_Char*>(nullptr));
  }
  static void XMLCALL onSkippedEntity(void* self, const XML_Char* name, int isParameter) {
    trampoline<&TableBuilder::skippedEntity>(self, std::string_view(name), isParameter != 0);
  }

  Position here() const {
    if (countsPositionsItself_) {
      const XML_Index byte = XML_GetCurrentByteIndex(parser_.get());
      return Position{0, 0, byte < 0 ? byte : byte + skipped_};
    }
    return Position{XML_GetCurrentLineNumber(parser_.get()),
                    XML_GetCurrentColumnNumber(parser_.get())};
  }

  Position resolve(Position where) const {
    if (where.byte < 0) return where;
    Position resolved{1, 0, -1};
    std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(where.byte), input_.size());
    for (std::size_t i = 0; i < end; ++i) {
      std::uint8_t byte = input_[i];
      if (byte == '\n' || byte == '\r') {
        ++resolved.line;
        resolved.column = 0;
        if (byte == '\r' && i + 1 < end && input_[i + 1] == '\n') ++i;
      } else if ((byte & 0xC0) != 0x80) {
        ++resolved.column;
      }
    }
    return resolved;
  }

  PropertyListError errorAt(Position where, std::string_view what) const {
    return positionedError(resolve(where), what);
  }

  void entityDeclaration(std::string_view name, bool isParameter) {
    throw errorAt(here(), "the document declares entity " +
                              quoted(std::string(isParameter ? "%" : "") + std::string(name)) +
                              "; entity declarations are refused");
  }

  // `owner`: the element whose attribute is declared, else nullptr.
  void declaration(const char* kind, const XML_Char* name, const XML_Char* owner) {
    std::string declared = std::string(kind) + " " + quoted(name);
    if (owner != nullptr) declared += " of " + nameTag(owner);
    throw errorAt(here(),
                  "the document declares " + declared + "; " + kind + " declarations are refused");
  }

  void skippedEntity(std::string_view name, bool isParameter) {
    throw errorAt(here(), "reference to undefined entity " +
                              quoted(std::string(isParameter ? "%" : "") + std::string(name)));
  }

  void startElement(const XML_Char* rawName, const XML_Char** attributes) {
    const std::string_view name(rawName);
    const Position start = here();
    const std::optional<Element> found = elementNamed(name);
    if (stack_.empty()) {
      if (fragment_) {  // the wrapper: an array that makes no node
        stack_.push_back(Frame{Element::Array, 0, pending_.size(), start});
        return;
      }
      if (found != Element::Plist) {
        throw errorAt(start, "the root element is " + nameTag(name) + ", not <plist>");
      }
      checkVersion(attributes, start);
      stack_.push_back(Frame{Element::Plist, 0, pending_.size(), start});
      return;
    }
    if (!found) throw errorAt(start, "unknown element " + nameTag(name));
    const Element element = *found;
    const Frame& parent = stack_.back();
    if (!isContainer(parent.element)) {
      throw errorAt(start, elementTag(parent.element) + " cannot hold an element " + nameTag(name));
    }
    if (element == Element::Plist) throw errorAt(start, "<plist> may only be the root element");
    const std::size_t siblings = pending_.size() - parent.mark;
    switch (parent.element) {
      case Element::Plist:
        if (siblings != 0) throw errorAt(start, "<plist> holds a second value " + nameTag(name));
        if (element == Element::Key) throw errorAt(start, "<key> outside a <dict>");
        break;
      case Element::Array:
        if (element == Element::Key) throw errorAt(start, "<key> outside a <dict>");
        break;
      default:  // Element::Dict
        if (siblings % 2 == 0 && element != Element::Key) {
          throw errorAt(start, "<dict> expects a <key>, found " + nameTag(name));
        }
        if (siblings % 2 == 1 && element == Element::Key) {
          throw errorAt(start, "key " + quoted(textOf(pending_.back())) + " has no value");
        }
        break;
    }

    const std::uint32_t node = addNode(entryFor(element).kind);
    std::size_t mark = 0;
    switch (element) {
      case Element::Dict:
      case Element::Array:
        mark = pending_.size();
        break;
      case Element::Key:
      case Element::String:
        mark = bytes_.size();
        break;
      case Element::Data:
        mark = bytes_.size();
        base64_.reset();
        break;
      case Element::True:
      case Element::False:
        nodes_[node].flag = element == Element::True;
        break;
      default:
        scalar_.reset(element == Element::Integer);
        break;
    }
    stack_.push_back(Frame{element, node, mark, start});
  }

  void checkVersion(const XML_Char** attributes, Position start) {
    for (const XML_Char** attribute = attributes; attribute[0] != nullptr; attribute += 2) {
      if (std::string_view(attribute[0]) == "version" && std::string_view(attribute[1]) != "1.0") {
        throw errorAt(start, "<plist> has version " + quoted(attribute[1]) + ", not \"1.0\"");
      }
    }
  }

  std::uint32_t addNode(NodeKind kind) {
    if (nodes_.size() >= std::numeric_limits<std::uint32_t>::max()) throw tooLarge();
    Node node;
    node.kind = kind;
    nodes_.push_back(node);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  PropertyListError tooLarge() const {
    return errorAt(here(), "the document is too large for this reader");
  }

  std::uint32_t narrowLength(std::size_t length) const {
    if (length > std::numeric_limits<std::uint32_t>::max()) throw tooLarge();
    return static_cast<std::uint32_t>(length);
  }

  std::string_view textOf(std::uint32_t node) const {
    const Node& n = nodes_[node];
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()) + n.word, n.length);
  }

  void text(std::string_view text) {
    if (stack_.empty()) return;  // expat reports no text outside the root element
    const Frame& frame = stack_.back();
    switch (frame.element) {
      case Element::Key:
      case Element::String:
        bytes_.append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        break;
      case Element::Integer:
      case Element::Real:
      case Element::Date:
        scalar_.append(text);
        refuseScalarEarly(frame);
        break;
      case Element::Data: {
        std::size_t badAt = 0;
        const auto problem = base64_.feed(text, bytes_, badAt);
        if (problem == Base64Decoder::Problem::BadCharacter) {
          std::size_t end = badAt + 1;
          while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
          throw errorAt(frame.start, "<data> holds " + quoted(text.substr(badAt, end - badAt)) +
                                         ", not a base64 character");
        }
        if (problem == Base64Decoder::Problem::BadPadding) throw badPadding(frame);
        break;
      }
      case Element::True:
      case Element::False:
        if (!isAllWhitespace(text)) {
          throw errorAt(frame.start, elementTag(frame.element) + " holds text " +
                                         quoted(trimWhitespace(text)) + ", but must be empty");
        }
        break;
      default:  // containers
        if (!isAllWhitespace(text)) {
          throw errorAt(here(), elementTag(frame.element) + " holds text " +
                                    quoted(trimWhitespace(text)) + ", not an element");
        }
        break;
    }
  }

  PropertyListError badPadding(const Frame& frame) const {
    return errorAt(frame.start, "<data> has bad base64 padding");
  }

  void endElement() {
    const Frame frame = stack_.back();
    stack_.pop_back();
    if (stack_.empty()) {  // <plist>, or a fragment's wrapper, which leaves its values pending
      if (fragment_) return;
      if (pending_.size() == frame.mark) throw errorAt(frame.start, "<plist> holds no value");
      root_ = pending_.back();
      pending_.pop_back();
      return;
    }
    Node& node = nodes_[frame.node];
    switch (frame.element) {
      case Element::Plist:
        break;
      case Element::Array:
        finishContainer(frame);
        break;
      case Element::Dict:
        if ((pending_.size() - frame.mark) % 2 != 0) {
          throw errorAt(here(), "key " + quoted(textOf(pending_.back())) + " has no value");
        }
        if (!becomeUid(frame)) finishContainer(frame);
        break;
      case Element::Key:
      case Element::String:
      case Element::Data:
        if (frame.element == Element::Data && base64_.finish() != Base64Decoder::Problem::None) {
          throw badPadding(frame);
        }
        node.word = frame.mark;
        node.length = narrowLength(bytes_.size() - frame.mark);
        break;
      case Element::Integer:
        finishInteger(frame, node);
        break;
      case Element::Real:
        finishReal(frame, node);
        break;
      case Element::Date: {
        const std::optional<double> seconds = parseDate(scalar_.trimmed());
        if (!seconds) throw notADate(frame);
        node.word = std::bit_cast<std::uint64_t>(*seconds);
        break;
      }
      case Element::True:
      case Element::False:
        break;
    }
    pending_.push_back(frame.node);
  }

  // Refuses the open scalar as soon as its text is known to be no value and the message to
  // be final (the text quoted is longer than a message shows): a scalar never holds more
  // than `ScalarText::kKept` bytes of text, and a long wrong one is not read to its end.
  void refuseScalarEarly(const Frame& frame) const {
    const std::size_t length = scalar_.trimmedLength();
    switch (frame.element) {
      case Element::Integer:
        if (length > kQuotedBytes && scalar_.digits().spoiled()) throw notAnInteger(frame);
        break;
      case Element::Date:  // a date is 20 characters
        if (length > kQuotedBytes) throw notADate(frame);
        break;
      default:  // Element::Real
        if (length > kMaxRealBytes) {
          throw errorAt(frame.start, "<real> holds " + quoted(scalar_.trimmed()) +
                                         ", longer than the " + std::to_string(kMaxRealBytes) +
                                         " bytes a real may take");
        }
        break;
    }
  }

  PropertyListError notAnInteger(const Frame& frame) const {
    return errorAt(frame.start,
                   "<integer> holds " + quoted(scalar_.trimmed()) + ", not an integer");
  }

  PropertyListError notADate(const Frame& frame) const {
    return errorAt(frame.start, "<date> holds " + quoted(scalar_.trimmed()) +
                                    ", not a date of the form YYYY-MM-DDTHH:MM:SSZ");
  }

  void finishInteger(const Frame& frame, Node& node) {
    const std::string_view digits = scalar_.trimmed();
    IntegerValue value;
    switch (scalar_.digits().finish(value)) {
      case IntegerProblem::NotAnInteger:
        throw notAnInteger(frame);
      case IntegerProblem::TooLarge:
        throw errorAt(frame.start,
                      "<integer> holds " + quoted(digits) + ", which does not fit in 64 bits");
      case IntegerProblem::None:
        break;
    }
    node.word = value.bits;
    node.flag = value.isUnsigned;
  }

  void finishReal(const Frame& frame, Node& node) {
    const std::string_view number = scalar_.trimmed();
    double value = 0;
    switch (parseReal(number, value)) {
      case RealProblem::NotAReal:
        throw errorAt(frame.start, "<real> holds " + quoted(number) + ", not a real number");
      case RealProblem::OutOfRange:
        throw errorAt(frame.start,
                      "<real> holds " + quoted(number) + ", beyond the range of a double");
      case RealProblem::None:
        break;
    }
    node.word = std::bit_cast<std::uint64_t>(value);
  }

  // A dictionary whose only pair is CF$UID → a non-negative integer is a UID. Its key and
  // integer nodes stay in the table, unreferenced.
  bool becomeUid(const Frame& frame) {
    if (pending_.size() - frame.mark != 2) return false;
    const Node& keyNode = nodes_[pending_[frame.mark]];
    const Node& valueNode = nodes_[pending_[frame.mark + 1]];
    if (keyNode.kind != NodeKind::String || textOf(pending_[frame.mark]) != "CF$UID") return false;
    if (valueNode.kind != NodeKind::Integer) return false;
    if (!valueNode.flag && static_cast<std::int64_t>(valueNode.word) < 0) return false;
    Node& node = nodes_[frame.node];
    node.kind = NodeKind::Uid;
    node.word = valueNode.word;
    pending_.truncate(frame.mark);
    return true;
  }

  void finishContainer(const Frame& frame) {
    Node& node = nodes_[frame.node];
    node.word = children_.size();
    node.length = narrowLength(pending_.size() - frame.mark);
    children_.append(pending_.data() + frame.mark, pending_.size() - frame.mark);
    pending_.truncate(frame.mark);
  }

  std::span<const std::uint8_t> input_;
  bool fragment_;
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser_;
  bool countsPositionsItself_ = false;
  std::size_t parsedUpTo_ = 0;  // the bytes given to expat before the fragments were joined
  XML_Index skipped_ = 0;       // the fragments' bytes, which expat did not see
  std::exception_ptr failure_;

  GrowingArray<Node> nodes_;
  GrowingArray<std::uint32_t> children_;
  GrowingArray<std::uint8_t> bytes_;
  std::optional<std::uint32_t> root_;

  std::vector<Frame> stack_;
  GrowingArray<std::uint32_t> pending_;  // finished children of the open containers
  ScalarText scalar_;                    // text of the open <integer>, <real> or <date>
  Base64Decoder base64_;                 // state of the open <data>
};

// ---- Parsing on several threads ----------------------------------------------------------
//
// An archive's `$objects` array holds nearly all of it, one element after another at one
// indentation. The array's elements are cut into pieces at start tags of that indentation,
// found as text; each piece is parsed as a fragment on a thread of its own; the calling
// thread parses the document up to the array's first element, joins the fragments' tables
// in file order, and parses on from the last cut.
//
// Why the result is the parse on one thread's, table and faults alike. Call an offset a
// boundary when the parse on one thread is there in the array's content between two items
// (elements, comments, processing instructions, white space), in the middle of no token.
// The calling thread parses up to the first element and checks that the last start tag it
// met is the array's, open in the root dictionary, with only white space after it: the
// first element begins at a boundary. A piece that begins at a boundary is parsed in its
// wrapper from the same state, the wrapper's content grammar being the array's: the same
// tokens, the same events, the same handler checks. If the piece's end, the next cut, is
// not a boundary, it falls inside a comment, CDATA section, processing instruction, tag or
// element begun in the piece, and the wrapper's end tag ends none of these: the piece
// fails. So when every piece parses, every cut is a boundary, and the pieces' events are
// the events of the parse on one thread, in order. Expat carries nothing across a boundary
// that could differ: text before a '<' is reported before it, and the one thing it may hold
// back, a carriage return at the end of the calling thread's part, is white space of the
// array wherever it is reported. Nor can the document's DTD tell the parts apart: every
// declaration is refused in the calling thread's part; the fragments have no DTD, so a
// reference to any entity but the predefined ones fails there (as it fails in the whole
// parse). Scalars decide as their text arrives, but only on the text itself, never on how it
// was split. A part that
// fails reports nothing: the document is then parsed again whole. Faults after the last cut
// are found by the calling thread, at the offset expat gives plus the bytes it did not see
// (`skipped_`), and node ids are checked against 2^32 when the tables are joined.

// Where a document is cut: the offset of the array's start tag, of its first element, and
// the cuts after that; the last cut starts what the calling thread parses itself.
struct PieceCuts {
  std::size_t arrayStart = 0;
  std::size_t firstChild = 0;
  std::vector<std::size_t> cuts;
};

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The first occurrence of `indent` followed by '<' and a letter that begins in text[from, to),
// as the offset of its '<'; npos when none does.
std::size_t findCut(std::string_view text, std::string_view indent, std::size_t from,
                    std::size_t to) {
  const std::size_t needle = indent.size() + 1;
  while (from < to) {
    const std::size_t searched = std::min(to + needle, text.size()) - from;
    const void* found = ::memmem(text.data() + from, searched, indent.data(), indent.size());
    if (found == nullptr) return std::string_view::npos;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (at >= to) return std::string_view::npos;
    const std::size_t cut = at + indent.size();
    if (cut + 1 < text.size() && text[cut] == '<' && isAsciiLetter(text[cut + 1])) return cut;
    from = at + 1;
  }
  return std::string_view::npos;
}

// The cuts of a document worth parsing in pieces, or nothing: the document is plain UTF-8,
// and its first "<key>$objects</key>" is followed, past white space, by "<array>", a run of
// white space holding a line break (the indentation that cuts look for), and a start tag.
// Cuts are sought only before the last "</array>" at the array's own indentation, most
// likely its end: a piece that ran past the array's end would fail, and the document would
// then be parsed twice.
std::optional<PieceCuts> planCuts(std::span<const std::uint8_t> input,
                                  const XmlParallelism& parallelism, unsigned threads) {
  if (input.size() < parallelism.minimumBytes || !isPlainUtf8(input)) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  auto skipWhitespace = [&](std::size_t at) {
    while (at < text.size() && isXmlWhitespace(text[at])) ++at;
    return at;
  };
  constexpr std::string_view kObjectsKey = "<key>$objects</key>";
  constexpr std::string_view kArray = "<array>";
  const std::size_t key = text.find(kObjectsKey);
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t keyEnd = key + kObjectsKey.size();
  PieceCuts plan;
  plan.arrayStart = skipWhitespace(keyEnd);
  if (text.substr(plan.arrayStart, kArray.size()) != kArray) return std::nullopt;
  const std::size_t contentStart = plan.arrayStart + kArray.size();
  plan.firstChild = skipWhitespace(contentStart);
  const std::string_view indent = text.substr(contentStart, plan.firstChild - contentStart);
  if (indent.find_first_of("\n\r") == std::string_view::npos) return std::nullopt;
  if (plan.firstChild + 1 >= text.size() || text[plan.firstChild] != '<' ||
      !isAsciiLetter(text[plan.firstChild + 1])) {
    return std::nullopt;
  }
  const std::string closing =
      std::string(text.substr(keyEnd, plan.arrayStart - keyEnd)) + "</array>";
  std::size_t end = text.rfind(closing);
  if (end == std::string_view::npos || end < plan.firstChild) end = text.size();

  // A cut is sought from each target to the next; the last target leaves the tail.
  if (end - plan.firstChild <= parallelism.tailBytes) return std::nullopt;
  const std::size_t lastTarget = end - parallelism.tailBytes;
  const std::size_t spread = lastTarget - plan.firstChild;
  const std::size_t pieceBytes = std::max<std::size_t>(
      1, parallelism.pieceBytes != 0 ? parallelism.pieceBytes : (spread + threads - 1) / threads);
  auto after = [&](std::size_t target) {
    return lastTarget - target > pieceBytes ? target + pieceBytes : lastTarget;
  };
  for (std::size_t target = plan.firstChild;;) {
    target = after(target);
    const std::size_t next = target == lastTarget ? end : after(target);
    const std::size_t cut = findCut(text, indent, target, next);
    if (cut != std::string_view::npos) plan.cuts.push_back(cut);
    if (target == lastTarget) break;
  }
  if (plan.cuts.empty()) return std::nullopt;
  return plan;
}

// Joins the threads it holds when it goes, however the scope is left.
class ThreadGroup {
 public:
  ~ThreadGroup() { joinAll(); }

  void joinAll() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  // False when no thread could be had: the work is then left to the others.
  template <typename Work>
  bool start(Work& work) noexcept {
    try {
      threads_.emplace_back([&work] { work(); });
      return true;
    } catch (...) {
      return false;
    }
  }

  void reserve(std::size_t count) { threads_.reserve(count); }

 private:
  std::vector<std::thread> threads_;
};

// The document parsed in the pieces `plan` cuts it into on up to `threads` threads, the
// calling one among them; nullptr when a piece, the part before the pieces or joining them
// failed, in which case nothing has been thrown and the document must be parsed whole.
std::unique_ptr<PropertyListDocument> parseInPieces(std::span<const std::uint8_t> input,
                                                    const PieceCuts& plan, unsigned threads,
                                                    XmlParseOutcome& outcome) {
  const std::size_t count = plan.cuts.size();
  std::vector<std::optional<TableBuilder>> fragments;
  std::unique_ptr<TableBuilder> builder;
  std::atomic<std::size_t> nextPiece{0};
  std::atomic<bool> failed{false};
  // Takes pieces until none is left. Catches everything: no exception leaves a thread.
  auto work = [&]() noexcept {
    for (;;) {
      const std::size_t piece = nextPiece.fetch_add(1);
      if (piece >= count || failed.load()) return;
      const std::size_t from = piece == 0 ? plan.firstChild : plan.cuts[piece - 1];
      try {
        fragments[piece]
            .emplace(input.subspan(from, plan.cuts[piece] - from), TableBuilder::Part::Fragment)
            .parseFragment();
      } catch (...) {
        failed.store(true);
      }
    }
  };

  ThreadGroup group;
  try {
    fragments.resize(count);
    builder = std::make_unique<TableBuilder>(input);
    const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(threads, count)) - 1;
    group.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
      if (!group.start(work)) break;  // the others take its pieces
    }
    if (!builder->parseUpTo(plan.arrayStart, plan.firstChild)) failed.store(true);
  } catch (...) {
    failed.store(true);
  }
  work();
  group.joinAll();
  if (failed.load()) return nullptr;
  try {
    for (std::optional<TableBuilder>& fragment : fragments) {
      if (!builder->join(*fragment)) return nullptr;
      fragment.reset();  // its tables go as soon as they are copied
    }
  } catch (...) {
    return nullptr;
  }
  outcome.piecesJoined = count;
  return builder->finishFrom(plan.cuts.back());  // its faults are the document's own
}

}  // namespace

std::unique_ptr<PropertyListDocument> openXmlPropertyList(std::span<const std::uint8_t> bytes,
                                                          const XmlParallelism& parallelism,
                                                          XmlParseOutcome* outcome) {
  XmlParseOutcome ignored;
  XmlParseOutcome& told = outcome != nullptr ? *outcome : ignored;
  told = XmlParseOutcome{};
  unsigned threads = parallelism.threads;
  if (threads == 0) threads = std::min(std::thread::hardware_concurrency(), 8u);
  if (threads >= 2 || parallelism.threads != 0) {
    if (const std::optional<PieceCuts> plan = planCuts(bytes, parallelism, threads)) {
      if (auto document = parseInPieces(bytes, *plan, threads, told)) return document;
      told.reparsed = true;
    }
  }
  return TableBuilder(bytes).build();
}

std::unique_ptr<PropertyListDocument> openXmlPropertyList(std::span<const std::uint8_t> bytes) {
  return openXmlPropertyList(bytes, XmlParallelism{});
}

}  // namespace foundation
