// Self-tests for Python-free pieces that have no Python function of their own. Other
// subsystems add their cases here (one function per piece, called from the list below).
#include "testing/probe_core.h"

#include <array>
#include <cstdint>
#include <string>

#include "core/buckets.h"
#include "core/error.h"
#include "core/format.h"
#include "core/name_map.h"
#include "core/rng.h"
#include "module/regulon_names.h"

namespace probe {

namespace {

// Every failed expectation throws a ValueError carrying `what`, so a run stops at the first
// failure and later checks in the same test never execute.
void expect(bool ok, const std::string& what) {
  if (!ok) core::raise_value("self-test failed: " + what);
}

// Both strings are quoted in the message so that differences in whitespace or an empty result stay
// visible.
void expect_eq(const std::string& got, const std::string& want, const std::string& what) {
  expect(got == want, what + ": got '" + got + "', want '" + want + "'");
}

// Each case fixes the factor, the polarity and the polarity-aware key that one raw regulon name
// must yield; the plain key is not listed because the loop requires it to equal the factor.
void regulon_name_grammar() {
  struct Case {
    const char* name;
    const char* tf;
    const char* polarity;  // nullptr for none
    const char* key;       // with polarity
  };
  // The rows pin edge cases as the table expects them. Empty or whitespace-only names give an
  // empty factor. A lone marker still yields a key with an empty factor, such as "_activator". A
  // marker followed by another suffix loses its polarity, as in "TF(+)_regulon". A trailing
  // polarity word takes over an earlier marker, as in "TF(-)_activator". A capitalised "Activator"
  // is kept as part of the factor.
  const Case cases[] = {
      {"", "", nullptr, ""},
      {" \t\n", "", nullptr, ""},
      {"_regulon", "", nullptr, ""},
      {"(+)", "", "activator", "_activator"},
      {"GATA1_extended (+)", "GATA1", "activator", "GATA1_activator"},
      {"TF(+)_regulon", "TF", nullptr, "TF"},
      {"GATA1_regulon_regulon", "GATA1", nullptr, "GATA1"},
      {"GATA1(+) ", "GATA1", "activator", "GATA1_activator"},
      {"GATA1 _activator", "GATA1", "activator", "GATA1_activator"},
      {"GATA1\xc2\xa0(+)", "GATA1", "activator", "GATA1_activator"},
      {"\xe3\x80\x80GATA1\xe2\x80\xa8", "GATA1", nullptr, "GATA1"},
      {"TF_(+)", "TF_", "activator", "TF__activator"},
      {"GATA1_Activator", "GATA1_Activator", nullptr, "GATA1_Activator"},
      {"GATA1(+)", "GATA1", "activator", "GATA1_activator"},
      {"GATA1_activator", "GATA1", "activator", "GATA1_activator"},
      {"TF(-)_activator", "TF", "activator", "TF_activator"},
      {"TF_repressor", "TF", "repressor", "TF_repressor"},
      {"TF(-)", "TF", "repressor", "TF_repressor"},
      {"GATA1_activator_regulon", "GATA1", nullptr, "GATA1"},
      {"TF(+)_extended", "TF", nullptr, "TF"},
      {"\xce\xb1\xce\xb2(-)", "\xce\xb1\xce\xb2", "repressor", "\xce\xb1\xce\xb2_repressor"},
  };
  // For every name all four functions are checked. This includes vantile_tf_key_rs with polarity
  // off, which must return exactly the factor.
  for (const Case& c : cases) {
    const std::string name = c.name;
    expect_eq(core::tf_from_regulon_name_rs(name), c.tf, "factor of '" + name + "'");
    const auto pol = core::regulon_polarity_rs(name);
    expect_eq(pol ? std::string(*pol) : "<none>", c.polarity ? c.polarity : "<none>", "polarity of '" + name + "'");
    expect_eq(core::vantile_tf_key_rs(name, true), c.key, "polarity-aware key of '" + name + "'");
    expect_eq(core::vantile_tf_key_rs(name, false), c.tf, "plain key of '" + name + "'");
  }
}

// The expected strings are in debug-quote form: the result is wrapped in double quotes, quote and
// backslash are escaped, and other control bytes use the braced hex form.
void quote_escapes() {
  expect_eq(core::quote_debug(""), "\"\"", "empty");
  expect_eq(core::quote_debug("a\"b\\c"), "\"a\\\"b\\\\c\"", "quote and backslash");
  // The explicit length of 5 is needed because the embedded NUL would otherwise end the literal
  // before "x".
  expect_eq(core::quote_debug(std::string("\t\r\n\0x", 5)), "\"\\t\\r\\n\\0x\"", "control escapes");
  expect_eq(core::quote_debug("\x01"), "\"\\u{1}\"", "other control");
  expect_eq(core::quote_debug("e\xcc\x81"), "\"e\\u{301}\"", "combining mark");
  expect_eq(core::quote_debug("\xc3\xa9"), "\"\xc3\xa9\"", "printable non-ASCII kept");
}

// The ChaCha core against the published block-function vectors (20 rounds), then the
// generator's four-lane refill against four scalar 12-round blocks, across a carry of the
// low counter word and a 64-bit draw that straddles two refills.
void chacha_vectors() {
  using Key = std::array<std::uint32_t, 8>;
  const Key counting = {0x03020100u, 0x07060504u, 0x0b0a0908u, 0x0f0e0d0cu,
                        0x13121110u, 0x17161514u, 0x1b1a1918u, 0x1f1e1d1cu};
  const std::uint32_t want_counting[16] = {0xe4e7f110u, 0x15593bd1u, 0x1fdd0f50u, 0xc47120a3u,
                                           0xc7f4d1c7u, 0x0368c033u, 0x9aaa2204u, 0x4e6cd4c3u,
                                           0x466482d2u, 0x09aa9f07u, 0x05d7c214u, 0xa2028bd9u,
                                           0xd19c12b5u, 0xb94e16deu, 0xe883d0cbu, 0x4e3c50a2u};
  // out holds one 16-word block and is reused by the next vector.
  std::uint32_t out[16];
  // Block count 1 and nonce 00:00:00:09:00:00:00:4a:00:00:00:00 as words 12 to 15.
  core::chacha_block(counting, 0x0900000000000001ull, 0x4a000000ull, 10, out);
  // The double_rounds argument of 10 means 20 rounds. The refill checks below pass 6, which means
  // 12 rounds.
  for (int i = 0; i < 16; ++i) expect(out[i] == want_counting[i], "ChaCha20 block vector word " + std::to_string(i));
  const std::uint8_t want_zero[64] = {
      0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28,
      0xbd, 0xd2, 0x19, 0xb8, 0xa0, 0x8d, 0xed, 0x1a, 0xa8, 0x36, 0xef, 0xcc, 0x8b, 0x77, 0x0d, 0xc7,
      0xda, 0x41, 0x59, 0x7c, 0x51, 0x57, 0x48, 0x8d, 0x77, 0x24, 0xe0, 0x3f, 0xb8, 0xd8, 0x4a, 0x37,
      0x6a, 0x43, 0xb8, 0xf4, 0x15, 0x18, 0xa1, 0x1c, 0xc3, 0x87, 0xb6, 0x69, 0xb2, 0xee, 0x65, 0x86};
  core::chacha_block(Key{}, 0, 0, 10, out);
  for (int i = 0; i < 64; ++i) {
    // Keystream bytes are taken little-endian from each word: byte i is bits 8*(i%4) and up of
    // word i/4.
    const std::uint8_t byte = static_cast<std::uint8_t>(out[i / 4] >> (8 * (i % 4)));
    expect(byte == want_zero[i], "ChaCha20 zero-key keystream byte " + std::to_string(i));
  }

  const Key key = {0xdeadbeefu, 1u, 2u, 3u, 0x80000000u, 5u, 0xffffffffu, 7u};
  const std::uint64_t start = 0xfffffffeull;  // lanes 2 and 3 carry into the high word
  core::SeededRng rng = core::SeededRng::from_key(key, start);
  // Eight scalar blocks make two four-lane refills: words 0 to 63 come from the first refill and
  // words 64 to 127 from the second.
  std::uint32_t words[8 * 16];
  for (int b = 0; b < 8; ++b) core::chacha_block(key, start + std::uint64_t(b), 0, 6, words + 16 * b);
  // After 63 single-word draws, the generator sits one word before the end of the first refill.
  for (int i = 0; i < 63; ++i) expect(rng.next_u32() == words[i], "refill word " + std::to_string(i));
  const std::uint64_t straddle = rng.next_u64();
  // A 64-bit draw puts the earlier word in the low half. Here word 63 is the last word of the
  // first refill and word 64 is the first word of the second.
  expect(straddle == ((std::uint64_t(words[64]) << 32) | words[63]), "64-bit draw across a refill");
  // The pairs (65,66) to (125,126) make 31 further draws and leave only word 127 for the final
  // 32-bit draw.
  for (int i = 65; i < 127; i += 2) {
    const std::uint64_t v = rng.next_u64();
    expect(v == ((std::uint64_t(words[i + 1]) << 32) | words[i]), "64-bit draw at word " + std::to_string(i));
  }
  expect(rng.next_u32() == words[127], "last word of the second refill");
  // Each refill advances the block counter by four, so two refills end at start + 8.
  expect(rng.counter() == start + 8, "counter after two refills");
  // Every compiled refill variant this processor can run gives the scalar blocks.
  for (const core::Simd simd : {core::Simd::Baseline, core::Simd::Avx2, core::Simd::Avx512}) {
    // This relies on the Simd enum being ordered by capability, so any level above best_simd() is
    // skipped rather than run on hardware that lacks it.
    if (simd > core::best_simd()) continue;
    std::uint32_t four[64];
    core::chacha12_blocks4(key, start, 0x0123456789abcdefull, four, simd);
    // The first 64 words are overwritten with scalar blocks on a non-zero stream, so the variants
    // are also checked with a stream other than 0.
    for (int b = 0; b < 4; ++b) core::chacha_block(key, start + std::uint64_t(b), 0x0123456789abcdefull, 6, words + 16 * b);
    for (int i = 0; i < 64; ++i)
      expect(four[i] == words[i], "refill variant " + std::to_string(int(simd)) + " word " + std::to_string(i));
  }
}

// The counting sort keeps input order within a bucket and leaves out ids past the last
// bucket (an absent id, and one just past the end), from positions and values alike.
void bucket_sort() {
  constexpr std::size_t kNone = ~std::size_t{0};
  // Worked example: bucket 0 holds positions 1 and 6, bucket 1 holds 5, and bucket 2 holds 0, 3
  // and 7. Position 2 (kNone) and position 4 (bucket 3, one past the last) are dropped.
  const core::Vec<std::size_t> bucket_of = {2, 0, kNone, 2, 3, 1, 0, 2};
  const core::Vec<std::size_t> offsets = core::bucket_offsets(bucket_of, 3);
  // The counts 2, 1 and 3 give the running offsets 0, 2, 3 and 6. The last offset is the number of
  // kept ids.
  expect(offsets == core::Vec<std::size_t>{0, 2, 3, 6}, "bucket offsets");
  expect(core::bucket_positions(bucket_of, offsets) == core::Vec<std::size_t>{1, 6, 5, 0, 3, 7}, "bucket positions");
  expect(core::bucket_positions<std::uint32_t>(bucket_of, offsets) == core::Vec<std::uint32_t>{1, 6, 5, 0, 3, 7},
         "narrow bucket positions");
  const core::Vec<char> values = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  expect(core::bucket_values(bucket_of, values, offsets) == core::Vec<char>{'b', 'g', 'f', 'a', 'd', 'h'},
         "bucket values");
  // With zero buckets the offsets are just {0}, and every id falls past the end.
  const core::Vec<std::size_t> none = core::bucket_offsets(bucket_of, 0);
  expect(none.size() == 1 && core::bucket_positions(bucket_of, none).empty(), "no buckets");
}

// Dense ids against a linear search, through both tables: enough names to wrap the hash-ahead
// window and grow a table started small, each first occurrence reported once, in order.
void dense_ids() {
  core::Names names;
  // The formula repeats values among at most 61 distinct names, so 200 names contain many
  // duplicates.
  for (std::size_t k = 0; k < 200; ++k) names.push_back("name" + std::to_string((k * 7 + k / 50) % 61));
  core::Vec<std::size_t> want, want_first;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The reference assigns ids by linear search in order of first occurrence, which is the order
    // dense_ids must reproduce.
    std::size_t id = 0;
    while (id < want_first.size() && names[want_first[id]] != names[i]) ++id;
    if (id == want_first.size()) want_first.push_back(i);
    want.push_back(id);
  }
  const auto name_at = [&](std::size_t i) { return names[i]; };
  // This is a generic lambda so that NameMap and NameInterner, which have no common base shown
  // here, run the same checks.
  const auto check = [&](auto& table, const char* what) {
    core::Vec<std::size_t> first;
    const core::Vec<std::uint32_t> ids = core::dense_ids<std::uint32_t>(names.size(), table, name_at,
                                                                        [&](std::size_t i, std::size_t id) {
                                                                          // The first-occurrence callback must see consecutive
                                                                          // ids 0, 1, 2 and so on, each exactly once.
                                                                          expect(id == first.size(), what);
                                                                          first.push_back(i);
                                                                        });
    expect(core::Vec<std::size_t>(ids.begin(), ids.end()) == want, std::string(what) + ": ids");
    expect(first == want_first, std::string(what) + ": first occurrences");
    for (std::size_t id = 0; id < first.size(); ++id) expect(table.find(names[first[id]]) == id, what);
    const std::size_t n_before = table.size();
    // A name already in the table must return its existing id and must not call the callback.
    expect(core::dense_id(table, names[3], core::hash_name(names[3]), [&](std::size_t) { expect(false, what); }) == want[3],
           std::string(what) + ": a repeated name");
    std::size_t added = 0;
    // "new" cannot clash with the generated names, which all begin with "name". It must therefore
    // get the next id, n_before.
    expect(core::dense_id(table, "new", core::hash_name("new"), [&](std::size_t id) { added = id + 1; }) == n_before,
           what);
    // The callback stores id + 1, so 0 stays distinguishable from "not called" and proves the
    // callback ran with id n_before.
    expect(added == n_before + 1 && table.size() == n_before + 1, std::string(what) + ": a new name");
  };
  core::NameMap map;
  check(map, "dense ids by NameMap");
  core::NameInterner interner;
  check(interner, "dense ids by NameInterner");
}

}  // namespace

// The tests run in this order and the first failure throws, so any test after a failing one is not
// run.
void run_core_self_tests() {
  regulon_name_grammar();
  quote_escapes();
  chacha_vectors();
  bucket_sort();
  dense_ids();
}

}  // namespace probe
