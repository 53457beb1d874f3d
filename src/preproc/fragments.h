// The fragment-file reader: tab-separated chromosome, start, end, barcode and an optional
// count per line, handed out as columns a batch at a time, so that each consumer keeps
// only what it needs instead of a table of every record. Python-free; one reader belongs
// to one thread. Failures are RuntimeError with the message alone ("line {}: ...").
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/alloc.h"
#include "core/names.h"
#include "preproc/source.h"

namespace preproc {

// Byte equality of two short texts without a library call: word compares, the last word
// overlapping the one before it.
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  if (n >= 8) {
    std::uint64_t x, y;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&x, p + i, 8);
      std::memcpy(&y, q + i, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, p + n - 8, 8);
    std::memcpy(&y, q + n - 8, 8);
    return x == y;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// Distinct names in order of first appearance, with a hash index over them: 8-byte slots
// holding a 32-bit hash tag and the id, the bytes in the names' own arena. The hash has a
// fixed key, so a run's probe sequence is the same in every process.
class NameIds {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  explicit NameIds(std::size_t slots = std::size_t{1} << 15);

  static std::uint64_t hash(std::string_view s);
  void prefetch(std::uint64_t h) const { __builtin_prefetch(slots_.data() + (h & mask_)); }
  // The id of `name` (whose hash is h), adding it when new; kNone once the table holds
  // 2^32 - 1 names and `name` is not among them.
  std::uint32_t intern(std::string_view name, std::uint64_t h);
  // The id of `name`, or kNone.
  std::uint32_t find(std::string_view name) const;

  const core::Names& names() const { return names_; }
  std::size_t size() const { return names_.size(); }

 private:
  void grow();
  core::Vec<std::uint64_t> slots_;  // (tag << 32) | (id + 1); 0 is free
  std::size_t mask_;
  core::Names names_;
};

// Records of one batch, column by column; `size` rows are valid.
struct FragmentBatch {
  core::Vec<std::uint32_t> chroms, starts, ends, barcodes, counts;
  std::size_t size = 0;
};

class FragmentReader {
 public:
  // Opens the file (RuntimeError "failed to open {}"); closed by the destructor.
  explicit FragmentReader(std::string_view path);

  // The next records in file order; false once the file is exhausted. Codes index
  // chrom_names() and barcode_names(), which grow as names first appear.
  bool next(FragmentBatch& batch);
  // Reads to the end, keeping nothing but the names and the failures.
  void drain();

  const core::Names& chrom_names() const { return chroms_.names(); }
  const core::Names& barcode_names() const { return barcodes_.names(); }
  std::uint64_t n_records() const { return n_records_; }

  static constexpr std::size_t kBatch = 4096;

 private:
  struct Pending {  // a parsed barcode field awaiting its id
    const char* text;
    std::size_t len;
    std::uint64_t hash;
  };
  // A plain data line at p, under 64 bytes with its "\n", parsed into row `i` from one
  // vector scan of its separators (cur_ moves past it); false leaves anything else,
  // faults included, to parse_line.
  bool fast_line(const char* p, FragmentBatch& b, std::size_t i);
  // Parses one line (without its ending) into row `i` of the batch; false for a skipped line.
  bool parse_line(const char* p, const char* q, FragmentBatch& b, std::size_t i);
  void store(FragmentBatch& b, std::size_t i, std::string_view chrom, std::uint32_t start, std::uint32_t end,
             std::uint32_t count, std::string_view barcode);
  [[noreturn]] void fail_line(const char* p, const char* q);
  std::uint32_t chrom_id(std::string_view name);

  LineSource lines_;
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  bool ascii_ = true;        // the current run of lines holds no byte >= 0x80
  std::uint64_t line_ = 0;   // number of the line being parsed
  std::uint64_t n_records_ = 0;
  NameIds chroms_{64};
  NameIds barcodes_;
  std::uint32_t last_chrom_id_ = NameIds::kNone;
  core::Vec<Pending> pending_;
};

// Unsigned 32-bit field: an optional "+", one or more ASCII digits, value <= 4294967295.
bool parse_u32(std::string_view field, std::uint32_t* out);

}  // namespace preproc
