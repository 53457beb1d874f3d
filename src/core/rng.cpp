// ChaCha blocks for SeededRng. A refill computes its four blocks side by side, one block
// per vector lane, so the round function runs once for all four; it is compiled for the
// baseline, AVX2 and AVX-512 and chosen at run time. The scalar block function is kept as
// the reference the self-tests compare every variant against.
#include "core/rng.h"

#include <cstring>

namespace core {

namespace {

// The four constant words of the ChaCha state; both the scalar block and the four-lane block put
// them in words 0 to 3.
constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

// Callers pass only 16, 12, 8 or 7, so neither shift count reaches 32.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The ChaCha quarter round, updating the four state words in place.
inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

using V4 = std::uint32_t __attribute__((vector_size(16)));

// The count is a template argument, so every lane shifts by the same constant; that is what lets
// the AVX-512VL variant emit a single rotate instruction.
template <int N>
[[gnu::always_inline]] inline V4 vrotl(V4 x) {
  return (x << N) | (x >> (32 - N));
}

// The same steps as quarter, applied lane by lane, so four independent blocks advance together.
[[gnu::always_inline]] inline void vquarter(V4& a, V4& b, V4& c, V4& d) {
  a += b; d ^= a; d = vrotl<16>(d);
  c += d; b ^= c; b = vrotl<12>(b);
  a += b; d ^= a; d = vrotl<8>(d);
  c += d; b ^= c; b = vrotl<7>(b);
}

}  // namespace

void chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                  unsigned double_rounds, std::uint32_t out[16]) {
  // The input is kept apart from the working copy x because it is added back after the rounds.
  std::uint32_t in[16];
  for (int i = 0; i < 4; ++i) in[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  in[12] = static_cast<std::uint32_t>(counter);
  in[13] = static_cast<std::uint32_t>(counter >> 32);
  in[14] = static_cast<std::uint32_t>(stream);
  in[15] = static_cast<std::uint32_t>(stream >> 32);
  std::uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  // Each pass is a column round followed by a diagonal round; kDoubleRounds of 6 gives ChaCha12.
  for (unsigned r = 0; r < double_rounds; ++r) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

// The key is eight PCG32-style outputs: each step advances a 64-bit linear congruential state,
// then xorshifts it and rotates right by its top five bits. The output is taken from the state
// after the step.
SeededRng SeededRng::from_seed(std::uint64_t seed) {
  SeededRng g;
  std::uint64_t s = seed;
  for (int i = 0; i < 8; ++i) {
    s = s * 6364136223846793005ull + 11634580027462260723ull;
    const std::uint32_t x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const unsigned r = static_cast<unsigned>(s >> 59);
    // The mask turns r = 0 into a left shift of 0 rather than 32, so x comes back unchanged.
    g.key_[i] = (x >> r) | (x << ((32 - r) & 31));
  }
  return g;
}

// Stream and position keep their defaults, so the first draw refills at block `counter`.
SeededRng SeededRng::from_key(const std::array<std::uint32_t, 8>& key, std::uint64_t counter) {
  SeededRng g;
  g.key_ = key;
  g.counter_ = counter;
  return g;
}

namespace {

// Lane j computes block counter + j; the low counter word may carry into the high one
// differently in each lane.
[[gnu::always_inline]] inline void blocks4(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                                   std::uint64_t stream, std::uint32_t out[64]) {
  V4 in[16];
  for (int i = 0; i < 4; ++i) in[i] = V4{kSigma[i], kSigma[i], kSigma[i], kSigma[i]};
  for (int i = 0; i < 8; ++i) in[4 + i] = V4{key[i], key[i], key[i], key[i]};
  for (unsigned j = 0; j < 4; ++j) {
    // The full 64-bit sum is split per lane. For example, with counter 0xFFFFFFFF, lane 0 gets low
    // word 0xFFFFFFFF and high word 0, while lane 1 gets low word 0 and high word 1.
    const std::uint64_t c = counter + j;
    in[12][j] = static_cast<std::uint32_t>(c);
    in[13][j] = static_cast<std::uint32_t>(c >> 32);
    in[14][j] = static_cast<std::uint32_t>(stream);
    in[15][j] = static_cast<std::uint32_t>(stream >> 32);
  }
  V4 x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (unsigned r = 0; r < SeededRng::kDoubleRounds; ++r) {
    vquarter(x[0], x[4], x[8], x[12]);
    vquarter(x[1], x[5], x[9], x[13]);
    vquarter(x[2], x[6], x[10], x[14]);
    vquarter(x[3], x[7], x[11], x[15]);
    vquarter(x[0], x[5], x[10], x[15]);
    vquarter(x[1], x[6], x[11], x[12]);
    vquarter(x[2], x[7], x[8], x[13]);
    vquarter(x[3], x[4], x[9], x[14]);
  }
  // Transposes lanes back into blocks: lane j's word i goes to out[j*16+i], so out matches four
  // consecutive chacha_block calls.
  for (int i = 0; i < 16; ++i) {
    const V4 w = x[i] + in[i];
    for (unsigned j = 0; j < 4; ++j) out[j * 16 + i] = w[j];
  }
}

void blocks4_baseline(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                      std::uint32_t out[64]) {
  blocks4(key, counter, stream, out);
}
[[gnu::target("avx2")]] void blocks4_avx2(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                           std::uint64_t stream, std::uint32_t out[64]) {
  blocks4(key, counter, stream, out);
}
// AVX-512VL rotates a vector in one instruction.
[[gnu::target("avx512f,avx512vl")]] void blocks4_avx512(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                                         std::uint64_t stream, std::uint32_t out[64]) {
  blocks4(key, counter, stream, out);
}

}  // namespace

void chacha12_blocks4(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                      std::uint32_t out[64], Simd simd) {
  pick(simd, blocks4_baseline, blocks4_avx2, blocks4_avx512)(key, counter, stream, out);
}

// Four blocks were consumed, so the counter moves by 4 and no block is produced twice. Resetting
// position_ makes the next draw read from buffer_[0].
void SeededRng::refill() {
  chacha12_blocks4(key_, counter_, stream_, buffer_);
  counter_ += 4;
  position_ = 0;
}

}  // namespace core
