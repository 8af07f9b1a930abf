// The archive cracker of arcsift.
//
// `Delvix` decodes a keyed archive even when it names classes that the process lacks: each
// time decoding stops at a missing class, it registers an empty placeholder class of that
// name (a subclass of `Morphic`), drops the partial graph and decodes again from the top
// with a fresh unarchiver over the same bytes. It owns the archive's bytes; each unarchiver
// holds it strongly, so a `Delvix` lives in a shared_ptr. The decoded root comes back as an
// `ObjectRef` that keeps the last pass's objects alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arcsift/CrackedUnarchiver.h"
#include "arcsift/UnhandledException.h"
#include "foundation/archive/KeyedUnarchiver.h"
#include "foundation/runtime/Collections.h"

namespace arcsift {

class Delvix : public std::enable_shared_from_this<Delvix> {
 public:
  // Reads the file once and decodes its root. Throws std::system_error when the file
  // cannot be read, foundation::PropertyListError when it is not a keyed archive, and
  // UnhandledException when decoding fails for any reason but a missing class.
  foundation::ObjectRef crackFile(const std::string& path);
  // The same for bytes already in memory.
  foundation::ObjectRef crackData(std::shared_ptr<const foundation::ArchiveBytes> data);

  // A fresh unarchiver over the archive's bytes whose cracker is this object.
  std::unique_ptr<CrackedUnarchiver> newUnarchiver();
  // The decode loop: the object under the first top-level key, restarting after every
  // missing class; nothing when the top level has no key.
  foundation::ObjectRef crackUnarchiver(std::unique_ptr<CrackedUnarchiver> unarchiver);
  // The keys of the encoded form that `unarchiver` is decoding now, in file order.
  std::span<const foundation::EncodedForm::Entry> keysOfUnarchiver(CrackedUnarchiver& unarchiver);
  // The class name in a missing-class failure's reason, or nothing.
  static std::optional<std::string> getClassNameFromException(
      const foundation::NSException& exception);
  // Registers a placeholder class; false when there is no name or it is in use.
  bool addMorphicNamed(const std::optional<std::string>& name);

  // What the last crack did, for tests and benchmarks.
  std::size_t decodePasses() const { return passes_; }
  const std::vector<std::string>& registeredClassNames() const { return registered_; }

 private:
  // After a pass failed with `exception`: registers the missing class and replaces
  // `unarchiver` by a fresh one, or throws UnhandledException when that cannot help.
  void restartAfter(const foundation::NSException& exception,
                    std::unique_ptr<CrackedUnarchiver>& unarchiver);

  std::shared_ptr<const foundation::ArchiveBytes> data_;
  std::size_t passes_ = 0;
  std::vector<std::string> registered_;
};

}  // namespace arcsift
