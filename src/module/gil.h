// The interpreter lock released around a body's computation. A kernel needs no lock; the
// one subtlety is a thread that the interpreter ends while it finalises, whose forced
// unwind must pass through untouched.
#pragma once
#include <cxxabi.h>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "module/py.h"

namespace bind {

// Runs f with the lock released and takes it back on every way out; an exception thrown
// by f is raised again once the lock is held. Taking the lock back may end the thread
// (a daemon thread while the interpreter finalises): that forced unwind must pass through
// us, so it is never started while another exception is in flight and nothing swallows it.
template <class F>
MORVANE_PASSES_FORCED_UNWIND decltype(auto) without_gil(F&& f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    without_gil([&] {
      std::forward<F>(f)();
      return 0;
    });
  } else {
    PyThreadState* state = PyEval_SaveThread();
    std::exception_ptr failure;
    std::optional<R> result;
    try {
      result.emplace(std::forward<F>(f)());
    } catch (abi::__forced_unwind&) {
      PyEval_RestoreThread(state);
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
    return R(std::move(*result));
  }
}

}  // namespace bind
