// The process's hash secrets: drawn once from the OS's random source, so every name table
// of the process shares one key and results never depend on it.
#include "core/name_map.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>

#include "core/rng.h"

namespace core {

const HashKey& hash_key() {
  static const HashKey key = [] {
    std::uint64_t w[3] = {0, 0, 0};
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(w);
    while (got < sizeof w) {
      const ssize_t r = getrandom(bytes + got, sizeof w - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got < sizeof w) {
      // No OS randomness (a very old kernel or a sandbox): still differ from run to run.
      const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      w[0] ^= splitmix64_finalise(t);
      w[1] ^= splitmix64_finalise(t ^ static_cast<std::uint64_t>(getpid()));
      w[2] ^= splitmix64_finalise(reinterpret_cast<std::uintptr_t>(&got));
    }
    return HashKey{w[0] | 1, w[1] | 1, w[2] | 1};
  }();
  return key;
}

}  // namespace core
