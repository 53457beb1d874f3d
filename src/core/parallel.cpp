// The process-wide arena. Built lazily under a call_once; a global_control lifts the
// library's own cap so a requested size above the core count is honoured. The arena keeps
// slots for calling threads, and every loop runs isolated, so a caller always works on its
// own loop at once instead of queueing behind (or stealing) another caller's long tasks.
// After fork() the child sees a different pid and runs loops inline instead of waiting on
// threads that no longer exist.
#include "core/parallel.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

namespace core {

namespace {

constexpr std::size_t kMaxThreads = 65535;
// Python threads that may run parallel loops at the same moment without waiting for a slot.
constexpr std::size_t kCallerSlots = 64;

std::optional<std::size_t> positive_env(const char* name) {
  const char* s = std::getenv(name);
  if (s == nullptr || *s == '\0') return std::nullopt;
  // Only plain decimal digits form a positive integer; anything else is ignored.
  std::uint64_t v = 0;
  for (const char* p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + std::uint64_t(*p - '0');
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::size_t>(v);
}

std::optional<std::size_t> cgroup_quota_cpus() {
  // cgroup v2: "max 100000" or "<quota> <period>".
  {
    std::ifstream f("/sys/fs/cgroup/cpu.max");
    std::string quota, period;
    if (f >> quota >> period) {
      if (quota == "max") return std::nullopt;
      try {
        const double q = std::stod(quota), p = std::stod(period);
        if (q > 0 && p > 0) return std::max<std::size_t>(1, static_cast<std::size_t>(q / p));
      } catch (...) {
      }
      return std::nullopt;
    }
  }
  // cgroup v1.
  std::ifstream fq("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), fp("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  long long q = 0, p = 0;
  if (fq >> q && fp >> p && q > 0 && p > 0) return std::max<std::size_t>(1, static_cast<std::size_t>(q / p));
  return std::nullopt;
}

std::size_t usable_processors() {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) {
    const long c = sysconf(_SC_NPROCESSORS_ONLN);
    n = c > 0 ? static_cast<std::size_t>(c) : 1;
  }
  if (auto q = cgroup_quota_cpus()) n = std::min(n, *q);
  return std::max<std::size_t>(n, 1);
}

struct Pool {
  std::size_t size;
  std::size_t slots;
  pid_t owner;
  std::optional<oneapi::tbb::global_control> control;
  std::optional<oneapi::tbb::task_arena> arena;
};

Pool* g_pool = nullptr;
std::once_flag g_pool_once;

Pool& pool() {
  std::call_once(g_pool_once, [] {
    // Never freed: worker threads stay detached until the process ends.
    auto* p = new Pool;
    p->size = configured_pool_size();
    p->owner = getpid();
    p->control.emplace(oneapi::tbb::global_control::max_allowed_parallelism, p->size);
    // size - 1 workers plus the caller of each loop.
    p->slots = p->size - 1 + kCallerSlots;
    p->arena.emplace(static_cast<int>(p->slots), static_cast<int>(kCallerSlots));
    g_pool = p;
  });
  return *g_pool;
}

}  // namespace

std::size_t configured_pool_size() {
  std::optional<std::size_t> n = positive_env("MORVANE_NUM_THREADS");
  if (!n) n = positive_env("MORVANE_NUM_CPUS");
  return std::min(n ? *n : usable_processors(), kMaxThreads);
}

std::size_t pool_size() { return pool().size; }

std::size_t worker_slots() { return std::max<std::size_t>(pool().slots, 1); }

std::size_t worker_slot() {
  const int idx = oneapi::tbb::this_task_arena::current_thread_index();
  return idx < 0 ? 0 : static_cast<std::size_t>(idx);
}

namespace detail {

void parallel_for_impl(std::size_t n, std::size_t grain, RangeFn fn, void* ctx) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  Pool& p = pool();
  if (p.size == 1 || n <= grain || p.owner != getpid()) {
    fn(ctx, 0, n);
    return;
  }
  p.arena->execute([&] {
    // Isolated: while this thread waits for its loop it runs only that loop's bodies, never
    // another caller's or an enclosing loop's (whose worker_slot() scratch it would share).
    oneapi::tbb::this_task_arena::isolate([&] {
      oneapi::tbb::parallel_for(
          oneapi::tbb::blocked_range<std::size_t>(0, n, grain),
          [&](const oneapi::tbb::blocked_range<std::size_t>& r) { fn(ctx, r.begin(), r.end()); },
          oneapi::tbb::auto_partitioner());
    });
  });
}

}  // namespace detail
}  // namespace core
