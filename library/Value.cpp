// The public API's Value: a handle onto one decoded object of a Document, and what it
// answers of it.
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

#include "arcsift/Morphic.h"
#include "arcsift/arcsift.h"
#include "foundation/runtime/Collections.h"
#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/Values.h"
#include "json/JsonWriter.h"
#include "library/DocumentState.h"
#include "model/PlainPropertyList.h"

namespace arcsift {

using foundation::ObjectFamily;

// ---- Value ----

Kind Value::kind() const {
  // A null pointer and the library's nil string both answer nil. The test comes before the switch,
  // because a null pointer has no family to read and the nil string would otherwise be judged by
  // its family.
  const NSObject* object = objectOf(object_);
  if (object == nullptr || foundation::NSString::isNothing(object)) return Kind::nil;
  switch (object->family()) {
    case ObjectFamily::String:
      return Kind::string;
    case ObjectFamily::Number:
      switch (static_cast<const foundation::NSNumber*>(object)->type()) {
        case foundation::NSNumber::Type::Boolean:
          return Kind::boolean;
        case foundation::NSNumber::Type::Real:
          return Kind::real;
        // Signed and unsigned numbers are one kind. isUnsigned() is what tells them apart.
        default:
          return Kind::integer;
      }
    case ObjectFamily::Data:
      return Kind::data;
    case ObjectFamily::Date:
      return Kind::date;
    case ObjectFamily::Null:
      return Kind::null;
    case ObjectFamily::URL:
      return Kind::url;
    case ObjectFamily::UUID:
      return Kind::uuid;
    case ObjectFamily::Array:
      return Kind::array;
    case ObjectFamily::Dictionary:
      return Kind::dictionary;
    case ObjectFamily::Set:
      // Both kinds of set share one family and are read through NSSet, so only the class tells
      // whether the order of the members means something.
      return object->isKindOfClass(foundation::platformClasses().NSOrderedSet) ? Kind::orderedSet
                                                                               : Kind::set;
    case ObjectFamily::Class:
      return Kind::classObject;
    case ObjectFamily::Other:
      break;
  }
  // What is left has no family of its own: a placeholder for an archived object, a UID of a plain
  // list, or neither. The UID class is one static object, so comparing addresses is enough.
  if (isPlaceholder(*object)) return Kind::object;
  if (object->objcClass() == &PlistUid::uidClass()) return Kind::uid;
  return Kind::other;
}

namespace {

// Checks before it casts: the static_cast verifies nothing, so T must be the type that kind()
// stands for when it answers `wanted`. A nil value fails here too, before the pointer is followed.
template <typename T>
const T& as(const void* object, Kind actual, Kind wanted, const char* accessor) {
  if (actual != wanted) wrongKind(accessor, actual);
  return *static_cast<const T*>(objectOf(object));
}

// The checks of the number and string accessors, which bindings call once per value: the
// family alone, and Value::kind() only for the message when it is not the one wanted.
const foundation::NSNumber& numberOf(const Value& value, const void* object, Kind wanted,
                                     const char* accessor) {
  // Null and objects of another family fall through to wrongKind, as does a number of the wrong
  // type. Nothing is converted: real() on the integer 3 throws and names integer as the actual
  // kind.
  const NSObject* decoded = objectOf(object);
  if (decoded != nullptr && decoded->family() == ObjectFamily::Number) {
    const auto& number = *static_cast<const foundation::NSNumber*>(decoded);
    const foundation::NSNumber::Type type = number.type();
    const Kind actual = type == foundation::NSNumber::Type::Boolean ? Kind::boolean
                        : type == foundation::NSNumber::Type::Real  ? Kind::real
                                                                    : Kind::integer;
    if (actual == wanted) return number;
  }
  wrongKind(accessor, value.kind());
}

}  // namespace

bool Value::boolean() const {
  return numberOf(*this, object_, Kind::boolean, "boolean").boolValue();
}

bool Value::isUnsigned() const {
  // Lets a caller choose between int64() and uint64(), which both accept either integer type and
  // do not check the sign themselves.
  return numberOf(*this, object_, Kind::integer, "isUnsigned").type() ==
         foundation::NSNumber::Type::Unsigned;
}

std::int64_t Value::int64() const {
  return numberOf(*this, object_, Kind::integer, "int64").signedValue();
}

std::uint64_t Value::uint64() const {
  return numberOf(*this, object_, Kind::integer, "uint64").unsignedValue();
}

double Value::real() const {
  return numberOf(*this, object_, Kind::real, "real").realValue();
}

std::string_view Value::string() const {
  const NSObject* object = objectOf(object_);
  // The nil string has to be refused explicitly: kind() calls it nil, so handing out its text
  // would make the two disagree.
  if (object != nullptr && object->family() == ObjectFamily::String &&
      !foundation::NSString::isNothing(object)) {
    return static_cast<const foundation::NSString*>(object)->text();
  }
  wrongKind("string", kind());
}

std::span<const std::uint8_t> Value::bytes() const {
  return as<foundation::NSData>(object_, kind(), Kind::data, "bytes").bytes();
}

double Value::date() const {
  return as<foundation::NSDate>(object_, kind(), Kind::date, "date")
      .timeIntervalSinceReferenceDate();
}

std::span<const std::uint8_t, 16> Value::uuid() const {
  return as<foundation::NSUUID>(object_, kind(), Kind::uuid, "uuid").bytes();
}

Value Value::relative() const {
  // The part of the URL is wrapped with the same state, so it can answer everything a Value of
  // this document can.
  return Value(state_,
               as<foundation::NSURL>(object_, kind(), Kind::url, "relative").relativeString());
}

Value Value::base() const {
  // If the URL has no base object, the null pointer gives a Value whose kind() is nil, not an
  // error.
  return Value(state_, as<foundation::NSURL>(object_, kind(), Kind::url, "base").baseURL());
}

std::uint64_t Value::uid() const {
  return as<PlistUid>(object_, kind(), Kind::uid, "uid").value();
}

// Counts what element(), or key() and value(), can be asked for. A dictionary of 3 pairs gives 3
// here but 6 from children(). Kinds that hold nothing give 0 instead of throwing, so this may be
// called on every value.
std::size_t Value::count() const {
  const NSObject* object = objectOf(object_);
  switch (kind()) {
    case Kind::array:
      return static_cast<const foundation::NSArray*>(object)->count();
    case Kind::set:
    case Kind::orderedSet:
      return static_cast<const foundation::NSSet*>(object)->objects().size();
    case Kind::dictionary:
      return static_cast<const foundation::NSDictionary*>(object)->count();
    case Kind::object:
      // A placeholder keeps its decoded fields in a dictionary, so it is counted and indexed just
      // as a dictionary is.
      return static_cast<const Morphic*>(object)->data().count();
    default:
      return 0;
  }
}

Value Value::element(std::size_t index) const {
  const NSObject* object = objectOf(object_);
  const Kind actual = kind();
  // Sets are indexed in the order their objects are stored, through the same kind of span as
  // arrays.
  std::span<NSObject* const> elements;
  if (actual == Kind::array) {
    elements = static_cast<const foundation::NSArray*>(object)->objects();
  } else if (actual == Kind::set || actual == Kind::orderedSet) {
    elements = static_cast<const foundation::NSSet*>(object)->objects();
  } else {
    wrongKind("element", actual);
  }
  // The span does not check its index, so this must come first. In an empty container every index
  // is out of range, 0 included.
  if (index >= elements.size()) outOfRange("element", index, elements.size());
  return Value(state_, elements[index]);
}

namespace {

// The one source of pairs for key(), value() and children(), so the same index means the same pair
// in all three. It throws for kinds without pairs, under the name of the accessor that was called.
std::span<const foundation::NSDictionary::Entry> entriesOf(const void* object, Kind actual,
                                                           const char* accessor) {
  if (actual == Kind::dictionary) {
    return static_cast<const foundation::NSDictionary*>(objectOf(object))->entries();
  }
  if (actual == Kind::object)
    return static_cast<const Morphic*>(objectOf(object))->data().entries();
  wrongKind(accessor, actual);
}

}  // namespace

Value Value::key(std::size_t index) const {
  auto entries = entriesOf(object_, kind(), "key");
  if (index >= entries.size()) outOfRange("key", index, entries.size());
  return Value(state_, entries[index].first);
}

Value Value::value(std::size_t index) const {
  auto entries = entriesOf(object_, kind(), "value");
  if (index >= entries.size()) outOfRange("value", index, entries.size());
  return Value(state_, entries[index].second);
}

// Fills `out` as far as it reaches and returns the full number of children, so a caller can detect
// a short buffer and call again. With room for 3 and 5 elements, it writes 3 and returns 5; an
// empty `out` only asks for the number. Kinds without children return 0.
std::size_t Value::children(std::span<Child> out) const {
  const NSObject* object = objectOf(object_);
  const Kind actual = kind();
  // Stores the kind beside the child, which saves the caller one kind() call per child.
  auto put = [&](std::size_t at, const NSObject* child) {
    Value value(state_, child);
    out[at] = Child{value, value.kind()};
  };
  if (actual == Kind::array || actual == Kind::set || actual == Kind::orderedSet) {
    std::span<NSObject* const> elements =
        actual == Kind::array ? static_cast<const foundation::NSArray*>(object)->objects()
                              : static_cast<const foundation::NSSet*>(object)->objects();
    const std::size_t written = std::min(out.size(), elements.size());
    for (std::size_t index = 0; index < written; ++index) put(index, elements[index]);
    return elements.size();
  }
  if (actual == Kind::dictionary || actual == Kind::object) {
    auto entries = entriesOf(object_, actual, "children");
    // Pairs are flattened to key, value, key, value. Position 5 is entry 5 / 2 = 2, and being odd
    // it is the value. A short buffer may end between a key and its value: with room for 3 and two
    // pairs, the second value is left out and 4 is returned.
    const std::size_t total = entries.size() * 2;
    const std::size_t written = std::min(out.size(), total);
    for (std::size_t at = 0; at < written; ++at) {
      const auto& entry = entries[at / 2];
      put(at, at % 2 == 0 ? entry.first : entry.second);
    }
    return total;
  }
  return 0;
}

std::string_view Value::className() const {
  const Kind actual = kind();
  // The kinds whose class is worth asking for. The check also rules out nil, so the pointer can be
  // followed below.
  if (actual != Kind::object && actual != Kind::classObject && actual != Kind::other) {
    wrongKind("className", actual);
  }
  return objectOf(object_)->className();
}

std::vector<std::string_view> Value::classChain() const {
  const Kind actual = kind();
  if (actual != Kind::object) wrongKind("classChain", actual);
  const auto* placeholder = static_cast<const Morphic*>(objectOf(object_));
  // A plain list has no unarchiver, so this test must come before the pointer is followed.
  if (!state_->list->isKeyedArchive()) return {};
  foundation::NSKeyedUnarchiver& unarchiver = *state_->list->archive().unarchiver;
  // Placeholders of one description share its chain: read once per description.
  if (const std::uint64_t description = placeholder->classNumber(); description != 0) {
    // The empty chain is inserted first and filled only if the description is new, which takes one
    // lookup for both cases. The caller gets a copy of the vector, so later insertions do not
    // touch it.
    auto [place, added] = state_->classChains.try_emplace(description);
    if (added) place->second = unarchiver.classChainOfDescription(description);
    return place->second;
  }
  // Without a description number the chain is looked up by the object's own number and not cached.
  // Zero means that there is no number either, and gives an empty chain.
  const std::uint64_t number = placeholder->objectNumber();
  if (number == 0) return {};
  return unarchiver.classChainOf(number);
}

std::optional<std::uint64_t> Value::objectNumber() const {
  const NSObject* object = objectOf(object_);
  // Object numbers exist only in keyed archives. A Value without a document or an object has none.
  if (state_ == nullptr || object == nullptr || !state_->list->isKeyedArchive()) return {};
  // A placeholder learnt its number while it was decoded.
  if (object->family() == ObjectFamily::Other && isPlaceholder(*object)) {
    // Zero stands for no number, so such a placeholder goes on to the table below.
    if (std::uint64_t number = static_cast<const Morphic*>(object)->objectNumber(); number != 0) {
      return number;
    }
  }
  // The first call that gets here walks all the archive's objects once and turns number-to-object
  // into object-to-number. Later calls only look up.
  if (!state_->numbered) {
    const foundation::NSKeyedUnarchiver& unarchiver = *state_->list->archive().unarchiver;
    state_->numbers.reserve(unarchiver.objectCount());
    // Constants (booleans, the nil string) are shared by every place and belong to none.

    for (std::uint64_t n = 1; n < unarchiver.objectCount(); ++n) {
      const NSObject* decoded = unarchiver.decodedObject(n);
      // Numbers without a decoded object are passed over, so the table holds only objects a Value
      // can point at.
      if (decoded == nullptr || foundation::NSString::isNothing(decoded)) continue;
      if (const auto* number = foundation::asNumber(decoded);
          number != nullptr && number->type() == foundation::NSNumber::Type::Boolean) {
        continue;
      }
      // Keeps the first entry: an object found under both 4 and 9 is reported as 4, because the
      // numbers are walked upwards.
      state_->numbers.try_emplace(decoded, n);
    }
    state_->numbered = true;
  }
  // Constants left out above are not found and have no number, and the same goes for objects the
  // unarchiver does not list.
  auto found = state_->numbers.find(object);
  if (found == state_->numbers.end()) return {};
  return found->second;
}

std::optional<Document> Value::nested() const {
  // The kind is checked before the options, so asking a value that is not data throws even when
  // nested lists are switched off.
  const foundation::NSData& data = as<foundation::NSData>(object_, kind(), Kind::data, "nested");
  // The outermost document has depth 0. With a limit of 8, depths 0 to 7 may decode one more
  // level, and a document at depth 8 leaves its data as data.
  if (!state_->options.nestedPropertyLists || state_->depth >= kMaxNestedPropertyLists) return {};
  // Held during decoding as well, so a second thread asking for the same data waits and then finds
  // the finished entry instead of decoding again.
  std::lock_guard lock(state_->nestedMutex);
  // The data object's address is the key. The entry starts as nullptr and stays so when the bytes
  // hold no property list, which makes a later call answer without another attempt.
  auto [place, added] = state_->nested.try_emplace(&data, nullptr);
  if (added) {
    try {
      std::unique_ptr<DecodedPropertyList> list;
      runForCaller(state_->options, [&] {
        // Passing the zone's owner lets the nested list view these bytes without a copy, and keeps
        // them alive even if the enclosing document goes first.
        list = decodeNestedPropertyList(data.bytes(), state_->list->zoneOwner());
      });
      if (list != nullptr) {
        auto state = std::make_shared<DocumentState>();
        state->name = state_->name;
        state->options = state_->options;
        state->depth = state_->depth + 1;
        // Read before the list is moved away in the next step; afterwards `list` is null.
        state->bytes = list->bytes();
        state->list = std::move(list);
        place->second = std::move(state);
      }
    } catch (...) {
      state_->nested.erase(place);  // memory ran out: the next call tries again
      throw;
    }
  }
  if (place->second == nullptr) return {};
  // Each call returns a Document over the same cached state, so Values from two calls point at the
  // same objects.
  return Document(place->second);
}

std::uintptr_t Value::identity() const {
  // nil, as kind() tells it, without the rest of kind().
  const NSObject* object = objectOf(object_);
  if (object == nullptr || foundation::NSString::isNothing(object)) return 0;
  // The address of the decoded object: two Values with equal identities show the same object, not
  // merely equal contents. It means something only while the document's objects live, and 0 is
  // kept for nil.
  return reinterpret_cast<std::uintptr_t>(object_);
}

}  // namespace arcsift
