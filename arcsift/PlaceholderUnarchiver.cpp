/*
 * Decodes a keyed archive in one pass by giving every class name an answer. The unarchiver
 * resolves names through its classNamed override: a fixed platform list comes first, then a
 * per-document table that makes a class on a miss. decodeArchive sets the unarchiver up, decodes
 * the wanted top-level keys and hands it back with the results, because its zone owns them. An
 * atomic count of live placeholder classes spans all tables.
 */
#include "arcsift/PlaceholderUnarchiver.h"

#include <array>
#include <atomic>
#include <string>

#include "arcsift/Morphic.h"
#include "foundation/runtime/PlatformClasses.h"

namespace arcsift {

namespace {

// The platform's classes that decode as themselves, by name.
const foundation::Class* decodableClassNamed(std::string_view name) {
  const foundation::PlatformClasses& platform = foundation::platformClasses();
  const std::array<const foundation::Class*, 16> decodable = {
      platform.NSString,     platform.NSMutableString,
      platform.NSData,       platform.NSMutableData,
      platform.NSDate,       platform.NSNull,
      platform.NSURL,        platform.NSUUID,
      platform.NSArray,      platform.NSMutableArray,
      platform.NSDictionary, platform.NSMutableDictionary,
      platform.NSSet,        platform.NSMutableSet,
      platform.NSOrderedSet, platform.NSMutableOrderedSet};
  // Every one of the names begins with "NS": most names of an archive are told apart there.
  if (name.size() < 5 || name[0] != 'N' || name[1] != 'S') return nullptr;
  // The whole name must match: "NSNumber" passes the prefix test, equals no entry and so becomes a
  // placeholder.
  for (const foundation::Class* cls : decodable) {
    if (cls->name() == name) return cls;
  }
  return nullptr;
}

std::atomic<std::size_t> gAliveClasses{0};

}  // namespace

PlaceholderClassTable::~PlaceholderClassTable() {
  gAliveClasses.fetch_sub(classes_.size(), std::memory_order_relaxed);
}

const foundation::Class& PlaceholderClassTable::classNamed(std::string_view name) {
  if (auto found = classes_.find(name); found != classes_.end()) return *found->second;
  const foundation::Class& morphic = Morphic::morphicClass();
  auto cls = std::make_unique<foundation::Class>(std::string(name), &morphic, morphic.factory());
  const foundation::Class& made = *cls;
  // The key views the name held by the heap-allocated class, not the caller's `name`, which may go
  // away sooner. Moving the pointer leaves the class, and so the key and `made`, in place.
  classes_.emplace(made.name(), std::move(cls));
  // Counted only after the insertion succeeds, so the destructor subtracts exactly what was added.
  gAliveClasses.fetch_add(1, std::memory_order_relaxed);
  return made;
}

std::size_t PlaceholderClassTable::aliveInProcess() {
  return gAliveClasses.load(std::memory_order_relaxed);
}

PlaceholderUnarchiver::PlaceholderUnarchiver()
    : NSKeyedUnarchiver(foundation::platformClasses().NSKeyedUnarchiver),
      classes_(std::make_shared<PlaceholderClassTable>()) {
  // `classes_` is destroyed before the base class, so the zone needs its own share for objects
  // that still point to their classes.
  zone().retain(classes_);
}

const foundation::Class* PlaceholderUnarchiver::classNamed(std::string_view className) {
  if (const foundation::Class* cls = decodableClassNamed(className)) return cls;
  return &classes_->classNamed(className);
}

DecodedArchive decodeArchive(std::shared_ptr<const foundation::ArchiveBytes> data, TopKeys keys,
                             Nothing nothing, bool countPlaces) {
  auto unarchiver = std::make_unique<PlaceholderUnarchiver>();
  if (nothing == Nothing::apart) unarchiver->keepNothingApart();
  unarchiver->initForReadingWithData(std::move(data));
  if (countPlaces) unarchiver->countPlaces();
  DecodedArchive decoded;
  // The view of the top level stays valid while its values decode.
  std::span<const foundation::EncodedForm::Entry> top =
      unarchiver->blobForCurrentObject().allKeys();
  // The empty check matters: first(1) on an empty span is undefined.
  if (keys == TopKeys::first && !top.empty()) top = top.first(1);
  decoded.roots.reserve(top.size());
  // Each key once: a key written twice at its first place, answering its later value.
  for (const foundation::EncodedForm::Entry& entry : top) {
    decoded.roots.emplace_back(entry.key, unarchiver->decodeObjectForKey(entry.text));
  }
  // Moving the pointer does not move the unarchiver, so the roots stay valid. If a decode throws
  // earlier, the local pointer frees everything.
  decoded.unarchiver = std::move(unarchiver);
  return decoded;
}

}  // namespace arcsift
