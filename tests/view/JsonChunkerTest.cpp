// The chunker with tiny limits, so that small documents take every path: pieces, chunks
// of chunks, long strings in parts, "$plist" documents and the index. Each table row is put
// back together from its chunks with RapidJSON and compared, member order included, with
// the document it was cut from.
#include <gtest/gtest.h>

// RapidJSON's iterators declare == and != in the form C++20 finds ambiguous when reversed.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wambiguous-reversed-operator"
#endif
#include <rapidjson/document.h>

#include <map>
#include <stdexcept>
#include <string>

#include "tests/support/Sanitizers.h"
#include "tools/view/JsonChunker.h"

namespace arcsift::view {
namespace {

using rapidjson::Value;
// Iterative, so that a deep document does not decide how deep the reader's stack goes.
constexpr unsigned kParseFlags =
    rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag;

// What one run of the chunker yields: the number of the chunk to start reading from, the text of
// each chunk by its number, and the index.
struct Cut {
  std::uint64_t root = 0;
  std::map<std::uint64_t, std::string> chunks;
  std::string index;
};

// Cuts `json` and checks the numbering on the way. The chunker advances `next` itself, so three
// chunks are numbered 7, 8 and 9 and leave it at 10.
Cut cut(std::string_view json, ChunkLimits limits) {
  Cut result;
  std::uint64_t next = 7;  // numbering goes on from where the page is
  JsonChunker chunker(
      next,
      [&](std::uint64_t chunk, std::string_view text) {
        // emplace reports false when a number is already in the map, so a chunk handed out twice
        // fails here.
        EXPECT_TRUE(result.chunks.emplace(chunk, std::string(text)).second) << "chunk " << chunk;
      },
      limits);
  result.root = chunker.write(json);
  result.index = chunker.indexJson();
  EXPECT_EQ(next, 7 + result.chunks.size());
  return result;
}

// Turns chunks back into a plain document, following references from chunk to chunk. In the chunk
// format an array starts with a tag that says how to read the rest, and anything that is not an
// array stands for itself. Results live in the given allocator, and both it and the Cut are held
// by reference, so they must outlive this object.
class Rebuilder {
 public:
  Rebuilder(const Cut& cut, rapidjson::Document::AllocatorType& allocator)
      : cut_(cut), allocator_(allocator) {}

  Value chunk(std::uint64_t number) {
    auto found = cut_.chunks.find(number);
    if (found == cut_.chunks.end()) throw std::runtime_error("no chunk " + std::to_string(number));
    auto parsed = std::make_unique<rapidjson::Document>();
    parsed->Parse<kParseFlags>(found->second.c_str());
    if (parsed->HasParseError()) throw std::runtime_error("chunk does not parse: " + found->second);
    // Rebuilding this chunk may call chunk() again and grow the vector while the outer document is
    // still being read. The unique_ptr keeps each document at its address when that happens.
    parsed_.push_back(std::move(parsed));
    return rebuild(*parsed_.back());
  }

  Value rebuild(const Value& v) {
    // A real array cannot be mistaken for a scalar or a tag list, since it is wrapped itself: []
    // is read from [1] and {} from [0].
    if (!v.IsArray()) return Value(v, allocator_);
    const auto& a = v.GetArray();
    const int tag = a[0].GetInt();
    Value out;
    switch (tag) {
      case 0:
        out.SetObject();
        // Names and values alternate after the tag, so [0,"$id",1] gives one member. AddMember
        // appends without looking for the name, which keeps the order as written.
        for (rapidjson::SizeType i = 1; i + 1 < a.Size(); i += 2) {
          out.AddMember(Value(a[i], allocator_), rebuild(a[i + 1]), allocator_);
        }
        return out;
      case 1:
        out.SetArray();
        for (rapidjson::SizeType i = 1; i < a.Size(); ++i) out.PushBack(rebuild(a[i]), allocator_);
        return out;
      // A number carried as text. It is parsed with the flags used for the original, so that
      // same() can compare both its kind and its value.
      case 2: {
        rapidjson::Document number(&allocator_);
        number.Parse<kParseFlags>(a[1].GetString());
        EXPECT_TRUE(number.IsNumber()) << a[1].GetString();
        return Value(number, allocator_);
      }
      case 3:
        return chunk(a[1].GetUint64());
      // A container cut into pieces: [4, kind, [chunk numbers], [counts]], where kind 0 is an
      // object and anything else an array. Each piece rebuilds to a container of that same kind,
      // and the count beside its number must match its own size.
      case 4: {
        const bool object = a[1].GetInt() == 0;
        object ? out.SetObject() : out.SetArray();
        EXPECT_EQ(a[2].Size(), a[3].Size());
        for (rapidjson::SizeType k = 0; k < a[2].Size(); ++k) {
          Value piece = chunk(a[2][k].GetUint64());
          EXPECT_EQ(piece.IsObject(), object);
          const std::uint64_t members = object ? piece.MemberCount() : piece.Size();
          EXPECT_EQ(members, a[3][k].GetUint64());
          if (object) {
            // AddMember and PushBack move the values out of the piece instead of copying them.
            // That works because the piece and the result share one allocator.
            for (auto& member : piece.GetObject())
              out.AddMember(member.name, member.value, allocator_);
          } else {
            for (auto& element : piece.GetArray()) out.PushBack(element, allocator_);
          }
        }
        return out;
      }
      // A string in parts: [5, [chunk numbers]], each chunk being a string of its own. The length
      // is passed explicitly so that a NUL character inside a part does not end it early.
      case 5: {
        std::string text;
        for (const auto& part : a[1].GetArray()) {
          Value piece = chunk(part.GetUint64());
          text.append(piece.GetString(), piece.GetStringLength());
        }
        out.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator_);
        return out;
      }
      default:
        throw std::runtime_error("unknown tag");
    }
  }

 private:
  const Cut& cut_;
  rapidjson::Document::AllocatorType& allocator_;
  std::vector<std::unique_ptr<rapidjson::Document>> parsed_;
};

// Equal with member order and number kinds: RapidJSON's own == ignores order.
::testing::AssertionResult same(const Value& a, const Value& b) {
  if (a.GetType() != b.GetType()) return ::testing::AssertionFailure() << "types differ";
  if (a.IsObject()) {
    if (a.MemberCount() != b.MemberCount()) return ::testing::AssertionFailure() << "sizes";
    // Only the first iterator is tested against its end; the equal member counts checked above
    // keep the second in range.
    for (auto i = a.MemberBegin(), j = b.MemberBegin(); i != a.MemberEnd(); ++i, ++j) {
      if (i->name != j->name) return ::testing::AssertionFailure() << "key " << i->name.GetString();
      // The message grows from the inside out, for example "values at 2 under a" for the third
      // element of member "a".
      if (auto r = same(i->value, j->value); !r) return r << " under " << i->name.GetString();
    }
    return ::testing::AssertionSuccess();
  }
  if (a.IsArray()) {
    if (a.Size() != b.Size()) return ::testing::AssertionFailure() << "lengths";
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
      if (auto r = same(a[i], b[i]); !r) return r << " at " << i;
    }
    return ::testing::AssertionSuccess();
  }
  // RapidJSON's == finds 3 and 3.0 equal, so a double that came back as an integer would pass
  // without this check.
  if (a.IsNumber() && (a.IsDouble() != b.IsDouble() || a.IsUint64() != b.IsUint64() ||
                       a.IsInt64() != b.IsInt64())) {
    return ::testing::AssertionFailure() << "number kinds differ";
  }
  return a == b ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "values";
}

// JSON text of one string, quotes included. A round mixes escapes, a '<', raw two-byte and
// four-byte UTF-8 and an escaped surrogate pair in 31 bytes, so 40 rounds and the quotes make
// 1242. A part cut inside an escape or between the two surrogates would not parse on its own.
std::string longString() {
  std::string text = "\"";
  for (int i = 0; i < 40; ++i) text += "\\u00e9<\\\"\\\\\xC3\xA9\xF0\x9F\x98\x80\\ud83d\\ude00\\n";
  return text + "\"";
}

// A depth of 2 gives [["floor"]].
std::string deepArrays(int depth) {
  return std::string(depth, '[') + "\"floor\"" + std::string(depth, ']');
}

struct Row {
  const char* name;
  std::string json;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in place of its
// contents.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

class Chunking : public ::testing::TestWithParam<Row> {};

TEST_P(Chunking, PutBackTogetherIsTheDocument) {
  // The same document is cut at two tiny sizes and at the default limits; the result must not
  // depend on where the cuts fall.
  for (const ChunkLimits limits : {ChunkLimits{16, 16}, ChunkLimits{40, 64}, ChunkLimits{}}) {
    const Cut pieces = cut(GetParam().json, limits);
    for (const auto& [number, text] : pieces.chunks) {
      // The "String" row contains "</script>" and longString() has a '<' in each round, so a '<'
      // left unescaped shows up here.
      EXPECT_EQ(text.find('<'), std::string::npos) << text;
    }
    rapidjson::Document original;
    original.Parse<kParseFlags>(GetParam().json.c_str());
    ASSERT_FALSE(original.HasParseError());
    // This document only lends its allocator. It is declared before the rebuilder and the value
    // because both use its memory.
    rapidjson::Document rebuilt;
    Rebuilder rebuilder(pieces, rebuilt.GetAllocator());
    Value value = rebuilder.chunk(pieces.root);
    EXPECT_TRUE(same(value, original)) << "limits " << limits.chunkBytes;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, Chunking,
    ::testing::Values(
        Row{"Scalar", "42"}, Row{"String", "\"a </script> b\""},
        Row{"Empty", "{\"a\":[],\"b\":{}}"},
        Row{"Numbers",
            "[3.0,-0.0,1e+300,0.1,123456789012345,-123456789012345,1234567890123456,"
            "18446744073709551615,-9223372036854775808,true,false,null]"},
        Row{"LongArray",
            [] {
              // 300 numbers from 0 to 2093, far more text than the small limits hold.
              std::string json = "[";
              for (int i = 0; i < 300; ++i) {
                if (i > 0) json += ',';
                json += std::to_string(i * 7);
              }
              return json + "]";
            }()},
        Row{"ObjectsInPieces",
            [] {
              // 125 members in all. The last two names, "10" and then "2", would change places if
              // anything sorted numeric names.
              std::string json = "{\"$class\":\"Big\",\"$id\":3";
              for (int i = 0; i < 120; ++i) {
                json += ",\"key" + std::to_string(i) + "\":{\"$ref\":" + std::to_string(i) + "}";
              }
              return json + ",\"$$escaped\":\"x\",\"10\":1,\"2\":2}";
            }()},
        Row{"LongStrings", "{\"a\":" + longString() + ",\"b\":[" + longString() + "]}"},
        Row{"NestedDocuments",
            "{\"root\":{\"$class\":\"Y\",\"$id\":1,\"blob\":{\"$data\":\"AAAA\",\"$plist\":"
            "{\"root\":{\"$class\":\"X\",\"$id\":1,\"self\":{\"$ref\":1}}}},\"again\":{\"$ref\":1}}"
            "}"},
        // The rebuilding above recurses: fewer levels where the sanitizers' frames are large.
        Row{"Deep", deepArrays(test_support::kUnderSanitizer ? 1000 : 3000)}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// "$id" 1 occurs in both the outer and the nested document, so an id alone is ambiguous. The
// index's first list is flat, in threes with the "$id" in the middle: 7,1,7 and 7,5,7 for the
// outer document, 8,1,8 for the nested one. The second list pairs 8 with 7, the chunk that refers
// to it.
TEST(JsonChunker, IndexNamesTheChunkOfEachIdInItsOwnDocument) {
  const std::string json =
      "{\"root\":{\"$class\":\"Y\",\"$id\":1,\"blob\":{\"$data\":\"AAAA\",\"$plist\":"
      "{\"root\":{\"$class\":\"X\",\"$id\":1}}},\"other\":{\"$class\":\"Z\",\"$id\":5}}}";
  const Cut pieces = cut(json, ChunkLimits{4096, 4096});
  // The document in one chunk (7), its "$plist" in its own (8), whose number is its scope.
  EXPECT_EQ(pieces.root, 7u);
  EXPECT_EQ(pieces.chunks.size(), 2u);
  // Chunk 8 is written after chunk 7, so its "$id" comes after those of 7.
  EXPECT_EQ(pieces.index, "[[7,1,7,7,5,7,8,1,8],[8,7]]");
  // [3,8] stands where the nested document was, and the small integers are written bare.
  EXPECT_EQ(pieces.chunks.at(7),
            "[0,\"root\",[0,\"$class\",\"Y\",\"$id\",1,\"blob\",[0,\"$data\",\"AAAA\",\"$plist\","
            "[3,8]],\"other\",[0,\"$class\",\"Z\",\"$id\",5]]]");
}

// A reader meets the list of pieces before any piece: the root takes the first number, 0, and is
// also the first chunk handed out. The array is 651 bytes, 50 strings of 12 with their quotes, 49
// commas and two brackets, so a limit of 64 forces several pieces.
TEST(JsonChunker, ThePiecesListComesBeforeThePieces) {
  std::string json = "[";
  for (int i = 0; i < 50; ++i) {
    if (i > 0) json += ',';
    json += '"';
    json.append(10, static_cast<char>('a' + i % 26));
    json += '"';
  }
  json += "]";
  std::vector<std::uint64_t> order;
  std::uint64_t next = 0;
  JsonChunker chunker(
      next, [&](std::uint64_t chunk, std::string_view) { order.push_back(chunk); },
      ChunkLimits{64, 64});
  EXPECT_EQ(chunker.write(json), 0u);
  // Without several chunks the check of the order below would prove nothing.
  ASSERT_GT(order.size(), 3u);
  EXPECT_EQ(order.front(), 0u);
}

// Each input breaks differently: nothing at all, an array left open, a missing colon, a closer
// with nothing open, an unclosed string, an extra closer after a complete value, and a bare word.
TEST(JsonChunker, RefusesWhatIsNotJson) {
  for (const char* bad : {"", "[1", "{\"a\" 1}", "]", "\"open", "[1]]", "{\"a\":nope}"}) {
    std::uint64_t next = 0;
    JsonChunker chunker(
        next, [](std::uint64_t, std::string_view) {}, ChunkLimits{16, 16});
    EXPECT_THROW(chunker.write(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace arcsift::view
