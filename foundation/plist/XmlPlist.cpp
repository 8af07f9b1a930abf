// The XML property-list reader's entry point and the document over its node table.
// `openXmlPropertyList` builds the table with one builder (XmlTableBuilder.h) or, for a large
// keyed archive, in pieces on several threads (XmlPieces.h); the document it returns owns the
// table (XmlNodeTable.h) and checks every node and index it is asked for.
#include "foundation/plist/XmlPlist.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "foundation/plist/PropertyList.h"
#include "foundation/plist/XmlNodeTable.h"
#include "foundation/plist/XmlPieces.h"
#include "foundation/plist/XmlTableBuilder.h"

namespace foundation {
namespace xml {
namespace {

// The names are indexed by the enumerator's value, so they must stand in the order of NodeKind; a
// kind past the end of the list reads as "unknown".
const char* kindName(NodeKind kind) {
  static constexpr const char* kNames[] = {"null",  "boolean", "integer",     "real",
                                           "date",  "data",    "string",      "uid",
                                           "array", "set",     "ordered set", "dictionary"};
  const auto index = static_cast<std::size_t>(kind);
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

// The vowel kinds are listed by hand, not found from the name, so "uid" correctly gets "a". A new
// kind whose name needs "an" has to be added here.
std::string withArticle(NodeKind kind) {
  const bool vowel =
      kind == NodeKind::Array || kind == NodeKind::Integer || kind == NodeKind::OrderedSet;
  return (vowel ? "an " : "a ") + std::string(kindName(kind));
}

// The document over a node table; immutable once made, so any number of decode passes may
// read it at once.
class XmlDocument final : public PropertyListDocument {
 public:
  XmlDocument(GrowingArray<Node> nodes, GrowingArray<std::uint32_t> children,
              GrowingArray<std::uint8_t> bytes, NodeId root)
      : nodes_(std::move(nodes)),
        children_(std::move(children)),
        bytes_(std::move(bytes)),
        root_(root) {}

  NodeId root() const override { return root_; }
  NodeKind kind(NodeId node) const override { return at(node).kind; }
  // Texts and data live in the table's own byte buffer.
  bool readsItsBytes() const override { return false; }

  bool boolean(NodeId node) const override { return expect(node, NodeKind::Boolean).flag; }

  // The flag of an integer node tells whether its word is unsigned: 2^63 is stored with the flag
  // set, while -1 has all bits set and the flag clear.
  IntegerValue integer(NodeId node) const override {
    const Node& n = expect(node, NodeKind::Integer);
    return IntegerValue{n.word, n.flag};
  }

  // Dates are accepted too, because the builder stores both kinds as the bits of a double; for a
  // date these are seconds since 2001-01-01.
  double real(NodeId node) const override {
    const Node& n = at(node);
    if (n.kind != NodeKind::Real && n.kind != NodeKind::Date) {
      throw wrongKind(node, n.kind, "a real or a date");
    }
    const std::uint64_t bits = n.word;  // a copy: the packed member may be misaligned
    return std::bit_cast<double>(bits);
  }

  std::span<const std::uint8_t> data(NodeId node) const override {
    return payload(expect(node, NodeKind::Data));
  }

  StringBytes string(NodeId node) const override {
    return StringBytes{StringBytes::Encoding::Utf8, payload(expect(node, NodeKind::String))};
  }

  std::uint64_t uid(NodeId node) const override { return expect(node, NodeKind::Uid).word; }

  // A dictionary's length counts keys and values together, so three pairs have length 6 and count
  // 3. Sets are not handled because the XML builder makes no such nodes.
  std::size_t count(NodeId node) const override {
    const Node& n = at(node);
    if (n.kind == NodeKind::Array) return n.length;
    if (n.kind == NodeKind::Dictionary) return n.length / 2;
    throw wrongKind(node, n.kind, "an array or a dictionary");
  }

  NodeId element(NodeId node, std::size_t index) const override {
    return child(node, expect(node, NodeKind::Array), index, 1, 0);
  }
  NodeId key(NodeId node, std::size_t index) const override {
    return child(node, expect(node, NodeKind::Dictionary), index, 2, 0);
  }
  // Keys and values alternate in the child table, so the value of pair 2 is the sixth entry of the
  // dictionary's run, just after its key.
  NodeId value(NodeId node, std::size_t index) const override {
    return child(node, expect(node, NodeKind::Dictionary), index, 2, 1);
  }

 private:
  // Each accessor that takes a node comes through here, directly or through `expect`, before it
  // reads a field. `child` and `payload` therefore take the node already checked and test no id of
  // their own.
  const Node& at(NodeId node) const {
    if (node >= nodes_.size()) {
      throw PropertyListError("property list node " + std::to_string(node) +
                              " does not exist (the document has " + std::to_string(nodes_.size()) +
                              " nodes)");
    }
    return nodes_[node];
  }

  const Node& expect(NodeId node, NodeKind kind) const {
    const Node& n = at(node);
    if (n.kind != kind) {
      throw wrongKind(node, n.kind, withArticle(kind));
    }
    return n;
  }

  static PropertyListError wrongKind(NodeId node, NodeKind actual, const std::string& wanted) {
    return PropertyListError("property list node " + std::to_string(node) + " is " +
                             withArticle(actual) + ", not " + wanted);
  }

  // Child `index` of a container whose children come in groups of `stride` (a dictionary's
  // key, value), taking member `member` of the group.
  NodeId child(NodeId node, const Node& n, std::size_t index, std::size_t stride,
               std::size_t member) const {
    // The index is checked against the number of groups, before the multiplication below. With
    // length 6 and stride 2, indexes 0 to 2 pass, and index 2 with member 1 reads the entry at
    // `n.word` + 5.
    const std::size_t count = n.length / stride;
    if (index >= count) {
      throw PropertyListError("index " + std::to_string(index) + " is past the end of " +
                              kindName(n.kind) + " node " + std::to_string(node) + " (count " +
                              std::to_string(count) + ")");
    }
    return children_[n.word + index * stride + member];
  }

  // The span points into `bytes_`, so it must not outlive the document.
  std::span<const std::uint8_t> payload(const Node& n) const {
    return std::span<const std::uint8_t>(bytes_.data() + n.word, n.length);
  }

  GrowingArray<Node> nodes_;
  GrowingArray<std::uint32_t> children_;
  GrowingArray<std::uint8_t> bytes_;
  NodeId root_;
};

}  // namespace

// The bridge by which the builder makes a document without seeing the class, which is local to
// this file. The tables are moved all the way, so their contents become the document's own.
std::unique_ptr<PropertyListDocument> documentOverTable(GrowingArray<Node> nodes,
                                                        GrowingArray<std::uint32_t> children,
                                                        GrowingArray<std::uint8_t> bytes,
                                                        NodeId root) {
  return std::make_unique<XmlDocument>(std::move(nodes), std::move(children), std::move(bytes),
                                       root);
}

}  // namespace xml

std::unique_ptr<PropertyListDocument> openXmlPropertyList(
    std::span<const std::uint8_t> bytes, const XmlParallelism& parallelism,
    XmlParseOutcome* outcome, const std::function<void(std::size_t)>& consumed) {
  XmlParseOutcome ignored;
  // `told` refers to a real object even when the caller wants no outcome, so nothing below tests
  // for null.
  XmlParseOutcome& told = outcome != nullptr ? *outcome : ignored;
  // Cleared before any parsing, so that a fault thrown later leaves no result of an earlier call
  // in the caller's object.
  told = XmlParseOutcome{};
  unsigned threads = parallelism.threads;
  // hardware_concurrency may return 0 when the number is unknown; `threads` then stays 0 and the
  // document is parsed whole.
  if (threads == 0) threads = std::min(std::thread::hardware_concurrency(), 8u);
  // A default that comes to fewer than two threads skips the pieces. A count given by the caller
  // is obeyed even when it is 1, which lets the piecewise path run on a single thread.
  if (threads >= 2 || parallelism.threads != 0) {
    if (const std::optional<xml::PieceCuts> plan = xml::planCuts(bytes, parallelism, threads)) {
      // A null result is no error yet. Control falls through to the whole parse, which either
      // succeeds or throws the document's own fault; `consumed` is not passed to the pieces.
      if (auto document = xml::parseInPieces(bytes, *plan, threads, told)) return document;
      told.reparsed = true;
    }
  }
  return xml::TableBuilder(bytes).build(consumed);
}

std::unique_ptr<PropertyListDocument> openXmlPropertyList(std::span<const std::uint8_t> bytes) {
  return openXmlPropertyList(bytes, XmlParallelism{});
}

}  // namespace foundation
