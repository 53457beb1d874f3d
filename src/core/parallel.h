// The one door to the worker pool. All data-parallel loops go through parallel_for; no
// other code touches the threading library. The pool is one process-wide arena built at
// the first loop and sized once (MORVANE_NUM_THREADS, else MORVANE_NUM_CPUS, else the
// processors usable by the process, at most 65,535 threads).
//
// Contract: body(begin, end) is called for disjoint sub-ranges covering [0, n), each at
// least `grain` items long except possibly the last; calls may run concurrently on pool
// threads and in any order. An exception thrown by a body reaches the caller after the
// loop has stopped. Bodies must not call back into Python. In a child made by fork()
// after the pool started, loops run on the calling thread (the pool's threads did not
// survive the fork).
#pragma once
#include <cstddef>
#include <type_traits>
#include <utility>

namespace core {

// Number of threads of the pool (building it if needed).
std::size_t pool_size();

// Slot of the calling thread within the pool, in [0, worker_slots()); stable for the length
// of one body call. Use it to index per-worker scratch of one loop. Loops are isolated, so
// a thread waiting in a loop never runs a body of another loop that could share its slot.
std::size_t worker_slot();
// Number of distinct slots: the pool's workers plus the slots kept for calling threads.
std::size_t worker_slots();

namespace detail {
using RangeFn = void (*)(void* ctx, std::size_t begin, std::size_t end);
void parallel_for_impl(std::size_t n, std::size_t grain, RangeFn fn, void* ctx);
}  // namespace detail

template <class F>
void parallel_for(std::size_t n, std::size_t grain, F&& body) {
  using Fn = std::remove_reference_t<F>;
  detail::parallel_for_impl(
      n, grain,
      [](void* ctx, std::size_t b, std::size_t e) { (*static_cast<Fn*>(ctx))(b, e); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// One call per item i in [0, n).
template <class F>
void parallel_for_each(std::size_t n, std::size_t grain, F&& item) {
  parallel_for(n, grain, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) item(i);
  });
}

// Parsed pool size from the environment and the machine; exposed for tests.
std::size_t configured_pool_size();

}  // namespace core
