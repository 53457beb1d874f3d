// The quality metrics. A record is in a peak when any peak of its chromosome overlaps it:
// the search finds the last peak starting before the record's end, and the running
// maximum of peak ends up to it tells whether any of them reaches past the record's start.
// Insert sizes keep each barcode's lengths as 16-bit values in chained 64-byte chunks, the
// rare length of 65,535 or more also kept whole on the side.
#include "preproc/qc.h"

#include <algorithm>
#include <array>

#include "core/buckets.h"

namespace preproc {

namespace {

constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFull;

// Group of each fragment chromosome, claimed as the chromosomes first appear.
template <class Claim>
void claim_new_chroms(const FragmentReader& fragments, core::Vec<std::uint32_t>& group_of_chrom, Claim&& claim) {
  // Only names past those already mapped are claimed, so each fragment chromosome is claimed once,
  // in order of first appearance, which is the order ChromClaims' first-wins rule relies on.
  const core::Names& chroms = fragments.chrom_names();
  while (group_of_chrom.size() < chroms.size()) group_of_chrom.push_back(claim(chroms[group_of_chrom.size()]));
}

}  // namespace

core::Vec<float> frip(FragmentReader& fragments, const PeakTable& peaks) {
  PeakIndex index(peaks);
  core::Vec<std::uint32_t> group_of_chrom, total, in_peak;
  // One hint per group, because records of different chromosomes interleave; each group's search
  // gallops from where that group's own last search ended.
  core::Vec<std::size_t> hints(index.n_groups(), 0);
  FragmentBatch b;
  while (fragments.next(b)) {
    claim_new_chroms(fragments, group_of_chrom, [&](std::string_view c) { return index.claim(c); });
    // The barcode list can grow with each batch, so the counters are resized after every next()
    // and before this batch's barcode codes index them.
    total.resize(fragments.barcode_names().size(), 0);
    in_peak.resize(total.size(), 0);
    for (std::size_t i = 0; i < b.size; ++i) {
      const std::uint32_t bc = b.barcodes[i];
      ++total[bc];
      const std::uint32_t g = group_of_chrom[b.chroms[i]];
      // A record whose chromosome got no group (no peak chromosome normalises to it, or an earlier
      // chromosome claimed it) counts in `total` but never in `in_peak`.
      if (g != kNone && PeakIndex::any_overlap(index.group(g), b.starts[i], b.ends[i], &hints[g])) ++in_peak[bc];
    }
  }
  core::Vec<float> out(total.size());
  for (std::size_t bc = 0; bc < total.size(); ++bc)
    out[bc] = static_cast<float>(in_peak[bc]) / static_cast<float>(total[bc]);
  return out;
}

core::Vec<float> tss_enrichment(FragmentReader& fragments, const core::Names& tss_chroms,
                                const std::uint32_t* positions) {
  constexpr std::uint32_t kFlank = 2000, kCentre = 50;
  // Sites grouped by normalised chromosome, each group's positions ascending.
  ChromClaims claims;
  core::Vec<std::uint32_t> site_group(tss_chroms.size());
  for (std::size_t i = 0; i < tss_chroms.size(); ++i) site_group[i] = claims.group_of(tss_chroms[i]);
  const core::Vec<std::size_t> offsets = core::bucket_offsets(site_group, claims.n_groups());
  core::Vec<std::uint32_t> sites =
      core::bucket_values(site_group, core::Vec<std::uint32_t>(positions, positions + tss_chroms.size()), offsets);
  // Each group's positions must be ascending for count_below and for the early stop of the scan
  // below.
  for (std::size_t g = 0; g < claims.n_groups(); ++g)
    std::sort(sites.begin() + static_cast<std::ptrdiff_t>(offsets[g]),
              sites.begin() + static_cast<std::ptrdiff_t>(offsets[g + 1]));

  // Window edges clamp to the 32-bit range instead of wrapping: below(1500, 2000) is 0, and
  // above(x, d) never exceeds kMaxU32.
  const auto below = [](std::uint32_t x, std::uint32_t d) { return x >= d ? x - d : 0u; };
  const auto above = [](std::uint32_t x, std::uint32_t d) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{x} + d, kMaxU32));
  };
  core::Vec<std::uint32_t> group_of_chrom;
  core::Vec<std::size_t> hints(claims.n_groups(), 0);
  core::Vec<std::uint64_t> flank, centre;
  FragmentBatch b;
  while (fragments.next(b)) {
    claim_new_chroms(fragments, group_of_chrom, [&](std::string_view c) { return claims.claim(c); });
    flank.resize(fragments.barcode_names().size(), 0);
    centre.resize(flank.size(), 0);
    for (std::size_t i = 0; i < b.size; ++i) {
      const std::uint32_t g = group_of_chrom[b.chroms[i]];
      if (g == kNone) continue;
      const std::uint32_t s = b.starts[i], e = b.ends[i], bc = b.barcodes[i];
      const std::uint32_t* pos = sites.data() + offsets[g];
      const std::size_t n = offsets[g + 1] - offsets[g];
      // Sites past e + 2000 have windows starting at or after e, so the scan stops at the first
      // one.
      const std::uint32_t hi = above(e, kFlank);
      // Sites below s - 2000 have windows ending before s, so the scan starts at the first site at
      // or above it; that position becomes the group's next hint.
      std::size_t k = count_below(pos, n, below(s, kFlank), hints[g]);
      hints[g] = k;
      for (; k < n && pos[k] <= hi; ++k) {
        const std::uint32_t x = pos[k];
        // The record [s, e) is half-open, the window closed: for s = 100, e = 200 and x = 2150,
        // the flank window starts at 150 < 200, a hit; the centre window starts at 2100, not below
        // 200, so no centre hit. The centre window lies inside the flank window, so it is tested
        // only after a flank hit.
        if (below(x, kFlank) < e && above(x, kFlank) >= s) {
          ++flank[bc];
          if (below(x, kCentre) < e && above(x, kCentre) >= s) ++centre[bc];
        }
      }
    }
  }
  // Sized by the reader's barcodes so that barcodes without flank hits come out as 0.
  core::Vec<float> out(fragments.barcode_names().size(), 0.0f);
  for (std::size_t bc = 0; bc < flank.size(); ++bc) {
    const float f = static_cast<float>(flank[bc]) / 3900.0f;
    if (f > 0.0f) out[bc] = (static_cast<float>(centre[bc]) / 101.0f) / f;
  }
  return out;
}

namespace {

// Per-barcode lists of 16-bit values, appended in 64-byte chunks linked by index.
class ShortLists {
 public:
  // 30 values of 2 bytes plus the 4-byte link make the 64 bytes the static_assert checks.
  static constexpr std::size_t kPerChunk = 30;
  void add_list() {
    head_.push_back(kNone);
    tail_.push_back(kNone);
  }
  // Appends v to list `id`, which holds n values so far.
  void append(std::uint32_t id, std::uint32_t n, std::uint16_t v) {
    // k == 0 means the list is empty or its tail chunk is full: with n = 30 a new chunk is linked
    // after the tail and v lands in its slot 0. The caller must pass the list's true count.
    const std::size_t k = n % kPerChunk;
    if (k == 0) {
      const auto c = static_cast<std::uint32_t>(chunks_.size());
      chunks_.push_back(Chunk{});
      if (n == 0) {
        head_[id] = c;
      } else {
        // Links are chunk indices, not pointers, so they stay valid when push_back moves chunks_.
        chunks_[tail_[id]].next = c;
      }
      tail_[id] = c;
    }
    chunks_[tail_[id]].v[k] = v;
  }
  // Calls f(v) for the n values of list `id`, in order.
  template <class F>
  void for_each(std::uint32_t id, std::uint32_t n, F&& f) const {
    std::uint32_t c = head_[id];
    // With n = 0 the loop never runs, so an unset head is never followed.
    for (std::uint32_t i = 0; i < n; c = chunks_[c].next) {
      const std::uint32_t m = std::min<std::uint32_t>(n - i, kPerChunk);
      for (std::uint32_t k = 0; k < m; ++k) f(chunks_[c].v[k]);
      i += m;
    }
  }

 private:
  struct Chunk {
    std::array<std::uint16_t, kPerChunk> v;
    std::uint32_t next = kNone;
  };
  static_assert(sizeof(Chunk) == 64);
  core::Vec<Chunk> chunks_;
  core::Vec<std::uint32_t> head_, tail_;
};

}  // namespace

InsertSizes insert_size_stats(FragmentReader& fragments) {
  constexpr std::uint16_t kLong = 0xFFFF;  // stands for a length kept whole in `long_lengths`
  InsertSizes out;
  ShortLists lengths;
  core::Vec<std::uint64_t> sums;
  core::Vec<std::pair<std::uint32_t, std::uint32_t>> long_lengths;  // (barcode, length)
  FragmentBatch b;
  while (fragments.next(b)) {
    const std::size_t n_barcodes = fragments.barcode_names().size();
    // sums.size() equals the number of lists made so far, so only new barcodes get a list.
    for (std::size_t id = sums.size(); id < n_barcodes; ++id) lengths.add_list();
    sums.resize(n_barcodes, 0);
    for (auto* col : {&out.n_fragments, &out.sub_nucleosomal, &out.mono_nucleosomal, &out.di_nucleosomal})
      col->resize(n_barcodes, 0);
    for (std::size_t i = 0; i < b.size; ++i) {
      const std::uint32_t bc = b.barcodes[i];
      const std::uint32_t len = b.ends[i] - b.starts[i];
      sums[bc] += len;
      if (len < 150) {
        ++out.sub_nucleosomal[bc];
      } else if (len < 300) {
        ++out.mono_nucleosomal[bc];
      } else if (len < 450) {
        ++out.di_nucleosomal[bc];
      }
      // Any length of 65,535 or more is kept whole here and stored as the sentinel in the list: a
      // length of 70,000 becomes (bc, 70000) here and 0xFFFF there.
      if (len >= kLong) long_lengths.emplace_back(bc, len);
      // n_fragments[bc] is both the count reported and the list's current length, incremented
      // after it is passed.
      lengths.append(bc, out.n_fragments[bc]++, static_cast<std::uint16_t>(std::min<std::uint32_t>(len, kLong)));
    }
  }
  const std::size_t n_barcodes = sums.size();
  // Sorting by barcode lets one cursor hand each barcode its long lengths in the barcode loop
  // below.
  std::sort(long_lengths.begin(), long_lengths.end());
  out.mean.resize(n_barcodes);
  out.median.resize(n_barcodes);
  core::Vec<std::uint32_t> v;
  std::size_t next_long = 0;
  for (std::size_t bc = 0; bc < n_barcodes; ++bc) {
    const std::uint32_t n = out.n_fragments[bc];
    out.mean[bc] = static_cast<float>(static_cast<double>(sums[bc]) / static_cast<double>(n));
    v.clear();
    // The sentinel is skipped here and its whole length is added back from the side list.
    lengths.for_each(static_cast<std::uint32_t>(bc), n, [&](std::uint16_t x) {
      if (x != kLong) v.push_back(x);
    });
    for (; next_long < long_lengths.size() && long_lengths[next_long].first == bc; ++next_long)
      v.push_back(long_lengths[next_long].second);
    const std::size_t h = n / 2;
    // nth_element puts the h-th smallest at h with no larger value before it, so for even n the
    // lower middle is the maximum of the first h: v = {5, 1, 9, 3} gives h = 2, v[2] = 5, lower 3,
    // median 4.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end());
    if (n % 2 == 1) {
      out.median[bc] = static_cast<float>(v[h]);
    } else {
      const std::uint32_t lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h));
      out.median[bc] = static_cast<float>((static_cast<double>(lower) + static_cast<double>(v[h])) * 0.5);
    }
  }
  return out;
}

}  // namespace preproc
