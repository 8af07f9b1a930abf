// What a Document and its Values share inside the library: the state a Document owns, and
// the checks and calls that both make.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arcsift/arcsift.h"
#include "foundation/archive/ArchiveBytes.h"
#include "foundation/runtime/Object.h"
#include "json/JsonWriter.h"

namespace arcsift {

using foundation::NSObject;

// What a Document owns: the input's bytes and what they decoded to, the options, and the
// object numbers, found on first use.
struct DocumentState {
  std::string name;
  Options options;
  std::size_t depth = 0;  // property lists inside data above this one
  std::shared_ptr<const foundation::ArchiveBytes> bytes;
  std::unique_ptr<DecodedPropertyList> list;
  mutable std::unordered_map<const NSObject*, std::uint64_t> numbers;
  mutable bool numbered = false;
  // The class chains read so far, by the number of their class description.
  mutable std::unordered_map<std::uint64_t, std::vector<std::string_view>> classChains;
  // The nested documents decoded so far, by their data object (nullptr: it holds none).
  mutable std::mutex nestedMutex;
  mutable std::unordered_map<const NSObject*, std::shared_ptr<DocumentState>> nested;

  Value wrap(const NSObject* object) const { return Value(this, object); }
};

inline const NSObject* objectOf(const void* object) {
  return static_cast<const NSObject*>(object);
}

// The std::logic_error of an accessor for another kind than the value's.
[[noreturn]] void wrongKind(const char* accessor, Kind kind);
// The std::out_of_range of an index past `count`.
[[noreturn]] void outOfRange(const char* accessor, std::size_t index, std::size_t count);
// Runs `work` as every call that decodes or writes does: on the decode stack, with the
// caller's interruption check.
void runForCaller(const Options& options, const std::function<void()>& work);

}  // namespace arcsift
