#include "cmd/norvale/serve.h"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "streamer/dhyana/controller.h"
#include "streamer/httpserver/http_server.h"
#include "streamer/monitor/telemetry.h"
#include "streamer/streamer/heartbeater.h"
#include "streamer/streamer/streamer_zmq.h"
#include "streamer/types/local_time.h"

namespace norvale {

namespace {
// Seconds as a duration, saturating where nanoseconds would overflow.
std::chrono::nanoseconds Seconds(int64_t s) {
  constexpr int64_t kMax = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  if (s > kMax) return std::chrono::nanoseconds::max();
  if (s < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(s);
}

// Every HTTP connection and every stream peer holds a descriptor; the usual
// soft limit of 1024 is far below what the hard limit allows.
void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    LOGF("could not raise the open file limit from {}: {}", was, std::strerror(errno));
    return;
  }
  LOGF("open file limit raised from {} to {}", was, limit.rlim_cur);
}
}  // namespace

// Assembles the service in this order: stream output (with its heartbeat),
// telemetry, controller, HTTP server; then serves on this thread. Returns only on a
// failure. The objects are torn down in reverse order on the way out.
base::Result<void> Serve(int64_t controlPort, int64_t dataPort, int64_t metaPort,
                         const types::BuildMeta& buildMeta, bool heartbeat,
                         int64_t heartbeatInterval) {
  LOGF("starting service with build meta; version: {}, build time: {}, git hash: {}",
       buildMeta.Version, types::LocalTime::FromUnix(buildMeta.BuildTime).String(),
       buildMeta.GitHash);
  RaiseFileLimit();

  std::unique_ptr<streamer::StreamerZmq> output = streamer::NewStreamerZmq(dataPort, metaPort);
  if (heartbeat) {
    output->Heartbeater = streamer::NewHeartBeater(Seconds(heartbeatInterval));
  }
  if (auto bound = output->Bind(); !bound) return bound;

  monitor::Telemetry telemetry({
      .receiversConnected = [&output] { return output->ReceiversConnected(); },
      .sendBlocked = [&output] { return output->SendBlocked(); },
      .readCamera = {},
  });

  dhyana::Controller controller(*output);
  if (auto opened = controller.Open(); !opened)
    return base::Fail(base::Wrap("unable to open Dhyana camera", opened.error()));

  httpserver::HttpServer server(controlPort, controller, buildMeta, {}, &telemetry);
  LOGF("serving control port {} and data port {} and meta port {}", controlPort, dataPort,
       metaPort);
  if (auto served = server.ServeForever(); !served)
    return base::Fail(base::Wrapf(served.error(), "unable to run HTTP server on port {}: {}",
                                  controlPort, served.error().Message()));
  return {};
}

}  // namespace norvale
