#include "fuzz/FuzzTargets.h"

#include <arcsift/arcsift.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
// RapidJSON 1.1's stack adds to its null pointer before its first allocation, which the
// undefined-behaviour sanitizer reports; that check is off for its functions only.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif
#include <string>
#include <unordered_set>
#include <vector>

#include "arcsift/DecodeStack.h"
#include "arcsift/DelvixMain.h"
#include "foundation/archive/ArchiveBytes.h"
#include "foundation/plist/PropertyList.h"
#include "foundation/plist/XmlPlist.h"
#include "foundation/runtime/Text.h"
#include "json/JsonWriter.h"
#include "model/DecodedPropertyList.h"
#include "sysversion/ProductVersion.h"

namespace fuzz_targets {
namespace {

using foundation::NodeId;
using foundation::NodeKind;
using foundation::PropertyListDocument;
using foundation::PropertyListError;
using foundation::StringBytes;

// A broken invariant: stop here, so that the fuzzer reports the input.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::abort();
}

bool isOneOf(NodeKind kind, std::initializer_list<NodeKind> kinds) {
  for (NodeKind k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

// Calls `accessor`. On a node of a kind it does not accept it must throw PropertyListError;
// on one it accepts it may still throw that for damage. Anything else escapes, and the
// fuzzer reports it. Without `all`, skips the call on nodes of other kinds.
template <typename Accessor>
void touch(bool all, NodeKind kind, std::initializer_list<NodeKind> accepted, Accessor accessor) {
  if (!all && !isOneOf(kind, accepted)) return;
  try {
    accessor();
  } catch (const PropertyListError&) {
    return;
  }
  if (!isOneOf(kind, accepted)) broken("an accessor answered for a node of the wrong kind");
}

// Reads every byte, so that the sanitizers see a span that reaches past its memory.
unsigned sumOf(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (std::uint8_t byte : bytes) sum += byte;
  return sum;
}

void checkString(const StringBytes& value) {
  std::string text;
  switch (value.encoding) {
    case StringBytes::Encoding::Utf8:
      if (!foundation::isValidUtf8(value.bytes)) broken("a UTF-8 string is not valid UTF-8");
      return;
    case StringBytes::Encoding::Ascii:
      foundation::appendLatin1AsUtf8(value.bytes, text);
      break;
    case StringBytes::Encoding::Utf16BigEndian:
      if (value.bytes.size() % 2 != 0) broken("a UTF-16 string has an odd number of bytes");
      foundation::appendUtf16BigEndianAsWtf8(value.bytes, text);
      break;
  }
  auto bytesOf = [](std::string_view t) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
  };
  if (!foundation::isValidWtf8(bytesOf(text))) broken("a converted string is not valid WTF-8");
  std::string scratch;
  if (!foundation::isValidUtf8(bytesOf(foundation::utf8ForWriting(text, scratch)))) {
    broken("a converted string written out is not valid UTF-8");
  }
}

volatile unsigned gSink;

int walk(std::unique_ptr<PropertyListDocument> (*open)(std::span<const std::uint8_t>),
         std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxInputSize) return kSkipped;
  std::unique_ptr<PropertyListDocument> document;
  try {
    document = open(bytes);
  } catch (const PropertyListError&) {
    return 1;
  }
  const PropertyListDocument& doc = *document;
  std::size_t budget = 16 * bytes.size() + 4096;
  std::unordered_set<NodeId> visited;
  std::vector<NodeId> pending{doc.root()};
  // Node numbers no document has.
  touch(true, NodeKind::Null, {}, [&] { doc.kind(~NodeId{0}); });
  while (!pending.empty()) {
    const NodeId node = pending.back();
    pending.pop_back();
    if (!visited.insert(node).second) continue;
    NodeKind kind;
    try {
      kind = doc.kind(node);
    } catch (const PropertyListError&) {
      continue;
    }
    // Every accessor on the first nodes; only those of the node's own kind on the rest,
    // where the refusals would cost far more time than they find.
    const bool all = visited.size() <= 32;
    unsigned sum = 0;
    touch(all, kind, {NodeKind::Boolean}, [&] { sum += doc.boolean(node); });
    touch(all, kind, {NodeKind::Integer}, [&] { sum += doc.integer(node).bits & 1; });
    touch(all, kind, {NodeKind::Real, NodeKind::Date}, [&] { sum += doc.real(node) > 0; });
    touch(all, kind, {NodeKind::Data}, [&] { sum += sumOf(doc.data(node)); });
    touch(all, kind, {NodeKind::String}, [&] {
      const StringBytes value = doc.string(node);
      sum += sumOf(value.bytes);
      checkString(value);
    });
    touch(all, kind, {NodeKind::Uid}, [&] { sum += doc.uid(node) & 1; });
    gSink = sum;

    std::size_t count = 0;
    touch(all, kind, {NodeKind::Array, NodeKind::Set, NodeKind::OrderedSet, NodeKind::Dictionary},
          [&] { count = doc.count(node); });
    // Past the end, every member accessor must refuse; at the start, those of other kinds.
    touch(all, kind, {}, [&] { doc.element(node, count); });
    touch(all, kind, {}, [&] { doc.key(node, count); });
    touch(all, kind, {}, [&] { doc.value(node, count); });
    touch(all, kind, {NodeKind::Array, NodeKind::Set, NodeKind::OrderedSet},
          [&] { doc.element(node, 0); });
    touch(all, kind, {NodeKind::Dictionary}, [&] { doc.key(node, 0); });
    touch(all, kind, {NodeKind::Dictionary}, [&] { doc.value(node, 0); });

    // The one-call accessors must answer what the plain ones answer.
    std::uint64_t uidValue = 0;
    NodeKind both = kind;
    bool answered = true;
    try {
      both = doc.kindAndUid(node, uidValue);
    } catch (const PropertyListError&) {
      answered = false;
    }
    if (answered && both != kind) broken("kindAndUid and kind disagree");
    if (answered && kind == NodeKind::Uid) {
      try {
        if (doc.uid(node) != uidValue) broken("kindAndUid and uid disagree");
      } catch (const PropertyListError&) {
        broken("uid refuses a node that kindAndUid answered");
      }
    }
    const bool dictionary = kind == NodeKind::Dictionary;
    std::vector<PropertyListDocument::Pair> pairs;
    bool havePairs = false;
    if (dictionary && count <= budget) {
      try {
        doc.pairs(node, pairs);
        havePairs = true;
      } catch (const PropertyListError&) {
        // Damage in some pair: the walk below meets it pair by pair.
      }
      if (havePairs && pairs.size() != count) broken("pairs and count disagree");
    }
    if (count <= budget) {
      std::vector<PropertyListDocument::Pair> fused;
      bool fusedAnswered = true;
      NodeKind fusedKind = kind;
      try {
        fusedKind = doc.kindAndPairs(node, fused);
      } catch (const PropertyListError&) {
        fusedAnswered = false;
        if (!dictionary || havePairs) broken("kindAndPairs refuses what kind and pairs answered");
      }
      if (fusedAnswered && fusedKind != kind) broken("kindAndPairs and kind disagree");
      if (fusedAnswered && dictionary) {
        if (!havePairs) broken("kindAndPairs answers pairs that pairs refused");
        const bool same =
            fused.size() == pairs.size() &&
            std::equal(fused.begin(), fused.end(), pairs.begin(), [](const auto& a, const auto& b) {
              return a.key == b.key && a.value == b.value;
            });
        if (!same) broken("kindAndPairs and pairs disagree");
      }
      // The pieces: the second half of the pairs, and kindAndPairs of fewer pairs than the
      // dictionary holds, which answers none.
      if (havePairs && count > 0) {
        std::vector<PropertyListDocument::Pair> piece;
        doc.pairs(node, count / 2, count - count / 2, piece);
        const bool same = std::equal(
            piece.begin(), piece.end(), pairs.begin() + count / 2, pairs.end(),
            [](const auto& a, const auto& b) { return a.key == b.key && a.value == b.value; });
        if (!same) broken("a piece of the pairs and pairs disagree");
        if (doc.kindAndPairs(node, piece, count - 1) != kind || !piece.empty()) {
          broken("kindAndPairs of fewer pairs answers pairs");
        }
      }
    }
    PropertyListDocument::ArrayCursor cursor;
    for (std::size_t i = 0; i < count && budget > 0; ++i, --budget) {
      NodeId member = 0;
      try {
        if (dictionary) {
          member = doc.key(node, i);
          const NodeId value = doc.value(node, i);
          if (havePairs && (pairs[i].key != member || pairs[i].value != value)) {
            broken("pairs and key or value disagree");
          }
          pending.push_back(value);
        } else {
          member = doc.element(node, i);
        }
      } catch (const PropertyListError&) {
        if (havePairs) broken("key or value refuses a pair that pairs answered");
        continue;  // a damaged member: the walk goes on with the others
      }
      if (!dictionary) {
        try {
          if (doc.element(node, i, cursor) != member) broken("element with a cursor disagrees");
        } catch (const PropertyListError&) {
          broken("element with a cursor refuses an element that element answered");
        }
      }
      pending.push_back(member);
    }
  }
  return 0;
}

}  // namespace

int walkBinaryPropertyList(std::span<const std::uint8_t> bytes) {
  return walk(foundation::openBinaryPropertyList, bytes);
}

namespace {

// Parsed whole and parsed in pieces (tiny ones, so that fuzz-sized inputs are cut; all on
// the calling thread, which spares a thread start per input), a document must give the same
// table node for node, or the same message.
void comparePieces(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<PropertyListDocument> whole, pieces;
  std::string wholeError, piecesError;
  try {
    const foundation::XmlParallelism oneThread{SIZE_MAX, 0, 0, 0};
    whole = foundation::openXmlPropertyList(bytes, oneThread, nullptr);
  } catch (const PropertyListError& error) {
    wholeError = error.what();
  }
  const foundation::XmlParallelism cutSmall{0, 1, 64, 16};
  try {
    pieces = foundation::openXmlPropertyList(bytes, cutSmall, nullptr);
  } catch (const PropertyListError& error) {
    piecesError = error.what();
  }
  if ((whole == nullptr) != (pieces == nullptr) || wholeError != piecesError) {
    broken("the parse in pieces and the whole parse disagree on the fault");
  }
  if (whole == nullptr) return;
  if (whole->root() != pieces->root()) broken("the parse in pieces has another root");
  auto same = [](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  for (NodeId node = 0;; ++node) {
    NodeKind kind;
    try {
      kind = whole->kind(node);
    } catch (const PropertyListError&) {
      try {
        pieces->kind(node);
      } catch (const PropertyListError&) {
        return;
      }
      broken("the parse in pieces has more nodes");
    }
    if (pieces->kind(node) != kind) broken("the parse in pieces has another kind");
    bool equal = true;
    switch (kind) {
      case NodeKind::Boolean:
        equal = whole->boolean(node) == pieces->boolean(node);
        break;
      case NodeKind::Integer:
        equal = whole->integer(node).bits == pieces->integer(node).bits &&
                whole->integer(node).isUnsigned == pieces->integer(node).isUnsigned;
        break;
      case NodeKind::Real:
      case NodeKind::Date: {
        const double a = whole->real(node), b = pieces->real(node);
        equal = std::memcmp(&a, &b, sizeof a) == 0;
        break;
      }
      case NodeKind::Data:
        equal = same(whole->data(node), pieces->data(node));
        break;
      case NodeKind::String:
        equal = same(whole->string(node).bytes, pieces->string(node).bytes);
        break;
      case NodeKind::Uid:
        equal = whole->uid(node) == pieces->uid(node);
        break;
      case NodeKind::Array:
      case NodeKind::Dictionary: {
        const std::size_t count = whole->count(node);
        equal = count == pieces->count(node);
        for (std::size_t i = 0; equal && i < count; ++i) {
          equal = kind == NodeKind::Array ? whole->element(node, i) == pieces->element(node, i)
                                          : whole->key(node, i) == pieces->key(node, i) &&
                                                whole->value(node, i) == pieces->value(node, i);
        }
        break;
      }
      default:
        break;
    }
    if (!equal) broken("the parse in pieces has another value");
  }
}

}  // namespace

int walkXmlPropertyList(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kMaxInputSize) comparePieces(bytes);
  return walk(foundation::openXmlPropertyList, bytes);
}

int crackArchive(std::span<const std::uint8_t> bytes, foundation::OutputStream& out,
                 foundation::OutputStream& errors) {
  if (bytes.size() > kMaxInputSize) return kSkipped;
  struct Call {
    std::span<const std::uint8_t> bytes;
    foundation::OutputStream& out;
    foundation::OutputStream& errors;
  } call{bytes, out, errors};
  return arcsift::runOnDecodeStack(
      [](void* context) {
        auto* c = static_cast<Call*>(context);
        return arcsift::crackAndPrint(c->bytes, "fuzz.plist", c->out, c->errors);
      },
      &call);
}

namespace {

// RapidJSON events: every object's keys, to find one written twice.
class RepeatedKeyCheck : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RepeatedKeyCheck> {
 public:
  bool StartObject() {
    keys_.emplace_back();
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (keys_.back().emplace(text, length).second) return true;
    repeated_ = true;
    return false;
  }
  bool EndObject(rapidjson::SizeType) {
    keys_.pop_back();
    return true;
  }
  bool repeated() const { return repeated_; }

 private:
  std::vector<std::unordered_set<std::string>> keys_;
  bool repeated_ = false;
};

// The \u escape at `at` (just after its backslash and u), as a number; -1 when it is not one.
long escapeAt(const std::string& text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  return std::strtol(text.substr(at, 4).c_str(), nullptr, 16);
}

// RFC 8259 lets a \u escape name a lone surrogate, which arcsift-json writes for an
// unpaired one; RapidJSON refuses a high one that no low one follows. Those become \ufffd
// for the reader, and nothing else changes.
std::string withoutLoneHighSurrogates(std::string text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (text[i + 1] != 'u') {
      ++i;  // a two-character escape
      continue;
    }
    const long unit = escapeAt(text, i + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const bool paired = i + 11 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                          escapeAt(text, i + 8) >= 0xDC00 && escapeAt(text, i + 8) <= 0xDFFF;
      if (!paired) text.replace(i + 2, 4, "fffd");
    }
    i += 5;
  }
  return text;
}

void checkJson(const std::string& written) {
  const std::string text = withoutLoneHighSurrogates(written);
  rapidjson::Reader reader;
  RepeatedKeyCheck check;
  rapidjson::StringStream stream(text.c_str());
  // Iterative: the document nests as deep as the graph, deeper than any stack.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseStopWhenDoneFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, check);
  if (check.repeated()) broken("arcsift-json wrote an object that holds a key twice");
  if (result.IsError()) {
    const std::size_t from = result.Offset() < 40 ? 0 : result.Offset() - 40;
    std::fprintf(stderr, "at byte %zu: %s, after: %s\n", result.Offset(),
                 rapidjson::GetParseError_En(result.Code()),
                 text.substr(from, result.Offset() - from).c_str());
    broken("arcsift-json wrote invalid JSON");
  }
  // One document, then the line feed, then nothing (a NUL would end the reader early).
  if (stream.Tell() + 1 != text.size() || text.back() != '\n') {
    broken("arcsift-json wrote more than one document");
  }
}

}  // namespace

namespace {

// The bound that lets the writer skip the exact sizing holds for what it writes, and the
// sizing agrees with the writing.
void checkSizeBound(std::span<const std::uint8_t> bytes, int indent, std::size_t written) {
  arcsift::callOnDecodeStack([&] {
    const arcsift::DecodedPropertyList list =
        arcsift::DecodedPropertyList::decode(foundation::dataWithBytes(bytes));
    arcsift::JsonOptions options;
    options.indent = indent;
    if (arcsift::jsonSize(list, options) != written)
      broken("the sizing disagrees with the writing");
    if (!arcsift::tallyAgreesWithWalk(list, true) || !arcsift::tallyAgreesWithWalk(list, false)) {
      broken("the places the decode counted are not the graph's");
    }
    const std::optional<std::uint64_t> bound = arcsift::jsonSizeBound(list, options);
    if (bound && *bound < written) broken("the JSON took more than its bound");
  });
}

}  // namespace

int exportJson(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxInputSize) return kSkipped;
  // Counts what it is given and keeps none of it.
  struct CountingSink : arcsift::Sink {
    void write(std::string_view text) override { size += text.size(); }
    std::size_t size = 0;
  };
  const int indent = static_cast<int>(bytes.size() % 3);
  arcsift::Options options;
  options.name = "fuzz.plist";
  try {
    const arcsift::Document document = arcsift::Document::fromBytes(bytes, options);
    CountingSink counted;
    document.writeJson(counted, indent);
    if (counted.size > kMaxCheckedJson) return 0;
    const std::string text = document.json(indent);
    if (text.size() != counted.size) broken("arcsift-json wrote another document the second time");
    checkJson(text);
    // The document, then its line feed.
    checkSizeBound(bytes, indent, text.size() - 1);
    return 0;
  } catch (const arcsift::Error& error) {
    return error.status();
  } catch (const std::bad_alloc&) {
    return arcsift::kStatusUnhandledException;
  }
}

int reportVersionOf(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxInputSize) return kSkipped;
  // Made once and kept for the process: every call rewrites the same anonymous file.
  static const int fd = [] {
    int made = ::memfd_create("sysversion-fuzz", MFD_CLOEXEC);
    if (made < 0) broken("memfd_create failed");
    return made;
  }();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) broken("cannot open /dev/null");
  if (::ftruncate(fd, 0) != 0) broken("ftruncate failed");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (wrote <= 0) broken("pwrite failed");
    done += static_cast<std::size_t>(wrote);
  }
  return sysversion::reportProductVersion(path.c_str(), sink);
}

}  // namespace fuzz_targets
