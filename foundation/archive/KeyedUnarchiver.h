// The keyed unarchiver: turns the objects of a keyed archive into a graph of live objects.
//
// An unarchiver reads one archive (binary or XML property list) through the bytes object
// that it was initialised with. The parsed form of those bytes is cached on the bytes object
// and shared by every unarchiver over it; the objects that one unarchiver decodes belong to
// its own zone, which goes when the unarchiver and every `ObjectRef` into the zone are gone.
//
// Decoding follows the archive's structure: `decodeObjectForKey` at the top level reads
// `$top`; inside an object's `initWithCoder` it reads that object's encoded form. Each
// stored object is decoded once per unarchiver; classes are resolved by name, once per
// class description, through `classNamed`: in the class registry unless a subclass says
// otherwise. A name that is not found raises NSInvalidUnarchiveOperationException with
// the reason "*** -[CLASS decodeObjectForKey:]: cannot decode object of class (NAME)...",
// CLASS being the unarchiver's own class name. Damage that the property-list reader sees
// raises PropertyListError; damage in the archive's structure raises
// NSInconsistentArchiveException.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/archive/ArchiveBytes.h"
#include "foundation/plist/PropertyList.h"
#include "foundation/runtime/Hashing.h"
#include "foundation/runtime/Object.h"
#include "foundation/runtime/ObjectZone.h"
#include "foundation/runtime/Values.h"

namespace foundation {

class NSArray;

// A strong reference to a decoded object: it keeps the object's zone alive.
struct ObjectRef {
  std::shared_ptr<ObjectZone> zone;
  NSObject* object = nullptr;

  explicit operator bool() const { return object != nullptr; }
};

class NSKeyedUnarchiver;

// The encoded form of the object being decoded (or the archive's `$top`): what
// `_blobForCurrentObject` answers.
class EncodedForm {
 public:
  // One key that the encoder wrote, with the node of its value.
  struct Entry {
    NSString* key;
    std::string_view text;  // the key's text, at hand for lookups
    NodeId value;
  };
  // The keys that the encoder wrote, each once, at its first place in file order, without
  // `$class`; `value` is the node of its last occurrence, which every lookup of a key
  // written twice answers. The view stays valid while the object is being decoded, nested
  // decoding included. Keys are interned, so no two entries have equal texts.
  std::span<const Entry> allKeys() const;
  // True when the encoder wrote no key twice.
  bool keysAreDistinct() const;

 private:
  friend class NSKeyedUnarchiver;
  explicit EncodedForm(NSKeyedUnarchiver& unarchiver) : unarchiver_(unarchiver) {}
  NSKeyedUnarchiver& unarchiver_;
};

class NSKeyedUnarchiver : public NSObject {
 public:
  // Nested objects and inline containers deeper than this raise
  // NSInconsistentArchiveException instead of growing the stack.
  static constexpr std::size_t kMaxNestingDepth = 20000;
  // A pass reads at most this many values (keys of encoded forms and values decoded) per
  // byte of the archive, plus kValueAllowance, and raises NSInconsistentArchiveException
  // past that. Each value that a well-formed archive holds takes at least one byte of its
  // own and is read once per pass; only objects that share or overlap their contents
  // (binary references to one container from many places, offsets into one another's
  // bytes) make a small file hold more, and that would grow time and memory beyond any
  // bound of the file's size.
  // A container decoded inline counts kContainerValues more, so that the budget bounds
  // memory as well: a binary container named from many places is decoded again at each (it
  // is not immutable while it decodes), and costs its object and a pointer to it (40 bytes)
  // each time, where a value named again costs a pointer. At 9 values for 40 bytes and 1
  // for 8, 2 values a byte make at most 10 bytes of objects per byte of the file.
  // The allowance lets a small file meet the nesting limit first, containers included.
  static constexpr std::size_t kValuesPerByte = 2;
  static constexpr std::size_t kContainerValues = 8;
  static constexpr std::size_t kValueAllowance = std::size_t{1} << 18;

  explicit NSKeyedUnarchiver(const Class* cls);
  ~NSKeyedUnarchiver() override;

  // Opens the archive: parses the bytes once (cached on `data`) and checks its top level.
  // Throws PropertyListError when the bytes are not a property list, are damaged, or are
  // not a keyed archive (no `$objects` array or no `$top` dictionary).
  void initForReadingWithData(std::shared_ptr<const ArchiveBytes> data);

  // The value under `key` at the current level; nullptr for an absent key, UID 0 and null.
  // A key that the encoded form holds twice answers its later value, here and in every
  // lookup below.
  NSObject* decodeObjectForKey(std::string_view key);
  // The same in `object`, answering whether the key is present at all: one lookup for both.
  bool decodeObjectIfPresentForKey(std::string_view key, NSObject*& object);

  // `_blobForCurrentObject`.
  EncodedForm blobForCurrentObject() { return EncodedForm(*this); }

  // The number of entries of `$objects`, and the object decoded from entry `number` by this
  // unarchiver (nullptr when none was, or the entry decoded to nothing): what names a decoded
  // object by its place in the archive.
  std::uint64_t objectCount() const { return objectCount_; }
  NSObject* decodedObject(std::uint64_t number) const {
    return number < objectCount_ ? decoded_[number] : nullptr;
  }

  // From now on a value that decodes to nothing stands as NSString::nothing() in
  // collections, a key apart from every stored string "nil", instead of the constant string
  // "nil" that equals them (and that `arcsift`'s tree merges with them).
  void keepNothingApart() { keepsNothingApart_ = true; }
  // What a collection holds in place of a value that decoded to nothing.
  NSString* nothing() const {
    return keepsNothingApart_ ? NSString::nothing() : NSString::nilString();
  }

  // The names in the `$classes` array of the class description that the stored object
  // `number` names with its `$class` (the later `$class` of two), in stored order; strings
  // only, anything else in the array passed over. Empty when the object is not a
  // dictionary with a `$class` reference to a description with such an array, or when the
  // array is damaged. Reads the document, never decodes; the texts live in the zone.
  std::vector<std::string_view> classChainOf(std::uint64_t number);
  // The same for the class description at `number` in `$objects` itself.
  std::vector<std::string_view> classChainOfDescription(std::uint64_t number);

  // The number in `$objects` of the object whose initWithCoder runs; 0 at the top level.
  std::uint64_t currentObjectNumber() const {
    return levelCount_ == 0 ? 0 : levels_[levelCount_ - 1].objectNumber;
  }
  // The number in `$objects` of the class description that the `$class` of the object whose
  // initWithCoder runs names; 0 at the top level.
  std::uint64_t currentClassNumber() const;

  ObjectZone& zone() { return *zone_; }

  // What a decode learns of the places where its objects are named, for a reader that would
  // otherwise walk the decoded graph once more to count them (the JSON writer, for its
  // shared objects and its size bound). Kept only when countPlaces() is called before the
  // first decode.
  struct PlaceTally {
    // By number in `$objects`: the references resolved to the entry (kCount, up to 2 for
    // two or more), and kSmallContainer once it decoded as an array, dictionary or set of at
    // most kSmallMembers members or entries.
    static constexpr std::uint8_t kCount = 3, kSmallContainer = 4;
    static constexpr std::size_t kSmallMembers = 16;
    std::vector<std::uint8_t> entries;
    // References resolved to a small container decoded already, or to an object while it
    // decodes (whose size is not known yet).
    std::uint64_t laterSmallPlaces = 0;
    // The longest text of a string, key or class name, and the most bytes of data.
    std::size_t longestText = 0;
    std::size_t largestData = 0;
    // A time of a fraction of a second, not 0: its fixed digits run long.
    bool fineTime = false;
    // Data whose bytes may begin a property list, the first kKeptData of them, and whether
    // there were more.
    static constexpr std::size_t kKeptData = 64;
    std::vector<const NSData*> listData;
    bool moreListData = false;
    // The data nodes placed inline, one bit each by node: one that an entry of `$objects`
    // names as well is one object at places that the counts by entry miss.
    std::vector<std::uint64_t> inlineData;
    // Large data is one object for every node of its bytes (sharedLargeData): those placed
    // inline, by object.
    std::unordered_set<const NSData*> inlineLargeData;
    // False once the decode let go of a reference that it had resolved (a key or member
    // merged with an equal one, a key copied, the bytes taken from a data object) or named
    // one data object from two entries of `$objects`: the counts are then not the graph's.
    bool exact = true;
  };
  void countPlaces();
  const PlaceTally* placeTally() const { return tally_.get(); }
  // The values this pass has read (see kValuesPerByte): at least one for every place of
  // every object and for every key of every encoded form.
  std::uint64_t valuesRead() const { return valueBudget_ - valuesLeft_; }
  // For the platform's initWithCoder: the decode let go of a reference it had resolved.
  void letGoOfPlace() {
    if (tally_ != nullptr) tally_->exact = false;
  }
  // For the platform's initWithCoder: a text, data or time it made from its form.
  void noteText(std::size_t size) {
    if (tally_ != nullptr && size > tally_->longestText) tally_->longestText = size;
  }
  void noteData(const NSData& data);
  void noteTime(double seconds) {
    if (tally_ != nullptr && seconds != 0 && seconds > -1 && seconds < 1) tally_->fineTime = true;
  }
  const std::shared_ptr<ObjectZone>& sharedZone() const { return zone_; }

  // For the platform's own classes' initWithCoder: the typed decodes. Each takes its value
  // stored inline or by a reference into `$objects`, alike; an absent key, UID 0 and the
  // stored "$null" are all nothing (nullptr, nullopt, false). A value of the wrong kind, or
  // a reference to an object whose decoding has not finished (a value whose contents lead
  // back to an object being decoded, itself included), raises
  // NSInconsistentArchiveException naming the object at the current level.
  bool containsValueForKey(std::string_view key);
  // A string, or an NSString object.
  NSString* decodeStringForKey(std::string_view key);
  // Data, or an NSData object's bytes.
  std::optional<std::span<const std::uint8_t>> decodeBytesForKey(std::string_view key);
  // Strings and data of kLargeContent bytes or more decode once per pass for each place
  // and size of their bytes in the file, however many nodes name those bytes: the one
  // object's text is copied once and its hash computed once. This is that NSData for
  // `bytes`, from which objects made of the same bytes take their hash (KeptHash::takeFrom).
  static constexpr std::size_t kLargeContent = 256;
  const NSData& sharedLargeData(std::span<const std::uint8_t> bytes);
  // An integer, a real or a date, as seconds.
  std::optional<double> decodeTimeForKey(std::string_view key);
  // An NSURL object.
  const NSURL* decodeURLForKey(std::string_view key);
  // The elements of the array under `key` decoded one by one; false when absent.
  bool decodeArrayForKey(std::string_view key, ZoneVector<NSObject*>& elements);
  // The same appended to scratch storage, for contents that end up elsewhere.
  bool decodeArrayForKey(std::string_view key, std::vector<NSObject*>& elements);
  // The indexed form PREFIX0, PREFIX1, ... (`prefix` "NS.object." for "NS.object.0", ...):
  // the values decoded in index order up to the first index that is absent, appended to
  // `elements`, nothing stored as NSString::nilString(). Answers how many were read.
  std::size_t decodeIndexedForKeys(std::string_view prefix, ZoneVector<NSObject*>& elements);
  // The paired indexed form KEYPREFIX0, OBJECTPREFIX0, KEYPREFIX1, ... up to the first
  // index where either key is absent: each pair's key, then its object, appended to
  // `elements`. Answers how many pairs were read.
  std::size_t decodeIndexedPairsForKeys(std::string_view keyPrefix, std::string_view objectPrefix,
                                        std::vector<NSObject*>& elements);

  // Scratch storage shared by nested decoding: a stack of decoded elements. A scope takes
  // the top of the stack from its start and gives it back when it ends, so an initWithCoder
  // may append to it while nested decoding does the same above it.
  class ScratchScope {
   public:
    explicit ScratchScope(NSKeyedUnarchiver& coder)
        : elements_(coder.scratch_), mark_(elements_.size()) {}
    ~ScratchScope() { elements_.resize(mark_); }
    ScratchScope(const ScratchScope&) = delete;
    ScratchScope& operator=(const ScratchScope&) = delete;
    std::vector<NSObject*>& elements() { return elements_; }
    std::size_t mark() const { return mark_; }

   private:
    std::vector<NSObject*>& elements_;
    std::size_t mark_;
  };
  [[noreturn]] void failInconsistent(const std::string& what) const;

 protected:
  // The class that decodes the objects of every class description named `className`, asked
  // once per description; nullptr raises the missing-class failure. By default the class
  // registry's class of that name. A subclass that answers classes of its own keeps them
  // alive for as long as the zone's objects (in the zone itself, for instance).
  virtual const Class* classNamed(std::string_view className);

 private:
  friend class EncodedForm;

  // One level of decoding: the encoded form of the object whose initWithCoder runs (or of
  // `$top`), its keys read once. Levels are reused as decoding goes in and out, so their
  // storage is allocated once per depth.
  using Entry = EncodedForm::Entry;
  // The lookup rule, for every encoded form: a key written twice answers its later value
  // (and a `$class` written twice is the later one). It holds by construction: reading the
  // form keeps each key once, at its first place, with the value of its last occurrence, so
  // a form that repeats one key millions of times costs one entry.
  struct Level {
    std::uint64_t objectNumber = 0;  // of the object decoded at this level; 0 at the top
    std::vector<Entry> entries;      // each key once, in file order, without $class
    std::optional<NodeId> classReference;
    std::uint64_t classNumber = 0;  // what classReference names, once classForObject read it
    std::size_t hint = 0;  // where the next key lookup starts: keys are mostly read in order
    bool distinct = true;  // the encoder wrote no key twice
    // For large encoded forms read out of order (an ordered set's NS.object.N keys in any
    // order): each key's place in `entries`, built on the first lookup that the hint misses.
    std::unordered_map<std::string_view, std::size_t, TextHash> index;
  };
  static constexpr std::size_t kIndexedLevel = 32;
  static constexpr std::size_t kSmallLevel = 16;
  class Depth;
  class LevelScope;

  Level& currentLevel() { return levels_[levelCount_ - 1]; }
  // Reads the encoded form `dictionary` into a new innermost level; or, with `pairsRead`,
  // the form whose pairs pairScratch_ holds already (at most kPairsPiece).
  void enterLevel(NodeId dictionary, std::uint64_t objectNumber, bool pairsRead = false);

  // The value node of `key` at the current level. Keys are mostly asked for in the order
  // the encoder wrote them, so the place after the last key found is tried first.
  std::optional<NodeId> findKey(std::string_view key) {
    Level& level = currentLevel();
    std::size_t count = level.entries.size();
    if (count != 0) {
      const Entry& entry = level.entries[level.hint];
      // Placeholders ask with the very text of the interned key: the same bytes.
      if ((entry.text.data() == key.data() && entry.text.size() == key.size()) ||
          entry.text == key) {
        level.hint = level.hint + 1 < count ? level.hint + 1 : 0;
        return entry.value;
      }
    }
    return findKeyElsewhere(level, key);
  }
  std::optional<NodeId> findKeyElsewhere(Level& level, std::string_view key);
  // While enterLevel reads a form: the entry of `key` among the level's entries so far, or
  // null; and the bookkeeping of the entry just added.
  Entry* findEntry(Level& level, const NSString* key);
  void placeLastEntry(Level& level);
  std::size_t keySlot(const NSString* key) const;
  static constexpr std::uint32_t kNoPlace = UINT32_MAX;
  // Entries reserved up front at most, and the pairs of a form read at once at most.
  static constexpr std::size_t kReservedEntries = 4096;
  static constexpr std::size_t kPairsPiece = std::size_t{1} << 16;
  // A typed decode's value: the node itself, or the stored node that a reference names.
  struct ResolvedValue {
    NodeId node;
    NodeKind kind;
    std::uint64_t uid;  // of the reference; 0 for a value stored inline
  };
  // The value at `node` for a typed decode of `key` (the one rule of every typed decode: a
  // value stored inline or by reference alike); nullopt for nothing (UID 0, the stored
  // "$null"). Raises for a reference past `$objects` or to an object being decoded.
  std::optional<ResolvedValue> resolveValue(NodeId node, std::string_view key) {
    std::uint64_t uid = 0;
    NodeKind kind = document_->kindAndUid(node, uid);
    if (kind != NodeKind::Uid) return ResolvedValue{node, kind, 0};
    return resolveReference(uid, key);
  }
  std::optional<ResolvedValue> resolveReference(std::uint64_t uid, std::string_view key);
  // resolveValue of the value under `key`; nullopt for an absent key too.
  std::optional<ResolvedValue> resolveKey(std::string_view key) {
    std::optional<NodeId> node = findKey(key);
    if (!node) return std::nullopt;
    return resolveValue(*node, key);
  }
  // The stored object that a resolved reference names, when it has `family`; raises "KEY is
  // not WHAT" for anything else.
  NSObject* decodeReferenceOfFamily(const ResolvedValue& value, ObjectFamily family,
                                    std::string_view key, const char* what);
  NSObject* decodeValue(NodeId node, std::string_view key);
  template <typename Add>
  std::size_t decodeIndexed(std::string_view prefix, Add add);
  [[noreturn]] void failReferencePast(std::uint64_t uid) const;
  template <typename Reserve, typename Add>
  bool decodeArray(std::string_view key, Reserve reserve, Add add);
  NSString* keyString(NodeId keyNode) {
    const KeySlot& slot = recentKeys_[keyNode % recentKeys_.size()];
    if (slot.string != nullptr && slot.node == keyNode) return slot.string;
    return internKey(keyNode);
  }
  NSString* internKey(NodeId keyNode);
  std::string_view stringText(NodeId node) { return textOf(document_->string(node)); }
  std::string_view textOf(const StringBytes& stored);
  NSObject* decodeInline(NodeId node);
  NSObject* decodeReference(std::uint64_t uid) {
    // An object decoded already: the common case, inline.
    if (uid != 0 && uid < objectCount_) {
      if (tally_ != nullptr) countPlace(uid);
      if (NSObject* decoded = decoded_[uid]) return decoded;
    }
    return decodeReferenceFirst(uid);
  }
  void countPlace(std::uint64_t uid);
  // Data placed inline at `node`, and data that an entry of `$objects` decoded from it.
  void tallyInlineData(NodeId node, const NSData& data);
  void tallyStoredData(NodeId node, std::uint64_t uid, NSData& data);
  // After an object of `$objects` decoded: whether it is a small container.
  void tallyDecoded(std::uint64_t uid, const NSObject* object);
  NSObject* decodeReferenceFirst(std::uint64_t uid);
  NSObject* decodeStoredObject(std::uint64_t uid, NodeId node);
  const Class* classForObject();
  const Class* classOfReference(NodeId classNode, std::uint64_t& classUid);
  NSObject* decodeScalar(NodeId node, NodeKind kind);
  // A string, number, data or date node decoded once per pass: a binary property list may
  // name one node from any number of places (a thousand references to one string cost a
  // thousand pointers, not a thousand strings). Booleans and null are constants already.
  NSObject* decodeSharedScalar(NodeId node, NodeKind kind) {
    ScalarSlot& slot = scalars_[node & scalarMask_];
    if (slot.object != nullptr && slot.node == node) return slot.object;
    return decodeScalarIntoSlot(node, kind, slot);
  }
  struct ScalarSlot {
    NodeId node;
    NSObject* object;  // nullptr while the slot is empty
  };
  NSObject* decodeScalarIntoSlot(NodeId node, NodeKind kind, ScalarSlot& slot);
  NSString* makeString(NodeId node);
  NSData* makeData(NodeId node);
  // See kLargeContent: the objects, by the place, size and form of their stored bytes (data,
  // or a string in one of its encodings: the same bytes read as ASCII and as UTF-16 are two
  // strings).
  struct StoredBytes {
    const void* at;
    std::size_t size;
    std::uint8_t form;  // kDataForm, else kStringForm + the string's encoding
    bool operator==(const StoredBytes&) const = default;
  };
  static constexpr std::uint8_t kDataForm = 0, kStringForm = 1;
  struct StoredBytesHash {
    std::size_t operator()(const StoredBytes& bytes) const;
  };
  std::unordered_map<StoredBytes, NSObject*, StoredBytesHash> largeContents_;
  // Takes `count` values from the pass's budget; raises when it is spent.
  void spendValues(std::size_t count) {
    if (count > valuesLeft_) [[unlikely]]
      failBudget();
    valuesLeft_ -= count;
  }
  [[noreturn]] void failBudget();
  // See releaseAt_.
  // Gives back the file's pages behind `node`, the object just decoded, or behind the
  // furthest text copied, whichever lies further on.
  void releaseFilePages(NodeId node);
  [[noreturn]] void failMissingClass(const std::string& className) const;
  std::vector<std::string_view> readClassChain(std::uint64_t number);
  std::vector<std::string_view> readDescriptionChain(std::uint64_t classUid);

  std::shared_ptr<const ArchiveBytes> data_;
  const PropertyListDocument* document_ = nullptr;
  std::shared_ptr<ObjectZone> zone_;
  NodeId objects_ = 0;
  PropertyListDocument::ArrayCursor objectsCursor_;
  std::uint64_t objectCount_ = 0;
  bool keepsNothingApart_ = false;
  std::vector<NSObject*> decoded_;
  struct KeySlot {
    NodeId node = 0;
    NSString* string = nullptr;
  };
  std::array<KeySlot, 256> recentKeys_{};
  std::unordered_map<std::string_view, NSString*, TextHash> keyStrings_;  // texts in the zone
  NSString* classKey_ = nullptr;                                          // the interned "$class"
  std::unordered_map<std::uint64_t, const Class*, WordHash> classes_;     // by $class UID
  // The class found for each recent `$class` node: binary archives share one reference
  // object among all the objects of a class.
  struct ClassSlot {
    NodeId node = 0;
    const Class* cls = nullptr;
    std::uint64_t number = 0;  // of the class description
  };
  std::array<ClassSlot, 64> recentClasses_{};
  // The scalar last decoded at each slot, by node number modulo the table size: exact for
  // every property list of fewer nodes than slots (a binary one of references of 1 or 2
  // bytes). The table has a slot per two bytes of the file, which is more than its nodes,
  // up to kScalarSlots, so a small file
  // neither clears nor faults in more than it can use; a large one's pages are mapped zero
  // and faulted in only where scalars land.
  static constexpr std::size_t kScalarSlots = std::size_t{1} << 16;
  std::size_t scalarMask_ = 0;  // the table's slots less one, a power of two
  struct FreeSlots {
    void operator()(ScalarSlot* slots) const;
  };
  std::unique_ptr<ScalarSlot[], FreeSlots> scalars_;
  // The string last made from each recent text, by the text's address: binary objects whose
  // offset-table entries name the same bytes are one string too.
  struct TextSlot {
    const char* at = nullptr;
    std::size_t size = 0;
    NSString* string = nullptr;
  };
  std::array<TextSlot, 1024> recentTexts_{};
  // Data below kLargeContent bytes whose bytes lie in the file (copyFrom_, copyLength_) is
  // copied into the zone too, as such strings are: small data sits among the objects on the
  // file's pages, and writing it (the JSON's base64) would otherwise fault in again every
  // page that decoding gave back. The copy last made of each recent place in the file, by
  // its address, serves every node that names the same bytes.
  struct BytesSlot {
    const std::uint8_t* at = nullptr;
    std::size_t size = 0;
    const std::uint8_t* copy = nullptr;
  };
  std::array<BytesSlot, 1024> recentBytes_{};
  // `bytes` as decoded objects keep them: a copy in the zone for small bytes of the file
  // (see recentBytes_), else the bytes themselves.
  std::span<const std::uint8_t> keptBytes(std::span<const std::uint8_t> bytes);
  // A large binary archive is mapped and decoded in place, mostly front to back: each time
  // the zone has grown by kReleaseEvery bytes, the file's pages behind the decoding are
  // given back (ArchiveBytes::releaseResidentPages), so that the file and the graph do not
  // both count in full. Strings whose texts lie in the file (copyFrom_, copyLength_) are
  // then copied into the zone, so that printing them does not fault the whole file in
  // again; the furthest of those texts (copiedUpTo_, an offset) marks where decoding is,
  // and the pages up to kReleaseMargin before it go. The pages ahead stay as mapping
  // loaded them, so a single pass faults nothing in twice. Objects that hold no string of
  // the file (placeholders of numbers, dates, data; strings decoded as members of one large
  // array) mark where decoding is by their own place in the file, read when pages go.
  static constexpr std::size_t kReleaseEvery = std::size_t{16} << 20;
  static constexpr std::size_t kReleaseMargin = std::size_t{1} << 20;
  std::size_t releaseAt_ = SIZE_MAX;
  std::uintptr_t copyFrom_ = 0;
  std::size_t copyLength_ = 0;
  std::size_t copiedUpTo_ = 0;
  std::vector<Level> levels_;  // the first levelCount_ are in use
  std::size_t levelCount_ = 0;
  // One bit per object of $objects: set while the object's initWithCoder runs.
  std::vector<std::uint64_t> underway_;
  bool isUnderway(std::uint64_t uid) const { return (underway_[uid / 64] >> (uid % 64)) & 1; }
  // findEntry's table of places in the entries of the level being read; empty while the
  // level is small or no key bits have collided.
  std::vector<std::uint32_t> keyPlaces_;
  std::vector<PropertyListDocument::Pair> pairScratch_;
  std::vector<NSObject*> scratch_;  // see ScratchScope
  std::size_t depth_ = 0;
  const char* stackLimit_;      // decodingStackLimit() where the unarchiver was made
  std::size_t valuesLeft_ = 0;  // of this pass's budget (kValuesPerByte)
  std::size_t valueBudget_ = 0;
  std::unique_ptr<PlaceTally> tally_;
  std::string_view currentKey_;
};

}  // namespace foundation
