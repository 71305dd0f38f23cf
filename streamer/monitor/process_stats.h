#pragma once
// ProcessStats: this process's CPU time, resident memory and start time, as
// the kernel reports them (the figures Prometheus clients call
// process_cpu_seconds_total, process_resident_memory_bytes and
// process_start_time_seconds), and its open files against their limit
// (process_open_fds, process_max_fds).
#include <optional>

#include "base/error.h"

namespace monitor {

struct ProcessStats {
  double cpuSeconds = 0;        // user + system
  double residentBytes = 0;
  double startTimeSeconds = 0;  // since 1970-01-01 UTC
  std::optional<double> openFds;  // open file descriptors; none where /proc/self/fd is unreadable
  double maxFds = 0;            // the soft limit on them (RLIMIT_NOFILE)

  // Reads the process CPU clock, /proc/self/stat, /proc/self/statm,
  // /proc/stat, /proc/self/fd (only the open files lack without it) and the
  // open file limit.
  static base::Result<ProcessStats> Read();
};

}  // namespace monitor
