// Seeded hashes of texts, bytes and words, for every table whose keys come from a file.
//
// SipHash-1-3 under a key drawn at random once per process: without the key, no input can
// be made whose distinct values share a hash, so a table that probes past equal hashes only
// meets values that are equal or collide by chance. Hashes differ from process to process
// and never decide the order of anything written out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace foundation {

// The hash of `size` bytes at `data`, each of which counts.
std::uint64_t hashBytes(const void* data, std::size_t size);

inline std::uint64_t hashText(std::string_view text) {
  return hashBytes(text.data(), text.size());
}

// The hash of a sequence of words; two sequences of different lengths differ.
std::uint64_t hashWords(std::span<const std::uint64_t> words);

// For unordered containers keyed by numbers that a file chooses (object numbers): the
// standard hash of an integer is the integer itself, which a file can line up in one bucket.
struct WordHash {
  std::size_t operator()(std::uint64_t word) const {
    return static_cast<std::size_t>(hashWords({&word, 1}));
  }
};

// For unordered containers keyed by text: looks up by std::string_view, whatever the key
// type.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(hashText(text));
  }
};

}  // namespace foundation
