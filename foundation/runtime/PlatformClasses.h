// The class objects of the platform's own classes.
//
// Those that decode as themselves are in the class registry from the start (see
// ClassRegistry.cpp); `NSNumber` and `NSKeyedUnarchiver` exist as classes of values and
// unarchivers but are not registered, so an archive that names them gets a placeholder.
#pragma once

#include "foundation/runtime/Object.h"

namespace foundation {

struct PlatformClasses {
  const Class* NSObject;
  const Class* NSString;
  const Class* NSMutableString;
  const Class* NSData;
  const Class* NSMutableData;
  const Class* NSDate;
  const Class* NSNull;
  const Class* NSURL;
  const Class* NSUUID;
  const Class* NSArray;
  const Class* NSMutableArray;
  const Class* NSDictionary;
  const Class* NSMutableDictionary;
  const Class* NSSet;
  const Class* NSMutableSet;
  const Class* NSOrderedSet;
  const Class* NSMutableOrderedSet;
  const Class* NSNumber;
  const Class* NSKeyedUnarchiver;
};

const PlatformClasses& platformClasses();

}  // namespace foundation
