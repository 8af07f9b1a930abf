// The tool's own classes in the class registry: `Delvix` and `CrackedUnarchiver`, which
// cannot decode, and `Morphic`, the superclass of every placeholder class. They are
// registered once, on first use, and live as long as the process.
#pragma once

#include "foundation/runtime/Object.h"

namespace arcsift {

// The class objects of the tool's own classes, registered once, on first use.
struct DelvixClasses {
  const foundation::Class* delvix;
  const foundation::Class* crackedUnarchiver;
  const foundation::Class* morphic;
};
const DelvixClasses& registerDelvixClasses();

}  // namespace arcsift
