#include "foundation/runtime/Collections.h"

#include <algorithm>

#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/Text.h"
#include "foundation/runtime/Values.h"

namespace foundation {
namespace {

void appendElements(std::string& out, DescriptionContext& context,
                    std::span<NSObject* const> objects) {
  bool first = true;
  for (const NSObject* object : objects) {
    if (!first) out += ", ";
    first = false;
    object->appendDescription(out, context);
  }
}

// Keys that are neither numbers nor strings sort by their descriptions.
constexpr int kDescribedRank = 2;

struct OrderedEntry {
  NSDictionary::Entry entry;
  int rank;             // 0 numbers, 1 strings, kDescribedRank the rest
  std::string keyText;  // the key's description, for kDescribedRank
};

// The entries in printing order (see sortedEntries). Keys are described within `context`
// when one is given, that is inside a description being written, so that a key holding a
// container that is open there reads "(recursion)" and counts towards the nesting limit;
// without one, each key gets a description of its own.
int rankOf(const NSObject* key) {
  return asNumber(key) ? 0 : asString(key) ? 1 : kDescribedRank;
}

std::vector<OrderedEntry> orderEntries(const NSDictionary& dictionary,
                                       DescriptionContext* context) {
  std::vector<OrderedEntry> ordered;
  ordered.reserve(dictionary.entries().size());
  for (const NSDictionary::Entry& entry : dictionary.entries()) {
    OrderedEntry item{entry, rankOf(entry.first), std::string()};
    if (item.rank == kDescribedRank) {
      if (context != nullptr) {
        entry.first->appendDescription(item.keyText, *context);
      } else {
        item.keyText = entry.first->description();
      }
    }
    ordered.push_back(std::move(item));
  }
  std::stable_sort(
      ordered.begin(), ordered.end(), [](const OrderedEntry& x, const OrderedEntry& y) {
        if (x.rank != y.rank) return x.rank < y.rank;
        if (x.rank == 0) return asNumber(x.entry.first)->compare(*asNumber(y.entry.first)) < 0;
        if (x.rank == 1) {
          return compareUtf16(asString(x.entry.first)->text(), asString(y.entry.first)->text()) < 0;
        }
        return compareUtf16(x.keyText, y.keyText) < 0;
      });
  return ordered;
}

}  // namespace

// ---- NSArray ----

void NSArray::appendDescription(std::string& out, DescriptionContext& context) const {
  if (!context.enter(this)) {
    out += "(recursion)";
    return;
  }
  out += '(';
  appendElements(out, context, objects());
  out += ')';
  context.leave();
}

// ---- NSDictionary ----

NSDictionary::NSDictionary(const Class* cls) : NSObject(cls) {}

NSDictionary::~NSDictionary() = default;

void NSDictionary::buildIndex(ObjectZone& zone) {
  zone.destroyWithZone(this);  // first, so that the index is freed once it exists
  index_.build(entries_.size(), [this](std::size_t i) { return keyAt(i); });
}

NSObject* NSDictionary::objectForKey(const NSObject* key) const {
  if (index_.built()) {
    const std::uint32_t position = index_.find(key, [this](std::size_t i) { return keyAt(i); });
    return position == PositionTable::kNoPosition ? nullptr : entries_[position].second;
  }
  for (const Entry& entry : entries_) {
    if (entry.first->isEqual(key)) return entry.second;
  }
  return nullptr;
}

void NSDictionary::setObjectForInternedKey(ObjectZone& zone, NSObject* object, NSObject* key) {
  if (index_.built()) return setObjectForKey(zone, object, key);
  for (Entry& entry : entries_) {
    if (entry.first == key) {
      entry.second = object;
      return;
    }
  }
  entries_.push_back(zone, Entry{key, object});
  if (entries_.size() >= kIndexThreshold) buildIndex(zone);
}

void NSDictionary::addObjectForNewKey(ObjectZone& zone, NSObject* object, NSObject* key) {
  entries_.push_back(zone, Entry{key, object});
  if (index_.built()) {
    index_.add(entries_.size() - 1, [this](std::size_t i) { return keyAt(i); });
  } else if (entries_.size() >= kIndexThreshold) {
    buildIndex(zone);
  }
}

void NSDictionary::setObjectForKey(ObjectZone& zone, NSObject* object, NSObject* key) {
  if (!index_.built()) {
    for (Entry& entry : entries_) {
      if (entry.first->isEqual(key)) {
        entry.second = object;
        return;
      }
    }
    entries_.push_back(zone, Entry{key, object});
    if (entries_.size() >= kIndexThreshold) buildIndex(zone);
    return;
  }
  const auto keyOf = [this](std::size_t i) { return keyAt(i); };
  const std::uint32_t position = index_.find(key, keyOf);
  if (position != PositionTable::kNoPosition) {
    entries_[position].second = object;
    return;
  }
  entries_.push_back(zone, Entry{key, object});
  index_.add(entries_.size() - 1, keyOf);
}

void NSDictionary::appendDescription(std::string& out, DescriptionContext& context) const {
  if (!context.enter(this)) {
    out += "(recursion)";
    return;
  }
  out += '{';
  bool first = true;
  for (const OrderedEntry& ordered : orderEntries(*this, &context)) {
    const Entry& entry = ordered.entry;
    if (!first) out += ' ';
    first = false;
    // A key that the ordering described is written from that text: describing it again
    // would double the work at every level of dictionaries used as keys.
    if (ordered.rank == kDescribedRank) {
      out += ordered.keyText;
    } else {
      entry.first->appendDescription(out, context);
    }
    out += " = ";
    entry.second->appendDescription(out, context);
    out += ';';
  }
  out += '}';
  context.leave();
}

// ---- NSSet and NSOrderedSet ----

bool NSSet::holdsEqual(const NSObject* member, std::size_t count) const {
  if (index_.built()) {
    return index_.find(member, [this](std::size_t i) { return memberAt(i); }) !=
           PositionTable::kNoPosition;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (objects_[i] == member || objects_[i]->isEqual(member)) return true;
  }
  return false;
}

void NSSet::indexMember(ObjectZone& zone, std::size_t position) {
  const auto keyOf = [this](std::size_t i) { return memberAt(i); };
  if (index_.built()) {
    index_.add(position, keyOf);
  } else if (position + 1 >= kIndexThreshold) {
    zone.destroyWithZone(this);  // first, so that the index is freed once it exists
    index_.build(position + 1, keyOf);
  }
}

void NSSet::addMember(ObjectZone& zone, NSObject* member) {
  if (holdsEqual(member, objects_.size())) return;
  objects_.push_back(zone, member);
  indexMember(zone, objects_.size() - 1);
}

void NSSet::appendDescription(std::string& out, DescriptionContext& context) const {
  if (!context.enter(this)) {
    out += "(recursion)";
    return;
  }
  out += "{(";
  appendElements(out, context, objects());
  out += ")}";
  context.leave();
}

// ---- Ordering ----

int compareUtf16(std::string_view left, std::string_view right) {
  const std::size_t length = std::min(left.size(), right.size());
  const auto byte = [](std::string_view text, std::size_t at) {
    return static_cast<unsigned char>(text[at]);
  };
  std::size_t i = 0;
  while (i < length && left[i] == right[i]) ++i;
  if (i == length) {
    if (left.size() == right.size()) return 0;
    return left.size() < right.size() ? -1 : 1;
  }
  // Where one of them is ASCII, both bytes start a character, and any other character's
  // first code unit is above U+007F.
  if (byte(left, i) < 0x80 || byte(right, i) < 0x80) return byte(left, i) < byte(right, i) ? -1 : 1;
  // Byte order is code-point order, which UTF-16 does not follow: a character above U+FFFF
  // is a surrogate pair, below U+E000, and a lone surrogate is compared with the pair's
  // first unit, then what follows it with the second. So the code units are compared from
  // the start of the character where the texts part; both texts agree before it.
  std::size_t start = i;
  while (start > 0 && i - start < 3 && (byte(left, start) & 0xC0) == 0x80 &&
         (byte(right, start) & 0xC0) == 0x80) {
    --start;
  }
  Utf16Units a(left.substr(start)), b(right.substr(start));
  for (;;) {
    char16_t x, y;
    const bool moreLeft = a.next(x), moreRight = b.next(y);
    if (!moreLeft || !moreRight) return moreLeft == moreRight ? 0 : moreLeft ? 1 : -1;
    if (x != y) return x < y ? -1 : 1;
  }
}

namespace {

// Stable, and without the temporary buffer of std::stable_sort for the small dictionaries
// that make up most archives.
template <typename T, typename Less>
void stableSort(std::vector<T>& items, Less less) {
  if (items.size() > 32) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    T item = items[i];
    std::size_t j = i;
    for (; j > 0 && less(item, items[j - 1]); --j) items[j] = items[j - 1];
    items[j] = item;
  }
}

}  // namespace

void sortedEntries(const NSDictionary& dictionary, std::vector<NSDictionary::Entry>& entries) {
  bool allStrings = true, anyDescribed = false;
  for (const auto& entry : dictionary.entries()) {
    const int rank = rankOf(entry.first);
    allStrings &= rank == 1;
    anyDescribed |= rank == kDescribedRank;
  }
  if (anyDescribed) {
    // Keys that sort by their descriptions: the general order.
    entries.clear();
    for (const OrderedEntry& ordered : orderEntries(dictionary, nullptr)) {
      entries.push_back(ordered.entry);
    }
    return;
  }
  // Numbers and strings only (string keys only is the case of every placeholder): sorted in
  // place, without descriptions.
  entries.assign(dictionary.entries().begin(), dictionary.entries().end());
  if (allStrings) {
    stableSort(entries, [](const NSDictionary::Entry& x, const NSDictionary::Entry& y) {
      return compareUtf16(static_cast<const NSString*>(x.first)->text(),
                          static_cast<const NSString*>(y.first)->text()) < 0;
    });
    return;
  }
  stableSort(entries, [](const NSDictionary::Entry& x, const NSDictionary::Entry& y) {
    const NSNumber* left = asNumber(x.first);
    const NSNumber* right = asNumber(y.first);
    if (left != nullptr && right != nullptr) return left->compare(*right) < 0;
    if (left != nullptr || right != nullptr) return left != nullptr;
    return compareUtf16(static_cast<const NSString*>(x.first)->text(),
                        static_cast<const NSString*>(y.first)->text()) < 0;
  });
}

}  // namespace foundation
