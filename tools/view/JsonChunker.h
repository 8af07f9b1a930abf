// Cuts one JSON document (arcsift-json's compact output) into the chunks of data that an
// arcsift-view page embeds, so that a browser parses only what it shows.
//
// Each chunk is one JSON text in the page's own value form, which keeps what JSON.parse
// would lose: member order, the kind of a number and integers beyond 2^53.
//
//   null, true, false, strings, integers of at most 15 digits: as in the document
//   [0, KEY, VALUE, KEY, VALUE, ...]   an object (KEY the document's key, escaped as there)
//   [1, VALUE, ...]                     an array
//   [2, "TEXT"]                         any other number, as the document writes it
//   [3, K]                              the value held by chunk K
//   [4, T, [K, ...], [N, ...]]          a large object (T 0) or array (T 1), cut into pieces:
//                                       chunk K holds the next N members as an object or array
//   [5, [K, ...]]                       a long string, the concatenation of chunks K
//
// A value whose text is larger than the chunk size goes into a chunk of its own, as does
// every "$plist" value: that chunk's number names the nested document, whose "$id" numbers
// are its own. No chunk holds a '<' (it is written \u003c), so a chunk can stand inside a
// <script> element whatever the strings hold. The index lists, for every "$id" N met in a
// document S, the chunk that holds its object ([S, N, K, ...]), and each chunk's parent
// ([K, PARENT, ...]), so that the page can find where a "$ref" is written in full without
// parsing the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace arcsift::view {

struct ChunkLimits {
  // Values larger than this go into chunks of their own; pieces of large containers
  // hold about this much text.
  std::size_t chunkBytes = 64 * 1024;
  // Strings longer than this are cut into chunks of at most this much text. A multiple of
  // 4, so that each part of a data value's base64 decodes alone.
  std::size_t stringBytes = 4 * 1024 * 1024;
};

class JsonChunker {
 public:
  // `write` receives every chunk, once, with its number. Numbers come from `nextChunk`,
  // which the chunker advances, so that several documents on one page number their chunks
  // apart.
  using ChunkWriter = std::function<void(std::uint64_t chunk, std::string_view text)>;
  JsonChunker(std::uint64_t& nextChunk, ChunkWriter write, ChunkLimits limits = {});

  // Writes the chunks of `json` (one compact JSON value, nothing after it but white
  // space) and answers the number of the chunk that holds the whole value. `rootDone` is
  // called once the chunks that the value's first level needs are written. Throws
  // std::invalid_argument when `json` is not the JSON that arcsift-json writes.
  std::uint64_t write(std::string_view json, const std::function<void()>& rootDone = {});

  // The index of the last document written, as the JSON text [[S, N, K, ...], [K, P, ...]].
  std::string indexJson() const;

 private:
  // A value larger than a chunk; a container's pieces are the runs of members listed in
  // pieceCounts_[countsBegin, countsEnd), cut where the document's own text passes the
  // chunk size.
  struct Span {
    std::size_t begin;
    std::size_t end;
    std::size_t countsBegin = 0;
    std::size_t countsEnd = 0;
  };
  // A value that goes into chunks of its own. Its head is the chunk that holds it (for a
  // container or string in pieces, the list of pieces), its body the pieces.
  struct Job {
    std::size_t begin;
    std::uint64_t chunk;
    std::uint64_t scope;
    std::uint64_t firstPiece = 0;
    std::vector<std::size_t> cuts;  // a long string's parts end at these offsets
  };

  void findLargeValues();
  const Span* largeAt(std::size_t position) const;
  std::size_t skipValue(std::size_t position) const;
  std::size_t skipString(std::size_t position) const;
  std::size_t copyString(std::size_t position, std::string& out) const;
  std::uint64_t enqueue(std::size_t begin, std::uint64_t parent, std::uint64_t scope,
                        bool ownScope);
  // Writes the value at `position` in the page's form into `out` (a large one, or the
  // value of a "$plist" key, as a [3, K] reference) and answers where it ends.
  std::size_t transform(std::size_t position, std::string& out, std::uint64_t chunk,
                        std::uint64_t scope, std::string_view key);
  void writeHead(Job& job);
  void writeBody(const Job& job);
  void writeContainerPieces(const Job& job, const Span& span);
  void writeStringParts(const Job& job);
  char at(std::size_t position) const;
  [[noreturn]] void fail(std::size_t position) const;

  std::uint64_t& nextChunk_;
  ChunkWriter write_;
  ChunkLimits limits_;
  std::string_view json_;
  std::vector<Span> large_;
  std::vector<std::uint64_t> pieceCounts_;
  std::deque<Job> queue_;  // references stay valid as it grows
  std::size_t queueHead_ = 0;
  std::vector<std::uint64_t> ids_;      // S, N, K triples
  std::vector<std::uint64_t> parents_;  // K, P pairs
};

}  // namespace arcsift::view
