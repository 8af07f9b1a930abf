// The process-wide map from class names to classes.
//
// It starts with the platform's own classes and only grows: a class created at run time
// with `allocateClassPair` becomes visible to every later lookup once `registerClassPair`
// hands it over, and stays until the process ends. The registry owns every class in it.
// Lookups and registrations are serialised, so the registry may be shared by threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/runtime/Hashing.h"
#include "foundation/runtime/Object.h"
#include "foundation/runtime/ObjectZone.h"

namespace foundation {

// The factory of a class whose instances are C++ objects of type `T`.
template <typename T>
NSObject* makeInstance(const Class& cls, ObjectZone& zone) {
  return zone.make<T>(&cls);
}

class ClassRegistry {
 public:
  static ClassRegistry& shared();

  // The class registered under `name`, or nullptr.
  Class* lookUpClass(std::string_view name) const;

  // A new class named `name` deriving from `superclass` and making its instances the way
  // the superclass does; nullptr when the name is in use (registered already).
  std::unique_ptr<Class> allocateClassPair(const Class& superclass, std::string_view name) const;
  // Makes `cls` visible under its name. Returns the registered class, or nullptr when the
  // name was taken in the meantime (then `cls` is dropped).
  Class* registerClassPair(std::unique_ptr<Class> cls);

 private:
  ClassRegistry();

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Class>, TextHash, std::equal_to<>> classes_;
};

}  // namespace foundation
