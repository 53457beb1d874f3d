// Linking input preparation. Names are hashed with the keyed core tables; chromosome
// codes come from one sort of the distinct names only, and the gene order sorts copied
// keys, so a value another thread changes mid-sort cannot break the sort's invariants.
#include "enhancer/prepare.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/error.h"
#include "core/format.h"
#include "core/name_map.h"
#include "core/text.h"

namespace enhancer {

using core::cat;

// Two interners do the work: `raw` gives each distinct raw text a dense id, and `interner` gives
// each distinct normalised text an id. `id_of_raw` links them, so `normalise_chrom_name` runs once
// per distinct raw text rather than once per row.
ChromCodes normalise_chrom_codes(core::NameSpan gene_chroms, core::NameSpan peak_chroms) {
  ChromCodes out;
  core::NameInterner interner;  // a handful of distinct names, whatever the row count
  // Each distinct raw name is normalised once: rows repeat a few names many times over.
  core::NameInterner raw;
  core::Vec<std::uint32_t> id_of_raw;
  const auto code_all = [&](core::NameSpan in, core::Vec<std::uint32_t>& ids) {
    ids.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      const std::string_view name = in[i];
      // `id_of_raw` is indexed by the raw id `r`, so the callback appends exactly one entry per
      // new raw text. A later row with the same text reuses that entry.
      const std::size_t r = core::dense_id(raw, name, core::hash_name(name), [&](std::size_t) {
        id_of_raw.push_back(static_cast<std::uint32_t>(interner.intern(core::normalise_chrom_name(name))));
      });
      ids[i] = id_of_raw[r];
    }
  };
  code_all(gene_chroms, out.gene_ids);
  // Genes and peaks share both interners, so the same text in either list gets the same id and the
  // same code.
  code_all(peak_chroms, out.peak_ids);
  // Codes are positions among the distinct names, so this limit keeps every code within int32.
  if (interner.size() > std::size_t{1} << 31)
    core::raise_value(cat("chromosome names have ", std::uint64_t(interner.size()),
                          " distinct normalised forms, exceeding the int32 code limit"));
  out.names = interner.take_names();

  core::Vec<std::uint32_t> by_name(out.names.size());
  for (std::size_t i = 0; i < by_name.size(); ++i) by_name[i] = static_cast<std::uint32_t>(i);
  // Codes are ranks of the names in sorted order, independent of which list a name came first in.
  // Example: ids 0="chr2", 1="chr1" give by_name [1,0], then code_of[1]=0 and code_of[0]=1.
  std::sort(by_name.begin(), by_name.end(), [&](std::uint32_t x, std::uint32_t y) { return out.names[x] < out.names[y]; });
  core::Vec<std::int32_t> code_of(by_name.size());
  for (std::size_t k = 0; k < by_name.size(); ++k) code_of[by_name[k]] = static_cast<std::int32_t>(k);
  const auto codes = [&](const core::Vec<std::uint32_t>& ids, core::Vec<std::int32_t>& c) {
    c.resize(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) c[i] = code_of[ids[i]];
  };
  codes(out.gene_ids, out.gene_codes);
  codes(out.peak_ids, out.peak_codes);
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_sep(char c) { return c == ':' || c == '-' || c == '_'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decimal digits as int64, or nothing when the value does not fit.
std::optional<std::int64_t> read_i64(std::string_view digits) {
  std::int64_t v = 0;
  for (const char c : digits) {
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return std::nullopt;
  }
  return v;
}

struct PeakCoords {
  std::string_view chrom;
  std::int64_t start, end;
};

// The name read from its end: digits, separator, digits, separator, chromosome.
std::optional<PeakCoords> parse_one(std::string_view s) {
  // Index of the first digit of the run of digits ending just before `stop`.
  const auto digits_before = [&](std::size_t stop) {
    std::size_t i = stop;
    while (i > 0 && is_digit(s[i - 1])) --i;
    return i;
  };
  const std::size_t end_at = digits_before(s.size());
  // Fails on these cases: no trailing digits, a name that is all digits, or a non-separator before
  // the end digits.
  if (end_at == s.size() || end_at == 0 || !is_sep(s[end_at - 1])) return std::nullopt;
  const std::size_t sep2 = end_at - 1;
  const std::size_t start_at = digits_before(sep2);
  if (start_at == sep2 || start_at == 0 || !is_sep(s[start_at - 1])) return std::nullopt;
  const std::string_view chrom = s.substr(0, start_at - 1);
  if (chrom.empty() || !is_alnum(chrom[0])) return std::nullopt;
  for (const char c : chrom.substr(1))
    if (!is_alnum(c) && c != '.' && c != '_') return std::nullopt;
  const auto start = read_i64(s.substr(start_at, sep2 - start_at));
  if (!start) return std::nullopt;
  const auto end = read_i64(s.substr(end_at));
  // Requires start < end strictly, so a zero-length peak fails.
  if (!end || !(*start < *end)) return std::nullopt;
  return PeakCoords{chrom, *start, *end};
}

}  // namespace

std::optional<ParsedPeaks> parse_peak_names(core::NameSpan names) {
  ParsedPeaks out;
  core::NameInterner chroms;
  out.chrom_ids.resize(names.size());
  out.starts.resize(names.size());
  out.ends.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto c = parse_one(names[i]);
    // A single unparsable name fails the whole list; no partial result is returned.
    if (!c) return std::nullopt;
    // Chromosome texts are interned exactly as written, with no normalisation.
    out.chrom_ids[i] = static_cast<std::uint32_t>(chroms.intern(c->chrom));
    out.starts[i] = c->start;
    out.ends[i] = c->end;
  }
  out.chroms = chroms.take_names();
  return out;
}

// The sort works on copied keys, and the row tie-break makes the order total, so equal (code, TSS)
// genes keep their row order.
GeneOrder prepare_gene_order(core::View1<std::int32_t> peak_codes, core::View1<std::int32_t> gene_codes,
                             core::View1<std::int64_t> gene_tss, core::View1<std::uint32_t> gene_cols) {
  struct Key {
    std::int32_t code;
    std::int64_t tss;
    std::uint64_t row;
  };
  const std::size_t n = gene_codes.size();
  core::Vec<Key> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = {gene_codes[i], gene_tss[i], i};
  std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) {
    if (x.code != y.code) return x.code < y.code;
    if (x.tss != y.tss) return x.tss < y.tss;
    return x.row < y.row;
  });
  GeneOrder out{core::Vec<std::uint64_t>(n), false, 0};
  for (std::size_t i = 0; i < n; ++i) out.order[i] = keys[i].row;

  // The sorted keys list the gene codes in order: a peak code is shared when it is found there.
  const auto found = [&](std::int32_t c) {
    // Valid because keys are sorted by code first, so a binary search on the code alone finds the
    // start of that code's run.
    const auto it = std::lower_bound(keys.begin(), keys.end(), c, [](const Key& k, std::int32_t v) { return k.code < v; });
    return it != keys.end() && it->code == c;
  };
  if (n > 0) {
    // The scan stops at the first peak code that some gene also has.
    for (std::size_t i = 0; i < peak_codes.size() && !out.peaks_share_a_chrom; ++i)
      out.peaks_share_a_chrom = found(peak_codes[i]);
  }
  // Frees the keys before `cols` is allocated, so both buffers are never held at once.
  core::Vec<Key>().swap(keys);

  core::Vec<std::uint32_t> cols(n);
  for (std::size_t i = 0; i < n; ++i) cols[i] = gene_cols[i];
  std::sort(cols.begin(), cols.end());
  // This is the number of distinct RNA columns among the genes; repeated columns count once.
  out.n_distinct_cols = static_cast<std::uint64_t>(std::unique(cols.begin(), cols.end()) - cols.begin());
  return out;
}

IndexPairs align_cell_indices(core::NameSpan rna_cells, core::NameSpan atac_cells) {
  IndexPairs out;
  core::NameMap first(atac_cells.size());
  // `insert_first` keeps the earliest position of a repeated ATAC barcode.
  for (std::size_t i = 0; i < atac_cells.size(); ++i) first.insert_first(atac_cells[i], i);
  for (std::size_t r = 0; r < rna_cells.size(); ++r) {
    const std::size_t a = first.find(rna_cells[r]);
    // RNA cells with no ATAC match are skipped, so `left` ascends and `left` and `right` stay the
    // same length.
    if (a == core::NameMap::kAbsent) continue;
    out.left.push_back(r);
    out.right.push_back(a);
  }
  return out;
}

GeneMatch match_gene_coords_to_rna(core::NameSpan rna_gene_names, core::NameSpan coord_names) {
  GeneMatch out;
  core::NameMap last(rna_gene_names.size());
  // `assign` overwrites earlier entries, so a repeated RNA name maps to its last column.
  for (std::size_t i = 0; i < rna_gene_names.size(); ++i) last.assign(rna_gene_names[i], i);
  for (std::size_t r = 0; r < coord_names.size(); ++r) {
    const std::size_t c = last.find(coord_names[r]);
    if (c == core::NameMap::kAbsent) continue;
    out.rows.push_back(r);
    // The narrowing to uint32 holds only under the header's requirement of fewer than 2^32 RNA
    // names.
    out.cols.push_back(static_cast<std::uint32_t>(c));
  }
  return out;
}

PeakMatch match_peak_coords_to_atac(core::NameSpan atac_peak_names, core::NameSpan coord_names) {
  PeakMatch out;
  core::NameMap last(coord_names.size());
  // The last coordinate row of a repeated name wins. Each ATAC name lands in exactly one of `rows`
  // or `missing`, so their sizes sum to the ATAC count.
  for (std::size_t i = 0; i < coord_names.size(); ++i) last.assign(coord_names[i], i);
  for (std::size_t j = 0; j < atac_peak_names.size(); ++j) {
    const std::size_t r = last.find(atac_peak_names[j]);
    if (r == core::NameMap::kAbsent) {
      out.missing.push_back(j);
    } else {
      out.rows.push_back(r);
    }
  }
  return out;
}

}  // namespace enhancer
