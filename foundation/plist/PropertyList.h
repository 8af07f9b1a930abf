// A read-only view of one property list, in binary (`bplist00`) or XML form.
//
// A document is opened over bytes that the caller owns and keeps alive for the
// document's whole life; the document never copies the file. Values are named by
// `NodeId`s and read on demand: the binary reader validates each object when it is
// first touched, the XML reader builds a compact node table once when it opens. Every
// accessor checks its node and throws `PropertyListError` on damage, so a caller never
// reads past the bytes, whatever the file says. Accessors are const and keep no state
// between calls; one document may serve any number of decode passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace foundation {

// Damage that the property-list reader can see: a bad header, a reference or offset
// past the table, a count larger than the bytes that remain, malformed XML, ...
class PropertyListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes are no property list of the kind wanted as a whole: neither form opens them, or
// the top level is not what the reader needs (a keyed archive's dictionary). Every other
// PropertyListError is damage found in a list that opened.
class NotPropertyListError : public PropertyListError {
 public:
  using PropertyListError::PropertyListError;
};

using NodeId = std::uint64_t;

enum class NodeKind : std::uint8_t {
  Null,
  Boolean,
  Integer,
  Real,
  Date,
  Data,
  String,
  Uid,
  Array,
  Set,
  OrderedSet,
  Dictionary,
};

// An integer as the file stores it: a signed 64-bit value, or, for the 16-byte binary
// form and XML integers above 2^63 - 1, an unsigned one.
struct IntegerValue {
  std::uint64_t bits = 0;
  bool isUnsigned = false;

  std::int64_t asSigned() const { return static_cast<std::int64_t>(bits); }
};

// The bytes of a string as stored. `Ascii` (binary 0x5n) may hold any byte value in a
// hostile file; `Utf16BigEndian` holds 2 bytes per code unit and may hold unpaired
// surrogates; `Utf8` (XML) is valid UTF-8. The span points into memory that lives as long
// as the document.
struct StringBytes {
  enum class Encoding : std::uint8_t { Ascii, Utf8, Utf16BigEndian };
  Encoding encoding = Encoding::Ascii;
  std::span<const std::uint8_t> bytes;
};

class PropertyListDocument {
 public:
  virtual ~PropertyListDocument() = default;

  virtual NodeId root() const = 0;
  virtual NodeKind kind(NodeId node) const = 0;

  // Each accessor requires a node of the matching kind and throws otherwise.
  virtual bool boolean(NodeId node) const = 0;
  virtual IntegerValue integer(NodeId node) const = 0;
  // Real and Date nodes; a date is seconds since 2001-01-01 00:00:00 UTC.
  virtual double real(NodeId node) const = 0;
  virtual std::span<const std::uint8_t> data(NodeId node) const = 0;
  virtual StringBytes string(NodeId node) const = 0;
  virtual std::uint64_t uid(NodeId node) const = 0;

  // Array, Set, OrderedSet: the number of elements; Dictionary: the number of pairs.
  virtual std::size_t count(NodeId node) const = 0;
  // Array, Set, OrderedSet: element `index` (< count).
  virtual NodeId element(NodeId node, std::size_t index) const = 0;
  // Dictionary: key and value of pair `index` (< count), in file order.
  virtual NodeId key(NodeId node, std::size_t index) const = 0;
  virtual NodeId value(NodeId node, std::size_t index) const = 0;

  // Dictionary: the key and value of every pair, in file order, in one call (replacing the
  // contents of `pairs`). Readers may answer this faster than pair by pair.
  struct Pair {
    NodeId key;
    NodeId value;
  };
  virtual void pairs(NodeId node, std::vector<Pair>& pairs) const;
  // The node's kind and, for a Dictionary, its pairs as `pairs` gives them, in one call.
  virtual NodeKind kindAndPairs(NodeId node, std::vector<Pair>& pairs) const;
  // Dictionary: pairs `first` to `first + count` (at most the node's count), replacing the
  // contents of `pairs`: a huge dictionary read a piece at a time.
  virtual void pairs(NodeId node, std::size_t first, std::size_t count,
                     std::vector<Pair>& pairs) const;
  // The node's kind and, for a Dictionary of at most `most` pairs, its pairs; a larger
  // dictionary leaves `pairs` empty, for the caller to read in pieces.
  virtual NodeKind kindAndPairs(NodeId node, std::vector<Pair>& pairs, std::size_t most) const;

  // The node's kind and, for a Uid, its value in `uid`, in one call: references are the
  // most common values of an archive.
  virtual NodeKind kindAndUid(NodeId node, std::uint64_t& uid) const;

  // Element `index` of an array, set or ordered set, for callers that read many elements of
  // one container: `cursor` remembers what the reader learnt of the container the first
  // time, so later calls with the same cursor and node skip that work. A fresh cursor is
  // default-constructed; one cursor serves one container at a time.
  struct ArrayCursor {
    NodeId node = ~NodeId{0};
    std::uint64_t count = 0;
    std::uint64_t start = 0;
  };
  virtual NodeId element(NodeId node, std::size_t index, ArrayCursor& cursor) const;

  // A hint that element `index` of array `node` will be read soon (a decoder reading objects
  // in order): readers may start loading what reading it will touch. Never fails.
  virtual void prefetchElement(NodeId node, std::size_t index, const ArrayCursor& cursor) const;

  // True when the document reads the bytes it was opened over for as long as it lives (the
  // binary reader, in place); false when it copied all it needs while opening (the XML
  // reader's table), so that the bytes may be given up.
  virtual bool readsItsBytes() const { return true; }

  // Where the node's bytes begin in the bytes the document reads in place (a binary
  // object's offset); 0 for a document that reads none (XML). Never fails for a node that
  // the document answered.
  virtual std::size_t offsetOf(NodeId /*node*/) const { return 0; }
};

// Whether data's `bytes` may hold a property list: "bplist" first; UTF-16 text (a byte order
// mark, or '<' as the first code unit); or '<' as the first byte after a UTF-8 byte order
// mark and XML white space (space, tab, line feed, carriage return), with "<plist" after
// it. Only such data is handed to the readers.
bool mayHoldPropertyList(std::span<const std::uint8_t> bytes);

// Opens `bytes` as a property list: binary when it starts with "bplist", XML otherwise.
// Throws PropertyListError when the bytes are neither. `bytes` must outlive the result.
std::unique_ptr<PropertyListDocument> openPropertyList(std::span<const std::uint8_t> bytes);
// The same; a reader that copies all it needs (XML) calls `consumed` with N as it goes, once
// it needs none of the first N bytes any more (the bytes stay valid: messages may read them).
std::unique_ptr<PropertyListDocument> openPropertyList(
    std::span<const std::uint8_t> bytes, const std::function<void(std::size_t)>& consumed);

// The two readers, for callers (tests, fuzzers) that want one form only.
std::unique_ptr<PropertyListDocument> openBinaryPropertyList(std::span<const std::uint8_t> bytes);
std::unique_ptr<PropertyListDocument> openXmlPropertyList(std::span<const std::uint8_t> bytes);

}  // namespace foundation
