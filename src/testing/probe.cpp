// _morvane_testing: a test-only module (built with -DMORVANE_TESTING=ON) that exposes
// the binding layer's converters and results, the shared Python-free helpers and the
// worker pool to pytest. _morvane itself registers only its own functions.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/checked.h"
#include "core/format.h"
#include "core/name_map.h"
#include "core/parallel.h"
#include "module/entry.h"
#include "module/gil.h"
#include "module/regulon_names.h"
#include "module/results.h"
#include "module/validators.h"
#include "motif/enrichment.h"
#include "testing/probe_activity.h"
#include "testing/probe_assembly.h"
#include "testing/probe_core.h"
#include "testing/probe_grn.h"
#include "testing/probe_preproc.h"
#include "testing/probe_pruning.h"
#include "testing/probe_region.h"
#include "testing/probe_topics.h"

namespace probe {

using bind::Obj;

// Every argument kind the binder offers, echoed back.
struct Convert {
  static constexpr bind::Param params[] = {
      {"arr1"}, {"arr2"}, {"names"}, {"nested"}, {"ints"},          {"arrays"},
      {"u64", "7"}, {"i32", "-1"}, {"f32", "0.1"}, {"f64", "0.1"}, {"flag", "False"},
      {"opt", "None"}, {"path", "None"}, {"text", "\"brisvale\""}};
  static Obj call(bind::Array1<float> arr1, bind::Array2<double> arr2, bind::StrList names,
                  std::vector<std::vector<std::string>> nested, std::vector<std::vector<std::int64_t>> ints,
                  std::vector<bind::Array1<std::int32_t>> arrays, std::uint64_t u64, std::int32_t i32, float f32,
                  double f64, bool flag, std::optional<std::uint64_t> opt, std::optional<bind::Path> path,
                  std::string text) {
    double s1 = 0;
    for (std::size_t i = 0; i < arr1.size(); ++i) s1 += arr1[i];
    double s2 = 0;
    for (std::size_t r = 0; r < arr2.rows(); ++r)
      for (std::size_t c = 0; c < arr2.cols(); ++c) s2 += arr2.view(r, c) * double(r * arr2.cols() + c + 1);
    std::vector<std::int64_t> array_sums;
    for (const auto& a : arrays) {
      std::int64_t s = 0;
      for (std::size_t i = 0; i < a.size(); ++i) s += a[i];
      array_sums.push_back(s);
    }
    std::optional<std::string> p;
    if (path) p = path->value;
    return bind::dict({{"arr1_sum", bind::to_py(s1)},
                       {"arr1_contiguous", bind::to_py(arr1.contiguous())},
                       {"arr2_weighted", bind::to_py(s2)},
                       {"names", bind::to_py(names)},
                       {"nested", bind::to_py(nested)},
                       {"ints", bind::to_py(ints)},
                       {"array_sums", bind::to_py(array_sums)},
                       {"u64", bind::to_py(u64)},
                       {"i32", bind::to_py(i32)},
                       {"f32", bind::to_py(f32)},
                       {"f64", bind::to_py(f64)},
                       {"flag", bind::to_py(flag)},
                       {"opt", bind::to_py(opt)},
                       {"path", bind::to_py(p)},
                       {"text", bind::to_py(text)},
                       {"borrows", bind::to_py(std::uint64_t(bind::active_borrows()))}});
  }
};

// Every result kind: owned arrays (1-D and 2-D), nested lists, tuple, None, a dict.
struct Results {
  static constexpr bind::Param params[] = {{"n"}};
  static Obj call(std::uint64_t n) {
    core::Vec<float> a(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = float(i) * 0.5f;
    core::Vec<std::int64_t> m(n * 3);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = std::int64_t(i);
    std::vector<std::vector<std::string>> nested{{"a", "b"}, {}, {"c"}};
    return bind::tuple(bind::array(std::move(a)), bind::array2(std::move(m), n, 3), nested, std::nullopt,
                       bind::dict({{"z", bind::to_py(std::uint64_t(1))}, {"a", bind::to_py(2.5)}}));
  }
};

// Raises a C++ error of the given kind, optionally with the lock released.
struct Raise {
  static constexpr bind::Param params[] = {{"kind"}, {"message"}, {"unlocked", "False"}};
  static Obj call(std::string kind, std::string message, bool unlocked) {
    auto fail = [&] {
      if (kind == "value") core::raise_value(message);
      if (kind == "type") core::raise_type(message);
      if (kind == "overflow") core::raise_overflow(message);
      if (kind == "index") core::raise_index(message);
      if (kind == "runtime") core::raise_runtime(message);
      if (kind == "memory") core::raise_out_of_memory(std::stoull(message));
      if (kind == "panic") core::panic(message);
      if (kind == "alloc") {
        core::Vec<double> huge;
        huge.reserve(std::size_t(1) << 60);
      }
      if (kind == "std") throw std::runtime_error(message);
    };
    if (unlocked) {
      bind::without_gil(fail);
    } else {
      fail();
    }
    return bind::none();
  }
};

// The name, flag and dict kinds: names(ids) from an argument list (the caller's objects),
// from nested lists (flat positions) and from names made here (one str per distinct id);
// a dict with run-time keys; flags read as bytes.
struct NameKinds {
  static constexpr bind::Param params[] = {{"names"}, {"ids"}, {"nested"}, {"flat_ids"}, {"flags"}, {"keys"}, {"values"}};
  static Obj call(bind::StrList names, std::vector<std::uint64_t> ids, bind::StrLists nested,
                  std::vector<std::uint64_t> flat_ids, bind::Flags flags, bind::StrList keys,
                  std::vector<std::int64_t> values) {
    bind::StrTable from_args(names);
    bind::StrTable from_nested(nested);
    core::Names made;
    for (const std::string_view n : names) made.push_back(std::string(n) + "!");
    bind::StrTable from_made(made.span());
    Obj d = bind::new_dict();
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i)
      bind::dict_set(d, Obj::borrow(keys.item(i)), bind::to_py(values[i]));
    std::vector<bool> f;
    for (std::size_t i = 0; i < flags.size(); ++i) f.push_back(flags[i]);
    std::vector<std::vector<std::string_view>> groups;
    for (std::size_t g = 0; g < nested.size(); ++g) groups.emplace_back(nested[g].begin(), nested[g].end());
    return bind::tuple(bind::names(ids, from_args), bind::names(flat_ids, from_nested), bind::names(ids, from_made),
                       std::move(d), f, groups);
  }
};

// The pass-through kind: the list a result takes over, the objects a table hands back by
// id, and its size; `later` converts after it (through __index__ it may run Python code).
struct StrObjectKinds {
  static constexpr bind::Param params[] = {{"names"}, {"ids"}, {"later", "0"}};
  static Obj call(bind::StrObjects names, std::vector<std::uint64_t> ids, std::uint64_t later) {
    bind::StrTable table(names);
    Obj picked = bind::names(ids, table);
    const std::uint64_t n = names.size();
    return bind::tuple(names.take_list(), std::move(picked), n);
  }
};

template <class T>
struct TwinProbe {
  static constexpr bind::Param params[] = {{"x"}};
  static Obj call(bind::Array1<T> x) { return bind::to_py(std::uint64_t(sizeof(T) * x.size())); }
};

// Hostile-input helpers: the process's keyed hash of a name; an error whose message carries
// raw bytes (given as a path, the one argument kind that takes bytes); a 2-D result whose
// buffer does not match its shape.
struct NameHash {
  static constexpr bind::Param params[] = {{"name"}};
  static Obj call(std::string name) { return bind::to_py(core::hash_name(name)); }
};

struct RaiseBytes {
  static constexpr bind::Param params[] = {{"message"}, {"panic", "False"}};
  static Obj call(bind::Path message, bool panic) {
    if (panic) core::panic(message.value);
    core::raise_runtime(message.value);
  }
};

struct BadArray2 {
  static constexpr std::array<bind::Param, 0> params{};
  static Obj call() { return bind::array2(core::Vec<float>(5), 2, 3); }
};

struct ActiveBorrows {
  static constexpr std::array<bind::Param, 0> params{};
  static Obj call() { return bind::to_py(std::uint64_t(bind::active_borrows())); }
};

struct RowPtr {
  static constexpr bind::Param params[] = {{"obj"}, {"col_idx_len"}, {"counts_len"}};
  static Obj call(bind::Any obj, std::uint64_t a, std::uint64_t b) {
    return bind::array(bind::row_ptr_any_to_usize(obj.obj, a, b));
  }
};

struct FiniteMax {
  static constexpr bind::Param params[] = {{"matrix"}};
  static Obj call(bind::Array2<float> m) { return bind::to_py(core::validate_finite_array2_max(m.view)); }
};

struct RegulonName {
  static constexpr bind::Param params[] = {{"name"}, {"with_polarity"}};
  static Obj call(std::string name, bool with_polarity) {
    std::optional<std::string> pol;
    if (auto p = core::regulon_polarity_rs(name)) pol = std::string(*p);
    return bind::tuple(core::tf_from_regulon_name_rs(name), pol, core::vantile_tf_key_rs(name, with_polarity));
  }
};

struct FormatNumber {
  static constexpr bind::Param params[] = {{"value"}, {"single"}};
  static Obj call(double v, bool single) {
    return bind::to_py(single ? core::format_f32(core::narrow_to_f32(v)) : core::format_f64(v));
  }
};

struct QuoteText {
  static constexpr bind::Param params[] = {{"text"}};
  static Obj call(std::string t) { return bind::to_py(core::quote_debug(t)); }
};

struct SaturatingCast {
  static constexpr bind::Param params[] = {{"value"}};
  static Obj call(double v) {
    return bind::tuple(core::saturating_cast<std::int64_t>(v), core::saturating_cast<std::uint64_t>(v),
                       core::saturating_cast<std::int32_t>(v));
  }
};

struct CoreSelfTest {
  static constexpr std::array<bind::Param, 0> params{};
  static Obj call() {
    bind::without_gil([] { run_core_self_tests(); });
    return bind::none();
  }
};

// The pool: its size, the slots a loop used, and a loop whose item `fail_at` throws.
struct PoolInfo {
  static constexpr bind::Param params[] = {{"n"}, {"fail_at", "None"}};
  static Obj call(std::uint64_t n, std::optional<std::uint64_t> fail_at) {
    std::uint64_t size = 0, sum = 0, slots = 0;
    bind::without_gil([&] {
      core::Vec<std::uint64_t> out(n, 0);
      size = core::pool_size();
      std::vector<std::uint8_t> slot_seen(core::worker_slots(), 0);
      core::parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          if (fail_at && i == *fail_at) core::raise_value(core::cat("item ", i, " failed"));
          out[i] = i * i;
          slot_seen[core::worker_slot()] = 1;
        }
      });
      for (auto v : out) sum += v;
      for (auto s : slot_seen) slots += s;
    });
    return bind::tuple(size, sum, slots, std::uint64_t(core::configured_pool_size()));
  }
};

// The enrichment AUC pass with its walk forced, so every walk can be held against the
// plain reference on the same input.
template <class T>
struct MotifAucWalk {
  static constexpr bind::Param params[] = {
      {"rankings"}, {"regulon_gene_indices"}, {"top_frac"}, {"n_ranked"}, {"walk"}};
  static Obj call(bind::Array2<T> rankings, std::vector<std::vector<std::uint64_t>> lists, float top_frac,
                  std::uint64_t n_ranked, std::string walk) {
    motif::validate_zandrel_ranking_inputs(rankings.rows(), rankings.cols(), rankings.rows(), lists.size(), lists);
    motif::Walk w;
    if (walk == "auto") {
      w = motif::Walk::Auto;
    } else if (walk == "reference") {
      w = motif::Walk::Reference;
    } else if (walk == "scan") {
      w = motif::Walk::Scan;
    } else if (walk == "gather") {
      w = motif::Walk::Gather;
    } else if (walk == "tile") {
      w = motif::Walk::TileGather;
    } else {
      core::raise_value("unknown walk " + walk);
    }
    core::Vec<float> auc = bind::without_gil([&] {
      return motif::zandrel_auc_from_projected_integer_rankings(rankings.view, lists, top_frac, n_ranked, w);
    });
    return bind::array2(std::move(auc), rankings.rows(), lists.size());
  }
};

// The enriched rows of an AUC matrix (n_motifs x n_regulons, any layout) under a chosen
// sort, so the reference sort, which the public functions reach only past 2^32 rows, is
// held against the default on the same input. Motifs and regulons come back as positions.
// The sorts agree only on AUCs the pass can give: no NaN (the stable sort's comparison has
// no order for it) and no -0.0 (the radix key reads it back as +0.0).
struct MotifEnrichmentRows {
  static constexpr bind::Param params[] = {
      {"auc_matrix"}, {"auc_threshold"}, {"nes_threshold"}, {"nes_min_motifs"}, {"sort"}};
  static Obj call(bind::Array2<float> auc_matrix, float auc_threshold, std::optional<float> nes_threshold,
                  std::uint64_t nes_min_motifs, std::string sort) {
    motif::RowsSort s;
    if (sort == "radix") {
      s = motif::RowsSort::Radix;
    } else if (sort == "stable") {
      s = motif::RowsSort::StableSort;
    } else {
      core::raise_value("unknown sort " + sort);
    }
    const std::size_t n_motifs = auc_matrix.rows(), n_regulons = auc_matrix.cols();
    core::Vec<float> auc(core::mul_size(n_motifs, n_regulons));
    for (std::size_t r = 0; r < n_motifs; ++r)
      for (std::size_t c = 0; c < n_regulons; ++c) auc[r * n_regulons + c] = auc_matrix.view(r, c);
    motif::EnrichmentRows rows =
        motif::zandrel_enrichment_rows_impl(auc, n_motifs, n_regulons, auc_threshold, nes_threshold, nes_min_motifs, s);
    return bind::tuple(bind::array(std::move(rows.regulons)), bind::array(std::move(rows.motifs)),
                       bind::array(std::move(rows.aucs)), bind::array(std::move(rows.nes)),
                       bind::array(std::move(rows.degenerate_regulons)), rows.nes_skipped);
  }
};

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(+[](PyObject* m) -> int {
                               PyObject* r = bind::guarded([&]() -> PyObject* {
                                 bind::Registrar r(m);
                                 r.add<Convert>("convert");
                                 r.add<Results>("results");
                                 r.add<Raise>("raise_error");
                                 r.add<ActiveBorrows>("active_borrows");
                                 r.add<NameKinds>("name_kinds");
                                 r.add<StrObjectKinds>("str_objects");
                                 r.add<NameHash>("name_hash");
                                 r.add<RaiseBytes>("raise_bytes");
                                 r.add<BadArray2>("bad_array2");
                                 r.add_twins<TwinProbe, float, bind::Unsuffixed<double>>("twin", {"", "The float64 twin."});
                                 r.add<RowPtr>("row_ptr_any_to_usize");
                                 r.add<FiniteMax>("validate_finite_array2_max");
                                 r.add<RegulonName>("regulon_name");
                                 r.add<FormatNumber>("format_number");
                                 r.add<QuoteText>("quote_debug");
                                 r.add<SaturatingCast>("saturating_cast");
                                 r.add<PoolInfo>("pool");
                                 r.add<CoreSelfTest>("core_self_test");
                                 add_activity_probes(r);
                                 add_grn_probes(r);
                                 add_pruning_probes(r);
                                 add_assembly_probes(r);
                                 add_preproc_probes(r);
                                 add_region_probes(r);
                                 add_topics_probes(r);
                                 r.add_twins<MotifAucWalk, std::int16_t, std::int32_t, std::int64_t>("motif_auc_walk");
                                 r.add<MotifEnrichmentRows>("motif_enrichment_rows");
                                 return Py_None;
                               });
                               return r == nullptr ? -1 : 0;
                             })},
                            {0, nullptr}};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_morvane_testing", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace probe

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__morvane_testing(void) {
  return PyModuleDef_Init(&probe::def);
}
