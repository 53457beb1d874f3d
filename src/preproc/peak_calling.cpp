// Peak calling. Window counts of a (cluster, chromosome) pair are a sorted vector of
// (window, count) entries. Cut sites arrive nearly in order in position-sorted files, so
// each cluster keeps a small ring of counters over the windows it is filling and appends
// them to the vector once it has moved past; the few cut sites that arrive behind it wait
// in a side list that is sorted and merged in when it grows as large as the vector.
#include "preproc/peak_calling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/format.h"

namespace preproc {

// Negative labels of signed types become kUnassigned; other values are range-checked, then cast.
// For unsigned types the negative branch is compiled out, and for 32-bit types the range check is
// too, since every value fits.
template <class T>
core::Vec<std::uint32_t> cluster_labels_to_u32(const core::View1<T>& labels) {
  core::Vec<std::uint32_t> out(labels.size());
  const T* v = labels.flat();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const T x = v[i];
    if constexpr (std::is_signed_v<T>) {
      if (x < 0) {
        out[i] = kUnassigned;
        continue;
      }
    }
    // Only 64-bit types can exceed the range, and signed negatives have already left the loop, so
    // the cast to uint64 sees only non-negative values. Example: 4294967296 raises, while
    // 4294967295 passes and so equals kUnassigned.
    if constexpr (sizeof(T) > 4) {
      if (static_cast<std::uint64_t>(x) > kUnassigned)
        core::raise_value(core::cat("cluster_per_barcode[", i, "]=", x, " exceeds uint32 range"));
    }
    out[i] = static_cast<std::uint32_t>(x);
  }
  return out;
}

// Explicit instantiations for the four label types; the template body exists only in this file, so
// these are the only types callers can link against.
template core::Vec<std::uint32_t> cluster_labels_to_u32(const core::View1<std::uint32_t>&);
template core::Vec<std::uint32_t> cluster_labels_to_u32(const core::View1<std::int32_t>&);
template core::Vec<std::uint32_t> cluster_labels_to_u32(const core::View1<std::int64_t>&);
template core::Vec<std::uint32_t> cluster_labels_to_u32(const core::View1<std::uint64_t>&);

namespace {

constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFull;

// Sums in 64 bits, so the addition itself cannot wrap, and returns kNone in place of any total
// above 2^32 - 1.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > kMaxU32 ? kNone : static_cast<std::uint32_t>(s);
}

// (window << 32) | count
constexpr std::uint64_t entry(std::uint64_t w, std::uint32_t c) { return (w << 32) | c; }
// The window sits in the high half, so sorting entries orders them by window first, then by count.
constexpr std::uint64_t window_of(std::uint64_t e) { return e >> 32; }
constexpr std::uint32_t count_of(std::uint64_t e) { return static_cast<std::uint32_t>(e); }

// Counts of one (cluster, chromosome) pair: `runs` stays strictly ascending by window, while
// `pending` is unsorted and may repeat windows.
struct PairCounts {
  std::uint32_t cluster, chrom;
  core::Vec<std::uint64_t> runs;     // ascending, distinct windows
  core::Vec<std::uint64_t> pending;  // arrived behind `runs`

  // A window past the last run is appended, an equal one is added into it, and an earlier one
  // waits in `pending`. Merging only once pending reaches max(4096, runs.size()) keeps each
  // merge's linear cost spread over at least as many insertions. Example: with 10,000 runs, the
  // merge happens at the 10,000th pending entry.
  void add(std::uint64_t w, std::uint32_t c) {
    if (!runs.empty() && window_of(runs.back()) >= w) {
      if (window_of(runs.back()) == w) {
        runs.back() = entry(w, add_saturating(count_of(runs.back()), c));
        return;
      }
      pending.push_back(entry(w, c));
      if (pending.size() >= std::max<std::size_t>(4096, runs.size())) merge();
      return;
    }
    runs.push_back(entry(w, c));
  }

  // Sorts pending, then walks both sorted lists together, summing entries that share a window, so
  // the result is again ascending with distinct windows.
  void merge() {
    if (pending.empty()) return;
    std::sort(pending.begin(), pending.end());
    core::Vec<std::uint64_t> merged;
    merged.reserve(runs.size() + pending.size());
    std::size_t i = 0, j = 0;
    while (i < runs.size() || j < pending.size()) {
      std::uint64_t e;
      if (j == pending.size() || (i < runs.size() && window_of(runs[i]) <= window_of(pending[j]))) {
        e = runs[i++];
      } else {
        e = pending[j++];
      }
      if (!merged.empty() && window_of(merged.back()) == window_of(e)) {
        merged.back() = entry(window_of(e), add_saturating(count_of(merged.back()), count_of(e)));
      } else {
        merged.push_back(e);
      }
    }
    runs.swap(merged);
    // Swapping with an empty vector releases pending's capacity, which clearing would keep.
    core::Vec<std::uint64_t>().swap(pending);
  }
};

// The counters a cluster is filling: windows [base, base + kRing) of one pair, slot
// w % kRing for window w, with a bit per slot marking the nonzero ones so that handing
// them on visits only those.
struct Ring {
  // 128 slots match the 128 bits of `used`, one bit per slot.
  static constexpr std::uint64_t kRing = 128;
  using Bits = unsigned __int128;
  // Index into `pairs` of the pair this ring is filling; kNone before the cluster's first record.
  std::uint32_t pair = kNone;
  std::uint64_t base = 0;
  Bits used = 0;
  core::Vec<std::uint32_t> counts = core::Vec<std::uint32_t>(kRing, 0);

  // The r == 0 case is separate because shifting a 128-bit value by 128 is undefined.
  static Bits rotate_right(Bits x, unsigned r) { return r == 0 ? x : (x >> r) | (x << (kRing - r)); }
  // Index of the lowest set bit. The caller guarantees x is nonzero, since ctz of zero is
  // undefined.
  static unsigned lowest(Bits x) {
    const auto low = static_cast<std::uint64_t>(x);
    return low != 0 ? static_cast<unsigned>(__builtin_ctzll(low))
                    : 64 + static_cast<unsigned>(__builtin_ctzll(static_cast<std::uint64_t>(x >> 64)));
  }

  // Hands the windows below `upto` to the pair, in window order.
  void flush(PairCounts& p, std::uint64_t upto) {
    if (used == 0 || upto <= base) return;
    // Slots are w % kRing, so rotating by base % kRing puts window base + i at bit i. Example:
    // base 130, shift 2, window 131 is slot 3 and becomes bit 1.
    const unsigned shift = static_cast<unsigned>(base % kRing);
    Bits take = rotate_right(used, shift);  // bit i: window base + i
    // When upto is at least 128 windows past base, every used window is taken.
    if (upto - base < kRing) take &= (Bits{1} << (upto - base)) - 1;
    while (take != 0) {
      // The lowest bit first means ascending windows, so p.add mostly appends to runs rather than
      // filling pending.
      const unsigned i = lowest(take);
      take &= take - 1;
      const std::uint64_t w = base + i;
      const std::size_t slot = w % kRing;
      p.add(w, counts[slot]);
      counts[slot] = 0;
      used &= ~(Bits{1} << slot);
    }
  }

  // flush does not move `base`; this method does it. A ring emptied by a pair switch restarts at
  // its next window.
  void add(PairCounts& p, std::uint64_t w) {
    if (used == 0) {
      base = w;
    } else if (w < base) {
      // Windows behind the ring go to the pair one at a time, either into its last run or to
      // pending.
      p.add(w, 1);
      return;
    } else if (w >= base + kRing) {
      // Slides the ring so w becomes its last slot. Example: base 0, w 200 flushes windows below
      // 73, and base becomes 73, covering 73..200. If nothing is left after the flush, base
      // restarts at w.
      flush(p, w - kRing + 1);
      base = used == 0 ? w : w - kRing + 1;
    }
    const std::size_t slot = w % kRing;
    counts[slot] = add_saturating(counts[slot], 1);
    used |= Bits{1} << slot;
  }
};

struct Candidate {
  std::uint32_t chrom, start, score, summit;
};

// Runs of windows at or above the pair's threshold, in window order.
void pair_candidates(const PairCounts& p, const PeakCallParams& params, std::uint64_t ws,
                     core::Vec<Candidate>& out) {
  // Only windows holding records appear in runs, so the quantile is over nonzero windows. It is
  // taken by nth_element on a copy, so runs keeps its order.
  const std::size_t n = p.runs.size();
  if (n == 0) return;
  core::Vec<std::uint32_t> counts(n);
  for (std::size_t i = 0; i < n; ++i) counts[i] = count_of(p.runs[i]);
  float q = params.quantile_threshold;
  if (!(q >= 0.0f)) q = 0.0f;  // NaN too
  if (q > 1.0f) q = 1.0f;
  // Example: n 21, q 0.95 gives at = round(20 * 0.95) = 19, the 20th smallest count.
  const float at = std::round(static_cast<float>(n - 1) * q);
  std::size_t i = at >= static_cast<float>(n - 1) ? n - 1 : static_cast<std::size_t>(at);
  std::nth_element(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(i), counts.end());
  // The threshold is never below min_fragments_per_window nor below 1.
  const std::uint32_t threshold = std::max({counts[i], params.min_fragments_per_window, std::uint32_t{1}});

  // The gap is in windows: max_gap 250 with window size 50 gives 5.
  const std::uint64_t gap = params.max_gap / ws;
  bool open = false;
  std::uint64_t run_start = 0, last = 0, best = 0;
  std::uint32_t best_count = 0;
  // The start is the first window's left edge. The summit is the middle of the highest window,
  // clamped to 32 bits.
  const auto emit = [&] {
    out.push_back({p.chrom, static_cast<std::uint32_t>(run_start * ws), best_count,
                   static_cast<std::uint32_t>(std::min(best * ws + ws / 2, kMaxU32))});
  };
  for (const std::uint64_t e : p.runs) {
    const std::uint64_t w = window_of(e);
    const std::uint32_t c = count_of(e);
    if (c < threshold) continue;
    // w - last - 1 counts the windows skipped since the last qualifying one. Example: last 10, w
    // 16 skips 5, which joins when gap is 5. Strict > keeps the earliest window among equal best
    // counts.
    if (open && w - last - 1 <= gap) {
      if (c > best_count) {
        best = w;
        best_count = c;
      }
      last = w;
      continue;
    }
    if (open) emit();
    open = true;
    run_start = last = best = w;
    best_count = c;
  }
  if (open) emit();
}

// Greedy acceptance by descending score. Each candidate becomes [summit - half_width, summit +
// half_width + 1), clamped at 0 and saturating at the top. Example: half width 250, summit 1000
// gives [750, 1251). The stable sort keeps the (cluster, chromosome) input order among full ties.
ConsensusPeaks merge_consensus(core::Vec<Candidate>& candidates, std::size_t n_chroms, std::uint32_t half_width) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.chrom != b.chrom) return a.chrom < b.chrom;
    return a.start < b.start;
  });
  // One list per chromosome id, sorted by start, holding the accepted intervals; c.chrom must be
  // below n_chroms.
  std::vector<core::Vec<std::pair<std::uint32_t, std::uint32_t>>> accepted(n_chroms);
  ConsensusPeaks out;
  for (const Candidate& c : candidates) {
    const std::uint32_t lo = half_width > c.summit ? 0 : c.summit - half_width;
    const std::uint32_t hi = add_saturating(add_saturating(c.summit, half_width), 1);
    auto& list = accepted[c.chrom];
    // The lower bound finds the first accepted interval starting at or after lo.
    const auto at = std::lower_bound(list.begin(), list.end(), lo,
                                     [](const std::pair<std::uint32_t, std::uint32_t>& a, std::uint32_t x) {
                                       return a.first < x;
                                     });
    // Accepted intervals never overlap, so only the neighbours of the place can.
    if (at != list.end() && at->first < hi && lo < at->second) continue;
    if (at != list.begin() && std::prev(at)->first < hi && lo < std::prev(at)->second) continue;
    // Inserting at `at` keeps the list sorted by start.
    list.insert(at, {lo, hi});
    // Output follows acceptance order, which is descending score.
    out.chroms.push_back(c.chrom);
    out.starts.push_back(lo);
    out.ends.push_back(hi);
  }
  return out;
}

}  // namespace

ConsensusPeaks call_peaks(FragmentReader& fragments, const core::Vec<std::uint32_t>& labels,
                          const core::Names* cluster_barcodes, std::optional<std::uint64_t> n_clusters,
                          const PeakCallParams& params) {
  // Window size 0 is treated as 1 to avoid dividing by zero.
  const std::uint64_t ws = params.window_size == 0 ? 1 : params.window_size;

  // Labels by barcode name; a misalignment found here is raised once the file has been read.
  std::string failure;
  core::NameMap by_name(cluster_barcodes != nullptr ? cluster_barcodes->size() : 0);
  if (cluster_barcodes != nullptr) {
    if (cluster_barcodes->size() != labels.size()) {
      failure = core::cat("cluster_per_barcode Series index has length ", cluster_barcodes->size(),
                          " but values have length ", labels.size());
    } else {
      for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::string_view name = (*cluster_barcodes)[i];
        // insert_first keeps the first index of a name; a different returned index means the name
        // repeats.
        if (by_name.insert_first(name, i) != i) {
          failure = core::cat("cluster_per_barcode Series has duplicate barcode index: ", name);
          break;
        }
      }
    }
  }
  // Every missing barcode is counted, but only the first five are quoted in the message.
  std::size_t n_missing = 0;
  std::string missing;

  // Clusters get dense slots in the order their first record appears; rings and label_of_slot are
  // indexed by slot.
  std::unordered_map<std::uint32_t, std::uint32_t> slot_of_label;
  std::unordered_map<std::uint64_t, std::uint32_t> pair_of;  // (slot << 32) | chrom
  std::vector<Ring> rings;
  core::Vec<std::uint32_t> label_of_slot;
  std::vector<PairCounts> pairs;
  // Per barcode id: its cluster's slot, or kNone when its records are ignored. It is extended each
  // batch for barcode names that appeared since the last one.
  core::Vec<std::uint32_t> slot_of_barcode;

  FragmentBatch b;
  while (fragments.next(b)) {
    const core::Names& barcodes = fragments.barcode_names();
    for (std::size_t id = slot_of_barcode.size(); id < barcodes.size(); ++id) {
      std::uint32_t label = kUnassigned;
      if (cluster_barcodes == nullptr) {
        // Ids past the end of labels stay unassigned; the length check after reading then raises.
        if (id < labels.size()) label = labels[id];
      } else if (failure.empty()) {
        const std::size_t k = by_name.find(barcodes[id]);
        if (k != core::NameMap::kAbsent) {
          label = labels[k];
        } else if (n_missing++ < 5) {
          missing += (missing.empty() ? "" : ", ") + core::quote_debug(barcodes[id]);
        }
      }
      std::uint32_t slot = kNone;
      if (label != kUnassigned && (!n_clusters || label < *n_clusters)) {
        const auto [it, added] = slot_of_label.try_emplace(label, static_cast<std::uint32_t>(rings.size()));
        if (added) {
          rings.emplace_back();
          label_of_slot.push_back(label);
        }
        slot = it->second;
      }
      slot_of_barcode.push_back(slot);
    }
    for (std::size_t i = 0; i < b.size; ++i) {
      const std::uint32_t slot = slot_of_barcode[b.barcodes[i]];
      if (slot == kNone) continue;
      Ring& r = rings[slot];
      const std::uint32_t chrom = b.chroms[i];
      // A ring serves one pair at a time. Switching chromosome flushes the old pair completely, so
      // the ring can restart on the new one.
      if (r.pair == kNone || pairs[r.pair].chrom != chrom) {
        const auto [it, added] = pair_of.try_emplace((std::uint64_t{slot} << 32) | chrom,
                                                     static_cast<std::uint32_t>(pairs.size()));
        if (added) pairs.push_back(PairCounts{label_of_slot[slot], chrom, {}, {}});
        if (r.pair != kNone) r.flush(pairs[r.pair], std::numeric_limits<std::uint64_t>::max());
        r.pair = it->second;
      }
      PairCounts& p = pairs[r.pair];
      // Cut sites are start and end - 1. When both fall in one window the record counts once
      // there. Example: window 50, start 100, end 140 gives windows 2 and 2, so one count.
      const std::uint64_t w1 = b.starts[i] / ws, w2 = (b.ends[i] - 1) / ws;
      r.add(p, w1);
      if (w2 != w1) r.add(p, w2);
    }
  }

  if (cluster_barcodes == nullptr) {
    if (labels.size() != fragments.barcode_names().size())
      core::raise_runtime(core::cat("cluster_per_barcode has length ", labels.size(),
                                    " but the fragments file contains ", fragments.barcode_names().size(),
                                    " distinct barcodes"));
  } else {
    if (!failure.empty()) core::raise_value(failure);
    if (n_missing > 0) core::raise_value(core::cat("cluster_per_barcode Series is missing fragment barcodes: [", missing, "]"));
  }

  // Windows still in the rings reach their pairs only here.
  for (Ring& r : rings)
    if (r.pair != kNone) r.flush(pairs[r.pair], std::numeric_limits<std::uint64_t>::max());
  // Sorting by (cluster, chromosome) makes the candidate order, and so the tie order in
  // merge_consensus, independent of the file's record order.
  core::Vec<std::uint32_t> order(pairs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    return std::pair(pairs[x].cluster, pairs[x].chrom) < std::pair(pairs[y].cluster, pairs[y].chrom);
  });
  core::Vec<Candidate> candidates;
  for (const std::uint32_t k : order) {
    // pair_candidates reads only runs, so pending must be merged in first.
    pairs[k].merge();
    pair_candidates(pairs[k], params, ws, candidates);
    // Each pair's runs are released once its candidates are taken, limiting peak memory.
    core::Vec<std::uint64_t>().swap(pairs[k].runs);
  }
  return merge_consensus(candidates, fragments.chrom_names().size(), params.peak_half_width);
}

}  // namespace preproc
