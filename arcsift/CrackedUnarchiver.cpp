/*
 * Fetches the unarchiver's class object from the shared registration and keeps the pointer after
 * the first call.
 */
#include "arcsift/CrackedUnarchiver.h"

#include "arcsift/DelvixClasses.h"

namespace arcsift {

const foundation::Class& CrackedUnarchiver::crackedUnarchiverClass() {
  static const foundation::Class* const cls = registerDelvixClasses().crackedUnarchiver;
  return *cls;
}

}  // namespace arcsift
