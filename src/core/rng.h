// The one seeded random generator: ChaCha with 12 rounds used as a keystream, keyed by
// PCG32 steps from a 64-bit seed. Callers see one stream of 32-bit words; a 64-bit draw is
// always the next two words (low first), even when they straddle a refill, so the draws
// depend only on their order, never on the buffer. Python-free; one owner thread.
#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/error.h"
#include "core/simd.h"

namespace core {

// The output mix of SplitMix64.
inline std::uint64_t splitmix64_finalise(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// One ChaCha block: constants, key words 0-7, the 64-bit counter and stream (low word
// first), `double_rounds` double rounds, then the input added word by word.
void chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                  unsigned double_rounds, std::uint32_t out[16]);

// Blocks counter .. counter + 3 of ChaCha12 (stream `stream`), block by block, into out[64].
// `simd` picks the compiled variant (core::pick); every variant gives the same words.
void chacha12_blocks4(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                      std::uint32_t out[64], Simd simd = best_simd());

class SeededRng {
 public:
  static constexpr unsigned kDoubleRounds = 6;  // ChaCha12
  static constexpr std::size_t kBufferWords = 64;  // four blocks per refill

  // The key from eight PCG32 outputs of `seed`; counter and stream 0, buffer empty.
  static SeededRng from_seed(std::uint64_t seed);
  // A generator at block `counter` of the given key (tests reach block boundaries with it).
  static SeededRng from_key(const std::array<std::uint32_t, 8>& key, std::uint64_t counter = 0);

  std::uint32_t next_u32() {
    if (position_ == kBufferWords) refill();
    return buffer_[position_++];
  }

  std::uint64_t next_u64() {
    std::uint32_t lo, hi;
    if (position_ + 2 <= kBufferWords) {
      lo = buffer_[position_];
      hi = buffer_[position_ + 1];
      position_ += 2;
    } else {
      lo = next_u32();
      hi = next_u32();
    }
    return (std::uint64_t(hi) << 32) | lo;
  }

  // Uniform in [0, 1): the top 53 bits of a 64-bit draw.
  double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

  // Uniform in [a, b) by widening multiplication with rejection; U is uint32_t (one word
  // per attempt) or uint64_t (two words). a >= b panics.
  template <class U>
  U next_in_range(U a, U b) {
    static_assert(std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>);
    if (a >= b) panic("cannot sample empty range");
    const U n = b - a;
    const U zone = static_cast<U>(n << std::countl_zero(n)) - 1;
    for (;;) {
      if constexpr (std::is_same_v<U, std::uint32_t>) {
        const std::uint64_t p = std::uint64_t(next_u32()) * n;
        if (static_cast<std::uint32_t>(p) <= zone) return a + static_cast<std::uint32_t>(p >> 32);
      } else {
        const unsigned __int128 p = static_cast<unsigned __int128>(next_u64()) * n;
        if (static_cast<std::uint64_t>(p) <= zone) return a + static_cast<std::uint64_t>(p >> 64);
      }
    }
  }

  std::uint64_t counter() const { return counter_; }

 private:
  SeededRng() = default;
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::uint64_t stream_ = 0;
  std::size_t position_ = kBufferWords;  // wider than a word, so row-list stores cannot alias it
  alignas(64) std::uint32_t buffer_[kBufferWords]{};
};

}  // namespace core
