#include "arcsift/Morphic.h"

#include <atomic>

#include "arcsift/CrackedUnarchiver.h"
#include "arcsift/Delvix.h"
#include "arcsift/DelvixClasses.h"
#include "foundation/runtime/ClassRegistry.h"
#include "foundation/runtime/PlatformClasses.h"

namespace arcsift {

using foundation::NSObject;

const foundation::Class& Morphic::morphicClass() {
  static const foundation::Class* const cls = registerDelvixClasses().morphic;
  return *cls;
}

std::uint64_t Morphic::newWalk() {
  static std::atomic<std::uint64_t> walks{0};
  return ++walks;
}

void Morphic::init(foundation::ObjectZone& zone) {
  data_ = zone.make<foundation::NSDictionary>(foundation::platformClasses().NSMutableDictionary);
}

void Morphic::initWithCoder(foundation::NSKeyedUnarchiver& coder) {
  const std::uint64_t number = coder.currentObjectNumber();
  objectNumber_ = number <= UINT32_MAX ? static_cast<std::uint32_t>(number) : 0;
  const std::uint64_t description = coder.currentClassNumber();
  classNumber_ = description <= UINT32_MAX ? static_cast<std::uint32_t>(description) : 0;
  // A placeholder asks its cracker for the keys. Decoded by an unarchiver that has no
  // cracker, it reads the keys of its encoded form itself: the same keys.
  auto* cracked = coder.objcClass() == &CrackedUnarchiver::crackedUnarchiverClass()
                      ? static_cast<CrackedUnarchiver*>(&coder)
                      : nullptr;
  std::shared_ptr<Delvix> cracker = cracked != nullptr ? cracked->cracker() : nullptr;
  std::span<const foundation::EncodedForm::Entry> keys =
      cracker != nullptr ? cracker->keysOfUnarchiver(*cracked)
                         : coder.blobForCurrentObject().allKeys();
  foundation::ObjectZone& zone = coder.zone();
  if (keys.empty()) {
    // One empty dictionary serves every placeholder of no keys: 48 bytes fewer each.
    static const foundation::NSDictionary kNoData(
        foundation::platformClasses().NSMutableDictionary);
    data_ = &kNoData;
    return;
  }
  auto* data =
      zone.make<foundation::NSDictionary>(foundation::platformClasses().NSMutableDictionary);
  data_ = data;
  data->reserve(zone, keys.size());
  // The form lists each key once (a key written twice at its first place, and a lookup
  // answers its later value).
  for (const foundation::EncodedForm::Entry& entry : keys) {
    NSObject* value = coder.decodeObjectForKey(entry.text);
    data->addObjectForNewKey(zone, value != nullptr ? value : foundation::NSString::nilString(),
                             entry.key);
  }
}

NSObject* Morphic::copyWithZone(foundation::ObjectZone&) {
  return const_cast<foundation::Class*>(objcClass());
}

}  // namespace arcsift
