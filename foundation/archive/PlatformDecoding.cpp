// How the platform's own classes read their encoded forms: each class's initWithCoder, kept
// beside the unarchiver whose typed decodes they use, so that the object model itself knows
// nothing of archives. Every form a class accepts is listed in docs/architecture.md ("Formats
// read").
#include <cstring>
#include <string>
#include <vector>

#include "foundation/archive/KeyedUnarchiver.h"
#include "foundation/runtime/Collections.h"
#include "foundation/runtime/Text.h"
#include "foundation/runtime/Values.h"

namespace foundation {

// ---- Values ----

// A string or data made from the text or bytes of another object takes its hash from it
// (hashText and hashBytes agree on the same bytes), so that many objects over one large text
// or run of bytes hash it once.
void NSString::initWithCoder(NSKeyedUnarchiver& coder) {
  if (NSString* string = coder.decodeStringForKey("NS.string")) {
    text_ = string->text();
    hash_.takeFrom(*string);
  } else if (auto bytes = coder.decodeBytesForKey("NS.bytes")) {
    if (isValidUtf8(*bytes)) {
      text_ = {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
      if (bytes->size() >= NSKeyedUnarchiver::kLargeContent) {
        hash_.takeFrom(coder.sharedLargeData(*bytes));
      }
    } else {
      std::string repaired;
      appendRepairedUtf8(*bytes, repaired);
      text_ = coder.zone().copyText(repaired);
    }
    coder.noteText(text_.size());
  }
}

void NSData::initWithCoder(NSKeyedUnarchiver& coder) {
  objectNumber.note(coder.currentObjectNumber());
  if (auto bytes = coder.decodeBytesForKey("NS.data")) {
    bytes_ = *bytes;
  } else if (auto raw = coder.decodeBytesForKey("NS.bytes")) {
    bytes_ = *raw;
  }
  if (bytes_.size() >= NSKeyedUnarchiver::kLargeContent) {
    hash_.takeFrom(coder.sharedLargeData(bytes_));
  }
  coder.noteData(*this);
}

void NSDate::initWithCoder(NSKeyedUnarchiver& coder) {
  seconds_ = coder.decodeTimeForKey("NS.time").value_or(0);
  coder.noteTime(seconds_);
}

void NSURL::initWithCoder(NSKeyedUnarchiver& coder) {
  objectNumber.note(coder.currentObjectNumber());
  base_ = coder.decodeURLForKey("NS.base");
  relative_ = coder.decodeStringForKey("NS.relative");
  if (relative_ == nullptr) coder.failInconsistent("NS.relative is not a string");
}

void NSUUID::initWithCoder(NSKeyedUnarchiver& coder) {
  auto bytes = coder.decodeBytesForKey("NS.uuidbytes");
  if (!bytes || bytes->size() != bytes_.size()) {
    coder.failInconsistent("NS.uuidbytes is not 16 bytes of data");
  }
  std::memcpy(bytes_.data(), bytes->data(), bytes_.size());
}

// ---- Collections ----

// Collections come in two forms: the array form (NS.objects; NS.keys and NS.objects), and
// the indexed form (NS.object.0, ...; NS.key.0, NS.object.0, ...), which some archivers
// write instead. The indexed form is read only when the array form is absent.

void NSDictionary::initWithCoder(NSKeyedUnarchiver& coder) {
  objectNumber.note(coder.currentObjectNumber());
  // Keys, then objects, on the coder's scratch stack; read by place, since nested decoding
  // may move the stack's storage.
  NSKeyedUnarchiver::ScratchScope scratch(coder);
  std::vector<NSObject*>& decoded = scratch.elements();
  const std::size_t keysAt = scratch.mark();
  bool hasKeys = coder.decodeArrayForKey("NS.keys", decoded);
  const std::size_t objectsAt = decoded.size();
  bool hasObjects = coder.decodeArrayForKey("NS.objects", decoded);
  std::size_t keyCount = objectsAt - keysAt, objectCount = decoded.size() - objectsAt;
  // Where the pair `i` stands: the array form holds the keys, then the objects; the indexed
  // form each key before its object.
  std::size_t keyAt = keysAt, objectAt = objectsAt, step = 1;
  if (!hasKeys && !hasObjects) {
    keyCount = objectCount = coder.decodeIndexedPairsForKeys("NS.key.", "NS.object.", decoded);
    objectAt = keysAt + 1;
    step = 2;
  } else if (hasKeys != hasObjects || keyCount != objectCount) {
    coder.failInconsistent("NS.keys holds " + std::to_string(keyCount) +
                           " keys but NS.objects holds " + std::to_string(objectCount) +
                           " objects");
  }
  ObjectZone& zone = coder.zone();
  entries_.reserve(zone, keyCount);
  for (std::size_t i = 0; i < keyCount; ++i) {
    NSObject* key = decoded[keyAt + step * i];
    NSObject* object = decoded[objectAt + step * i];
    NSObject* copy = key != nullptr ? key->copyWithZone(zone) : coder.nothing();
    if (key != nullptr && copy != key) coder.letGoOfPlace();  // the copy stands in its place
    setObjectForKey(zone, object != nullptr ? object : coder.nothing(), copy);
  }
  if (count() != keyCount) coder.letGoOfPlace();  // equal keys merged
}

// Arrays, sets and ordered sets, and their mutable classes.
void ElementList::initWithCoder(NSKeyedUnarchiver& coder) {
  objectNumber.note(coder.currentObjectNumber());
  if (!coder.decodeArrayForKey("NS.objects", objects_)) {
    coder.decodeIndexedForKeys("NS.object.", objects_);
  }
}

// The elements as an array reads them, then one member per group of equal members, moved
// down in place: the first `kept` places hold the distinct members met so far.
void NSSet::initWithCoder(NSKeyedUnarchiver& coder) {
  ElementList::initWithCoder(coder);
  ObjectZone& zone = coder.zone();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    NSObject* member = objects_[i];
    if (holdsEqual(member, kept)) continue;
    objects_[kept] = member;
    indexMember(zone, kept++);
  }
  if (kept != objects_.size()) coder.letGoOfPlace();  // equal members merged
  objects_.truncate(kept);
}

}  // namespace foundation
