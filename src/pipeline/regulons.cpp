// Candidate regulons, peak regulons and distinct regulon members. Every name is interned
// once; grouping by id is a counting sort, so "first seen within a group" needs no set
// per group, only a marker per id holding the last group that took it.
#include "pipeline/regulons.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <string_view>

#include "core/checked.h"
#include "core/name_map.h"
#include "core/text.h"
#include "pipeline/ids.h"

namespace pipeline {

namespace {

// Ascending keys for "importance descending, NaN last": -0.0 counts as 0.0, every NaN
// gets the largest key (no number reaches it: only a negative NaN has total-order key 0).
std::uint64_t importance_key(double x) {
  if (std::isnan(x)) return ~std::uint64_t{0};
  return ~core::total_order_key(x == 0.0 ? 0.0 : x);
}

// The same order in 32 bits, for importances that are all float32 values (as network
// inference writes them): the float32 total order agrees with the float64 one on them.
std::uint32_t importance_key32(float x) {
  if (std::isnan(x)) return ~std::uint32_t{0};
  return ~core::total_order_bits(std::bit_cast<std::uint32_t>(x == 0.0f ? 0.0f : x));
}

// Positions in edge order by importance descending, NaN last, ties by position. The 32-bit
// keys are made while checking that every value is a float32 one; the first that is not
// sends all of them to 64-bit keys.
core::Vec<std::size_t> edge_order(const double* imp, std::size_t n) {
  {
    core::Vec<std::uint32_t> keys(n);
    std::size_t i = 0;
    for (; i < n; ++i) {
      const double x = imp[i];
      const float f = core::narrow_to_f32(x);
      if (static_cast<double>(f) != x && !std::isnan(x)) break;
      keys[i] = importance_key32(f);
    }
    if (i == n) return stable_order_by_key(keys);
  }
  core::Vec<std::uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = importance_key(imp[i]);
  return stable_order_by_key(std::move(keys));
}

void add_regulon_name(core::Names& names, std::string_view factor) {
  std::string s;
  s.reserve(factor.size() + 8);
  s.append(factor);
  s.append("_regulon");
  names.push_back(s);
}

}  // namespace

NamedRegulons build_candidate_regulons_from_grn(const core::Names& grn_tfs, const core::View1<double>& importances,
                                                std::uint64_t top_targets, std::uint64_t min_targets) {
  NamedRegulons out;
  const std::size_t n = grn_tfs.size();
  if (top_targets == 0 || n == 0) return out;

  const core::Vec<std::size_t> order = edge_order(importances.flat(), n);

  core::NameInterner factors(std::min<std::size_t>(n, 1 << 16));
  const core::Vec<std::size_t> factor_of = intern_all(grn_tfs, factors);
  const std::size_t n_factors = factors.size();

  // The head walk: each factor takes its first top_targets rows of the sorted order.
  core::Vec<std::uint64_t> taken(n_factors, 0);
  core::Vec<std::size_t> factor_rank(n_factors, kNoId);  // position in the factor order
  core::Vec<std::size_t> first_row(n_factors);           // a row naming the factor
  core::Vec<std::size_t> taken_rows;
  core::Vec<std::size_t> taken_rank;
  std::size_t n_ranked = 0, n_full = 0;
  for (const std::size_t row : order) {
    const std::size_t f = factor_of[row];
    if (taken[f] >= top_targets) continue;
    if (taken[f] == 0) {  // not core::dense_id: factors are integer ids here, their first take seen by the count
      factor_rank[f] = n_ranked++;
      first_row[f] = row;
    }
    taken_rows.push_back(row);
    taken_rank.push_back(factor_rank[f]);
    if (++taken[f] == top_targets && ++n_full == n_factors) break;  // nothing more can be taken
  }

  // Taken rows grouped by factor rank, each factor's in taken order.
  const Groups by_rank = group_positions(taken_rank, n_ranked);
  core::Vec<std::size_t> factor_at_rank(n_ranked);
  for (std::size_t f = 0; f < n_factors; ++f)
    if (factor_rank[f] != kNoId) factor_at_rank[factor_rank[f]] = f;
  out.members.reserve(taken_rows.size());
  for (std::size_t r = 0; r < n_ranked; ++r) {
    const std::size_t f = factor_at_rank[r];
    if (taken[f] < min_targets) continue;
    add_regulon_name(out.names, grn_tfs[first_row[f]]);
    for (std::size_t j = by_rank.begin(r); j < by_rank.end(r); ++j)
      out.members.push_back(taken_rows[by_rank.members[j]]);
    out.offsets.push_back(out.members.size());
  }
  return out;
}

PeakRegulons peak_regulons_and_features_from_edges(const core::Names& grn_tfs, const core::Names& grn_targets,
                                                   const core::Names& enhancer_genes,
                                                   const core::Names& enhancer_peaks) {
  PeakRegulons out;
  const std::size_t n_links = enhancer_genes.size();
  const std::size_t n_edges = grn_tfs.size();
  if (n_links == 0 || n_edges == 0) return out;

  // Gene peak lists: per gene, its distinct peaks in link order.
  core::NameInterner genes(std::min<std::size_t>(n_links, 1 << 16));
  core::NameInterner peaks(std::min<std::size_t>(n_links, 1 << 16));
  const core::Vec<std::size_t> gene_of = intern_all(enhancer_genes, genes);
  const core::Vec<std::size_t> peak_of = intern_all(enhancer_peaks, peaks);
  const std::size_t n_genes = genes.size(), n_peaks = peaks.size();
  core::Vec<std::size_t> peak_row(n_peaks);  // each peak's first link, for its str
  for (std::size_t i = n_links; i-- > 0;) peak_row[peak_of[i]] = i;

  core::Vec<std::size_t> mark(n_peaks, 0);  // 1 + the last group that took the peak
  const GeneLinks gene_links = distinct_gene_links(gene_of, n_genes, peak_of, mark);

  // Factors in first-edge order (= id order); targets resolved to linked genes.
  core::NameInterner factors(std::min<std::size_t>(n_edges, 1 << 16));
  const core::Vec<std::size_t> factor_of = intern_all(grn_tfs, factors);
  const std::size_t n_factors = factors.size();
  const core::Vec<std::size_t> target_gene = find_all(grn_targets, genes);
  const Groups edges_by_factor = group_positions(factor_of, n_factors);

  std::fill(mark.begin(), mark.end(), 0);
  core::Vec<std::size_t> gene_mark(n_genes, 0);
  core::Vec<std::uint8_t> is_feature(n_peaks, 0);
  for (std::size_t f = 0; f < n_factors; ++f) {
    const std::size_t size_before = out.regulons.members.size();
    for (std::size_t j = edges_by_factor.begin(f); j < edges_by_factor.end(f); ++j) {
      const std::size_t g = target_gene[edges_by_factor.members[j]];
      if (g == kNoId || gene_mark[g] == f + 1) continue;  // unlinked, or already walked
      gene_mark[g] = f + 1;
      for (std::size_t k = gene_links.offsets[g]; k < gene_links.offsets[g + 1]; ++k) {
        const std::size_t p = peak_of[gene_links.rows[k]];
        if (mark[p] == f + 1) continue;
        mark[p] = f + 1;
        is_feature[p] = 1;
        out.regulons.members.push_back(peak_row[p]);
      }
    }
    if (out.regulons.members.size() == size_before) continue;
    add_regulon_name(out.regulons.names, grn_tfs[edges_by_factor.members[edges_by_factor.begin(f)]]);
    out.regulons.offsets.push_back(out.regulons.members.size());
  }

  for (std::size_t p = 0; p < n_peaks; ++p)
    if (is_feature[p]) out.features.push_back(p);
  std::sort(out.features.begin(), out.features.end(),
            [&](std::size_t a, std::size_t b) { return peaks.name(a) < peaks.name(b); });
  for (std::size_t& p : out.features) p = peak_row[p];
  return out;
}

core::Vec<std::size_t> unique_regulon_features(const core::NameGroups& regulon_genes) {
  const core::Names& all = regulon_genes.all();
  core::NameInterner seen(std::min<std::size_t>(all.size(), 1 << 16));
  core::Vec<std::size_t> first;
  core::for_each_hashed(all.size(), seen, [&](std::size_t i) { return all[i]; }, [&](std::size_t i, std::uint64_t h) {
    core::dense_id(seen, all[i], h, [&](std::size_t) { first.push_back(i); });
  });
  return first;
}

}  // namespace pipeline
