#pragma once
// ProcessStats: this process's CPU time, resident memory and start time, as
// the kernel reports them (the figures Prometheus clients call
// process_cpu_seconds_total, process_resident_memory_bytes and
// process_start_time_seconds).
#include "base/error.h"

namespace monitor {

struct ProcessStats {
  double cpuSeconds = 0;        // user + system
  double residentBytes = 0;
  double startTimeSeconds = 0;  // since 1970-01-01 UTC

  // Reads the process CPU clock, /proc/self/stat, /proc/self/statm and
  // /proc/stat.
  static base::Result<ProcessStats> Read();
};

}  // namespace monitor
