// The grouping. Names become dense ids through one interner per kind (regulon, key, peak,
// gene); per-key rows, per-peak positive links and per-key network targets are compact
// adjacency lists built by stable counting sorts, so input order survives wherever it
// reaches a result. Per-key sets (network targets, a gene's peaks, the peaks of the mean)
// are epoch-stamped arrays: one write per member instead of a hash set per target.
#include "assembly/grouping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "core/buckets.h"
#include "core/checked.h"
#include "core/error.h"
#include "core/format.h"
#include "core/name_map.h"
#include "module/regulon_names.h"

namespace assembly {

void validate_vantile_assemble_lengths(std::size_t grn_tfs, std::size_t grn_targets, std::size_t zandrel_regulons,
                                       std::size_t zandrel_peaks, std::size_t zandrel_aucs,
                                       std::size_t enhancer_peaks, std::size_t enhancer_genes,
                                       std::size_t enhancer_correlations) {
  if (zandrel_regulons != zandrel_peaks || zandrel_peaks != zandrel_aucs)
    core::raise_value(core::cat("zandrel arrays must have the same length; got regulons=", zandrel_regulons,
                                ", peaks=", zandrel_peaks, ", aucs=", zandrel_aucs));
  if (enhancer_peaks != enhancer_genes || enhancer_genes != enhancer_correlations)
    core::raise_value(core::cat("enhancer arrays must have the same length; got peaks=", enhancer_peaks,
                                ", genes=", enhancer_genes, ", correlations=", enhancer_correlations));
  if (grn_tfs != grn_targets)
    core::raise_value(core::cat("grn arrays must have the same length; got TFs=", grn_tfs, ", targets=", grn_targets));
}

core::Vec<std::uint32_t> narrow_n_links(const Vantiles& v, std::uint64_t limit) {
  core::Vec<std::uint32_t> out(v.size());
  for (std::size_t r = 0; r < v.size(); ++r) {
    if (v.n_links[r] > limit)
      core::raise_overflow(
          core::cat("n_links ", v.n_links[r], " of regulon ", v.keys[r], " does not fit in uint32 (at most ", limit, ")"));
    out[r] = static_cast<std::uint32_t>(v.n_links[r]);
  }
  return out;
}

namespace {

// Rank by bytes of the ids marked in `used` (ranks are dense over the marked ids); returns
// the marked ids in rank order, and writes each marked id's rank.
template <class Id>
core::Vec<Id> rank_by_bytes(const core::NameInterner& names, const core::Vec<std::uint8_t>& used,
                            core::Vec<Id>& rank) {
  core::Vec<Id> order;
  for (std::size_t id = 0; id < used.size(); ++id)
    if (used[id]) order.push_back(static_cast<Id>(id));
  std::sort(order.begin(), order.end(), [&](Id a, Id b) { return names.name(a) < names.name(b); });
  for (std::size_t k = 0; k < order.size(); ++k) rank[order[k]] = static_cast<Id>(k);
  return order;
}

// Calls f(row, hash) for the names of `rows` in order, hashed ahead.
template <class Id, class F>
void walk_hashed(const core::Names& names, const core::Vec<Id>& rows, const core::NameInterner& table, F&& f) {
  core::for_each_hashed(
      rows.size(), table, [&](std::size_t i) { return names[rows[i]]; },
      [&](std::size_t i, std::uint64_t h) { f(static_cast<std::size_t>(rows[i]), h); });
}

// One regulon as built, before the final order; its targets sit in the build arrays from
// t_begin.
struct Built {
  std::size_t key;
  std::size_t n_targets;
  std::uint64_t n_links;
  double mean_auc;
  std::size_t t_begin;
};

template <class T, class Id>
Vantiles assemble(const AssembleInput<T>& in, const AssembleOptions& opt) {
  Vantiles out;
  out.target_offsets.push_back(0);
  out.peak_offsets.push_back(0);
  if (opt.summaries) out.region_offsets.push_back(0);

  const std::size_t n_rows =
      std::min({in.zandrel_regulons.size(), in.zandrel_peaks.size(), in.zandrel_aucs.size()});
  const std::size_t n_link_rows =
      std::min({in.enhancer_peaks.size(), in.enhancer_genes.size(), in.enhancer_correlations.size()});
  const std::size_t n_edges = std::min(in.grn_tfs.size(), in.grn_targets.size());
  const bool use_grn = opt.use_grn_intersection;

  // One polarity mode for the call, from the first name that carries a polarity.
  const bool with_polarity = use_grn ? core::any_regulon_polarity(in.grn_tfs, n_edges)
                                     : core::any_regulon_polarity(in.zandrel_regulons, n_rows);

  // Kept enrichment rows as (key, peak, AUC). A key is formed once per distinct regulon
  // name; a peak remembers its first kept row, which names it in the result.
  core::Vec<Id> kept(n_rows);
  core::Vec<double> row_auc(n_rows);
  std::size_t n_pass = 0;
  for (std::size_t i = 0; i < n_rows; ++i) {  // branch-free: the filter's outcome is data
    const double a = static_cast<double>(in.zandrel_aucs[i]);
    kept[n_pass] = static_cast<Id>(i);
    row_auc[n_pass] = a;
    n_pass += std::isfinite(a) && !(a < opt.zandrel_auc_threshold);
  }
  if (n_pass == 0) return out;
  kept.resize(n_pass);
  row_auc.resize(n_pass);
  core::NameInterner regulon_ids, key_ids, peak_ids;
  core::Vec<Id> key_of_regulon;
  core::Vec<std::size_t> peak_first_row;
  core::Vec<Id> row_key(kept.size()), row_peak(kept.size());
  std::size_t n_kept = 0;
  walk_hashed(in.zandrel_peaks, kept, peak_ids, [&](std::size_t i, std::uint64_t h) {
    const std::string_view regulon = in.zandrel_regulons[i];
    const std::size_t r = core::dense_id(regulon_ids, regulon, core::hash_name(regulon), [&](std::size_t) {
      key_of_regulon.push_back(static_cast<Id>(key_ids.intern(core::vantile_tf_key_rs(regulon, with_polarity))));
    });
    const std::size_t p =
        core::dense_id(peak_ids, in.zandrel_peaks[i], h, [&](std::size_t) { peak_first_row.push_back(i); });
    row_key[n_kept] = key_of_regulon[r];
    row_peak[n_kept++] = static_cast<Id>(p);
  });
  const std::size_t n_keys = key_ids.size();
  const std::size_t n_peaks = peak_ids.size();
  out.n_tf_keys = n_keys;

  // Rows per key in input order, and each key's distinct peaks in first-seen order.
  const core::Vec<std::size_t> key_rows = core::bucket_offsets(row_key, n_keys);
  const core::Vec<Id> key_row_peak = core::bucket_values(row_key, row_peak, key_rows);
  const core::Vec<double> key_row_auc = core::bucket_values(row_key, row_auc, key_rows);
  core::Vec<std::size_t> key_peak_offsets(n_keys + 1, 0);
  core::Vec<Id> key_peaks;
  {
    core::Vec<Id> seen_by(n_peaks, 0);  // 1 + the last key that took the peak
    for (std::size_t k = 0; k < n_keys; ++k) {
      for (std::size_t j = key_rows[k]; j < key_rows[k + 1]; ++j) {
        const Id p = key_row_peak[j];
        if (seen_by[p] == static_cast<Id>(k + 1)) continue;
        seen_by[p] = static_cast<Id>(k + 1);
        key_peaks.push_back(p);
      }
      key_peak_offsets[k + 1] = key_peaks.size();
    }
  }

  // Positive links of the known peaks, per peak in input order (repeats kept). A gene
  // remembers its first such link, which names it in the result.
  core::Vec<Id> positive(n_link_rows);
  std::size_t n_positive = 0;
  for (std::size_t j = 0; j < n_link_rows; ++j) {
    positive[n_positive] = static_cast<Id>(j);
    n_positive += in.enhancer_correlations[j] > 0.0f;
  }
  positive.resize(n_positive);
  core::NameInterner gene_ids;
  core::Vec<std::size_t> gene_first_link;
  core::Vec<Id> link_peak, link_gene;
  link_peak.reserve(n_positive);
  link_gene.reserve(n_positive);
  walk_hashed(in.enhancer_peaks, positive, peak_ids, [&](std::size_t j, std::uint64_t h) {
    const std::size_t p = peak_ids.find(in.enhancer_peaks[j], h);
    if (p == core::NameInterner::kAbsent) return;
    const std::string_view gene = in.enhancer_genes[j];
    const std::size_t g =
        core::dense_id(gene_ids, gene, core::hash_name(gene), [&](std::size_t) { gene_first_link.push_back(j); });
    link_peak.push_back(static_cast<Id>(p));
    link_gene.push_back(static_cast<Id>(g));
  });
  const std::size_t n_genes = gene_ids.size();
  const core::Vec<std::size_t> peak_links = core::bucket_offsets(link_peak, n_peaks);
  const core::Vec<Id> peak_link_gene = core::bucket_values(link_peak, link_gene, peak_links);

  // Network targets per key. Factor names match keys byte for byte; a factor with edges
  // admits its key even when none of its targets is a linked gene.
  core::Vec<std::uint8_t> has_edges(n_keys, 0);
  core::Vec<std::size_t> key_edges;
  core::Vec<Id> key_edge_gene;
  if (use_grn) {
    core::Vec<Id> edge_key, edge_gene;
    for (std::size_t e = 0; e < n_edges; ++e) {
      const std::size_t k = key_ids.find(in.grn_tfs[e]);
      if (k == core::NameInterner::kAbsent) continue;
      has_edges[k] = 1;
      const std::size_t g = gene_ids.find(in.grn_targets[e]);
      if (g == core::NameInterner::kAbsent) continue;
      edge_key.push_back(static_cast<Id>(k));
      edge_gene.push_back(static_cast<Id>(g));
    }
    key_edges = core::bucket_offsets(edge_key, n_keys);
    key_edge_gene = core::bucket_values(edge_key, edge_gene, key_edges);
  }

  // Each key's regulon. Stamps are per key (epoch) or per (key, peak) visit, never reset.
  core::Vec<Built> built;
  core::Vec<Id> b_genes;                  // per built target: gene
  core::Vec<std::size_t> b_peak_offsets;  // per built target: start of its peaks
  core::Vec<Id> b_peaks;
  core::Vec<Id> in_network(n_genes, 0), target_epoch(n_genes, 0), target_slot(n_genes, 0), gene_visit(n_genes, 0);
  core::Vec<Id> peak_epoch(n_peaks, 0);
  core::Vec<Id> targets;
  core::Vec<std::pair<Id, Id>> pairs;  // (target slot, peak) in the order found
  core::Vec<std::size_t> slot_count;
  Id epoch = 0, visit = 0;
  for (std::size_t k = 0; k < n_keys; ++k) {
    if (use_grn && !has_edges[k]) continue;
    ++epoch;
    if (use_grn)
      for (std::size_t e = key_edges[k]; e < key_edges[k + 1]; ++e) in_network[key_edge_gene[e]] = epoch;
    targets.clear();
    pairs.clear();
    for (std::size_t q = key_peak_offsets[k]; q < key_peak_offsets[k + 1]; ++q) {
      const Id p = key_peaks[q];
      ++visit;
      for (std::size_t j = peak_links[p]; j < peak_links[p + 1]; ++j) {
        const Id g = peak_link_gene[j];
        if (use_grn && in_network[g] != epoch) continue;
        if (gene_visit[g] == visit) continue;  // the same link again
        gene_visit[g] = visit;
        if (target_epoch[g] != epoch) {
          target_epoch[g] = epoch;
          target_slot[g] = static_cast<Id>(targets.size());
          targets.push_back(g);
        }
        pairs.emplace_back(target_slot[g], p);
      }
    }
    if (targets.size() < opt.min_target_genes) continue;
    if (pairs.size() < opt.min_enhancer_links) continue;

    // Every enrichment row of the key whose peak supports some target, in input order.
    for (const auto& [slot, p] : pairs) peak_epoch[p] = epoch;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t j = key_rows[k]; j < key_rows[k + 1]; ++j) {
      if (peak_epoch[key_row_peak[j]] != epoch) continue;
      sum += key_row_auc[j];
      ++count;
    }
    const double mean = count == 0 ? 0.0 : sum / static_cast<double>(count);

    built.push_back({k, targets.size(), pairs.size(), mean, b_genes.size()});
    const std::size_t p_begin = b_peaks.size();
    slot_count.assign(targets.size() + 1, 0);
    for (const auto& pr : pairs) ++slot_count[static_cast<std::size_t>(pr.first) + 1];
    for (std::size_t t = 0; t < targets.size(); ++t) {
      slot_count[t + 1] += slot_count[t];
      b_genes.push_back(targets[t]);
      b_peak_offsets.push_back(p_begin + slot_count[t]);
    }
    b_peaks.resize(p_begin + pairs.size());
    for (const auto& [slot, p] : pairs) b_peaks[p_begin + slot_count[slot]++] = p;
  }
  b_peak_offsets.push_back(b_peaks.size());

  // Byte order of the peaks (and, for summaries, genes) that reach the result, once; the
  // per-target and per-regulon sorts then compare ranks.
  core::Vec<Id> peak_rank(n_peaks, 0);
  core::Vec<Id> peak_by_rank;
  {
    core::Vec<std::uint8_t> used(n_peaks, 0);
    for (const Id p : b_peaks) used[p] = 1;
    peak_by_rank = rank_by_bytes(peak_ids, used, peak_rank);
  }
  for (Id& p : b_peaks) p = peak_rank[p];
  for (std::size_t t = 0; t + 1 < b_peak_offsets.size(); ++t)
    std::sort(b_peaks.begin() + static_cast<std::ptrdiff_t>(b_peak_offsets[t]),
              b_peaks.begin() + static_cast<std::ptrdiff_t>(b_peak_offsets[t + 1]));
  core::Vec<Id> gene_rank, gene_by_rank;
  if (opt.summaries) {
    gene_rank.assign(n_genes, 0);
    core::Vec<std::uint8_t> used(n_genes, 0);
    for (const Id g : b_genes) used[g] = 1;
    gene_by_rank = rank_by_bytes(gene_ids, used, gene_rank);
  }

  // Final order: links descending, targets descending, key ascending by bytes.
  core::Vec<std::size_t> order(built.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Built &x = built[a], &y = built[b];
    if (x.n_links != y.n_links) return x.n_links > y.n_links;
    if (x.n_targets != y.n_targets) return x.n_targets > y.n_targets;
    return key_ids.name(x.key) < key_ids.name(y.key);
  });

  const std::size_t n_out = built.size();
  out.n_links.reserve(n_out);
  out.mean_auc.reserve(n_out);
  out.target_offsets.reserve(n_out + 1);
  out.target_genes.reserve(b_genes.size());
  out.peak_offsets.reserve(b_genes.size() + 1);
  out.target_peaks.reserve(b_peaks.size());
  if (opt.summaries) {
    out.region_offsets.reserve(n_out + 1);
    out.sorted_genes.reserve(b_genes.size());
  }
  core::Vec<Id> region_epoch(opt.summaries ? peak_by_rank.size() : 0, 0);
  core::Vec<Id> scratch;
  Id region_stamp = 0;
  for (const std::size_t b : order) {
    const Built& x = built[b];
    out.keys.push_back(key_ids.name(x.key));
    out.n_links.push_back(x.n_links);
    out.mean_auc.push_back(x.mean_auc);
    const std::size_t t_end = x.t_begin + x.n_targets;
    for (std::size_t t = x.t_begin; t < t_end; ++t) {
      out.target_genes.push_back(gene_first_link[b_genes[t]]);
      for (std::size_t q = b_peak_offsets[t]; q < b_peak_offsets[t + 1]; ++q)
        out.target_peaks.push_back(peak_first_row[peak_by_rank[b_peaks[q]]]);
      out.peak_offsets.push_back(out.target_peaks.size());
    }
    out.target_offsets.push_back(out.target_genes.size());
    if (!opt.summaries) continue;
    ++region_stamp;
    scratch.clear();
    for (std::size_t q = b_peak_offsets[x.t_begin]; q < b_peak_offsets[t_end]; ++q) {
      const Id r = b_peaks[q];
      if (region_epoch[r] == region_stamp) continue;
      region_epoch[r] = region_stamp;
      scratch.push_back(r);
    }
    std::sort(scratch.begin(), scratch.end());
    for (const Id r : scratch) out.regions.push_back(peak_first_row[peak_by_rank[r]]);
    out.region_offsets.push_back(out.regions.size());
    scratch.clear();
    for (std::size_t t = x.t_begin; t < t_end; ++t) scratch.push_back(gene_rank[b_genes[t]]);
    std::sort(scratch.begin(), scratch.end());
    for (const Id r : scratch) out.sorted_genes.push_back(gene_first_link[gene_by_rank[r]]);
  }
  return out;
}

}  // namespace

template <class T>
Vantiles assemble_vantile_groups(const AssembleInput<T>& in, const AssembleOptions& opt) {
  // 32-bit ids while every count fits (ids, epochs and visits are bounded by the column
  // lengths); halving the id arrays matters more than the rare switch.
  constexpr std::size_t kNarrow = std::numeric_limits<std::uint32_t>::max() - 1;
  const std::size_t longest = std::max({in.grn_tfs.size(), in.grn_targets.size(), in.zandrel_regulons.size(),
                                        in.zandrel_peaks.size(), in.zandrel_aucs.size(), in.enhancer_peaks.size(),
                                        in.enhancer_genes.size(), in.enhancer_correlations.size()});
  if (longest <= kNarrow) return assemble<T, std::uint32_t>(in, opt);
  return assemble<T, std::uint64_t>(in, opt);
}

template Vantiles assemble_vantile_groups<float>(const AssembleInput<float>&, const AssembleOptions&);
template Vantiles assemble_vantile_groups<double>(const AssembleInput<double>&, const AssembleOptions&);

}  // namespace assembly
