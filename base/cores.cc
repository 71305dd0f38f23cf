/*
 * Counts the cores in the calling thread's affinity mask; hardware_concurrency may return 0 for
 * unknown, hence the max.
 */
#include "base/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace base {

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace base
