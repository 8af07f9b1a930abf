/*
 * Splits one JSON text into numbered chunks, working on byte offsets into the caller's text, which
 * must stay alive during write(). findLargeValues first records in large_ each value whose text
 * exceeds chunkBytes. write() then works through a queue of jobs: writeHead gives a job's value or
 * a list of its pieces, and writeBody then writes those pieces. transform rewrites the text and,
 * on meeting a value that needs its own chunk, leaves a [3,K] reference and queues a job, so the
 * queue grows while it is worked off. It also collects the ids and parents that indexJson prints
 * afterwards.
 */
#include "tools/view/JsonChunker.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace arcsift::view {
namespace {

// Integers of at most this many digits are exact as JavaScript numbers (2^53 has 16).
constexpr std::size_t kExactDigits = 15;

void appendNumber(std::string& out, std::uint64_t number) {
  out += std::to_string(number);
}

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

JsonChunker::JsonChunker(std::uint64_t& nextChunk, ChunkWriter write, ChunkLimits limits)
    : nextChunk_(nextChunk), write_(std::move(write)), limits_(limits) {
  limits_.chunkBytes = std::max<std::size_t>(limits_.chunkBytes, 16);
  limits_.stringBytes = std::max<std::size_t>(limits_.stringBytes, 16);
}

// Turns a read past the end of the text into the exception that write() documents, so truncated
// input fails here instead of reading beyond the view.
char JsonChunker::at(std::size_t position) const {
  if (position >= json_.size()) fail(position);
  return json_[position];
}

void JsonChunker::fail(std::size_t position) const {
  throw std::invalid_argument("the JSON is not arcsift-json's at byte " + std::to_string(position));
}

std::size_t JsonChunker::skipString(std::size_t position) const {
  // position is at the opening quote. The closing one is the next quote after an even run
  // of backslashes.
  const char* const data = json_.data();
  const char* const end = data + json_.size();
  const char* from = data + position + 1;
  while (from < end) {
    const auto* quote = static_cast<const char*>(std::memchr(from, '"', end - from));
    if (quote == nullptr) break;
    // In "a\\" the final quote follows two backslashes, an escaped backslash, and closes the
    // string; in "a\"b" the inner quote follows one, so it is escaped and the search goes on
    // behind it.
    std::size_t backslashes = 0;
    while (quote - backslashes > from &&
           quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\')
      ++backslashes;
    if (backslashes % 2 == 0) return static_cast<std::size_t>(quote + 1 - data);
    from = quote + 1;
  }
  fail(json_.size());
}

std::size_t JsonChunker::copyString(std::size_t position, std::string& out) const {
  const std::size_t end = skipString(position);
  const char* from = json_.data() + position;
  const char* const last = json_.data() + end;
  for (;;) {
    const void* markup = std::memchr(from, '<', static_cast<std::size_t>(last - from));
    if (markup == nullptr) break;
    const char* at = static_cast<const char*>(markup);
    out.append(from, at);
    out += "\\u003c";
    from = at + 1;
  }
  out.append(from, last);
  return end;
}

// Finds the end by counting brackets, without matching '{' to '}' or '[' to ']'; transform checks
// the kinds when the queued value is written. A string's `continue` goes to the loop's test, so a
// string at depth 0 ends the value while one inside a container does not.
std::size_t JsonChunker::skipValue(std::size_t position) const {
  std::size_t depth = 0;
  std::size_t i = position;
  do {
    const char c = at(i);
    if (c == '"') {
      i = skipString(i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) fail(i);
      --depth;
    } else if (depth == 0 && c != ',' && c != ':') {
      // A scalar at the top: a number or a literal.
      while (i < json_.size() && (isNumberByte(json_[i]) || (json_[i] >= 'a' && json_[i] <= 'z')))
        ++i;
      return i;
    }
    ++i;
  } while (depth > 0);
  return i;
}

// One pass over the text finds the large values and where containers are cut. A comma ends a piece
// once the piece spans chunkBytes. With a limit of 16, [1000000,2000000,3000000] has commas at 8
// and 16: the second closes a piece of 2 members, the bracket at 24 adds a piece of 1, and the
// span is 0 to 25.
void JsonChunker::findLargeValues() {
  large_.clear();
  pieceCounts_.clear();
  // Each open container: where it and its current piece began, the members of that piece
  // so far, and the counts of its finished pieces.
  struct Open {
    std::size_t begin;
    std::size_t pieceBegin;
    std::uint64_t members;
    std::vector<std::uint64_t> counts;
  };
  std::vector<Open> open;
  for (std::size_t i = 0; i < json_.size();) {
    const char c = json_[i];
    if (c == '"') {
      const std::size_t end = skipString(i);
      // A long key is recorded as well, but its entry goes unused, as lookups are made only at the
      // start of values.
      if (end - i > limits_.chunkBytes) large_.push_back({i, end});
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      open.push_back(Open{i, i, 0, {}});
    } else if (c == ',' && !open.empty()) {
      Open& inner = open.back();
      ++inner.members;
      if (i - inner.pieceBegin >= limits_.chunkBytes) {
        inner.counts.push_back(inner.members);
        inner.members = 0;
        inner.pieceBegin = i;
      }
    } else if (c == '}' || c == ']') {
      if (open.empty()) fail(i);
      Open& inner = open.back();
      if (i + 1 - inner.begin > limits_.chunkBytes) {
        if (json_[i - 1] != '{' && json_[i - 1] != '[') inner.counts.push_back(inner.members + 1);
        Span span{inner.begin, i + 1, pieceCounts_.size(), 0};
        // Inner containers close first and add their own counts, so a container's counts wait in
        // its Open entry until it closes. This keeps each span's counts in one unbroken range.
        pieceCounts_.insert(pieceCounts_.end(), inner.counts.begin(), inner.counts.end());
        span.countsEnd = pieceCounts_.size();
        large_.push_back(span);
      }
      open.pop_back();
    }
    ++i;
  }
  if (!open.empty()) fail(json_.size());
  // Containers were recorded when they closed, after the values inside them; largeAt's binary
  // search needs them in order of their start.
  std::sort(large_.begin(), large_.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
}

const JsonChunker::Span* JsonChunker::largeAt(std::size_t position) const {
  const auto found =
      std::lower_bound(large_.begin(), large_.end(), position,
                       [](const Span& span, std::size_t p) { return span.begin < p; });
  return found != large_.end() && found->begin == position ? &*found : nullptr;
}

// Reserves the number at once, so that the reference can be written before the chunk exists. With
// ownScope the chunk's number becomes the scope under which "$id" values inside it are recorded.
std::uint64_t JsonChunker::enqueue(std::size_t begin, std::uint64_t parent, std::uint64_t scope,
                                   bool ownScope) {
  const std::uint64_t chunk = nextChunk_++;
  queue_.push_back(Job{begin, chunk, ownScope ? chunk : scope, 0, {}});
  parents_.push_back(chunk);
  parents_.push_back(parent);
  return chunk;
}

// Keeps nesting in `open` instead of recursing, so deep documents do not use up the call stack.
// The outer loop writes one value per turn; the inner one closes finished containers and moves to
// the next value.
std::size_t JsonChunker::transform(std::size_t position, std::string& out, std::uint64_t chunk,
                                   std::uint64_t scope, std::string_view key) {
  // Open containers, innermost last: true for an object.
  std::vector<bool> open;
  std::size_t i = position;
  for (;;) {
    // i is at the start of a value; `key` is the raw text of its key, if any.
    const char c = at(i);
    // Keys are compared as raw text, quotes included. A "$plist" value gets its own chunk and
    // scope whatever its size.
    const bool nestedDocument = key == "\"$plist\"";
    std::size_t stringEnd = 0;
    if (c == '"') stringEnd = skipString(i);
    const Span* large = (c == '{' || c == '[' || (c == '"' && stringEnd - i > limits_.chunkBytes))
                            ? largeAt(i)
                            : nullptr;
    if (nestedDocument || large != nullptr) {
      const std::size_t end = large != nullptr ? large->end : skipValue(i);
      out += "[3,";
      appendNumber(out, enqueue(i, chunk, scope, nestedDocument));
      out += ']';
      i = end;
    } else if (c == '{' || c == '[') {
      const bool isObject = c == '{';
      out += isObject ? "[0" : "[1";
      ++i;
      // An empty container is complete at once, as [0] or [1], and is not pushed on `open`.
      if (at(i) == (isObject ? '}' : ']')) {
        out += ']';
        ++i;
      } else {
        open.push_back(isObject);
        out += ',';
        key = {};
        if (isObject) {
          const std::size_t keyEnd = copyString(i, out);
          key = json_.substr(i, keyEnd - i);
          if (at(keyEnd) != ':') fail(keyEnd);
          out += ',';
          i = keyEnd + 1;
        }
        continue;
      }
    } else if (c == '"') {
      // No '<' in most strings: copied whole.
      const char* const begin = json_.data() + i;
      if (std::memchr(begin, '<', stringEnd - i) == nullptr) {
        out.append(begin, stringEnd - i);
        i = stringEnd;
      } else {
        i = copyString(i, out);
      }
    } else if (isNumberByte(c)) {
      const std::size_t begin = i;
      bool integer = true;
      while (i < json_.size() && isNumberByte(json_[i])) {
        if (json_[i] == '.' || json_[i] == 'e' || json_[i] == 'E') integer = false;
        ++i;
      }
      const std::string_view text = json_.substr(begin, i - begin);
      const std::size_t digits = text.size() - (text[0] == '-' ? 1 : 0);
      // The sign is not counted: -123456789012345 stays a number, while 1234567890123456 and 1.50
      // become [2,"1234567890123456"] and [2,"1.50"].
      if (integer && digits <= kExactDigits) {
        out += text;
        // `chunk` is the chunk being filled, so for an object cut into pieces the index names the
        // piece that holds its "$id". At most 15 digits reach stoull, which therefore cannot
        // overflow.
        if (key == "\"$id\"") {
          ids_.push_back(scope);
          ids_.push_back(std::stoull(std::string(text)));
          ids_.push_back(chunk);
        }
      } else {
        out += "[2,\"";
        out += text;
        out += "\"]";
      }
    } else {
      const std::size_t begin = i;
      while (i < json_.size() && json_[i] >= 'a' && json_[i] <= 'z') ++i;
      const std::string_view word = json_.substr(begin, i - begin);
      // A byte that starts no value gives an empty word and is refused here too.
      if (word != "null" && word != "true" && word != "false") fail(begin);
      out += word;
    }
    // After a value: close what ends here, then find the next value.
    for (;;) {
      if (open.empty()) return i;
      const char next = at(i);
      if (next == ',') {
        out += ',';
        ++i;
        key = {};
        if (open.back()) {
          const std::size_t keyEnd = copyString(i, out);
          key = json_.substr(i, keyEnd - i);
          if (at(keyEnd) != ':') fail(keyEnd);
          out += ',';
          i = keyEnd + 1;
        }
        break;
      }
      if (next != (open.back() ? '}' : ']')) fail(i);
      out += ']';
      ++i;
      open.pop_back();
    }
  }
}

// Must run before writeBody for the same job: it stores in the job the first piece number and the
// cuts that writeBody uses.
void JsonChunker::writeHead(Job& job) {
  const Span* large = largeAt(job.begin);
  if (large == nullptr) {
    std::string text;
    // The key is left empty on purpose: passing "$plist" again would make transform queue this
    // same value instead of writing it.
    transform(job.begin, text, job.chunk, job.scope, {});
    write_(job.chunk, text);
    return;
  }
  if (json_[job.begin] != '"') {
    const std::size_t pieces = large->countsEnd - large->countsBegin;
    // Takes all piece numbers in one run before a piece is transformed, so piece k is firstPiece +
    // k and chunks queued from inside the pieces get later numbers. The array in findLargeValues'
    // example, as chunk 0, gives [4,1,[1,2],[2,1]].
    job.firstPiece = nextChunk_;
    nextChunk_ += pieces;
    std::string stub = json_[job.begin] == '{' ? "[4,0,[" : "[4,1,[";
    for (std::size_t k = 0; k < pieces; ++k) {
      if (k > 0) stub += ',';
      appendNumber(stub, job.firstPiece + k);
      parents_.push_back(job.firstPiece + k);
      parents_.push_back(job.chunk);
    }
    stub += "],[";
    for (std::size_t k = large->countsBegin; k < large->countsEnd; ++k) {
      if (k > large->countsBegin) stub += ',';
      appendNumber(stub, pieceCounts_[k]);
    }
    stub += "]]";
    write_(job.chunk, stub);
    return;
  }
  if (large->end - large->begin <= limits_.stringBytes) {
    std::string text;
    copyString(job.begin, text);
    write_(job.chunk, text);
    return;
  }
  // A long string: parts cut between characters and outside escapes, each the longest run
  // that fits the part's size.
  const std::size_t last = large->end - 1;  // the closing quote
  for (std::size_t from = job.begin + 1; from < last;) {
    const std::size_t limit = std::min(last, from + limits_.stringBytes);
    std::size_t cut = from;
    while (cut < limit) {
      const auto c = static_cast<unsigned char>(json_[cut]);
      std::size_t step = 1;
      // Splitting an escape would leave two parts that are not valid JSON. Reading cut + 1 stays
      // inside the text, because the closing quote still follows.
      if (c == '\\') {
        step = json_[cut + 1] == 'u' ? 6 : 2;
      } else if (c >= 0xF0) {
        step = 4;
      } else if (c >= 0xE0) {
        step = 3;
      } else if (c >= 0xC0) {
        step = 2;
      }
      // With a limit of 16, a two-byte character after 15 single bytes does not fit (15 + 2 > 16)
      // and starts the next part.
      if (cut + step > limit) break;
      cut += step;
    }
    // Reached when a character's lead byte promises more bytes than remain before the closing
    // quote; without this check the loop would never advance.
    if (cut == from) fail(from);
    job.cuts.push_back(cut);
    from = cut;
  }
  job.firstPiece = nextChunk_;
  nextChunk_ += job.cuts.size();
  std::string stub = "[5,[";
  for (std::size_t k = 0; k < job.cuts.size(); ++k) {
    if (k > 0) stub += ',';
    appendNumber(stub, job.firstPiece + k);
    parents_.push_back(job.firstPiece + k);
    parents_.push_back(job.chunk);
  }
  stub += "]]";
  write_(job.chunk, stub);
}

// Gives each part quotes of its own, so that it parses alone. The size limit applies to the
// document's text: each '<' makes the written part five bytes longer.
void JsonChunker::writeStringParts(const Job& job) {
  std::size_t from = job.begin + 1;
  for (std::size_t k = 0; k < job.cuts.size(); ++k) {
    std::string text = "\"";
    for (std::size_t i = from; i < job.cuts[k]; ++i) {
      if (json_[i] == '<') {
        text += "\\u003c";
      } else {
        text += json_[i];
      }
    }
    text += '"';
    write_(job.firstPiece + k, text);
    from = job.cuts[k];
  }
}

// Walks the members once, with `i` running on from piece to piece; the comma between two pieces is
// skipped like any other. transform receives the piece's number, so parents and ids refer to the
// piece rather than to the head.
void JsonChunker::writeContainerPieces(const Job& job, const Span& span) {
  const bool isObject = json_[job.begin] == '{';
  std::size_t i = job.begin + 1;
  for (std::size_t k = span.countsBegin; k < span.countsEnd; ++k) {
    const std::uint64_t pieceChunk = job.firstPiece + (k - span.countsBegin);
    std::string piece = isObject ? "[0" : "[1";
    for (std::uint64_t member = 0; member < pieceCounts_[k]; ++member) {
      piece += ',';
      std::string_view key;
      if (isObject) {
        const std::size_t keyEnd = copyString(i, piece);
        key = json_.substr(i, keyEnd - i);
        if (at(keyEnd) != ':') fail(keyEnd);
        piece += ',';
        i = keyEnd + 1;
      }
      i = transform(i, piece, pieceChunk, job.scope, key);
      const char next = at(i);
      if (next != ',' && next != (isObject ? '}' : ']')) fail(i);
      ++i;
    }
    piece += ']';
    write_(pieceChunk, piece);
  }
}

// A value that is not large has no body, since its head already holds all of it.
void JsonChunker::writeBody(const Job& job) {
  const Span* large = largeAt(job.begin);
  if (large == nullptr) return;
  if (json_[job.begin] == '"') {
    writeStringParts(job);
  } else {
    writeContainerPieces(job, *large);
  }
}

// The text is checked as it is converted, so an exception may come after some chunks have already
// reached the writer.
std::uint64_t JsonChunker::write(std::string_view json, const std::function<void()>& rootDone) {
  json_ = json;
  while (!json_.empty() && (json_.back() == '\n' || json_.back() == ' ')) json_.remove_suffix(1);
  if (json_.empty()) fail(0);
  ids_.clear();
  parents_.clear();
  queue_.clear();
  queueHead_ = 0;
  findLargeValues();

  const std::uint64_t root = nextChunk_++;
  // Queued directly rather than through enqueue, so the root has no entry in parents_; its number
  // is also its scope.
  queue_.push_back(Job{0, root, root, 0, {}});
  // First what the first level shows: the root and its pieces, and the heads of the values
  // in chunks of their own that it holds (what a row of each shows).
  writeHead(queue_[0]);
  writeBody(queue_[0]);
  queueHead_ = 1;
  // Fixed here because the heads and bodies below may queue more jobs, which belong to deeper
  // levels and wait for the last loop.
  const std::size_t firstLevel = queue_.size();
  for (std::size_t k = 1; k < firstLevel; ++k) writeHead(queue_[k]);
  if (rootDone) rootDone();
  for (std::size_t k = 1; k < firstLevel; ++k) writeBody(queue_[k]);
  queueHead_ = firstLevel;
  while (queueHead_ < queue_.size()) {
    // Moved out of the queue, whose later entries are then written in the order they were met,
    // level by level.
    Job job = std::move(queue_[queueHead_++]);
    writeHead(job);
    writeBody(job);
  }
  queue_.clear();
  large_.clear();
  return root;
}

// Reads only ids_ and parents_, which stay until the next write() clears them. One "$id" of 5 in
// root chunk 0, with a chunk 1 below it, gives [[0,5,0],[1,0]].
std::string JsonChunker::indexJson() const {
  std::string out = "[[";
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (i > 0) out += ',';
    appendNumber(out, ids_[i]);
  }
  out += "],[";
  for (std::size_t i = 0; i < parents_.size(); ++i) {
    if (i > 0) out += ',';
    appendNumber(out, parents_[i]);
  }
  out += "]]";
  return out;
}

}  // namespace arcsift::view
