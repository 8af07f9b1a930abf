// The platform's collections: arrays, dictionaries, sets and ordered sets.
//
// A collection holds plain pointers to objects of the same zone (or to class objects and
// constants, which live longer). Decoding creates a collection before its contents, so a
// reference back to a collection that is still being decoded finds the same instance.
// The mutable classes share these C++ types; only their class objects differ.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/runtime/Object.h"
#include "foundation/runtime/ObjectZone.h"
#include "foundation/runtime/PositionTable.h"

namespace foundation {

// The storage that arrays and sets share: elements in archive order, in the zone. Decoding
// reads NS.objects, else the indexed form NS.object.0, NS.object.1, ... (see docs/architecture.md,
// "Formats read").
class ElementList : public NSObject {
 public:
  // Owns nothing outside its zone.
  static constexpr bool kZoneSkipsDestructor = true;
  using NSObject::NSObject;

  std::span<NSObject* const> objects() const { return objects_.view(); }
  std::size_t count() const { return objects_.size(); }
  void addObject(ObjectZone& zone, NSObject* object) { objects_.push_back(zone, object); }
  void reserve(ObjectZone& zone, std::size_t count) { objects_.reserve(zone, count); }

  void initWithCoder(NSKeyedUnarchiver& coder) override;

  ObjectNumber objectNumber;

 protected:
  ZoneVector<NSObject*> objects_;
};

class NSArray : public ElementList {
 public:
  ObjectFamily family() const override { return ObjectFamily::Array; }
  using ElementList::ElementList;

  void appendDescription(std::string& out, DescriptionContext& context) const override;
};

// Keys are unique by `isEqual`; storing under a key already present replaces its value and
// keeps its place. Entries keep the order in which their keys were first stored.
class NSDictionary : public NSObject {
 public:
  // Owns nothing outside its zone until it builds its index; then it hands itself to the
  // zone to be destroyed.
  static constexpr bool kZoneSkipsDestructor = true;
  ObjectFamily family() const override { return ObjectFamily::Dictionary; }
  explicit NSDictionary(const Class* cls);
  using Entry = std::pair<NSObject*, NSObject*>;

  std::span<const Entry> entries() const { return entries_.view(); }
  std::size_t count() const { return entries_.size(); }
  NSObject* objectForKey(const NSObject* key) const;
  // Stores `object` (never null) under `key` as given: callers that follow the platform's
  // rule pass the key's copy.
  void setObjectForKey(ObjectZone& zone, NSObject* object, NSObject* key);
  // The same for a key drawn from a set of interned keys, where equal keys are one object:
  // the search compares identities only.
  void setObjectForInternedKey(ObjectZone& zone, NSObject* object, NSObject* key);
  // Adds an entry under a key that the caller knows is not among the keys yet.
  void addObjectForNewKey(ObjectZone& zone, NSObject* object, NSObject* key);
  void reserve(ObjectZone& zone, std::size_t count) { entries_.reserve(zone, count); }
  ~NSDictionary() override;

  void appendDescription(std::string& out, DescriptionContext& context) const override;
  void initWithCoder(NSKeyedUnarchiver& coder) override;

  ObjectNumber objectNumber;

 private:
  static constexpr std::size_t kIndexThreshold = 16;
  void buildIndex(ObjectZone& zone);
  NSObject* keyAt(std::size_t position) const { return entries_[position].first; }

  ZoneVector<Entry> entries_;
  // Built once a dictionary grows large; the dictionary is then destroyed with its zone.
  PositionTable index_;
};

// Sets and ordered sets keep one member per group of equal members (equal as dictionary
// keys are: isEqual, valueHash), at the first one's place, in archive order. addObject
// (ElementList's) adds without that check; decoding adds through addMember.
class NSSet : public ElementList {
 public:
  // Owns nothing outside its zone until it indexes its members; then it hands itself to the
  // zone to be destroyed.
  static constexpr bool kZoneSkipsDestructor = true;
  ObjectFamily family() const override { return ObjectFamily::Set; }
  using ElementList::ElementList;

  // Adds `member` unless a member equal to it is there.
  void addMember(ObjectZone& zone, NSObject* member);

  void appendDescription(std::string& out, DescriptionContext& context) const override;
  void initWithCoder(NSKeyedUnarchiver& coder) override;

 private:
  static constexpr std::size_t kIndexThreshold = 16;
  // Whether one of the first `count` members equals `member`: searched in order while the
  // set is small, through the index once it is large.
  bool holdsEqual(const NSObject* member, std::size_t count) const;
  // Indexes the member at `position`, the last of the distinct members so far.
  void indexMember(ObjectZone& zone, std::size_t position);
  NSObject* memberAt(std::size_t position) const { return objects_[position]; }

  PositionTable index_;
};

class NSOrderedSet : public NSSet {
 public:
  using NSSet::NSSet;
};

// Orders dictionary keys for printing and descriptions: numbers by value first, then
// strings by UTF-16 code unit, then every other key by its description; ties keep their
// order. Puts the entries in that order into `entries`, reusing its storage.
void sortedEntries(const NSDictionary& dictionary, std::vector<NSDictionary::Entry>& entries);

// UTF-16 code-unit order of two WTF-8 texts (see Text.h), lone surrogates at their own
// values: negative, zero or positive.
int compareUtf16(std::string_view left, std::string_view right);

}  // namespace foundation
