// Topic-model probes: digamma and the E-step's exponential over a list of values, and the
// greedy document partition of the parallel Gibbs sampler as bucket lists.
#include "testing/probe_topics.h"

#include <vector>

#include "testing/probe_simd.h"
#include "topics/gibbs.h"
#include "topics/lib.h"
#include "topics/vb_math.h"

namespace probe {

namespace {

struct Digamma {
  static constexpr bind::Param params[] = {{"x"}};
  static bind::Obj call(std::vector<double> x) {
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = topics::digamma(x[i]);
    return bind::to_py(out);
  }
};

// The E-step's exponential over a list, through the compiled variant `simd` names.
struct Exp {
  static constexpr bind::Param params[] = {{"x"}, {"simd", "None"}};
  static bind::Obj call(std::vector<double> x, std::optional<std::uint64_t> simd) {
    topics::exp_in_place(x.data(), x.size(), simd_level(simd));
    return bind::to_py(x);
  }
};

struct Partition {
  static constexpr bind::Param params[] = {{"loads"}, {"n_buckets"}};
  static bind::Obj call(std::vector<std::uint64_t> loads, std::uint64_t n_buckets) {
    core::Vec<std::uint64_t> l(loads.begin(), loads.end());
    const topics::Buckets b = topics::partition_docs_by_load(l, n_buckets);
    std::vector<std::vector<std::uint64_t>> out(b.start.size() - 1);
    for (std::size_t i = 0; i + 1 < b.start.size(); ++i)
      out[i].assign(b.docs.begin() + b.start[i], b.docs.begin() + b.start[i + 1]);
    return bind::to_py(out);
  }
};

}  // namespace

void add_topics_probes(bind::Registrar& r) {
  r.add<Digamma>("topics_digamma");
  r.add<Partition>("topics_partition");
  r.add<Exp>("topics_exp");
}

}  // namespace probe
