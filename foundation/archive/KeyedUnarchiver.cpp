/*
 * Turns a keyed archive, a property list whose $objects array holds numbered objects and whose
 * $top dictionary names the roots, into a graph of objects in a zone. initForReadingWithData comes
 * first: it checks the top level, sizes the per-object tables and enters the level of $top. A
 * stored object is decoded by entering a level with its pairs, creating the instance and calling
 * its initWithCoder, which asks back for its keys here and so recurses. decoded_ keeps the results
 * by object number, so a second reference gives the same instance. The nesting limit, the budget
 * of values and the bits of objects underway bound what a damaged archive can cause, and the
 * failure helpers throw exceptions that name the object concerned.
 */
#include "foundation/archive/KeyedUnarchiver.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "foundation/archive/StackGuard.h"
#include "foundation/runtime/ClassRegistry.h"
#include "foundation/runtime/Collections.h"
#include "foundation/runtime/Exception.h"
#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/Text.h"
#include "foundation/runtime/Values.h"

namespace foundation {

// ---- Helpers ----

namespace {

// Compares the text, not the stored form: `$top` stored as the UTF-16 bytes 00 24 00 74 00 6F 00
// 70 equals the four-byte key. Only the UTF-16 case has to build a string.
bool keyEquals(const PropertyListDocument& document, NodeId keyNode, std::string_view key) {
  StringBytes stored = document.string(keyNode);
  if (stored.encoding == StringBytes::Encoding::Utf16BigEndian) {
    std::string text;
    appendUtf16BigEndianAsWtf8(stored.bytes, text);
    return text == key;
  }
  std::string_view raw(reinterpret_cast<const char*>(stored.bytes.data()), stored.bytes.size());
  if (raw != key) return false;
  // A stored single-byte text with bytes above 0x7F reads as Latin-1, never as this UTF-8.
  return stored.encoding == StringBytes::Encoding::Utf8 || isAscii(stored.bytes);
}

// The value of the last pair whose key is the string `key`, in a dictionary read without a
// level (the archive's top dictionary, a class description): the rule of every lookup, the
// later of two equal keys wins. Keys that are not strings are passed over.
std::optional<NodeId> lastValueForKey(const PropertyListDocument& document, NodeId dictionary,
                                      std::string_view key) {
  // The loop does not stop at a match: running on to the last pair is what makes the later of two
  // equal keys win.
  std::optional<NodeId> found;
  std::size_t count = document.count(dictionary);
  for (std::size_t i = 0; i < count; ++i) {
    NodeId keyNode = document.key(dictionary, i);
    if (document.kind(keyNode) == NodeKind::String && keyEquals(document, keyNode, key)) {
      found = document.value(dictionary, i);
    }
  }
  return found;
}

// True when `stored` is the text "$null", which the archiver writes for nothing.
bool isNullMarker(const StringBytes& stored) {
  static constexpr std::string_view kNull = "$null";
  if (stored.encoding == StringBytes::Encoding::Utf16BigEndian) {
    // The loop below reads up to byte 11, so the length must be exactly 12 before it starts.
    if (stored.bytes.size() != 2 * kNull.size()) return false;
    for (std::size_t i = 0; i < kNull.size(); ++i) {
      if (stored.bytes[2 * i] != 0 || stored.bytes[2 * i + 1] != kNull[i]) return false;
    }
    return true;
  }
  // The characters of the marker are all ASCII, where Latin-1 and UTF-8 agree, so unlike keyEquals
  // this needs no look at which single-byte encoding it is.
  return std::string_view(reinterpret_cast<const char*>(stored.bytes.data()),
                          stored.bytes.size()) == kNull;
}

}  // namespace

// Counts one level of nesting for as long as it lives, within the limit of the stack budget
// that the unarchiver was made under (see StackGuard.h).
class NSKeyedUnarchiver::Depth {
 public:
  explicit Depth(NSKeyedUnarchiver& unarchiver) : unarchiver_(unarchiver) {
    // A null limit turns this check off. The comparison takes the stack to grow downwards, so an
    // address below the limit means the budget is used up. It comes before the count is raised, so
    // there is nothing to undo when it throws.
    if (unarchiver_.stackLimit_ != nullptr && currentStackAddress() < unarchiver_.stackLimit_)
        [[unlikely]] {
      throw StackExhausted();
    }
    if (++unarchiver_.depth_ > kMaxNestingDepth) {
      // No destructor runs for an object whose constructor throws, so the count is put back here.
      // With kMaxNestingDepth levels open, the next one fails and the count stays at the limit.
      --unarchiver_.depth_;
      unarchiver_.failInconsistent("objects nest deeper than " + std::to_string(kMaxNestingDepth) +
                                   " levels");
    }
  }
  ~Depth() { --unarchiver_.depth_; }

 private:
  NSKeyedUnarchiver& unarchiver_;
};

// ---- EncodedForm ----

std::span<const EncodedForm::Entry> EncodedForm::allKeys() const {
  // Levels are reused only deeper than the current one, and a level's entries keep their
  // storage when the list of levels grows, so the view outlives nested decoding.
  return unarchiver_.currentLevel().entries;
}

// False once enterLevel has merged a repeated key of the current level. A repeated "$class" does
// not count, since it never becomes an entry.
bool EncodedForm::keysAreDistinct() const {
  return unarchiver_.currentLevel().distinct;
}

// ---- NSKeyedUnarchiver ----

NSKeyedUnarchiver::NSKeyedUnarchiver(const Class* cls)
    : NSObject(cls), zone_(std::make_shared<ObjectZone>()), stackLimit_(decodingStackLimit()) {}

NSKeyedUnarchiver::~NSKeyedUnarchiver() = default;

// Throws NotPropertyListError unless the top level is a dictionary with an $objects array and a
// $top dictionary. No object is decoded yet; only the pairs of $top are read. Every lookup by key
// reads the current level, so this must have run before any decode call.
void NSKeyedUnarchiver::initForReadingWithData(std::shared_ptr<const ArchiveBytes> data) {
  data_ = std::move(data);
  document_ = &data_->document();
  // The zone is shared and may outlive this unarchiver, while its strings and data may point into
  // the bytes.
  zone_->retain(data_);
  const PropertyListDocument& document = *document_;
  NodeId root = document.root();
  if (document.kind(root) != NodeKind::Dictionary) {
    throw NotPropertyListError("the top level is not a dictionary");
  }
  std::optional<NodeId> objects = lastValueForKey(document, root, "$objects");
  std::optional<NodeId> top = lastValueForKey(document, root, "$top");
  if (!objects || document.kind(*objects) != NodeKind::Array) {
    throw NotPropertyListError("the top level has no $objects array");
  }
  if (!top || document.kind(*top) != NodeKind::Dictionary) {
    throw NotPropertyListError("the top level has no $top dictionary");
  }
  objects_ = *objects;
  objectCount_ = document.count(objects_);
  // Indexed by object number. Null means not decoded yet, or decoded to nothing, which is not
  // remembered.
  decoded_.assign(objectCount_, nullptr);
  // One bit for each object, rounded up to whole words: 64 objects take one word, 65 take two.
  underway_.assign((objectCount_ + 63) / 64, 0);
  // A binary object takes a byte and an offset at least, an XML node more.
  std::size_t slots = 64;
  while (slots < kScalarSlots && slots < data_->bytes().size() / 2) slots *= 2;
  zone_->expectInputOf(data_->bytes().size());
  // The slot count is a power of two, so the mask selects a slot with one AND. An input of 1000
  // bytes doubles 64 up to 512, the first power not below 500, and gives the mask 511, unless
  // kScalarSlots stops the doubling earlier.
  scalarMask_ = slots - 1;
  // calloc hands out the slots zeroed without a constructor run over each; FreeSlots must
  // therefore give them back with free.
  scalars_.reset(static_cast<ScalarSlot*>(std::calloc(slots, sizeof(ScalarSlot))));
  if (!scalars_) throw std::bad_alloc();
  // The budget grows with the input, and the allowance leaves room for tiny archives. Without it,
  // a small file whose objects share their contents many times over could expand to an enormous
  // graph.
  valuesLeft_ = kValuesPerByte * data_->bytes().size() + kValueAllowance;
  valueBudget_ = valuesLeft_;
  std::span<const std::uint8_t> bytes = data_->bytes();
  // For a mapped binary list, keptBytes and makeString copy contents out of the file, so that its
  // pages can go back as decoding moves on. The size is tested before memcmp, so a file shorter
  // than six bytes is not read past its end.
  if (data_->isMapped() && bytes.size() >= 6 && std::memcmp(bytes.data(), "bplist", 6) == 0) {
    copyFrom_ = reinterpret_cast<std::uintptr_t>(bytes.data());
    copyLength_ = bytes.size();
    releaseAt_ = zone_->bytesAllocated() + kReleaseEvery;
  }
  // Key texts are interned, so "$class" is recognised by its one string.
  std::string_view classText = zone_->copyText("$class");
  // This must exist before the first enterLevel, which recognises the class reference by comparing
  // key pointers with classKey_.
  classKey_ = zone_->make<NSString>(platformClasses().NSString, classText);
  keyStrings_.emplace(classText, classKey_);
  levelCount_ = 0;
  // $top is entered without a LevelScope, so it stays the outermost level after every stored
  // object is done. Its object number 0 is what failInconsistent prints as "$top".
  enterLevel(*top, 0);
}

// Enters the level of a stored object for the lifetime of the scope; the object is underway
// for as long.
class NSKeyedUnarchiver::LevelScope {
 public:
  LevelScope(NSKeyedUnarchiver& unarchiver, NodeId dictionary, std::uint64_t objectNumber,
             bool pairsRead)
      : unarchiver_(unarchiver),
        word_(unarchiver.underway_[objectNumber / 64]),
        bit_(std::uint64_t{1} << (objectNumber % 64)) {
    // The bit is set only after enterLevel has succeeded. If that throws, this destructor does not
    // run, and a bit set earlier would leave the object marked as underway.
    unarchiver_.enterLevel(dictionary, objectNumber, pairsRead);
    word_ |= bit_;
  }
  ~LevelScope() {
    word_ &= ~bit_;
    // Only the count drops. The level keeps its storage, which the next object at this depth
    // reuses.
    --unarchiver_.levelCount_;
  }

 private:
  NSKeyedUnarchiver& unarchiver_;
  std::uint64_t& word_;  // of underway_, which keeps its size for the pass
  std::uint64_t bit_;
};

// With `pairsRead`, pairScratch_ already holds all the pairs of the dictionary; otherwise they are
// read here. pairScratch_ and keyPlaces_ are shared by all levels, so a level must be filled
// completely before anything nested is decoded, as it is here.
void NSKeyedUnarchiver::enterLevel(NodeId dictionary, std::uint64_t objectNumber, bool pairsRead) {
  // Growing the list moves its levels, and the views of allKeys() must survive.
  static_assert(std::is_nothrow_move_constructible_v<Level>);
  // Levels left by finished objects are taken again first; the list grows only when decoding goes
  // deeper than it has before.
  if (levelCount_ == levels_.size()) levels_.emplace_back();
  Level& level = levels_[levelCount_++];
  level.objectNumber = objectNumber;
  level.entries.clear();
  level.classReference.reset();
  level.classNumber = 0;
  level.hint = 0;
  level.distinct = true;
  if (!level.index.empty()) level.index.clear();
  // The table serves only the level being filled. Empty means that no table has been built, which
  // findEntry and the loop below rely on.
  keyPlaces_.clear();
  try {
    // The pairs come a piece at a time, so that a huge form that repeats its keys holds
    // its distinct keys only.
    const std::size_t count = pairsRead ? pairScratch_.size() : document_->count(dictionary);
    // Spent before any storage is reserved or any pair is read, so the budget is charged for the
    // stated count first.
    spendValues(count);
    // A form that repeats a key holds fewer entries than pairs: beyond a few thousand, the
    // entries grow with the keys instead of being sized by the pairs.
    level.entries.reserve(std::min(count, kReservedEntries));
    // Keys seen, by a few bits of their (interned) string's address: a bit not met before
    // means a key not met before, the common case; a bit met twice means a repeated key or
    // a mere collision, which findEntry tells apart.
    std::uint64_t seen = 0;
    // Pairs read beforehand number at most kPairsPiece, since decodeStoredObject leaves larger
    // dictionaries unread. The loop then runs once over the scratch list; a second round would
    // enter the same pairs again.
    for (std::size_t first = 0; first < count; first += kPairsPiece) {
      if (!pairsRead) {
        document_->pairs(dictionary, first, std::min(kPairsPiece, count - first), pairScratch_);
      }
      for (const auto& pair : pairScratch_) {
        NSString* key = keyString(pair.key);
        // The class reference is kept apart and does not show up in allKeys(). If the key is
        // repeated, the last reference wins.
        if (key == classKey_) {
          level.classReference = pair.value;
          continue;
        }
        // Two strings whose address quotients are 5 and 69 both get bit 5, so a bit already set
        // proves nothing by itself. A clear bit does prove the key new and saves the search.
        const std::uint64_t bit =
            std::uint64_t{1} << ((reinterpret_cast<std::uintptr_t>(key) / sizeof(NSString)) % 64);
        if ((seen & bit) != 0) {
          // A null result means a mere collision, and the key is then appended below like any
          // other new one.
          if (Entry* entry = findEntry(level, key)) {
            entry->value = pair.value;  // the later value, at the first place
            level.distinct = false;
            continue;
          }
        }
        seen |= bit;
        level.entries.push_back(Entry{key, key->text(), pair.value});
        // Once a table exists, each new entry must go into it, or a later findEntry would miss the
        // key and let a repeat in.
        if (!keyPlaces_.empty()) placeLastEntry(level);
      }
    }
  } catch (...) {
    // The level was counted before its keys were read, so that a failure among them names this
    // object. It is taken back here because the caller's scope was never completed.
    --levelCount_;
    throw;
  }
}

// The table must not be empty and its size must be a power of two, or the mask would leave slots
// out of reach. Dividing by the alignment drops address bits that are always zero; the
// multiplication spreads the rest upwards, which is why the slot is taken from bit 32 on.
std::size_t NSKeyedUnarchiver::keySlot(const NSString* key) const {
  const auto bits =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key) / alignof(NSString));
  return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15u) >> 32) & (keyPlaces_.size() - 1);
}

// Expects the new entry to be the last of level.entries already, and a table to exist. In a table
// of 64 slots the 32nd entry still fits, as 2 * 32 is not above 64; the 33rd doubles the table to
// 128.
void NSKeyedUnarchiver::placeLastEntry(Level& level) {
  const std::size_t count = level.entries.size();
  if (2 * count > keyPlaces_.size()) {
    // Doubled, and every entry placed again (the last one with them).
    keyPlaces_.assign(2 * keyPlaces_.size(), kNoPlace);
    // A slot depends on the table's size, so no old place can be kept after doubling.
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t slot = keySlot(level.entries[i].key);
      while (keyPlaces_[slot] != kNoPlace) slot = (slot + 1) & (keyPlaces_.size() - 1);
      keyPlaces_[slot] = static_cast<std::uint32_t>(i);
    }
    return;
  }
  std::size_t slot = keySlot(level.entries.back().key);
  while (keyPlaces_[slot] != kNoPlace) slot = (slot + 1) & (keyPlaces_.size() - 1);
  keyPlaces_[slot] = static_cast<std::uint32_t>(count - 1);
}

// Few entries are searched in order; past kSmallLevel, a table of their places (keyPlaces_,
// by the key's address: keys are interned) is built on the first collision and kept up to
// date as entries are added, at most half full.
NSKeyedUnarchiver::Entry* NSKeyedUnarchiver::findEntry(Level& level, const NSString* key) {
  const std::size_t count = level.entries.size();
  if (keyPlaces_.empty()) {
    if (count <= kSmallLevel) {
      for (Entry& entry : level.entries) {
        if (entry.key == key) return &entry;
      }
      return nullptr;
    }
    // The size must be a power of two for the mask in keySlot. Starting from 4 * kSmallLevel, it
    // doubles until at most half the slots are used.
    std::size_t capacity = 4 * kSmallLevel;
    while (capacity < 2 * count) capacity *= 2;
    keyPlaces_.assign(capacity, kNoPlace);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t slot = keySlot(level.entries[i].key);
      while (keyPlaces_[slot] != kNoPlace) slot = (slot + 1) & (capacity - 1);
      // The table holds indexes and not pointers, because level.entries may move its storage as it
      // grows. For the same reason a returned entry is good only until the next one is added.
      keyPlaces_[slot] = static_cast<std::uint32_t>(i);
    }
  }
  // The loop has no bound of its own. It ends because the table is at most half full, so that an
  // empty slot is met sooner or later.
  for (std::size_t slot = keySlot(key);; slot = (slot + 1) & (keyPlaces_.size() - 1)) {
    const std::uint32_t place = keyPlaces_[slot];
    if (place == kNoPlace) return nullptr;
    if (level.entries[place].key == key) return &level.entries[place];
  }
}

// The search after the entry at level.hint did not match. It goes round from the following entry:
// with 5 entries and the hint at 3, it tries 4, 0, 1, 2. Large levels use an index by text
// instead.
std::optional<NodeId> NSKeyedUnarchiver::findKeyElsewhere(Level& level, std::string_view key) {
  std::span<const Entry> keys = level.entries;
  std::size_t count = keys.size();
  auto found = [&](std::size_t i) {
    // The next guess is the entry after this one, so an object that asks for its keys in stored
    // order finds each at the first try. Past the last entry the guess returns to the first.
    level.hint = i + 1 < count ? i + 1 : 0;
    return keys[i].value;
  };
  if (count <= 1) return std::nullopt;  // the one entry was tried already
  if (count > kIndexedLevel) {
    // Built at the first miss and emptied when the level is entered again for another object.
    // enterLevel has merged repeated keys, so no two entries compete for a text here.
    if (level.index.empty()) {
      for (std::size_t i = 0; i < count; ++i) level.index.emplace(keys[i].text, i);
    }
    auto place = level.index.find(key);
    if (place == level.index.end()) return std::nullopt;
    return found(place->second);
  }
  for (std::size_t step = 1; step < count; ++step) {
    std::size_t i = level.hint + step;
    // Both the hint and the step are below the count, so one subtraction is enough to wrap round.
    if (i >= count) i -= count;
    if (keys[i].text == key) return found(i);
  }
  return std::nullopt;
}

// Gives the text as UTF-8 (WTF-8 for UTF-16 with lone surrogates). Bytes that are in that form
// already are returned as a view of the stored bytes; anything else is converted and copied into
// the zone, where the view stays valid as long as the zone does.
std::string_view NSKeyedUnarchiver::textOf(const StringBytes& stored) {
  std::string_view raw(reinterpret_cast<const char*>(stored.bytes.data()), stored.bytes.size());
  switch (stored.encoding) {
    case StringBytes::Encoding::Utf8:
      noteText(raw.size());
      return raw;
    case StringBytes::Encoding::Ascii:
      if (isAscii(stored.bytes)) {
        noteText(raw.size());
        return raw;
      }
      // Bytes above 0x7F in this encoding are Latin-1 and go to the conversion below, where 0xE9
      // becomes the two bytes C3 A9.
      break;
    case StringBytes::Encoding::Utf16BigEndian:
      break;
  }
  std::string text;
  if (stored.encoding == StringBytes::Encoding::Ascii) {
    appendLatin1AsUtf8(stored.bytes, text);
  } else {
    appendUtf16BigEndianAsWtf8(stored.bytes, text);
  }
  noteText(text.size());
  // `text` ends with this call, so the view returned must be of a copy in the zone.
  return zone_->copyText(text);
}

// Keys repeat: an archive has few distinct key texts, used by every object of a class. A
// binary archive stores each text once and refers to it from every object, so the last key
// seen at each node is remembered in a small direct-mapped table; the texts themselves are
// interned, so one NSString serves every occurrence of a text (XML repeats the text itself).
NSString* NSKeyedUnarchiver::internKey(NodeId keyNode) {
  // Different nodes can fall on one slot and replace each other there. That costs another lookup
  // in keyStrings_ and does not change which string is returned.
  KeySlot& slot = recentKeys_[keyNode % recentKeys_.size()];
  if (document_->kind(keyNode) != NodeKind::String) {
    failInconsistent("a key of its encoded form is not a string");
  }
  std::string_view text = stringText(keyNode);
  // One lookup both finds a known text and makes room for a new one; the null placeholder is
  // filled at once.
  auto [where, inserted] = keyStrings_.try_emplace(text, nullptr);
  if (inserted) where->second = zone_->make<NSString>(platformClasses().NSString, text);
  // Written only after the kind check above, so a node remembered here is known to be a string.
  slot = KeySlot{keyNode, where->second};
  return where->second;
}

// Null stands both for a missing key and for a key whose value is nothing;
// decodeObjectIfPresentForKey tells the two apart.
NSObject* NSKeyedUnarchiver::decodeObjectForKey(std::string_view key) {
  std::optional<NodeId> node = findKey(key);
  if (!node) return nullptr;
  return decodeValue(*node, key);
}

// `object` is left untouched when the key is missing. When true is returned it may still be null,
// for a value that is nothing.
bool NSKeyedUnarchiver::decodeObjectIfPresentForKey(std::string_view key, NSObject*& object) {
  std::optional<NodeId> node = findKey(key);
  if (!node) return false;
  object = decodeValue(*node, key);
  return true;
}

// The key is noted while its value is decoded, because failMissingClass names it. Afterwards the
// outer key returns, so a later failure in the enclosing object does not name a nested one's key.
// `key` is a view and must stay valid until the call returns.
NSObject* NSKeyedUnarchiver::decodeValue(NodeId node, std::string_view key) {
  std::string_view outerKey = currentKey_;
  currentKey_ = key;
  NSObject* result = decodeInline(node);
  currentKey_ = outerKey;
  return result;
}

bool NSKeyedUnarchiver::containsValueForKey(std::string_view key) {
  return findKey(key).has_value();
}

// Looks at what a reference leads to without decoding it. No value means nothing: number 0 or the
// "$null" text. A number past $objects or an object still underway throws.
std::optional<NSKeyedUnarchiver::ResolvedValue> NSKeyedUnarchiver::resolveReference(
    std::uint64_t uid, std::string_view key) {
  if (uid == 0) return std::nullopt;
  if (uid >= objectCount_) failReferencePast(uid);
  // An object being decoded has no contents yet: whatever took them would invent a value.
  if (isUnderway(uid)) {
    failInconsistent(std::string(key) + " refers back to object " + std::to_string(uid) +
                     " while it is being decoded");
  }
  NodeId stored = document_->element(objects_, uid, objectsCursor_);
  NodeKind kind = document_->kind(stored);
  if (kind == NodeKind::String && isNullMarker(document_->string(stored))) return std::nullopt;
  // The number is never 0 here. Callers use that to tell a value found through a reference from
  // one stored in place, whose uid is 0.
  return ResolvedValue{stored, kind, uid};
}

// Decodes a resolved reference and insists on the family, so that callers may cast the result
// without a check of their own. `what` completes the error, as in "is not a string".
NSObject* NSKeyedUnarchiver::decodeReferenceOfFamily(const ResolvedValue& value,
                                                     ObjectFamily family, std::string_view key,
                                                     const char* what) {
  NSObject* object = nullptr;
  // Only encoded forms and strings are decoded. Any other kind, and a value stored in place,
  // leaves `object` null and fails below without work being spent on it.
  if (value.uid != 0 && (value.kind == NodeKind::Dictionary || value.kind == NodeKind::String)) {
    std::string_view outerKey = currentKey_;
    currentKey_ = key;
    object = decodeReference(value.uid);
    currentKey_ = outerKey;
  }
  if (object == nullptr || object->family() != family) {
    failInconsistent(std::string(key) + " is not " + what);
  }
  return object;
}

NSString* NSKeyedUnarchiver::decodeStringForKey(std::string_view key) {
  std::optional<ResolvedValue> value = resolveKey(key);
  if (!value) return nullptr;
  // A string stored in place has no object number, so it is made from its node; one in $objects
  // goes through its number and gives the instance that other references share.
  if (value->kind == NodeKind::String && value->uid == 0) {
    return static_cast<NSString*>(decodeSharedScalar(value->node, value->kind));
  }
  return static_cast<NSString*>(
      decodeReferenceOfFamily(*value, ObjectFamily::String, key, "a string"));
}

// No value means a missing key or nothing, which differs from an empty span for data of length 0.
// Raw data is returned without making an NSData object.
std::optional<std::span<const std::uint8_t>> NSKeyedUnarchiver::decodeBytesForKey(
    std::string_view key) {
  std::optional<ResolvedValue> value = resolveKey(key);
  if (!value) return std::nullopt;
  if (value->kind == NodeKind::Data) return keptBytes(document_->data(value->node));
  // The data object stays in the graph only if another place names it.
  letGoOfPlace();
  return static_cast<NSData*>(decodeReferenceOfFamily(*value, ObjectFamily::Data, key, "data"))
      ->bytes();
}

// Dates and reals are read alike as a double, and integers are converted, which rounds those too
// large for a double's 53-bit precision. A boolean counts as the wrong kind and throws.
std::optional<double> NSKeyedUnarchiver::decodeTimeForKey(std::string_view key) {
  std::optional<ResolvedValue> value = resolveKey(key);
  if (!value) return std::nullopt;
  switch (value->kind) {
    case NodeKind::Real:
    case NodeKind::Date:
      return document_->real(value->node);
    case NodeKind::Integer: {
      IntegerValue number = document_->integer(value->node);
      // The bits alone are ambiguous: 64 one bits are about 1.8e19 when unsigned but -1 when
      // signed.
      return number.isUnsigned ? static_cast<double>(number.bits)
                               : static_cast<double>(number.asSigned());
    }
    default:
      failInconsistent(std::string(key) + " is not a number");
  }
}

const NSURL* NSKeyedUnarchiver::decodeURLForKey(std::string_view key) {
  std::optional<ResolvedValue> value = resolveKey(key);
  if (!value) return nullptr;
  return static_cast<const NSURL*>(
      decodeReferenceOfFamily(*value, ObjectFamily::URL, key, "a URL"));
}

// Calls `reserve` once with the count, then `add` once for each element in stored order. Elements
// that are nothing are passed as the nothing() object, so positions and count match the archive.
// False means that the key is missing or nothing, and neither callback has been called.
template <typename Reserve, typename Add>
bool NSKeyedUnarchiver::decodeArray(std::string_view key, Reserve reserve, Add add) {
  std::optional<ResolvedValue> value = resolveKey(key);
  if (!value) return false;
  if (value->kind != NodeKind::Array) failInconsistent(std::string(key) + " is not an array");
  const NodeId node = value->node;
  std::string_view outerKey = currentKey_;
  currentKey_ = key;
  std::size_t count = document_->count(node);
  reserve(count);
  PropertyListDocument::ArrayCursor cursor;
  for (std::size_t i = 0; i < count; ++i) {
    // An element is decoded completely before it is added. If nested decoding uses the same vector
    // as a stack, it must have taken its own entries off by then, or the order would break.
    NSObject* element = decodeInline(document_->element(node, i, cursor));
    add(element != nullptr ? element : nothing());
  }
  currentKey_ = outerKey;
  return true;
}

bool NSKeyedUnarchiver::decodeArrayForKey(std::string_view key, ZoneVector<NSObject*>& elements) {
  // Elements are appended to what the vector holds, hence the reserve for the old size plus the
  // new count.
  return decodeArray(
      key, [&](std::size_t count) { elements.reserve(*zone_, elements.size() + count); },
      [&](NSObject* element) { elements.push_back(*zone_, element); });
}

bool NSKeyedUnarchiver::decodeArrayForKey(std::string_view key, std::vector<NSObject*>& elements) {
  return decodeArray(
      key,
      [&](std::size_t count) {
        // The storage is a stack shared by nested dictionaries: it grows by doubling, so that
        // deep nesting does not copy it once per level.
        if (elements.capacity() - elements.size() < count) {
          // With a capacity of 100, 95 elements in use and 10 to come, this reserves 200 and not
          // 105.
          elements.reserve(std::max(elements.size() + count, 2 * elements.capacity()));
        }
      },
      [&](NSObject* element) { elements.push_back(element); });
}

namespace {

// Builds the keys of an indexed form, PREFIX0, PREFIX1, ..., in one buffer.
class IndexedKey {
 public:
  explicit IndexedKey(std::string_view prefix) : text_(prefix), prefixSize_(prefix.size()) {}
  // The view returned is of the one buffer and lasts only until the next call.
  std::string_view at(std::size_t index) {
    char digits[24];
    // The largest 64-bit index has 20 digits, so the buffer is always long enough and the result
    // needs no error check.
    char* end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    // Cuts off the previous number first, so that PREFIX9 is followed by PREFIX10 and not
    // PREFIX910.
    text_.resize(prefixSize_);
    text_.append(digits, end);
    return text_;
  }

 private:
  std::string text_;
  std::size_t prefixSize_;
};

}  // namespace

// Stops at the first missing index: with 0, 1 and 3 present, it adds two objects and returns 2. A
// key that is present but holds nothing does not end the run; it adds nothing().
template <typename Add>
std::size_t NSKeyedUnarchiver::decodeIndexed(std::string_view prefix, Add add) {
  IndexedKey key(prefix);
  std::size_t index = 0;
  for (NSObject* object = nullptr; decodeObjectIfPresentForKey(key.at(index), object); ++index) {
    add(object != nullptr ? object : nothing());
  }
  return index;
}

std::size_t NSKeyedUnarchiver::decodeIndexedForKeys(std::string_view prefix,
                                                    ZoneVector<NSObject*>& elements) {
  return decodeIndexed(prefix, [&](NSObject* object) { elements.push_back(*zone_, object); });
}

// Appends key and object alternately and returns the number of pairs. With keys 0 to 2 but objects
// 0 and 1 only, it appends four elements and returns 2.
std::size_t NSKeyedUnarchiver::decodeIndexedPairsForKeys(std::string_view keyPrefix,
                                                         std::string_view objectPrefix,
                                                         std::vector<NSObject*>& elements) {
  // Two buffers, because both texts are in use at the same time.
  IndexedKey keyKey(keyPrefix), objectKey(objectPrefix);
  std::size_t index = 0;
  for (;; ++index) {
    std::string_view keyText = keyKey.at(index), objectText = objectKey.at(index);
    // Both must be there before either is decoded: a lone half is not read at all.
    std::optional<NodeId> keyNode = findKey(keyText);
    if (!keyNode) break;
    std::optional<NodeId> objectNode = findKey(objectText);
    if (!objectNode) break;
    NSObject* key = decodeValue(*keyNode, keyText);
    elements.push_back(key != nullptr ? key : nothing());
    NSObject* object = decodeValue(*objectNode, objectText);
    elements.push_back(object != nullptr ? object : nothing());
  }
  return index;
}

void NSKeyedUnarchiver::failReferencePast(std::uint64_t uid) const {
  failInconsistent("reference to object " + std::to_string(uid) + " past the " +
                   std::to_string(objectCount_) + " objects of $objects");
}

// copiedUpTo_ is the furthest offset in the file reached so far. Pages are handed back only up to
// kReleaseMargin before it, since what lies just behind may well be read again soon.
void NSKeyedUnarchiver::releaseFilePages(NodeId node) {
  copiedUpTo_ = std::max(copiedUpTo_, document_->offsetOf(node));
  // The test also keeps the unsigned subtraction from wrapping round near the start of the file.
  if (copiedUpTo_ > kReleaseMargin) data_->releaseResidentPages(copiedUpTo_ - kReleaseMargin);
  releaseAt_ = zone_->bytesAllocated() + kReleaseEvery;
}

// Sets the budget to zero first, so that a caller who catches the exception and goes on decoding
// has nothing left to spend.
void NSKeyedUnarchiver::failBudget() {
  valuesLeft_ = 0;
  failInconsistent("decoding reads more values than an archive of " +
                   std::to_string(data_->bytes().size()) +
                   " bytes holds (objects share or overlap their contents)");
}

// Decodes a value where it stands: references are followed, scalars become objects and property
// list containers are built recursively. Null means nothing, and callers that fill containers must
// replace it.
NSObject* NSKeyedUnarchiver::decodeInline(NodeId node) {
  // Every visit costs one value, even a reference to an object decoded before, so a long list of
  // repeated references is bounded too.
  spendValues(1);
  std::uint64_t uid = 0;
  NodeKind kind = document_->kindAndUid(node, uid);
  switch (kind) {
    case NodeKind::Uid:
      return decodeReference(uid);
    case NodeKind::Null:
      return nullptr;
    case NodeKind::Boolean:
      return NSNumber::boolean(document_->boolean(node));
    case NodeKind::Data: {
      NSObject* value = decodeSharedScalar(node, kind);
      if (tally_ != nullptr) tallyInlineData(node, static_cast<const NSData&>(*value));
      return value;
    }
    case NodeKind::Integer:
    case NodeKind::Real:
    case NodeKind::Date:
    case NodeKind::String:
      return decodeSharedScalar(node, kind);
    case NodeKind::Array:
    case NodeKind::Set:
    case NodeKind::OrderedSet: {
      // Opened before any element is read: a container that contains itself would otherwise
      // recurse until the stack ran out.
      Depth depth(*this);
      spendValues(kContainerValues);
      const PlatformClasses& classes = platformClasses();
      std::size_t count = document_->count(node);
      if (kind == NodeKind::Array) {
        auto* array = zone_->make<NSArray>(classes.NSArray);
        array->reserve(*zone_, count);
        PropertyListDocument::ArrayCursor cursor;
        for (std::size_t i = 0; i < count; ++i) {
          NSObject* element = decodeInline(document_->element(node, i, cursor));
          // The placeholder keeps the element's position; leaving it out would shift all the later
          // indexes.
          array->addObject(*zone_, element != nullptr ? element : nothing());
        }
        return array;
      }
      auto* set = zone_->make<NSSet>(kind == NodeKind::Set ? classes.NSSet : classes.NSOrderedSet);
      for (std::size_t i = 0; i < count; ++i) {
        NSObject* element = decodeInline(document_->element(node, i));
        set->addMember(*zone_, element != nullptr ? element : nothing());
      }
      if (set->count() != count) letGoOfPlace();  // equal members merged
      return set;
    }
    case NodeKind::Dictionary: {
      Depth depth(*this);
      spendValues(kContainerValues);
      auto* dictionary = zone_->make<NSDictionary>(platformClasses().NSDictionary);
      std::size_t count = document_->count(node);
      for (std::size_t i = 0; i < count; ++i) {
        NSObject* key = decodeInline(document_->key(node, i));
        NSObject* value = decodeInline(document_->value(node, i));
        NSObject* copy = key != nullptr ? key->copyWithZone(*zone_) : nothing();
        // The dictionary holds the copy, so the key object decoded above has no place in the graph
        // through this entry.
        if (key != nullptr && copy != key) letGoOfPlace();
        dictionary->setObjectForKey(*zone_, value != nullptr ? value : nothing(), copy);
      }
      if (dictionary->count() != count) letGoOfPlace();  // equal keys merged
      return dictionary;
    }
  }
  failInconsistent("a value of unknown kind");
}

// Makes the object anew for booleans, numbers, dates, data and strings, and remembers nothing by
// node; decodeScalarIntoSlot does that.
NSObject* NSKeyedUnarchiver::decodeScalar(NodeId node, NodeKind kind) {
  const PlatformClasses& classes = platformClasses();
  switch (kind) {
    case NodeKind::Boolean:
      return NSNumber::boolean(document_->boolean(node));
    case NodeKind::Integer: {
      IntegerValue value = document_->integer(node);
      return NSNumber::make(
          *zone_, value.isUnsigned ? NSNumber::Type::Unsigned : NSNumber::Type::Signed, value.bits);
    }
    case NodeKind::Real:
      return NSNumber::makeReal(*zone_, document_->real(node));
    case NodeKind::Date:
      noteTime(document_->real(node));
      return zone_->make<NSDate>(classes.NSDate, document_->real(node));
    case NodeKind::Data:
      return makeData(node);
    case NodeKind::String:
      return makeString(node);
    default:
      failInconsistent("a value that is not a scalar");
  }
}

std::size_t NSKeyedUnarchiver::StoredBytesHash::operator()(const StoredBytes& bytes) const {
  // The form takes the low byte and the size the bits above it, so 3 bytes in form 1 give 0x301. A
  // string and a data object over the same bytes thus count as different contents.
  const std::array<std::uint64_t, 2> words{reinterpret_cast<std::uintptr_t>(bytes.at),
                                           bytes.size << 8 | bytes.form};
  return static_cast<std::size_t>(hashWords(words));
}

NSData* NSKeyedUnarchiver::makeData(NodeId node) {
  std::span<const std::uint8_t> bytes = document_->data(node);
  // Small data gets an object of its own over kept bytes. Large data gets one object for each
  // stretch of the file, however many nodes name it, and views the bytes without a copy.
  NSData* data = bytes.size() < kLargeContent
                     ? zone_->make<NSData>(platformClasses().NSData, keptBytes(bytes))
                     : const_cast<NSData*>(&sharedLargeData(bytes));
  noteData(*data);
  return data;
}

void NSKeyedUnarchiver::noteData(const NSData& data) {
  if (tally_ == nullptr) return;
  PlaceTally& tally = *tally_;
  tally.largestData = std::max(tally.largestData, data.bytes().size());
  if (!mayHoldPropertyList(data.bytes())) return;
  // Only the first kKeptData candidates are listed, which bounds the list; moreListData then
  // records that it is incomplete.
  if (tally.listData.size() < PlaceTally::kKeptData) {
    tally.listData.push_back(&data);
  } else {
    tally.moreListData = true;
  }
}

// Turns the counting on; until then tally_ is null and the other methods skip it. It needs
// objectCount_, so it must follow initForReadingWithData, and it must come before decoding or
// earlier places go uncounted.
void NSKeyedUnarchiver::countPlaces() {
  tally_ = std::make_unique<PlaceTally>();
  tally_->entries.assign(objectCount_, 0);
}

// The count shares its byte with the flags and stops at 2, so it cannot run into them: a third
// place leaves it at 2. laterSmallPlaces still counts each further place of a small container, and
// of an object underway, whose size is not known yet.
void NSKeyedUnarchiver::countPlace(std::uint64_t uid) {
  std::uint8_t& entry = tally_->entries[uid];
  const std::uint8_t count = entry & PlaceTally::kCount;
  if (count != 0 && ((entry & PlaceTally::kSmallContainer) != 0 || isUnderway(uid))) {
    ++tally_->laterSmallPlaces;
  }
  if (count < 2) ++entry;
}

void NSKeyedUnarchiver::tallyInlineData(NodeId node, const NSData& data) {
  if (data.objectNumber.value() != 0) letGoOfPlace();  // an entry of `$objects` named it first
  std::vector<std::uint64_t>& nodes = tally_->inlineData;
  // A bitmap that grows as needed: node 130 is bit 2 of word 2, so three words are enough for it.
  if (node / 64 >= nodes.size()) nodes.resize(node / 64 + 1, 0);
  nodes[node / 64] |= std::uint64_t{1} << (node % 64);
  // Large data is shared by content and not by node, so the bitmap alone would miss a second node
  // over the same bytes.
  if (data.bytes().size() >= kLargeContent) tally_->inlineLargeData.insert(&data);
}

void NSKeyedUnarchiver::tallyStoredData(NodeId node, std::uint64_t uid, NSData& data) {
  // One data object that two entries of `$objects` name, or an inline place as well: the
  // counts by entry miss the other places.
  const std::vector<std::uint64_t>& nodes = tally_->inlineData;
  // Three ways to have another place: a different object number noted before, the same node met in
  // place, or the same large object met in place.
  if ((data.objectNumber.value() != 0 && data.objectNumber.value() != uid) ||
      (node / 64 < nodes.size() && ((nodes[node / 64] >> (node % 64)) & 1) != 0) ||
      (data.bytes().size() >= kLargeContent && tally_->inlineLargeData.contains(&data))) {
    letGoOfPlace();
  }
}

void NSKeyedUnarchiver::tallyDecoded(std::uint64_t uid, const NSObject* object) {
  if (object == nullptr) return;
  std::size_t members = 0;
  switch (object->family()) {
    case ObjectFamily::Array:
    case ObjectFamily::Set:
      members = static_cast<const ElementList*>(object)->objects().size();
      break;
    case ObjectFamily::Dictionary:
      members = static_cast<const NSDictionary*>(object)->count();
      break;
    case ObjectFamily::URL:
      break;  // copied at each place when it has no base: bounded as a small container
    default:
      return;
  }
  // The flag is set once the members are known, and countPlace reads it at later references. A URL
  // has no members here and is always flagged.
  if (members <= PlaceTally::kSmallMembers) tally_->entries[uid] |= PlaceTally::kSmallContainer;
}

std::span<const std::uint8_t> NSKeyedUnarchiver::keptBytes(std::span<const std::uint8_t> bytes) {
  const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
  // One unsigned comparison covers both ends of the mapping. With copyFrom_ 1000 and copyLength_
  // 500, address 1200 gives 200 and is inside, while 900 wraps to a huge number and is outside.
  // Large contents stay views of the file.
  if (bytes.empty() || bytes.size() >= kLargeContent || at - copyFrom_ >= copyLength_) {
    return bytes;
  }
  BytesSlot& slot = recentBytes_[(at >> 2) % recentBytes_.size()];
  // Address and size must both match, since different contents can share a slot and two ranges can
  // start at the same byte. A match reuses the earlier copy.
  if (slot.at != bytes.data() || slot.size != bytes.size()) {
    auto* copy = static_cast<std::uint8_t*>(zone_->allocate(bytes.size(), 1));
    std::memcpy(copy, bytes.data(), bytes.size());
    slot = BytesSlot{bytes.data(), bytes.size(), copy};
    copiedUpTo_ = std::max<std::size_t>(copiedUpTo_, at - copyFrom_);
  }
  return {slot.copy, bytes.size()};
}

const NSData& NSKeyedUnarchiver::sharedLargeData(std::span<const std::uint8_t> bytes) {
  // The subscript adds a null entry for new contents, and the reference to it is filled on the
  // next line.
  NSObject*& shared = largeContents_[StoredBytes{bytes.data(), bytes.size(), kDataForm}];
  if (shared == nullptr) shared = zone_->make<NSData>(platformClasses().NSData, bytes);
  return static_cast<const NSData&>(*shared);
}

void NSKeyedUnarchiver::FreeSlots::operator()(ScalarSlot* slots) const {
  std::free(slots);
}

NSObject* NSKeyedUnarchiver::decodeScalarIntoSlot(NodeId node, NodeKind kind, ScalarSlot& slot) {
  NSObject* value = decodeScalar(node, kind);
  // Written only after decoding has succeeded, so an exception leaves the old contents. A value
  // that is replaced stays alive in the zone and only stops being shared through this slot.
  slot = ScalarSlot{node, value};
  return value;
}

NSString* NSKeyedUnarchiver::makeString(NodeId node) {
  const StringBytes stored = document_->string(node);
  NSObject** shared = nullptr;
  if (stored.bytes.size() >= kLargeContent) {
    // The encoding is part of the form, because the same bytes read as Latin-1 and as UTF-8 can be
    // different texts.
    const auto form = static_cast<std::uint8_t>(kStringForm + static_cast<int>(stored.encoding));
    shared = &largeContents_[StoredBytes{stored.bytes.data(), stored.bytes.size(), form}];
    if (*shared != nullptr) return static_cast<NSString*>(*shared);
  }
  std::string_view text = textOf(stored);
  TextSlot& slot =
      recentTexts_[(reinterpret_cast<std::uintptr_t>(text.data()) >> 2) % recentTexts_.size()];
  // Matched by address and size, so nodes over the same stored bytes share one string without a
  // comparison of the text.
  if (slot.string != nullptr && slot.at == text.data() && slot.size == text.size()) {
    if (shared != nullptr) *shared = slot.string;
    return slot.string;
  }
  const Class* cls = platformClasses().NSString;
  NSString* string;
  const auto at = reinterpret_cast<std::uintptr_t>(text.data());
  // The same test as in keptBytes, but without its size limit: a string of any length is copied
  // out of the mapped file. Converted text is in the zone already and takes the other branch.
  if (at - copyFrom_ < copyLength_) {
    // The string and a copy of its text in one allocation; the zone runs no destructor.
    static_assert(NSString::kZoneSkipsDestructor);
    void* memory = zone_->allocate(sizeof(NSString) + text.size(), alignof(NSString));
    char* copy = static_cast<char*>(memory) + sizeof(NSString);
    std::memcpy(copy, text.data(), text.size());
    string = new (memory) NSString(cls, std::string_view(copy, text.size()));
    copiedUpTo_ = std::max<std::size_t>(copiedUpTo_, at - copyFrom_);
  } else {
    string = zone_->make<NSString>(cls, text);
  }
  // Remembers the address in the archive and not that of the copy, because the next node over
  // these bytes arrives with the archive's address.
  slot = TextSlot{text.data(), text.size(), string};
  if (shared != nullptr) *shared = string;
  return string;
}

NSObject* NSKeyedUnarchiver::decodeReferenceFirst(std::uint64_t uid) {
  if (uid == 0) return nullptr;
  if (uid >= objectCount_) failReferencePast(uid);
  // This also returns an object whose initWithCoder is still running, which is how cycles close.
  // An object that decoded to nothing leaves null here and is looked at again at each reference.
  if (NSObject* decoded = decoded_[uid]) return decoded;
  NodeId node = document_->element(objects_, uid, objectsCursor_);
  // Archives are mostly decoded in the order of $objects: start loading what comes next.
  document_->prefetchElement(objects_, uid, objectsCursor_);
  return decodeStoredObject(uid, node);
}

namespace {

// Keeps `uid` in an object that readers name by its number.
void noteObjectNumber(NSObject* object, std::uint64_t uid) {
  if (object == nullptr) return;
  switch (object->family()) {
    case ObjectFamily::Array:
    case ObjectFamily::Set:
      return static_cast<ElementList*>(object)->objectNumber.note(uid);
    case ObjectFamily::Dictionary:
      return static_cast<NSDictionary*>(object)->objectNumber.note(uid);
    case ObjectFamily::URL:
      return static_cast<NSURL*>(object)->objectNumber.note(uid);
    case ObjectFamily::Data:
      return static_cast<NSData*>(object)->objectNumber.note(uid);
    default:
      return;
  }
}

}  // namespace

// `uid` must be in range and not decoded yet, which decodeReferenceFirst has checked. Apart from
// nothing, the result goes into decoded_ before it is returned.
NSObject* NSKeyedUnarchiver::decodeStoredObject(std::uint64_t uid, NodeId node) {
  // Most stored objects are encoded forms: their kind and pairs come in one call, unless the
  // nesting limit is at hand, which must then be reported before anything the pairs hold.
  const bool pairsRead = depth_ < kMaxNestingDepth;
  // A huge dictionary's pairs are left for enterLevel to read a piece at a time.
  NodeKind kind =
      pairsRead ? document_->kindAndPairs(node, pairScratch_, kPairsPiece) : document_->kind(node);
  switch (kind) {
    case NodeKind::Dictionary: {
      Depth depth(*this);
      // The scratch list is empty both for a dictionary without pairs and for one left unread
      // because of its size. In either case enterLevel counts and reads for itself.
      LevelScope level(*this, node, uid, pairsRead && !pairScratch_.empty());
      const Class* cls = classForObject();
      NSObject* instance = cls->createInstance(*zone_);
      // Recorded before initWithCoder runs, so that a reference from the object's own contents
      // back to it finds this instance and does not start decoding it again.
      decoded_[uid] = instance;
      // The platform's containers, URLs and data note their number themselves, as their
      // initWithCoder begins (currentObjectNumber), without asking the family here.
      instance->initWithCoder(*this);
      // Only now are the members in place and their number known.
      if (tally_ != nullptr) tallyDecoded(uid, instance);
      if (zone_->bytesAllocated() >= releaseAt_) [[unlikely]]
        releaseFilePages(node);
      return instance;
    }
    case NodeKind::Uid:
      failInconsistent("object " + std::to_string(uid) + " of $objects is a bare reference");
    case NodeKind::Null:
      return nullptr;
    case NodeKind::String: {
      // The archiver writes nothing as the string "$null", at index 0 and wherever else.
      NSObject* value = decodeSharedScalar(node, kind);
      // Left out of decoded_, so that references to it give null and not a string with this text.
      if (static_cast<NSString*>(value)->text() == "$null") return nullptr;
      spendValues(1);
      decoded_[uid] = value;
      if (zone_->bytesAllocated() >= releaseAt_) [[unlikely]]
        releaseFilePages(node);
      return value;
    }
    case NodeKind::Boolean:
    case NodeKind::Integer:
    case NodeKind::Real:
    case NodeKind::Date:
    case NodeKind::Data: {
      spendValues(1);
      NSObject* value = decodeSharedScalar(node, kind);
      decoded_[uid] = value;
      if (kind == NodeKind::Data) {
        auto* data = static_cast<NSData*>(value);
        // The tally looks at the number noted earlier to detect a second entry, so it must come
        // before this entry's own number is noted.
        if (tally_ != nullptr) tallyStoredData(node, uid, *data);
        data->objectNumber.note(uid);
      }
      if (zone_->bytesAllocated() >= releaseAt_) [[unlikely]]
        releaseFilePages(node);
      return value;
    }
    default: {
      // Arrays and sets stored directly in $objects. They are recorded only when complete, so the
      // nesting limit in decodeInline is what ends one that reaches itself.
      NSObject* value = decodeInline(node);
      decoded_[uid] = value;
      noteObjectNumber(value, uid);
      if (tally_ != nullptr) tallyDecoded(uid, value);
      return value;
    }
  }
}

// The class of the object whose level is current (failures name that object).
const Class* NSKeyedUnarchiver::classForObject() {
  Level& level = currentLevel();
  std::optional<NodeId> classNode = level.classReference;
  if (!classNode) failInconsistent("it has no $class");
  ClassSlot& slot = recentClasses_[*classNode % recentClasses_.size()];
  // The class pointer is tested because the node of an unused slot proves nothing by itself.
  if (slot.cls == nullptr || slot.node != *classNode) {
    std::uint64_t classUid = 0;
    const Class* cls = classOfReference(*classNode, classUid);
    slot = ClassSlot{*classNode, cls, classUid};
  }
  // Set on a cache hit as well, so that currentClassNumber answers for each object while it is
  // being decoded.
  level.classNumber = slot.number;
  return slot.cls;
}

// `classUid` is an output: the number of the class description, which the caller caches along with
// the class. Each way the reference can be wrong throws, so the result is never null.
const Class* NSKeyedUnarchiver::classOfReference(NodeId classNode, std::uint64_t& classUid) {
  const PropertyListDocument& document = *document_;
  if (document.kindAndUid(classNode, classUid) != NodeKind::Uid) {
    failInconsistent("$class is not a reference");
  }
  // Only numbers that passed all the checks below were ever stored, so a hit may skip them.
  if (auto cached = classes_.find(classUid); cached != classes_.end()) return cached->second;
  // UID 0 is nothing, here as everywhere.
  if (classUid == 0) failInconsistent("it has no $class");
  if (classUid >= objectCount_) failInconsistent("$class refers past $objects");
  NodeId description = document.element(objects_, classUid);
  std::optional<NodeId> name;
  if (document.kind(description) == NodeKind::Dictionary) {
    name = lastValueForKey(document, description, "$classname");
  }
  if (!name || document.kind(*name) != NodeKind::String) {
    failInconsistent("$class is not a class description");
  }
  std::string_view className = stringText(*name);
  const Class* cls = classNamed(className);
  if (cls == nullptr) failMissingClass(std::string(className));
  classes_.emplace(classUid, cls);
  return cls;
}

const Class* NSKeyedUnarchiver::classNamed(std::string_view className) {
  return ClassRegistry::shared().lookUpClass(className);
}

// Reads the names without decoding the object or creating a class. Property list errors become an
// empty chain; other exceptions pass through.
std::vector<std::string_view> NSKeyedUnarchiver::classChainOf(std::uint64_t number) {
  try {
    return readClassChain(number);
  } catch (const PropertyListError&) {
    return {};  // a damaged array names no chain
  }
}

std::vector<std::string_view> NSKeyedUnarchiver::classChainOfDescription(std::uint64_t number) {
  try {
    return readDescriptionChain(number);
  } catch (const PropertyListError&) {
    return {};
  }
}

// 0 when no level is entered, and also for $top or an object whose class is not resolved yet.
std::uint64_t NSKeyedUnarchiver::currentClassNumber() const {
  return levelCount_ == 0 ? 0 : levels_[levelCount_ - 1].classNumber;
}

// Goes from the object to its $class reference and on to the description. Each step that does not
// fit gives an empty chain and no failure, unlike classOfReference.
std::vector<std::string_view> NSKeyedUnarchiver::readClassChain(std::uint64_t number) {
  std::vector<std::string_view> chain;
  const PropertyListDocument& document = *document_;
  if (number == 0 || number >= objectCount_) return chain;
  NodeId object = document.element(objects_, number);
  if (document.kind(object) != NodeKind::Dictionary) return chain;
  std::optional<NodeId> reference = lastValueForKey(document, object, "$class");
  std::uint64_t classUid = 0;
  if (!reference || document.kindAndUid(*reference, classUid) != NodeKind::Uid || classUid == 0 ||
      classUid >= objectCount_) {
    return chain;
  }
  return readDescriptionChain(classUid);
}

std::vector<std::string_view> NSKeyedUnarchiver::readDescriptionChain(std::uint64_t classUid) {
  std::vector<std::string_view> chain;
  const PropertyListDocument& document = *document_;
  if (classUid == 0 || classUid >= objectCount_) return chain;
  NodeId description = document.element(objects_, classUid);
  if (document.kind(description) != NodeKind::Dictionary) return chain;
  std::optional<NodeId> classes = lastValueForKey(document, description, "$classes");
  if (!classes || document.kind(*classes) != NodeKind::Array) return chain;
  const std::size_t count = document.count(*classes);
  chain.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    NodeId name = document.element(*classes, i);
    // Entries that are not strings are left out, so the chain can be shorter than the stored
    // array; the order is kept.
    if (document.kind(name) == NodeKind::String) chain.push_back(stringText(name));
  }
  return chain;
}

void NSKeyedUnarchiver::failMissingClass(const std::string& name) const {
  std::string reason = "*** -[";
  reason += className();
  reason += " decodeObjectForKey:]: cannot decode object of class (";
  reason += name;
  reason += ") for key (";
  reason += currentKey_;
  reason += "); the class may be defined in source code or a library that is not linked";
  throw NSException(NSInvalidUnarchiveOperationException, std::move(reason));
}

// Names the object of the current level, for example "damaged archive: object 12: it has no
// $class". Number 0 and having no level at all both read as $top.
void NSKeyedUnarchiver::failInconsistent(const std::string& what) const {
  std::string reason = "damaged archive: ";
  std::uint64_t object = levelCount_ == 0 ? 0 : levels_[levelCount_ - 1].objectNumber;
  reason += object == 0 ? std::string("$top") : "object " + std::to_string(object);
  reason += ": ";
  reason += what;
  throw NSException(NSInconsistentArchiveException, std::move(reason));
}

}  // namespace foundation
