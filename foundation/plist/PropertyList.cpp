#include "foundation/plist/PropertyList.h"

#include <algorithm>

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
  if (found == NodeKind::Dictionary) this->pairs(node, pairs);
  return found;
}

void PropertyListDocument::pairs(NodeId node, std::size_t first, std::size_t count,
                                 std::vector<Pair>& pairs) const {
  pairs.clear();
  pairs.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) {
    pairs.push_back(Pair{key(node, i), value(node, i)});
  }
}

NodeKind PropertyListDocument::kindAndPairs(NodeId node, std::vector<Pair>& pairs,
                                            std::size_t most) const {
  NodeKind found = kind(node);
  pairs.clear();
  if (found == NodeKind::Dictionary && count(node) <= most) this->pairs(node, pairs);
  return found;
}

NodeKind PropertyListDocument::kindAndUid(NodeId node, std::uint64_t& uid) const {
  NodeKind found = kind(node);
  if (found == NodeKind::Uid) uid = this->uid(node);
  return found;
}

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
  if (bytes.size() >= sizeof kBinaryMagic &&
      std::equal(std::begin(kBinaryMagic), std::end(kBinaryMagic), bytes.begin())) {
    return openBinaryPropertyList(bytes);
  }
  return openXmlPropertyList(bytes, XmlParallelism{}, nullptr, consumed);
}

}  // namespace foundation
