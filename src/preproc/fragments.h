// The fragment-file reader: tab-separated chromosome, start, end, barcode and an optional
// count per line, handed out as columns a batch at a time, so that each consumer keeps
// only what it needs instead of a table of every record. Barcodes and chromosomes get ids
// in order of first appearance from keyed hash tables (a crafted file cannot make their
// probes collide). Python-free; one reader belongs to one thread. Failures are
// RuntimeError with the message alone ("line {}: ...").
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/alloc.h"
#include "core/name_map.h"
#include "core/names.h"
#include "preproc/source.h"

namespace preproc {

// "No id": an absent chromosome group, cluster or row.
inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Records of one batch, column by column; `size` rows are valid.
struct FragmentBatch {
  core::Vec<std::uint32_t> chroms, starts, ends, barcodes, counts;
  std::size_t size = 0;
};

class FragmentReader {
 public:
  // At most this many records, distinct barcodes and distinct chromosomes: each id fits
  // 32 bits, and 2^32 - 1 stays free to mean "none".
  static constexpr std::uint64_t kMaxCount = 0xFFFFFFFFull;

  // Opens the file (RuntimeError "failed to open {}") and reads its first lines, so that a
  // file that opens but cannot be read fails here too ("read line 1"); closed by the
  // destructor. More than `max_count` records, barcodes or chromosomes raise RuntimeError
  // (tests lower it).
  explicit FragmentReader(std::string_view path, std::uint64_t max_count = kMaxCount);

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
  // The next run of whole lines from the source; false at the end of the file.
  bool refill();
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
  std::uint64_t max_count_;
  core::NameInterner chroms_{64};
  core::NameInterner barcodes_{std::size_t{1} << 15};
  std::uint32_t last_chrom_id_ = kNone;
  core::Vec<Pending> pending_;
};

// Unsigned 32-bit field: an optional "+", one or more ASCII digits, value <= 4294967295.
bool parse_u32(std::string_view field, std::uint32_t* out);

}  // namespace preproc
