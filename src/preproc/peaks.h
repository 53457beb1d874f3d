// The peak file (BED layout) as a table, the matching of chromosome names between files,
// and the peak index that fragment records are tested against. Python-free; runs on the
// calling thread. Reader failures are RuntimeError with the message alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/alloc.h"
#include "core/error.h"
#include "core/names.h"
#include "preproc/fragments.h"

namespace preproc {

// One row per peak line, in file order; chrom codes index chrom_names (names as written,
// first appearance first). Unnamed peaks carry the name "{chrom}:{start}-{end}".
struct PeakTable {
  core::Names chrom_names;
  core::Vec<std::uint32_t> chroms, starts, ends;
  core::Names names;
  std::size_t size() const { return starts.size(); }
};

// Opens, reads whole and closes the peak file.
PeakTable read_peaks(std::string_view path);

// Calls f(fragments, peaks) with the peak file read ahead of the fragment records. The
// fragment file is opened (and its first lines read) before the peak file is touched, and
// a failed peak file (a runtime error) is reported only after the fragment file has been
// read through cleanly, so a failure of the fragment file wins, even over a peak path
// that would block or never end.
template <class F>
auto with_peaks_then_fragments(std::string_view peaks_path, std::string_view fragments_path, F&& f) {
  FragmentReader fragments(fragments_path);
  PeakTable peaks;
  std::optional<core::Error> failure;
  try {
    peaks = read_peaks(peaks_path);
  } catch (const core::Error& e) {
    if (e.kind() != core::ErrorKind::Runtime) throw;
    failure = e;
  }
  if (failure) {
    fragments.drain();
    throw *failure;
  }
  return f(fragments, peaks);
}

// Groups keyed by normalised chromosome name, handed to fragment chromosomes as they first
// appear: the first fragment chromosome whose normalised name is a group's key takes the
// group, and later ones with the same normalised name get none.
class ChromClaims {
 public:
  // Group of a name to be grouped (its normalised form, interned).
  std::uint32_t group_of(std::string_view name);
  std::size_t n_groups() const { return keys_.size(); }
  // For a fragment chromosome seen for the first time: its group, or kNone.
  std::uint32_t claim(std::string_view fragment_chrom);

 private:
  core::NameInterner keys_{64};
  core::Vec<std::uint8_t> taken_;
};

// Number of entries of the ascending sorted[0, n) that are below x; `hint` is where the
// last search ended, from which the search gallops (records mostly arrive in order).
inline std::size_t count_below(const std::uint32_t* sorted, std::size_t n, std::uint32_t x, std::size_t hint) {
  std::size_t lo, hi;
  if (hint < n && sorted[hint] < x) {
    lo = hint + 1;
    for (std::size_t step = 1;; step *= 2) {
      const std::size_t probe = lo + step - 1;
      if (probe >= n) {
        hi = n;
        break;
      }
      if (sorted[probe] >= x) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  } else {
    hi = hint < n ? hint : n;
    lo = 0;
    for (std::size_t step = 1; hi >= step; step *= 2) {
      const std::size_t probe = hi - step;
      if (sorted[probe] < x) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
  }
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (sorted[mid] < x) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Maxima of the peak ends over blocks of kFan entries, of those maxima over blocks of kFan,
// and so on up to a level of at most kFan entries: from any position, the nearest peak to
// its left that ends past a point is found in a few short scans, however many peaks in
// between end before that point.
class EndSkips {
 public:
  static constexpr std::size_t kFan = 16;
  void build(const std::uint32_t* ends, std::size_t n);
  // The largest p <= c with ends[p] > s; some p <= c must have one.
  std::size_t last_above(const std::uint32_t* ends, std::size_t c, std::uint32_t s) const;

 private:
  std::size_t n_ = 0;
  std::vector<core::Vec<std::uint32_t>> levels_;  // levels_[0] over the ends, levels_[k] over levels_[k - 1]
};

// The peaks of each chromosome group sorted by start (equal starts in file order), with the
// running maximum of their ends, so that the search for the peaks overlapping a record
// ends as soon as no peak further left reaches past the record's start, and the block
// maxima of their ends, so that it steps over the peaks that end before it.
class PeakIndex {
 public:
  explicit PeakIndex(const PeakTable& peaks);

  // For a fragment chromosome seen for the first time: its group, or kNone.
  std::uint32_t claim(std::string_view fragment_chrom) { return claims_.claim(fragment_chrom); }

  struct Group {
    const std::uint32_t* starts;
    const std::uint32_t* ends;
    const std::uint32_t* max_end;
    const std::uint32_t* ids;  // peak row in the file
    std::size_t n;
  };
  Group group(std::uint32_t g) const {
    const std::size_t b = offsets_[g];
    return {starts_.data() + b, ends_.data() + b, max_end_.data() + b, ids_.data() + b, offsets_[g + 1] - b};
  }
  std::size_t n_groups() const { return offsets_.size() - 1; }

  // Calls f(peak row) for every peak of group g that overlaps [s, e), in descending order
  // of start; returns the search position, to pass back as the next hint. The work is one
  // search plus, per peak found, at most a few scans of kFan block maxima.
  template <class F>
  std::size_t for_each_overlap(std::uint32_t g, std::uint32_t s, std::uint32_t e, std::size_t hint, F&& f) const {
    const std::size_t base = offsets_[g];
    const Group p = group(g);
    const std::size_t i = count_below(p.starts, p.n, e, hint);
    for (std::size_t j = i; j > 0 && p.max_end[j - 1] > s;) {
      --j;
      if (p.ends[j] <= s) j = skips_.last_above(ends_.data(), base + j, s) - base;
      f(p.ids[j]);
    }
    return i;
  }
  // Whether some peak of the group overlaps [s, e), and the search position.
  static bool any_overlap(const Group& g, std::uint32_t s, std::uint32_t e, std::size_t* hint) {
    const std::size_t i = count_below(g.starts, g.n, e, *hint);
    *hint = i;
    return i > 0 && g.max_end[i - 1] > s;
  }

 private:
  ChromClaims claims_;
  core::Vec<std::size_t> offsets_;
  core::Vec<std::uint32_t> starts_, ends_, max_end_, ids_;
  EndSkips skips_;  // over ends_, across groups: a group's own peak is always the nearest
};

// Coordinates of requested peak names: for each request found in the table (a name that
// repeats in the file resolves to its first row), the request's position and that row.
struct PeakCoords {
  core::Vec<std::size_t> request_idx;
  core::Vec<std::uint32_t> rows;
};
PeakCoords peak_coords_for_names(const PeakTable& peaks, const core::Names& requested);

}  // namespace preproc
