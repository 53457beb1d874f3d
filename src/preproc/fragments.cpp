// The fragment reader. Each line goes through one optimistic pass that only succeeds or
// gives up; a line it gives up on is parsed again by the plain rules, field count first,
// which produce the message. Barcode ids are resolved a batch behind the parse, so the
// table slots of a whole batch are already being fetched when they are probed.
#include "preproc/fragments.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "core/format.h"

namespace preproc {

namespace {

constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFull;

// Digits of an unsigned 32-bit field from s: the position after them, or null when there
// is no digit or the value passes 4294967295. The caller checks what follows.
inline const char* scan_u32(const char* s, const char* q, std::uint32_t* out) {
  if (s < q && *s == '+') ++s;
  // d marks where the digits begin, so a lone "+" or an empty field counts as having no digit and
  // returns null.
  const char* d = s;
  std::uint64_t v = 0;
  while (s < q && static_cast<unsigned char>(*s - '0') < 10) {
    v = v * 10 + static_cast<unsigned char>(*s - '0');
    // Checked after every digit, and v is at most 4294967295 before each multiply, so the 64-bit
    // value never wraps: "4294967296" is refused at its last digit.
    if (v > kMaxU32) return nullptr;
    ++s;
  }
  if (s == d) return nullptr;
  *out = static_cast<std::uint32_t>(v);
  return s;
}

// Fields of known extent: an optional "+", then only digits, value <= 4294967295.
inline bool digits_u32(const char* s, const char* e, std::uint32_t* out) { return scan_u32(s, e, out) == e; }

// Bit i set where p[i] is "\n" (nl) or "\t" (tab), for the 64 bytes from p.
inline void separators64(const char* p, std::uint64_t* nl, std::uint64_t* tab) {
  const __m128i n = _mm_set1_epi8('\n'), t = _mm_set1_epi8('\t');
  std::uint64_t a = 0, b = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // Each movemask gives one bit per byte of a 16-byte block; shifting by 16*k places block k at
    // bits 16k to 16k+15.
    a |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, n)))} << (16 * k);
    b |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, t)))} << (16 * k);
  }
  *nl = a;
  *tab = b;
}

inline const char* find_tab(const char* p, const char* q) {
  while (p < q && *p != '\t') ++p;
  return p;
}

}  // namespace

bool parse_u32(std::string_view field, std::uint32_t* out) {
  const char* q = field.data() + field.size();
  const char* s = scan_u32(field.data(), q, out);
  return s == q;
}

// ---- FragmentReader --------------------------------------------------------------------

FragmentReader::FragmentReader(std::string_view path, std::uint64_t max_count)
    : lines_(path), max_count_(std::min(max_count, kMaxCount)), pending_(kBatch) {
  // Reading the first run here makes an unreadable file fail in the constructor rather than at the
  // first next().
  refill();
}

bool FragmentReader::refill() {
  if (!lines_.next(line_ + 1)) return false;
  cur_ = lines_.begin();
  end_ = lines_.end();
  // Worked out once per run: when every byte is ASCII, the per-line UTF-8 check is skipped and
  // fast_line may be tried.
  ascii_ = all_ascii(cur_, static_cast<std::size_t>(end_ - cur_));
  return true;
}

std::uint32_t FragmentReader::chrom_id(std::string_view name) {
  // Consecutive records on the same chromosome get the cached id back without an intern lookup.
  if (last_chrom_id_ != kNone && core::same_name(chroms_.name(last_chrom_id_), name)) return last_chrom_id_;
  const std::size_t id = chroms_.intern(name);
  // With the default limit, ids stop at 4294967294, so kNone never names a real chromosome.
  if (id >= max_count_)
    core::raise_runtime(core::cat("more than ", max_count_, " distinct chromosomes in the fragments file"));
  last_chrom_id_ = static_cast<std::uint32_t>(id);
  return last_chrom_id_;
}

void FragmentReader::store(FragmentBatch& b, std::size_t i, std::string_view chrom, std::uint32_t start,
                           std::uint32_t end, std::uint32_t count, std::string_view barcode) {
  b.chroms[i] = chrom_id(chrom);
  b.starts[i] = start;
  b.ends[i] = end;
  b.counts[i] = count;
  // Only hashing and a prefetch happen here; next() interns the whole batch after parsing.
  // pending_ keeps a pointer into the current run.
  const std::uint64_t h = core::hash_name(barcode);
  barcodes_.prefetch(h);
  pending_[i] = {barcode.data(), barcode.size(), h};
}

bool FragmentReader::fast_line(const char* p, FragmentBatch& b, std::size_t i) {
  std::uint64_t nl, tab;
  separators64(p, &nl, &tab);
  const auto avail = static_cast<std::size_t>(end_ - p);
  // Bits for bytes past end_ are cleared: with 10 bytes left, keep is 0x3FF, so a separator read
  // beyond the run is never taken.
  if (avail < 64) {
    const std::uint64_t keep = (std::uint64_t{1} << avail) - 1;
    nl &= keep;
    tab &= keep;
  }
  if (nl == 0) return false;  // longer than 64 bytes, or the file's last line
  const unsigned len = static_cast<unsigned>(__builtin_ctzll(nl));
  // Empty lines, comment lines and lines ending in "\r" are left to the slow path, which skips or
  // trims them.
  if (len == 0 || p[0] == '#' || p[len - 1] == '\r') return false;
  tab &= (std::uint64_t{1} << len) - 1;
  if (tab == 0) return false;
  const unsigned t1 = static_cast<unsigned>(__builtin_ctzll(tab));
  tab &= tab - 1;
  if (tab == 0) return false;
  const unsigned t2 = static_cast<unsigned>(__builtin_ctzll(tab));
  tab &= tab - 1;
  if (tab == 0) return false;
  const unsigned t3 = static_cast<unsigned>(__builtin_ctzll(tab));
  tab &= tab - 1;
  // t4 ends the barcode: it is the fourth tab, or the line end when the barcode is the last field.
  const unsigned t4 = tab != 0 ? static_cast<unsigned>(__builtin_ctzll(tab)) : len;
  std::uint32_t start, end, count = 1;
  // A number that is empty or holds a non-digit, or start >= end, gives up here, so that the slow
  // path raises the message.
  if (!digits_u32(p + t1 + 1, p + t2, &start) || !digits_u32(p + t2 + 1, p + t3, &end) || start >= end) return false;
  if (t4 < len) {
    tab &= tab - 1;
    // The count runs to the next tab or to the line end; any fields after it are ignored, as in
    // parse_line.
    const unsigned t5 = tab != 0 ? static_cast<unsigned>(__builtin_ctzll(tab)) : len;
    if (!digits_u32(p + t4 + 1, p + t5, &count)) return false;
  }
  store(b, i, std::string_view(p, t1), start, end, count, std::string_view(p + t3 + 1, t4 - t3 - 1));
  // cur_ moves only on success; on false it still points at p, and next() parses the same line
  // again.
  cur_ = p + len + 1;
  return true;
}

bool FragmentReader::parse_line(const char* p, const char* q, FragmentBatch& b, std::size_t i) {
  const char* t = find_tab(p, q);
  // Every refusal goes through fail_line, which does not return, so reaching the end means the
  // line was stored.
  if (t == q) fail_line(p, q);
  std::uint32_t start, end, count = 1;
  const char* s = scan_u32(t + 1, q, &start);
  if (s == nullptr || s == q || *s != '\t') fail_line(p, q);
  s = scan_u32(s + 1, q, &end);
  if (s == nullptr || s == q || *s != '\t') fail_line(p, q);
  const char* bc = s + 1;
  const char* bc_end = find_tab(bc, q);
  // No tab after the barcode leaves count at 1; a tab followed by no digits is refused.
  if (bc_end < q) {
    s = scan_u32(bc_end + 1, q, &count);
    if (s == nullptr || (s < q && *s != '\t')) fail_line(p, q);
  }
  if (start >= end) fail_line(p, q);
  store(b, i, std::string_view(p, static_cast<std::size_t>(t - p)), start, end, count,
        std::string_view(bc, static_cast<std::size_t>(bc_end - bc)));
  return true;
}

void FragmentReader::fail_line(const char* p, const char* q) {
  // Every field, then the checks in their fixed order: field count, numbers, the interval.
  std::vector<std::string_view> f;
  const char* s = p;
  while (true) {
    const char* t = find_tab(s, q);
    f.emplace_back(s, static_cast<std::size_t>(t - s));
    if (t == q) break;
    s = t + 1;
  }
  const std::uint64_t n = line_;
  if (f.size() < 2) core::raise_runtime(core::cat("line ", n, ": missing start"));
  if (f.size() < 3) core::raise_runtime(core::cat("line ", n, ": missing end"));
  // Fields are split at tabs, so "chr1\t10\t20" has three fields and reports a missing barcode.
  if (f.size() < 4) core::raise_runtime(core::cat("line ", n, ": missing barcode"));
  std::uint32_t start, end, count;
  if (!parse_u32(f[1], &start)) core::raise_runtime(core::cat("line ", n, ": invalid start '", f[1], "'"));
  if (!parse_u32(f[2], &end)) core::raise_runtime(core::cat("line ", n, ": invalid end '", f[2], "'"));
  if (f.size() >= 5 && !parse_u32(f[4], &count))
    core::raise_runtime(core::cat("line ", n, ": invalid count '", f[4], "'"));
  if (start >= end) core::raise_runtime(core::cat("line ", n, ": start (", start, ") must be < end (", end, ")"));
  // Reached only if a parser refused a line that all of these checks accept.
  core::panic(core::cat("fragment line ", n, " was refused but breaks no rule"));
}

bool FragmentReader::next(FragmentBatch& b) {
  // Columns are sized once to kBatch and reused by later calls with the same batch.
  if (b.chroms.size() < kBatch) {
    for (auto* col : {&b.chroms, &b.starts, &b.ends, &b.barcodes, &b.counts}) col->resize(kBatch);
  }
  b.size = 0;
  while (true) {
    if (cur_ == end_ && !refill()) return false;
    // Lines of the current run only: the pending barcodes point into it.
    std::size_t n = 0;
    while (n < kBatch && cur_ < end_) {
      const char* p = cur_;
      if (ascii_ && fast_line(p, b, n)) {
        ++line_;
        ++n;
        continue;
      }
      // The file's last line may have no newline; it then ends at end_.
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end_ - p)));
      const char* q = nl != nullptr ? nl : end_;
      cur_ = nl != nullptr ? nl + 1 : end_;
      ++line_;
      while (q > p && q[-1] == '\r') --q;
      // Blank and '#' lines still advance line_, so messages keep the file's line numbers.
      if (q == p || *p == '#') continue;
      if (!ascii_ && !valid_utf8(std::string_view(p, static_cast<std::size_t>(q - p))))
        core::raise_runtime(core::cat("line ", line_, ": invalid UTF-8"));
      if (parse_line(p, q, b, n)) ++n;
    }
    // A run that holds only skipped lines fetches the next run instead of returning an empty
    // batch.
    if (n == 0) continue;
    // Interned in row order, so barcode ids follow first appearance in the file.
    for (std::size_t i = 0; i < n; ++i) {
      const Pending& pb = pending_[i];
      const std::size_t id = barcodes_.intern(std::string_view(pb.text, pb.len), pb.hash);
      if (id >= max_count_)
        core::raise_runtime(core::cat("more than ", max_count_, " distinct barcodes in the fragments file"));
      b.barcodes[i] = static_cast<std::uint32_t>(id);
    }
    n_records_ += n;
    if (n_records_ > max_count_) core::raise_runtime(core::cat("more than ", max_count_, " records in the fragments file"));
    b.size = n;
    return true;
  }
}

void FragmentReader::drain() {
  // Each batch overwrites the last; only the interned names and the record count remain.
  FragmentBatch b;
  while (next(b)) {
  }
}

}  // namespace preproc
