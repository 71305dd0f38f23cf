#pragma once
#include <cstdint>

#include "base/error.h"
#include "streamer/types/build_meta.h"

namespace norvale {

// The `serve` action: assembles and runs the service; returns only on failure.
base::Result<void> Serve(int64_t controlPort, int64_t dataPort, int64_t metaPort,
                         const types::BuildMeta& buildMeta, bool heartbeat,
                         int64_t heartbeatInterval);

}  // namespace norvale
