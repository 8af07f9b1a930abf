/*
 * Creates the tool's three class objects beneath their platform superclasses and enters them in
 * the shared registry, inside a static initialiser that concurrent first callers wait for.
 */
#include "arcsift/DelvixClasses.h"

#include "arcsift/Morphic.h"
#include "foundation/runtime/ClassRegistry.h"
#include "foundation/runtime/PlatformClasses.h"

namespace arcsift {
namespace {

foundation::Class* registerClass(const char* name, const foundation::Class& superclass,
                                 foundation::InstanceFactory factory) {
  // Ownership moves to the registry, so the pointer returned is only borrowed.
  return foundation::ClassRegistry::shared().registerClassPair(
      std::make_unique<foundation::Class>(name, &superclass, factory));
}

}  // namespace

const DelvixClasses& registerDelvixClasses() {
  static const DelvixClasses classes = [] {
    const foundation::Class& object = *foundation::platformClasses().NSObject;
    const foundation::Class& unarchiver = *foundation::platformClasses().NSKeyedUnarchiver;
    DelvixClasses made{};
    made.delvix = registerClass("Delvix", object, foundation::makeInstance<foundation::NSObject>);
    // This factory makes plain NSObject instances; working unarchivers are constructed directly in
    // C++ and only borrow this class object.
    made.crackedUnarchiver = registerClass("CrackedUnarchiver", unarchiver,
                                           foundation::makeInstance<foundation::NSObject>);
    made.morphic = registerClass("Morphic", object, foundation::makeInstance<Morphic>);
    return made;
  }();
  return classes;
}

}  // namespace arcsift
