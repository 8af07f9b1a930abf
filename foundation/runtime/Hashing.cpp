/*
 * Computes keyed 64-bit hashes of bytes and of words. Both entry points start a SipState from the
 * one process key, feed it whole words through add(), then call finish() once, which mixes in the
 * length and leaves the state spent.
 */
#include "foundation/runtime/Hashing.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <random>

namespace foundation {
namespace {

struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

SipKey randomKey() {
  try {
    std::random_device device;
    auto word = [&device] { return std::uint64_t{device()} << 32 | std::uint64_t{device()}; };
    return SipKey{word(), word()};
  } catch (...) {
    // No source of entropy: the clock and an address, which no file can know beforehand.
    const auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    static int anchor;
    return SipKey{now * 0x9E3779B97F4A7C15ull,
                  reinterpret_cast<std::uintptr_t>(&anchor) ^ (now >> 17)};
  }
}

// The key has to stay the same while the process runs, or tables would no longer find what they
// stored. The static is initialised once, even when threads race here.
const SipKey& processKey() {
  static const SipKey kKey = randomKey();
  return kKey;
}

class SipState {
 public:
  explicit SipState(const SipKey& key)
      : v0_(key.k0 ^ 0x736f6d6570736575ull),
        v1_(key.k1 ^ 0x646f72616e646f6dull),
        v2_(key.k0 ^ 0x6c7967656e657261ull),
        v3_(key.k1 ^ 0x7465646279746573ull) {}

  // One compression round per word (the "1" of SipHash-1-3).
  void add(std::uint64_t word) {
    v3_ ^= word;
    round();
    v0_ ^= word;
  }
  // The last word holds the length's low byte on top; three finalisation rounds.
  std::uint64_t finish(std::uint64_t lastWord) {
    add(lastWord);
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
};

// `count` may be at most 8, since a larger shift would be undefined. Bytes 01 02 give 0x0201, and
// a count of 0 gives 0.
std::uint64_t littleEndianWord(const unsigned char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

}  // namespace

std::uint64_t hashBytes(const void* data, std::size_t size) {
  SipState state(processKey());
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t whole = size / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t word;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&word, bytes + at, sizeof word);
    } else {
      word = littleEndianWord(bytes + at, sizeof word);
    }
    state.add(word);
  }
  // For 13 bytes the loop takes 8, and the other 5 fill the low bits beneath 13 << 56. The tail
  // has at most 7 bytes, so it cannot reach the length's byte.
  return state.finish(std::uint64_t{size} << 56 | littleEndianWord(bytes + whole, size - whole));
}

std::uint64_t hashWords(std::span<const std::uint64_t> words) {
  SipState state(processKey());
  for (std::uint64_t word : words) state.add(word);
  // One word ends with 0x01000000000000A5, whereas hashBytes over 8 bytes ends with
  // 0x0800000000000000.
  return state.finish(std::uint64_t{words.size()} << 56 | 0xA5);
}

}  // namespace foundation
