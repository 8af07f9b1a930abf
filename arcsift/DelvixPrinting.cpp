// The printing operations: the leaf, array, dictionary and placeholder rules.
//
// The walk is depth first with an explicit stack, so the depth of a graph never decides how
// deep the C++ stack goes. Placeholders enter the visited set at their first visit and stay
// for the whole walk (the set is a mark that each placeholder carries for the walk); an array
// or dictionary met again while it is still being walked prints "(recursion)" instead of
// looping.
#include "arcsift/DelvixPrinting.h"

#include <array>
#include <charconv>
#include <unordered_set>

#include "arcsift/Morphic.h"
#include "foundation/runtime/Collections.h"
#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/Text.h"
#include "foundation/runtime/Values.h"

namespace arcsift {

using foundation::NSObject;

namespace {

// What a data object prints as: its length, never its bytes.
void appendDataText(std::string& out, const foundation::NSData& data) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, data.length()).ptr;
  out += "NSData with: ";
  out.append(digits, end);
  out += " Bytes";
}

// A leaf's one-line text, appended to `out`: the data rule, else the leaf's description.
void appendLeafText(std::string& out, const NSObject& leaf) {
  if (leaf.family() == foundation::ObjectFamily::Data) {
    return appendDataText(out, static_cast<const foundation::NSData&>(leaf));
  }
  foundation::DescriptionContext context;
  leaf.appendDescription(out, context);
}

// Two spaces per level.
std::size_t gapWidth(std::int64_t level) {
  return static_cast<std::size_t>(level) * 2;
}

class TreeWalk {
 public:
  explicit TreeWalk(foundation::OutputStream& out) : out_(out) {}

  void run(const NSObject& root, std::int64_t level) {
    visit(root, level);
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.next == frame.count) {
        if (frame.container != nullptr) stopWalking(frame.container);
        if (frame.entries.capacity() > 0) spareEntries_.push_back(std::move(frame.entries));
        frames_.pop_back();
        continue;
      }
      std::size_t index = frame.next++;
      std::int64_t level = frame.level;
      if (frame.entries.empty()) {
        visit(*frame.elements[index], level + 1);
        continue;
      }
      // Entries come as key, then value: index 2k is key k, 2k + 1 its value.
      const auto& entry = frame.entries[index / 2];
      if (index % 2 == 0) {
        visit(*entry.first, level + 1);
      } else {
        visit(*entry.second, level + 3);
      }
    }
  }

 private:
  struct Frame {
    const NSObject* container;  // an array or dictionary being walked; null for placeholders
    std::span<NSObject* const> elements;
    std::vector<foundation::NSDictionary::Entry> entries;
    std::size_t next;
    std::size_t count;
    std::int64_t level;
  };

  // Texts are WTF-8: a lone surrogate is written as U+FFFD.
  void line(std::int64_t level, std::string_view text) {
    if (surrogates_ && foundation::holdsSurrogate(text)) [[unlikely]] {
      text = foundation::utf8ForWriting(text, written_);
    }
    out_.writeLine(gapWidth(level), text);
  }

  // The arrays and dictionaries being walked are those with a frame on the stack: found by
  // looking through the frames while the stack is shallow, through a set once it is deep.
  bool startWalking(const NSObject* container) {
    if (!deep_) {
      for (const Frame& frame : frames_) {
        if (frame.container == container) return false;
      }
      if (frames_.size() < kShallow) return true;
      deep_ = true;
      for (const Frame& frame : frames_) {
        if (frame.container != nullptr) walking_.insert(frame.container);
      }
    }
    return walking_.insert(container).second;
  }
  void stopWalking(const NSObject* container) {
    if (deep_) walking_.erase(container);
  }

  void visit(const NSObject& object, std::int64_t level) {
    switch (object.family()) {
      case foundation::ObjectFamily::Array: {
        if (!startWalking(&object)) return line(level, "(recursion)");
        auto& array = static_cast<const foundation::NSArray&>(object);
        frames_.push_back(Frame{&object, array.objects(), {}, 0, array.count(), level});
        return;
      }
      case foundation::ObjectFamily::Dictionary:
        if (!startWalking(&object)) return line(level, "(recursion)");
        return pushEntries(&object, static_cast<const foundation::NSDictionary&>(object), level);
      case foundation::ObjectFamily::String:
        return line(level, static_cast<const foundation::NSString&>(object).text());
      case foundation::ObjectFamily::Other:
        if (isPlaceholder(object)) {
          if (!static_cast<const Morphic&>(object).markVisited(walk_)) {
            return line(level, "(recursion)");
          }
          line(level, object.className());
          return pushEntries(nullptr, static_cast<const Morphic&>(object).data(), level);
        }
        break;
      default:
        break;
    }
    // Every other leaf: data by its length, the rest by its description.
    text_.clear();
    appendLeafText(text_, object);
    line(level, text_);
  }

  void pushEntries(const NSObject* container, const foundation::NSDictionary& dictionary,
                   std::int64_t level) {
    if (dictionary.count() == 0) {
      if (container != nullptr) stopWalking(container);
      return;
    }
    std::vector<foundation::NSDictionary::Entry> entries;
    if (!spareEntries_.empty()) {
      entries = std::move(spareEntries_.back());
      spareEntries_.pop_back();
    }
    sortEntries(dictionary, entries);
    std::size_t count = entries.size() * 2;
    frames_.push_back(Frame{container, {}, std::move(entries), 0, count, level});
  }

  // Objects of one class list the same keys in the same order, so the order found for one
  // dictionary serves the next whose keys are the very same objects in the same order. A
  // few orders are remembered, since the dictionaries of a record's parts alternate.
  void sortEntries(const foundation::NSDictionary& dictionary,
                   std::vector<foundation::NSDictionary::Entry>& entries) {
    std::span<const foundation::NSDictionary::Entry> source = dictionary.entries();
    for (const RememberedOrder& remembered : remembered_) {
      if (!sameKeys(remembered, source)) continue;
      entries.resize(source.size());
      for (std::size_t i = 0; i < source.size(); ++i) entries[i] = source[remembered.order[i]];
      return;
    }
    foundation::sortedEntries(dictionary, entries);
    if (source.size() > kRememberedKeys) return;
    RememberedOrder& slot = remembered_[nextSlot_];
    nextSlot_ = (nextSlot_ + 1) % remembered_.size();
    slot.keys.clear();
    slot.order.clear();
    for (const auto& entry : source) slot.keys.push_back(entry.first);
    // Keys of a dictionary are distinct objects, so each sorted key names one source place.
    for (const auto& entry : entries) {
      std::size_t place = 0;
      while (source[place].first != entry.first) ++place;
      slot.order.push_back(static_cast<std::uint32_t>(place));
    }
  }

  struct RememberedOrder {
    std::vector<const NSObject*> keys;  // empty: nothing remembered
    std::vector<std::uint32_t> order;
  };
  static bool sameKeys(const RememberedOrder& remembered,
                       std::span<const foundation::NSDictionary::Entry> source) {
    if (remembered.keys.empty() || remembered.keys.size() != source.size()) return false;
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source[i].first != remembered.keys[i]) return false;
    }
    return true;
  }

  static constexpr std::size_t kRememberedKeys = 64;

  foundation::OutputStream& out_;
  std::vector<Frame> frames_;
  std::array<RememberedOrder, 4> remembered_;
  std::size_t nextSlot_ = 0;
  const std::uint64_t walk_ = Morphic::newWalk();  // the visited set: marks of this walk
  static constexpr std::size_t kShallow = 64;
  bool deep_ = false;  // the stack has been deeper than kShallow: `walking_` holds the walked
  std::unordered_set<const NSObject*> walking_;
  std::string text_;     // the description of the current leaf, reused
  std::string written_;  // a line's text with its lone surrogates replaced, reused
  // Whether any text may hold a lone surrogate: texts are decoded before the walk starts.
  const bool surrogates_ = foundation::loneSurrogatesKept();
  // Storage of finished frames' entries, for the next dictionaries.
  std::vector<std::vector<foundation::NSDictionary::Entry>> spareEntries_;
};

}  // namespace

void logYourself(const NSObject* root, foundation::OutputStream& out) {
  if (root == nullptr) return;
  logYourselfLevel(*root, 0, out);
}

void logYourselfLevel(const NSObject& object, std::int64_t level, foundation::OutputStream& out) {
  TreeWalk(out).run(object, level);
}

std::string logString(const NSObject& object) {
  std::string text;
  appendLeafText(text, object);
  return text;
}

std::string gapForLevel(std::int64_t level) {
  return std::string(gapWidth(level), ' ');
}

}  // namespace arcsift
