/*
 * Supplies the default combined reads of a document, built from its single-value accessors, and
 * chooses the reader for a file. The defaults go through virtual calls, so a reader that overrides
 * an accessor or the whole-dictionary read changes what the other defaults use. Opening looks only
 * at the leading bytes and leaves everything not marked binary to the XML reader. A separate cheap
 * test lets callers turn away data before opening it.
 */
#include "foundation/plist/PropertyList.h"

#include <algorithm>
#include <string_view>

#include "foundation/plist/XmlPlist.h"

namespace foundation {

void PropertyListDocument::pairs(NodeId node, std::vector<Pair>& pairs) const {
  std::size_t total = count(node);
  pairs.clear();
  pairs.reserve(total);
  for (std::size_t i = 0; i < total; ++i) pairs.push_back(Pair{key(node, i), value(node, i)});
}

NodeKind PropertyListDocument::kindAndPairs(NodeId node, std::vector<Pair>& pairs) const {
  NodeKind found = kind(node);
  // For other kinds `pairs` keeps its old contents, unlike in the overload with `most`.
  if (found == NodeKind::Dictionary) this->pairs(node, pairs);
  return found;
}

void PropertyListDocument::pairs(NodeId node, std::size_t first, std::size_t count,
                                 std::vector<Pair>& pairs) const {
  pairs.clear();
  pairs.reserve(count);
  // The range is not clamped to the dictionary: first 1000 and count 500 read pairs 1000 to 1499,
  // which must exist.
  for (std::size_t i = first; i < first + count; ++i) {
    pairs.push_back(Pair{key(node, i), value(node, i)});
  }
}

NodeKind PropertyListDocument::kindAndPairs(NodeId node, std::vector<Pair>& pairs,
                                            std::size_t most) const {
  NodeKind found = kind(node);
  pairs.clear();
  // An empty result can also mean an empty dictionary; count tells the two apart.
  if (found == NodeKind::Dictionary && count(node) <= most) this->pairs(node, pairs);
  return found;
}

NodeKind PropertyListDocument::kindAndUid(NodeId node, std::uint64_t& uid) const {
  NodeKind found = kind(node);
  // `uid` is written only for a Uid, so callers must check the returned kind first.
  if (found == NodeKind::Uid) uid = this->uid(node);
  return found;
}

// The default learns nothing about the container and leaves the cursor unchanged.
NodeId PropertyListDocument::element(NodeId node, std::size_t index, ArrayCursor&) const {
  return element(node, index);
}

void PropertyListDocument::prefetchElement(NodeId, std::size_t, const ArrayCursor&) const {}

std::unique_ptr<PropertyListDocument> openPropertyList(std::span<const std::uint8_t> bytes) {
  return openPropertyList(bytes, {});
}

std::unique_ptr<PropertyListDocument> openPropertyList(
    std::span<const std::uint8_t> bytes, const std::function<void(std::size_t)>& consumed) {
  static constexpr std::uint8_t kBinaryMagic[] = {'b', 'p', 'l', 'i', 's', 't'};
  // The size is tested first, so shorter input is never read past its end.
  if (bytes.size() >= sizeof kBinaryMagic &&
      std::equal(std::begin(kBinaryMagic), std::end(kBinaryMagic), bytes.begin())) {
    // `consumed` is not passed on, since the binary reader keeps reading the bytes in place.
    return openBinaryPropertyList(bytes);
  }
  return openXmlPropertyList(bytes, XmlParallelism{}, nullptr, consumed);
}

bool mayHoldPropertyList(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with("bplist")) return true;
  // UTF-16 text, told by its byte order mark or by a '<' as its first code unit: the XML
  // reader decides.
  if (text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE")) return true;
  // The explicit length 2 keeps the NUL in the view; a plain literal would end at it.
  if (text.starts_with(std::string_view("\0<", 2)) ||
      text.starts_with(std::string_view("<\0", 2))) {
    return true;
  }
  std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  // XML's white space, and nothing else (not form feed, not vertical tab).
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  // The search starts at the first '<', so a declaration or comment may precede "<plist".
  return at < text.size() && text[at] == '<' && text.find("<plist", at) != std::string_view::npos;
}

}  // namespace foundation
