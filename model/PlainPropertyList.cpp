/*
 * Builds the objects of a plain property list and decides whether a list is a keyed archive
 * instead. The builder walks the document depth first with its own stack of open containers:
 * make() creates the object for a node and pushes a container that has members, and build() fills
 * the topmost one until none is left. A budget of values and a nesting limit bound the work,
 * because references in a binary list can make a small input expand enormously. Objects belong to
 * the caller's zone.
 */
#include "model/PlainPropertyList.h"

#include <string>
#include <string_view>
#include <vector>

#include "foundation/archive/KeyedUnarchiver.h"
#include "foundation/runtime/Collections.h"
#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/Text.h"
#include "foundation/runtime/Values.h"

namespace arcsift {

using foundation::NodeId;
using foundation::NodeKind;
using foundation::NSObject;
using foundation::PropertyListDocument;
using foundation::PropertyListError;

namespace {

// Compares a key as text, whatever its stored encoding. A key that is not a string never matches.
bool keyIs(const PropertyListDocument& document, NodeId key, std::string_view text) {
  if (document.kind(key) != NodeKind::String) return false;
  foundation::StringBytes stored = document.string(key);
  if (stored.encoding == foundation::StringBytes::Encoding::Utf16BigEndian) {
    std::string converted;
    foundation::appendUtf16BigEndianAsWtf8(stored.bytes, converted);
    return converted == text;
  }
  std::string_view raw(reinterpret_cast<const char*>(stored.bytes.data()), stored.bytes.size());
  // Bytes marked Ascii may still hold values above 0x7F, which text() reads as Latin-1. For those,
  // equal raw bytes would not mean equal text, so they do not match.
  return raw == text && (stored.encoding == foundation::StringBytes::Encoding::Utf8 ||
                         foundation::isAscii(stored.bytes));
}

// Builds a plain property list's value as objects, with an explicit stack. Every node is
// read here, so damage shows before anything is written; a node that binary references
// reach from several places becomes one object per place, within the values budget.
class PlainListBuilder {
 public:
  // The budget grows with the input's size, plus a fixed allowance that keeps very small inputs
  // from being refused. Every node made takes one from it, keys and containers included.
  PlainListBuilder(const PropertyListDocument& document, foundation::ObjectZone& zone,
                   std::size_t byteCount)
      : document_(document),
        zone_(zone),
        valuesLeft_(foundation::NSKeyedUnarchiver::kValuesPerByte * byteCount +
                    foundation::NSKeyedUnarchiver::kValueAllowance),
        byteCount_(byteCount) {}

  // A container is attached to its owner while still empty and filled afterwards. For [[1], 2] the
  // inner array is made, added and pushed, then receives 1 and is popped, and only then is 2 read.
  // The root pointer stays good throughout, since the zone holds the object and the stack only
  // refers to it.
  NSObject* build() {
    NSObject* root = make(document_.root());
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      // Popped only once its last member is finished, so the stack's size is the true depth while
      // that member is being built.
      if (frame.next == frame.count) {
        frames_.pop_back();
        continue;
      }
      // Advanced before make(), because `frame` may dangle once a child has been pushed.
      const std::size_t index = frame.next++;
      // make() may push a frame, which moves the frames: the owner is named by its place.
      const std::size_t owner = frames_.size() - 1;
      if (frame.kind != NodeKind::Dictionary) {
        NSObject* element = make(document_.element(frame.node, index, frame.cursor));
        add(frames_[owner], element);
        continue;
      }
      // Pairs come as key, then value: index 2k is key k, 2k + 1 its value.
      const std::size_t pair = index / 2;
      const NodeId node =
          index % 2 == 0 ? document_.key(frame.node, pair) : document_.value(frame.node, pair);
      NSObject* member = make(node);
      Frame& dictionary = frames_[owner];
      // A key waits in the frame for one round until its value is made. If the key is itself a
      // container, its frame is filled in between, and the waiting key is untouched by that.
      if (index % 2 == 0) {
        dictionary.pendingKey = member;
      } else {
        static_cast<foundation::NSDictionary*>(dictionary.object)
            ->setObjectForKey(zone_, member, dictionary.pendingKey);
      }
    }
    return root;
  }

 private:
  // One open container and how far it has been filled. `next` and `count` are in members, so a
  // dictionary counts each pair as two.
  struct Frame {
    NodeId node;
    NodeKind kind;
    NSObject* object;
    std::size_t next;
    std::size_t count;
    NSObject* pendingKey = nullptr;
    // Each frame has its own cursor, so the walk of an inner array does not disturb that of the
    // outer one.
    PropertyListDocument::ArrayCursor cursor{};
  };

  // Set and OrderedSet are both NSSet objects and differ only in their class, so one branch serves
  // both.
  void add(Frame& frame, NSObject* element) {
    if (frame.kind == NodeKind::Array) {
      static_cast<foundation::NSArray*>(frame.object)->addObject(zone_, element);
    } else {
      static_cast<foundation::NSSet*>(frame.object)->addMember(zone_, element);
    }
  }

  // The object of one node; a container is pushed, to be filled from the loop.
  NSObject* make(NodeId node) {
    // Tested for each node, so shared contents that multiply from level to level stop here instead
    // of filling memory.
    if (valuesLeft_ == 0) {
      throw PropertyListError("reading it takes more values than a property list of " +
                              std::to_string(byteCount_) +
                              " bytes holds (objects share or overlap their contents)");
    }
    --valuesLeft_;
    const foundation::PlatformClasses& classes = foundation::platformClasses();
    std::uint64_t uid = 0;
    // Reads the kind and, for a UID node, its number in one step. `uid` is used only in the Uid
    // case.
    const NodeKind kind = document_.kindAndUid(node, uid);
    switch (kind) {
      case NodeKind::Null:
        return zone_.make<foundation::NSNull>(classes.NSNull);
      case NodeKind::Boolean:
        // Takes no zone: booleans are shared constants, not objects made for each place.
        return foundation::NSNumber::boolean(document_.boolean(node));
      case NodeKind::Integer: {
        const foundation::IntegerValue value = document_.integer(node);
        return foundation::NSNumber::make(zone_,
                                          value.isUnsigned ? foundation::NSNumber::Type::Unsigned
                                                           : foundation::NSNumber::Type::Signed,
                                          value.bits);
      }
      case NodeKind::Real:
        return foundation::NSNumber::makeReal(zone_, document_.real(node));
      case NodeKind::Date:
        return zone_.make<foundation::NSDate>(classes.NSDate, document_.real(node));
      case NodeKind::Data:
        return zone_.make<foundation::NSData>(classes.NSData, document_.data(node));
      case NodeKind::String:
        return zone_.make<foundation::NSString>(classes.NSString, text(node));
      case NodeKind::Uid:
        return zone_.make<PlistUid>(uid);
      case NodeKind::Array:
      case NodeKind::Set:
      case NodeKind::OrderedSet:
      case NodeKind::Dictionary:
        break;
    }
    // Only containers get this far, so scalars at the deepest level are still accepted. An empty
    // container is refused there like a full one. A list that reaches itself through its
    // references also ends here, or at the budget.
    if (frames_.size() >= kMaxNesting) {
      throw PropertyListError("it nests deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    const std::size_t count = document_.count(node);
    NSObject* container;
    if (kind == NodeKind::Array) {
      auto* array = zone_.make<foundation::NSArray>(classes.NSArray);
      // The count comes from the input, so it is used for reserving only if the budget could cover
      // it. With 10 values left and a count of 1000000, nothing is reserved and the budget error
      // comes when the values run out.
      if (count <= valuesLeft_) array->reserve(zone_, count);
      container = array;
    } else if (kind == NodeKind::Dictionary) {
      container = zone_.make<foundation::NSDictionary>(classes.NSDictionary);
    } else {
      container = zone_.make<foundation::NSSet>(kind == NodeKind::Set ? classes.NSSet
                                                                      : classes.NSOrderedSet);
    }
    // A dictionary of 3 pairs needs 6 rounds of the loop, an array of 3 elements needs 3. An empty
    // container is complete already and is not pushed.
    const std::size_t members = kind == NodeKind::Dictionary ? 2 * count : count;
    if (members != 0) frames_.push_back(Frame{node, kind, container, 0, members});
    return container;
  }

  // Returns a view either way: of the input's bytes when they can serve as they are, or of a copy
  // in the zone when they had to be converted. The input must therefore outlive the objects.
  std::string_view text(NodeId node) {
    const foundation::StringBytes stored = document_.string(node);
    std::string_view raw(reinterpret_cast<const char*>(stored.bytes.data()), stored.bytes.size());
    std::string converted;
    switch (stored.encoding) {
      case foundation::StringBytes::Encoding::Utf8:
        return raw;
      case foundation::StringBytes::Encoding::Ascii:
        // Pure ASCII is valid UTF-8 already. Otherwise each byte is taken as Latin-1, so 0xE9
        // becomes the two bytes C3 A9.
        if (foundation::isAscii(stored.bytes)) return raw;
        foundation::appendLatin1AsUtf8(stored.bytes, converted);
        break;
      case foundation::StringBytes::Encoding::Utf16BigEndian:
        foundation::appendUtf16BigEndianAsWtf8(stored.bytes, converted);
        break;
    }
    // `converted` ends with this call, so its text has to move to the zone before a view of it can
    // be returned.
    return zone_.copyText(converted);
  }

  static constexpr std::size_t kMaxNesting = foundation::NSKeyedUnarchiver::kMaxNestingDepth;

  const PropertyListDocument& document_;
  foundation::ObjectZone& zone_;
  std::vector<Frame> frames_;
  std::size_t valuesLeft_;
  std::size_t byteCount_;
};

}  // namespace

const foundation::Class& PlistUid::uidClass() {
  // Made once, on first use, and the same object from then on. Value::kind() depends on that when
  // it compares addresses to recognise a UID.
  static const foundation::Class cls("CF$UID", nullptr, nullptr);
  return cls;
}

NSObject* objectsOfPropertyList(const PropertyListDocument& document, foundation::ObjectZone& zone,
                                std::size_t byteCount) {
  return PlainListBuilder(document, zone, byteCount).build();
}

bool isKeyedArchive(const PropertyListDocument& document) {
  const NodeId root = document.root();
  if (document.kind(root) != NodeKind::Dictionary) return false;
  std::optional<NodeId> objects, top;
  const std::size_t count = document.count(root);
  for (std::size_t i = 0; i < count; ++i) {
    // The two keys may come in any order among others. If one is repeated, the first counts.
    const NodeId key = document.key(root, i);
    if (!objects && keyIs(document, key, "$objects")) objects = document.value(root, i);
    if (!top && keyIs(document, key, "$top")) top = document.value(root, i);
  }
  // Both keys must be there with the right kinds. A dictionary whose $objects is a string, for
  // example, is read as a plain list and not reported as damaged.
  return objects && top && document.kind(*objects) == NodeKind::Array &&
         document.kind(*top) == NodeKind::Dictionary;
}

}  // namespace arcsift
