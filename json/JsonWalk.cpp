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
#include "json/JsonText.h"
#include "json/JsonWriter.h"
#include "model/PlainPropertyList.h"

namespace arcsift {

using foundation::NSObject;
using foundation::ObjectFamily;
using foundation::OutputStream;
using foundation::PropertyListDocument;
using foundation::PropertyListError;
using Entry = foundation::NSDictionary::Entry;
using PlaceTally = foundation::NSKeyedUnarchiver::PlaceTally;

namespace {

// ---- Object numbers ----

// The number (the first place in `$objects`) of an object that may be anchored, learnt
// while it was decoded: containers, URLs, placeholders and (with `withData`) data that may
// hold a property list. Nothing for every other object, and for one that no entry of
// `$objects` decoded to. `family` is the object's family(), which the caller has.
std::uint32_t anchorableNumberOf(const NSObject& object, ObjectFamily family, bool withData) {
  switch (family) {
    case ObjectFamily::Array:
    case ObjectFamily::Set:
      return static_cast<const foundation::ElementList&>(object).objectNumber.value();
    case ObjectFamily::Dictionary:
      return static_cast<const foundation::NSDictionary&>(object).objectNumber.value();
    case ObjectFamily::URL:
      return static_cast<const foundation::NSURL&>(object).objectNumber.value();
    case ObjectFamily::Data: {
      auto& data = static_cast<const foundation::NSData&>(object);
      const std::uint32_t number = data.objectNumber.value();
      return number != 0 && withData && mayHoldPropertyList(data.bytes()) ? number : 0;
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
    return numberOf(object, object.family());
  }
  // The same for an object of `family` (its family()).
  std::optional<std::uint32_t> numberOf(const NSObject& object, ObjectFamily family) const {
    const std::uint32_t number = anchorableNumberOf(object, family, withData);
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

// Sums of bounds that may pass 2^64, checked once at the end.
__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t kReferenceBound = 24;  // {"$ref":N} with N below 2^32, or null
constexpr std::uint64_t kContainerBound = 48;  // brackets, "$id", "$orderedSet" and the like
constexpr std::uint64_t kMemberBound = 8;      // a member's comma, a pair's brackets
// Data that may hold a property list is decoded to bound a document for at most this many
// data objects.
constexpr std::size_t kMaxTriedData = 64;

constexpr std::uint64_t kNumberBound = 32;  // a number, null, {"$real":"-inf"}
constexpr std::uint64_t kUuidBound = 64;
// A date's text or its seconds, of at most 17 figures; unless a fraction below one second
// needs as many zeros as its exponent says.
constexpr std::uint64_t kDateBound = 80;
constexpr std::uint64_t kFineDateBound = 1200;

// {"$data":"BASE64"} of `size` bytes.
std::uint64_t dataBound(std::uint64_t size) {
  return plus(16, (size + 2) / 3 * 4);
}

// The most bytes one place of `object` takes when the object is a value (not walked for
// places): a number, a date, a string and so on.
// `family` is the object's family(), which the caller has.
std::uint64_t valueBoundOf(const NSObject* object, ObjectFamily family) {
  switch (family) {
    case ObjectFamily::String:
      if (foundation::NSString::isNothing(object)) return 4;
      return stringBound(static_cast<const foundation::NSString*>(object)->text());
    case ObjectFamily::Number:
    case ObjectFamily::Null:
      return kNumberBound;
    case ObjectFamily::Date: {
      const double seconds =
          static_cast<const foundation::NSDate*>(object)->timeIntervalSinceReferenceDate();
      return seconds == 0 || !(std::fabs(seconds) < 1) ? kDateBound : kFineDateBound;
    }
    case ObjectFamily::Data:
      return dataBound(static_cast<const foundation::NSData*>(object)->bytes().size());
    case ObjectFamily::UUID:
      return kUuidBound;
    case ObjectFamily::Class:
    case ObjectFamily::Other:
      return plus(kNumberBound, stringBound(object->className()));
    default:
      return UINT64_MAX;  // walked, not a value
  }
}

std::uint64_t valueBound(const NSObject* object) {
  if (object == nullptr) return 4;
  return valueBoundOf(object, object->family());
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
//
// The bound is summed without saturating, its overflow noted once per object.
class PlaceCounter {
 public:
  PlaceCounter(const DecodedArchive& archive, bool withData)
      : unarchiver_(*archive.unarchiver), places_(std::make_shared<ObjectPlaces>()) {
    places_->withData = withData;
    places_->marks.assign(unarchiver_.objectCount(), 0);
  }

  std::shared_ptr<const ObjectPlaces> run(const std::vector<Entry>& roots) {
    Wide sum = 2;
    for (const Entry& root : roots)
      sum += kMemberBound + valueBound(root.first) + reach(root.second);
    add(sum);
    std::reverse(pending_.begin(), pending_.end());  // the first top key's object first
    while (!pending_.empty()) {
      const NSObject* object = pending_.back();
      pending_.pop_back();
      const std::size_t reachedBefore = pending_.size();
      walk(*object);
      // What this object reached first is walked first: the order in which the objects
      // were decoded, and so the order in which they lie in the zone. The walk reads each
      // object of the graph once, and in memory order the caches see it coming; walked in
      // reverse, it spent most of its time waiting for each object.
      std::reverse(pending_.begin() + static_cast<std::ptrdiff_t>(reachedBefore), pending_.end());
    }
    if (bounded_ && !overflowed_) places_->sizeBound = bound_;
    return std::move(places_);
  }

 private:
  // Each object's bytes are summed wide, then added to the bound with its overflow noted.
  void add(Wide bytes) {
    overflowed_ |= bytes > UINT64_MAX ||
                   __builtin_add_overflow(bound_, static_cast<std::uint64_t>(bytes), &bound_);
  }

  // The members of an object written in full, each a place.
  void walk(const NSObject& object) {
    Wide sum = kContainerBound;
    switch (object.family()) {
      case ObjectFamily::Array:
      case ObjectFamily::Set:
        for (const NSObject* element :
             static_cast<const foundation::ElementList&>(object).objects()) {
          sum += kMemberBound + reach(element);
        }
        break;
      case ObjectFamily::Dictionary:
        for (const Entry& entry : static_cast<const foundation::NSDictionary&>(object).entries()) {
          sum += 2 * kMemberBound + reach(entry.first);
          sum += reach(entry.second);
        }
        break;
      case ObjectFamily::URL: {
        auto& url = static_cast<const foundation::NSURL&>(object);
        sum += urlBound(url) + reach(url.baseURL());
        break;
      }
      case ObjectFamily::Other: {
        auto& placeholder = static_cast<const Morphic&>(object);
        sum += stringBound(placeholder.className());
        for (const Entry& entry : placeholder.data().entries()) {
          // A placeholder's keys are the strings of its encoded form.
          sum += kMemberBound +
                 stringBound(static_cast<const foundation::NSString*>(entry.first)->text());
          sum += reach(entry.second);
        }
        break;
      }
      default:
        break;
    }
    add(sum);
  }

  // Counts a place of `object` and answers the most bytes it takes there, the bytes of an
  // object written in full at its first place apart.
  std::uint64_t reach(const NSObject* object) {
    if (object == nullptr) return 4;
    const ObjectFamily family = object->family();
    switch (family) {
      case ObjectFamily::Array:
      case ObjectFamily::Set:
      case ObjectFamily::Dictionary:
      case ObjectFamily::URL:
        break;
      case ObjectFamily::Data:
        return reachData(static_cast<const foundation::NSData&>(*object));
      case ObjectFamily::Other:  // a placeholder, or a value: anchorableNumberOf tells
        break;
      default:
        return valueBoundOf(object, family);
    }
    const std::uint32_t number = anchorableNumberOf(*object, family, places_->withData);
    if (number == 0 && family == ObjectFamily::Other && !isPlaceholder(*object)) {
      return valueBoundOf(object, family);
    }
    if (number == 0 || number >= places_->marks.size()) {
      // Objects outside `$objects` are walked once, for what they name.
      if (unnumbered_.insert(object).second) {
        pending_.push_back(object);
      } else if (family != ObjectFamily::Other) {
        bounded_ = false;  // written in full at each place
      }
      return kReferenceBound;
    }
    // An object written in full at its first place is walked once for its bytes; a later
    // place takes a reference, or a copy of an object that may be copied.
    if (markPlace(number, object)) return kReferenceBound;
    return mayBeCopied(*object) ? copyBound(*object) : kReferenceBound;
  }

  // Data is plain (or a reference) at each place.
  std::uint64_t reachData(const foundation::NSData& data) {
    const std::uint64_t bound = std::max(dataBound(data.bytes().size()), kReferenceBound);
    if (!places_->withData || !mayHoldPropertyList(data.bytes())) return bound;
    if (bounded_) {
      // Plain data unless its bytes decode; a few are tried (writing tries them all).
      if (tried_.insert(&data).second &&
          (tried_.size() > kMaxTriedData ||
           decodeNestedPropertyList(data.bytes(), unarchiver_.sharedZone()) != nullptr)) {
        bounded_ = false;
      }
    }
    const std::uint32_t number = data.objectNumber.value();
    if (number != 0 && number < places_->marks.size()) markPlace(number, &data);
    return bound;
  }

  // Marks a place of the object of `number`: true for its first, which is walked later.
  bool markPlace(std::uint32_t number, const NSObject* object) {
    std::uint8_t& mark = places_->marks[number];
    if (!(mark & kReached)) {
      mark |= kReached;
      pending_.push_back(object);
      return true;
    }
    mark |= kShared;
    return false;
  }

  const foundation::NSKeyedUnarchiver& unarchiver_;
  std::shared_ptr<ObjectPlaces> places_;
  std::vector<const NSObject*> pending_;
  std::unordered_set<const NSObject*> unnumbered_;  // reached objects outside `$objects`
  std::unordered_set<const NSObject*> tried_;       // data that may hold a property list
  std::uint64_t bound_ = 0;
  bool overflowed_ = false;
  bool bounded_ = true;
};

// The places as the decode counted them, when its tally matches the graph: no walk of the
// graph at all. The bound follows from what the decode read: every place of every object,
// every key of every encoded form and every object written in full took at least one value
// of the pass's budget, and none takes more than twice the largest value plus its
// punctuation; a later place of a small container (or of an object met inside itself) may
// take a copy of it instead of a reference.
std::shared_ptr<const ObjectPlaces> placesFromTally(const DecodedArchive& archive, bool withData,
                                                    const PlaceTally& tally) {
  static_assert(PlaceTally::kSmallMembers >= kMaxCopiedMembers);
  static_assert(PlaceTally::kKeptData <= kMaxTriedData);
  auto places = std::make_shared<ObjectPlaces>();
  places->withData = withData;
  places->marks.resize(tally.entries.size());
  for (std::size_t number = 0; number < tally.entries.size(); ++number) {
    const std::uint8_t count = tally.entries[number] & PlaceTally::kCount;
    places->marks[number] = (count >= 1 ? kReached : 0) | (count >= 2 ? kShared : 0);
  }
  if (withData) {
    // Plain data unless its bytes decode; a few are tried (writing tries them all).
    if (tally.moreListData) return places;
    for (const foundation::NSData* data : tally.listData) {
      if (decodeNestedPropertyList(data->bytes(), archive.unarchiver->sharedZone()) != nullptr) {
        return places;
      }
    }
  }
  const std::uint64_t text = plus(6 * std::uint64_t{tally.longestText}, 4);  // see stringBound
  const std::uint64_t value = std::max(
      {plus(kContainerBound, plus(kNumberBound, text)),  // a class object, a URL
       dataBound(tally.largestData), tally.fineTime ? kFineDateBound : kDateBound, kUuidBound});
  const Wide perValue = Wide{2} * value + 2 * kContainerBound + 4 * kMemberBound;
  const Wide perCopy = kContainerBound + Wide{2 * kMaxCopiedMembers} * (kMemberBound + Wide{value});
  const Wide bound = 2 + Wide{archive.unarchiver->valuesRead()} * perValue +
                     Wide{tally.laterSmallPlaces} * perCopy;
  if (bound <= UINT64_MAX) places->sizeBound = static_cast<std::uint64_t>(bound);
  return places;
}

std::shared_ptr<const ObjectPlaces> countPlaces(const DecodedArchive& archive, bool withData) {
  const PlaceTally* tally = archive.unarchiver->placeTally();
  if (tally != nullptr && tally->exact) return placesFromTally(archive, withData, *tally);
  return PlaceCounter(archive, withData).run(archive.roots);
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
    document.places = list.placesOfObjects(decodesNested(), countPlaces);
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

void writeJson(const DecodedPropertyList& list, OutputStream& out, const JsonOptions& options) {
  JsonWalk(out, options).run(list);
}

std::uint64_t jsonSize(const DecodedPropertyList& list, const JsonOptions& options) {
  OutputStream structure(OutputStream::kDiscard);
  JsonWalk walk(structure, options, true);
  walk.run(list);
  return walk.size();
}

bool tallyAgreesWithWalk(const DecodedPropertyList& list, bool withData) {
  if (!list.isKeyedArchive()) return true;
  const DecodedArchive& archive = list.archive();
  const PlaceTally* tally = archive.unarchiver->placeTally();
  if (tally == nullptr || !tally->exact) return true;
  const std::shared_ptr<const ObjectPlaces> walked =
      PlaceCounter(archive, withData).run(archive.roots);
  const std::shared_ptr<const ObjectPlaces> counted = placesFromTally(archive, withData, *tally);
  if (walked->marks.size() != counted->marks.size()) return false;
  for (std::uint32_t number = 1; number < walked->marks.size(); ++number) {
    const NSObject* object = archive.unarchiver->decodedObject(number);
    if (object == nullptr || walked->numberOf(*object) != number) continue;
    if ((walked->marks[number] & (kReached | kShared)) !=
        (counted->marks[number] & (kReached | kShared))) {
      return false;
    }
  }
  return true;
}

std::optional<std::uint64_t> jsonSizeBound(const DecodedPropertyList& list,
                                           const JsonOptions& options, std::uint64_t within) {
  // Neither bound counts indentation or the class chains that each placeholder would name
  // again.
  if (!list.isKeyedArchive() || options.indent > 0 || options.classChains) return std::nullopt;
  const bool withData = options.decodeNestedPropertyLists;
  const std::optional<std::uint64_t> bound = list.placesOfObjects(withData, countPlaces)->sizeBound;
  if (bound && *bound <= within) return bound;
  // The decode's count bounds every value by the largest: one long string or data makes it
  // loose. The walk measures each place, at a fraction of the cost of sizing exactly.
  const PlaceTally* tally = list.archive().unarchiver->placeTally();
  if (tally == nullptr || !tally->exact) return bound;
  const std::optional<std::uint64_t> walked =
      PlaceCounter(list.archive(), withData).run(list.archive().roots)->sizeBound;
  return walked && (!bound || *walked < *bound) ? walked : bound;
}

}  // namespace arcsift
