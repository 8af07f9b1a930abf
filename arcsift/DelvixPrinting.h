// The tree printer of arcsift: a decoded graph as an indented tree, one line per leaf and
// per placeholder, two spaces per level.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/io/OutputStream.h"
#include "foundation/runtime/Object.h"

namespace arcsift {

// Printing. `logYourself` writes the tree below `root` (nothing for no root);
// `logYourselfLevel` writes `object` and everything below it starting at `level`. A
// placeholder is printed in full where a walk first meets it and as "(recursion)" after.
void logYourself(const foundation::NSObject* root, foundation::OutputStream& out);
void logYourselfLevel(const foundation::NSObject& object, std::int64_t level,
                      foundation::OutputStream& out);
// The one-line text of a leaf, as the walk prints it: "NSData with: N Bytes" for data, the
// description for every other leaf (strings as they are, WTF-8).
std::string logString(const foundation::NSObject& object);
// The indentation of `level`, as the walk writes it: 2 x level spaces.
std::string gapForLevel(std::int64_t level);

}  // namespace arcsift
