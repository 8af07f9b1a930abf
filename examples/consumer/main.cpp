// A program built on libarcsift: decodes a keyed archive or property list and prints an
// outline of its graph: each placeholder's class name and object number once (later
// meetings as "-> #N"), each key, and leaves in short.
#include <arcsift/arcsift.h>

#include <cstdio>
#include <iostream>
#include <set>
#include <string>

namespace {

// Continues a line whose label the caller has already written, so each branch starts with text,
// not indentation. `depth` counts steps of two spaces for the lines below it: at depth 1 the keys
// start four columns in. `seen` must be one set for the whole run.
void outline(const arcsift::Value& value, int depth, std::set<std::uintptr_t>& seen) {
  const std::string indent(2 * static_cast<std::size_t>(depth), ' ');
  using arcsift::Kind;
  switch (value.kind()) {
    case Kind::object: {
      const std::string number = "#" + std::to_string(value.objectNumber().value_or(0));
      // The identity is recorded before the keys are walked, so an object that refers back to
      // itself prints as a reference instead of recursing forever.
      if (!seen.insert(value.identity()).second) {
        std::cout << "-> " << number << '\n';
        return;
      }
      std::cout << value.className() << ' ' << number << '\n';
      break;
    }
    case Kind::array:
    case Kind::set:
    case Kind::orderedSet:
      std::cout << arcsift::kindName(value.kind()) << " of " << value.count() << '\n';
      for (std::size_t i = 0; i < value.count(); ++i) {
        std::cout << indent << "  - ";
        // Two steps deeper, because the element's text starts four columns further in, after the
        // dash. Arrays, sets and dictionaries are not entered in `seen`, so only the depth limit
        // bounds their nesting.
        if (depth < 32) outline(value.element(i), depth + 2, seen);
      }
      return;
    case Kind::dictionary:
      std::cout << "dictionary of " << value.count() << '\n';
      break;
    case Kind::string:
      std::cout << '"' << value.string() << "\"\n";
      return;
    case Kind::integer:
      std::cout << value.int64() << '\n';
      return;
    case Kind::real:
      std::cout << value.real() << '\n';
      return;
    case Kind::boolean:
      std::cout << (value.boolean() ? "true" : "false") << '\n';
      return;
    case Kind::data:
      std::cout << value.bytes().size() << " bytes\n";
      return;
    default:
      std::cout << arcsift::kindName(value.kind()) << '\n';
      return;
  }
  // A placeholder's keys or a dictionary's, in stored order.
  for (std::size_t i = 0; i < value.count(); ++i) {
    const arcsift::Value key = value.key(i);
    std::cout << indent << "  " << (key.kind() == Kind::string ? key.string() : "(key)") << ": ";
    if (depth < 32) outline(value.value(i), depth + 1, seen);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer FILE\n";
    return 64;
  }
  try {
    const arcsift::Document document = arcsift::Document::fromFile(argv[1]);
    // Shared by the top entries: an object reachable from two of them is expanded under the first
    // and is a reference under the second.
    std::set<std::uintptr_t> seen;
    if (!document.isKeyedArchive()) {
      outline(document.root(), 0, seen);
      return 0;
    }
    for (std::size_t i = 0; i < document.topCount(); ++i) {
      std::cout << document.topKey(i) << ": ";
      outline(document.topValue(i), 0, seen);
    }
  } catch (const arcsift::Error& error) {
    std::cerr << "consumer: " << error.message() << '\n';
    return error.status();
  }
  return 0;
}
