// The peak reader, chromosome claims and the peak index. Peak lines keep their own rules
// apart from fragment lines: the whole line (comments included) must be UTF-8, only one
// "\r" before the "\n" is dropped, and "track" lines are skipped.
#include "preproc/peaks.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/buckets.h"
#include "core/format.h"
#include "core/text.h"

namespace preproc {

namespace {

// Returns q when there is no tab, so callers detect a missing field by comparing with q.
const char* find_tab(const char* p, const char* q) {
  const void* t = std::memchr(p, '\t', static_cast<std::size_t>(q - p));
  return t == nullptr ? q : static_cast<const char*>(t);
}

}  // namespace

PeakTable read_peaks(std::string_view path) {
  LineSource lines(path);
  PeakTable t;
  core::NameInterner chroms(64);
  std::uint32_t last_chrom = kNone;
  std::uint64_t line = 0;
  std::string made;
  while (lines.next(line + 1)) {
    const char* cur = lines.begin();
    const char* end = lines.end();
    // A chunk that is all ASCII skips the per-line UTF-8 check.
    const bool ascii = all_ascii(cur, static_cast<std::size_t>(end - cur));
    while (cur < end) {
      const char* p = cur;
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      // A final line without a newline runs to the end of the chunk.
      cur = nl != nullptr ? nl + 1 : end;
      ++line;
      // Validation covers the whole line including its newline, before the skip tests, so an
      // invalid comment or track line still raises.
      if (!ascii && !valid_utf8(std::string_view(p, static_cast<std::size_t>(cur - p))))
        core::raise_runtime(core::cat("read line ", line));
      const char* q = nl != nullptr ? nl : end;
      // Only one carriage return is removed, and only when a newline follows.
      if (nl != nullptr && q > p && q[-1] == '\r') --q;
      const auto len = static_cast<std::size_t>(q - p);
      // Any line beginning with "track" is skipped, even when more letters follow.
      if (len == 0 || *p == '#' || (len >= 5 && std::memcmp(p, "track", 5) == 0)) continue;

      const char* t1 = find_tab(p, q);
      if (t1 == q) core::raise_runtime(core::cat("line ", line, ": missing start"));
      const char* t2 = find_tab(t1 + 1, q);
      if (t2 == q) core::raise_runtime(core::cat("line ", line, ": missing end"));
      // A fourth field is optional. With only three fields t3 equals q, and the end field runs to
      // the line's end.
      const char* t3 = find_tab(t2 + 1, q);
      const std::string_view chrom(p, static_cast<std::size_t>(t1 - p));
      const std::string_view start_text(t1 + 1, static_cast<std::size_t>(t2 - t1 - 1));
      const std::string_view end_text(t2 + 1, static_cast<std::size_t>(t3 - t2 - 1));
      std::uint32_t start, stop;
      if (!parse_u32(start_text, &start))
        core::raise_runtime(core::cat("line ", line, ": invalid start '", start_text, "'"));
      if (!parse_u32(end_text, &stop)) core::raise_runtime(core::cat("line ", line, ": invalid end '", end_text, "'"));
      // Rejects empty and reversed intervals, e.g. start 200 with end 200.
      if (start >= stop)
        core::raise_runtime(core::cat("line ", line, ": start (", start, ") must be < end (", stop, ")"));
      // Checked before appending, so the table never holds more than 2^32 - 1 peaks.
      if (t.size() == 0xFFFFFFFFu) core::raise_runtime("more than 4294967295 peaks in the peak file");

      // Consecutive peaks on one chromosome reuse its id without another interning lookup.
      if (last_chrom == kNone || !core::same_name(chroms.name(last_chrom), chrom)) {
        const std::size_t id = chroms.intern(chrom);
        if (id >= kNone) core::raise_runtime("more than 4294967295 chromosomes in the peak file");
        last_chrom = static_cast<std::uint32_t>(id);
      }
      std::string_view name;
      // The name is the fourth field, cut at the next tab.
      if (t3 < q) name = std::string_view(t3 + 1, static_cast<std::size_t>(find_tab(t3 + 1, q) - t3 - 1));
      if (name.empty() || name == ".") {
        // A name that is empty or "." becomes chrom:start-stop, e.g. "chr1:100-200".
        made = core::cat(chrom, ":", start, "-", stop);
        name = made;
      }
      t.chroms.push_back(last_chrom);
      t.starts.push_back(start);
      t.ends.push_back(stop);
      t.names.push_back(name);
    }
  }
  t.chrom_names = chroms.take_names();
  return t;
}

// ---- chromosome claims -----------------------------------------------------------------

std::uint32_t ChromClaims::group_of(std::string_view name) {
  // Peak chromosome names that normalise to one key share a group. The callback runs only for a
  // new key and grows taken_ alongside keys_.
  const std::string key = core::normalise_chrom_name(name);
  const std::size_t g = core::dense_id(keys_, key, core::hash_name(key), [&](std::size_t id) {
    if (id >= kNone) core::raise_runtime("more than 4294967295 chromosome names");
    taken_.push_back(0);
  });
  return static_cast<std::uint32_t>(g);
}

// Only the first fragment chromosome mapping to a group gets it; later ones with the same
// normalised name, unknown names, or an empty table get kNone.
std::uint32_t ChromClaims::claim(std::string_view fragment_chrom) {
  if (keys_.size() == 0) return kNone;
  const std::size_t g = keys_.find(core::normalise_chrom_name(fragment_chrom));
  if (g == core::NameInterner::kAbsent || taken_[g]) return kNone;
  taken_[g] = 1;
  return static_cast<std::uint32_t>(g);
}

// ---- peak index ------------------------------------------------------------------------

PeakIndex::PeakIndex(const PeakTable& peaks) {
  core::Vec<std::uint32_t> group_of_chrom(peaks.chrom_names.size());
  // Every peak chromosome is registered before n_groups is read.
  for (std::size_t c = 0; c < peaks.chrom_names.size(); ++c) group_of_chrom[c] = claims_.group_of(peaks.chrom_names[c]);
  const std::size_t n_groups = claims_.n_groups(), n = peaks.size();
  core::Vec<std::uint32_t> group_of_peak(n);
  for (std::size_t i = 0; i < n; ++i) group_of_peak[i] = group_of_chrom[peaks.chroms[i]];
  offsets_ = core::bucket_offsets(group_of_peak, n_groups);
  // Bucketing lays peaks out group by group in the order of the offsets.
  ids_ = core::bucket_positions<std::uint32_t>(group_of_peak, offsets_);  // fewer than 2^32 peaks
  starts_.resize(n);
  ends_.resize(n);
  max_end_.resize(n);
  for (std::size_t g = 0; g < n_groups; ++g) {
    auto* b = ids_.data() + offsets_[g];
    auto* e = ids_.data() + offsets_[g + 1];
    // Within a group peaks are ordered by start; the stable sort keeps file order among equal
    // starts.
    std::stable_sort(b, e, [&](std::uint32_t x, std::uint32_t y) { return peaks.starts[x] < peaks.starts[y]; });
    std::uint32_t running = 0;
    for (std::size_t k = offsets_[g]; k < offsets_[g + 1]; ++k) {
      starts_[k] = peaks.starts[ids_[k]];
      ends_[k] = peaks.ends[ids_[k]];
      running = std::max(running, ends_[k]);
      // max_end_[k] is the largest end among the group's peaks up to position k; running restarts
      // at each group.
      max_end_[k] = running;
    }
  }
  // The skip levels span all groups' ends as one array.
  skips_.build(ends_.data(), n);
}

// Each level holds the maximum of each block of kFan entries of the level below, until a level has
// at most kFan entries. Example: kFan * kFan + 1 ends give levels of kFan + 1 and 2 entries.
void EndSkips::build(const std::uint32_t* ends, std::size_t n) {
  n_ = n;
  const std::uint32_t* below = ends;
  for (std::size_t size = n; size > kFan;) {
    core::Vec<std::uint32_t> level((size + kFan - 1) / kFan);
    for (std::size_t k = 0; k < size; ++k) level[k / kFan] = std::max(level[k / kFan], below[k]);
    size = level.size();
    levels_.push_back(std::move(level));
    below = levels_.back().data();
  }
}

// Returns the largest index at or before c whose end exceeds s; some such index must exist, or the
// search panics. It climbs while whole blocks fall at or below s, then descends through the block
// maxima.
std::size_t EndSkips::last_above(const std::uint32_t* ends, std::size_t c, std::uint32_t s) const {
  // Up: the rest of the current block, leftwards, level after level, until an entry passes s.
  const std::uint32_t* v = ends;
  std::size_t level = 0, i = c;  // level 0 scans the ends, level k scans levels_[k - 1]
  while (true) {
    const std::size_t first = i - i % kFan;
    std::size_t k = i + 1;
    while (k > first && v[k - 1] <= s) --k;
    if (k > first) {
      i = k - 1;
      break;
    }
    if (first == 0) core::panic("no peak end passes the point searched for");
    // The parent entry just before the exhausted block stands for the preceding block, which is
    // searched next at the level above.
    i = first / kFan - 1;
    v = levels_[level++].data();
  }
  // Down: in each block found, its last entry that passes s.
  while (level > 0) {
    --level;
    const std::uint32_t* child = level == 0 ? ends : levels_[level - 1].data();
    const std::size_t n_child = level == 0 ? n_ : levels_[level - 1].size();
    // The minimum handles a last child block shorter than kFan. The scan always stops because the
    // parent maximum exceeds s.
    std::size_t k = std::min((i + 1) * kFan, n_child);
    while (child[k - 1] <= s) --k;
    i = k - 1;
  }
  return i;
}

// ---- coordinates by name ---------------------------------------------------------------

PeakCoords peak_coords_for_names(const PeakTable& peaks, const core::Names& requested) {
  PeakCoords out;
  if (requested.empty() || peaks.size() == 0) return out;
  // Only the first row of a repeated peak name is mapped, so requests for it resolve to that row.
  core::NameMap first_row(peaks.size());
  for (std::size_t row = 0; row < peaks.size(); ++row) first_row.insert_first(peaks.names[row], row);
  // Names not found are skipped, and request_idx records which request each row answers; repeated
  // requests each get the row.
  for (std::size_t r = 0; r < requested.size(); ++r) {
    const std::size_t row = first_row.find(requested[r]);
    if (row == core::NameMap::kAbsent) continue;
    out.request_idx.push_back(r);
    out.rows.push_back(static_cast<std::uint32_t>(row));
  }
  return out;
}

}  // namespace preproc
