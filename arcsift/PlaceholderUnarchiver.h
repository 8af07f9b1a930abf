// The library's unarchiver: decodes a keyed archive in one pass, whatever classes it names.
//
// The sixteen classes that the platform layer decodes as themselves (NSString, NSData,
// NSDate, NSNull, NSURL, NSUUID, NSArray, NSDictionary, NSSet, NSOrderedSet and the mutable
// kinds of the strings, data and collections) decode as themselves. Every other name, of any
// bytes (the empty name, NSObject, NSNumber, the explorer's own class names, names holding
// ')' or white space), is a placeholder class of exactly that name: a subclass of `Morphic`
// made the first time a class description names it, one per name. The placeholder classes
// belong to the unarchiver's zone, like the objects they make: the process-wide class
// registry is neither read nor changed, so no document changes what another decodes and
// nothing is left behind when the zone goes.
//
// The explorer's own decode (`Delvix`) is the other way to the same graph: the registry,
// a failure per missing class and a restart from the top, as the tree program is specified.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/archive/ArchiveBytes.h"
#include "foundation/archive/KeyedUnarchiver.h"
#include "foundation/runtime/Collections.h"
#include "foundation/runtime/Hashing.h"

namespace arcsift {

// The placeholder classes of one document, one per name. The zone of the document's
// objects keeps its table alive, so the classes outlive every instance.
class PlaceholderClassTable {
 public:
  PlaceholderClassTable() = default;
  ~PlaceholderClassTable();
  PlaceholderClassTable(const PlaceholderClassTable&) = delete;
  PlaceholderClassTable& operator=(const PlaceholderClassTable&) = delete;

  // The placeholder class named `name`, made on first use.
  const foundation::Class& classNamed(std::string_view name);
  std::size_t size() const { return classes_.size(); }

  // The placeholder classes of every table alive in the process: what a process that
  // decodes many documents holds of them (for tests).
  static std::size_t aliveInProcess();

 private:
  // By name; each name a view of its class's own.
  std::unordered_map<std::string_view, std::unique_ptr<foundation::Class>, foundation::TextHash,
                     std::equal_to<>>
      classes_;
};

class PlaceholderUnarchiver final : public foundation::NSKeyedUnarchiver {
 public:
  PlaceholderUnarchiver();

  // The placeholder classes made so far.
  std::size_t placeholderClassCount() const { return classes_->size(); }

 protected:
  const foundation::Class* classNamed(std::string_view className) override;

 private:
  std::shared_ptr<PlaceholderClassTable> classes_;
};

// Every `$top` key of an archive that was asked for, with its decoded object, in file order
// (a key written twice keeps its first place and its last value). The unarchiver stays alive
// with them: its zone holds the objects, and it names each object by its place in `$objects`
// (NSKeyedUnarchiver::decodedObject). A value that decoded to nothing is nullptr.
struct DecodedArchive {
  std::unique_ptr<foundation::NSKeyedUnarchiver> unarchiver;
  std::vector<foundation::NSDictionary::Entry> roots;  // key string, value
};

// Which `$top` keys decodeArchive decodes: every one, or the first alone (as the tree
// program does, so that a damaged later key does not matter).
enum class TopKeys { all, first };

// What a collection holds for a value that decoded to nothing: the constant string "nil",
// equal to a stored "nil" (the tree program's rule), or a value kept apart from it (the
// JSON's and the library's; NSKeyedUnarchiver::keepNothingApart).
enum class Nothing { asNilString, apart };

// Decodes the keyed archive in `data` in one pass with a PlaceholderUnarchiver. Throws
// foundation::PropertyListError when the bytes are not a keyed archive or are damaged, and
// foundation::NSException when decoding fails. With `countPlaces`, the unarchiver keeps its
// tally of places (NSKeyedUnarchiver::countPlaces).
DecodedArchive decodeArchive(std::shared_ptr<const foundation::ArchiveBytes> data, TopKeys keys,
                             Nothing nothing = Nothing::asNilString, bool countPlaces = false);

}  // namespace arcsift
