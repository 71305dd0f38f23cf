#include "cmd/norvale/serve.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "cmd/norvale/environment.h"
#include "cmd/norvale/persisted_control.h"
#include "cmd/norvale/shutdown_signals.h"
#include "cmd/norvale/state_file.h"
#include "cmd/norvale/texts.h"
#include "streamer/dhyana/controller.h"
#include "streamer/dhyana/dhyana_camera.h"
#include "streamer/dhyana/feature_descriptions.h"
#include "streamer/dhyana/state_telemetry.h"
#include "streamer/httpserver/http_server.h"
#include "streamer/monitor/telemetry.h"
#include "streamer/monitor/telemetry_output.h"
#include "streamer/streamer/heartbeater.h"
#include "streamer/streamer/streamer_zmq.h"
#include "streamer/streamer/zmq_frame_output.h"
#include "streamer/types/local_time.h"

namespace norvale {

namespace {
// The longest an orderly shutdown may take, from the signal on: the requests
// being served (at most Limits::shutdownGrace), then the detector's stop
// (its own grace for a frozen receiver) and the camera's close. Past it the
// process ends with status 1, so that nothing that hangs keeps it alive.
constexpr std::chrono::seconds kShutdownLimit{10};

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
    LOGF(text::kFileLimitNotRaised, was, std::strerror(errno));
    return;
  }
  LOGF(text::kFileLimitRaised, was, limit.rlim_cur);
}

// Who ends serving when a signal comes; the signal may come at any time.
struct ShutdownState {
  base::Mutex mu;
  base::CondVar clock;  // never notified: the watchdog's clock
  bool requested GUARDED_BY(mu) = false;
  httpserver::HttpServer* serving GUARDED_BY(mu) = nullptr;
  // Started by the signal; stopped when Serve returns, joined with this.
  std::jthread watchdog GUARDED_BY(mu);
};

}  // namespace

// Assembles the service in this order: stream output (with its heartbeat),
// telemetry, controller, HTTP server; then serves on this thread until a
// failure or a shutdown signal. The objects are torn down in reverse order
// on the way out: the HTTP server (requests still running finish first), the
// controller (a running acquisition is stopped as POST /stop does), the
// telemetry, the stream output. A shutdown by signal returns success.
base::Result<void> Serve(int64_t controlPort, int64_t dataPort, int64_t metaPort,
                         const types::BuildMeta& buildMeta, bool heartbeat,
                         int64_t heartbeatInterval) {
  ShutdownState shutdown;
  // Before any thread starts: they all leave the signals to it.
  ShutdownSignals signals([&](int) {
    base::MutexLock lock(shutdown.mu);
    shutdown.requested = true;
    if (shutdown.serving) shutdown.serving->Shutdown();
    shutdown.watchdog = std::jthread([&](std::stop_token stop) {
      base::MutexLock held(shutdown.mu);
      shutdown.clock.WaitFor(shutdown.mu, stop, kShutdownLimit, [] { return false; });
      if (stop.stop_requested()) return;
      LOGF(text::kShutdownTooLong, kShutdownLimit.count());
      std::fflush(stderr);
      ::_exit(1);
    });
  });

  LOGF(text::kStarting, buildMeta.Version, types::LocalTime::FromUnix(buildMeta.BuildTime).String(),
       buildMeta.GitHash);
  RaiseFileLimit();
  auto env = ReadEnvironment();
  if (!env) return base::Fail(env.error());

  std::unique_ptr<streamer::StreamerZmq> output = streamer::NewStreamerZmq(dataPort, metaPort);
  if (heartbeat) {
    output->Heartbeater = streamer::NewHeartBeater(Seconds(heartbeatInterval));
  }
  if (auto bound = output->Bind(); !bound) return bound;

  auto telemetry = std::make_unique<monitor::Telemetry>(monitor::Telemetry::Sources{
      .receiversConnected = [&output] { return output->ReceiversConnected(); },
      .sendBlocked = [&output] { return output->SendBlocked(); },
  });
  // The acquisitions' frames: headers built for the stream, the telemetry fed on the way.
  auto frames = std::make_unique<streamer::ZmqFrameOutput>(*output);
  auto watched = std::make_unique<monitor::TelemetryOutput>(*frames, *telemetry);
  // The metrics' state gauge and the run history hear of every state.
  dhyana::StateTelemetry states(*telemetry);
  const auto openController = [&]() -> base::Result<std::unique_ptr<dhyana::Controller>> {
    auto c = std::make_unique<dhyana::Controller>(
        std::make_unique<dhyana::DhyanaCamera>(), *watched, dhyana::ControllerOptions{
                     .logFrames = !env->quietFrames,
                     .telemetry = telemetry.get(),
                     // The frames the data socket may queue, the one ZeroMQ's I/O thread is
                     // writing and the frame task's own.
                     .reservedFrameBlocks = streamer::StreamerZmq::kSendQueueFrames + 2,
                     .cameraIndex = env->camera,
                     .stopGrace = output->StopGrace,
                 });
    c->Subscribe(states);
    if (auto opened = c->Open(); !opened)
      return base::Fail(base::Wrap(text::kCameraNotOpened, opened.error()));
    return c;
  };
  auto opened = openController();
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<dhyana::Controller> controller = std::move(*opened);
  // With a state folder: the configuration saved before, applied before
  // anything is served. One that cannot be used is set aside, and the
  // service starts with the defaults: a camera that refused part of it is
  // closed and opened afresh.
  std::optional<StateFile> stateFile;
  std::unique_ptr<PersistedControl> persisted;
  if (!env->stateDir.empty()) {
    stateFile.emplace(env->stateDir, env->camera);
    types::Config saved;
    auto loaded = stateFile->Load();
    std::optional<base::Error> unused;
    if (!loaded) {
      unused = loaded.error();
    } else if (!*loaded) {
      LOGF(text::kStateNone, env->stateDir);
    } else if (auto applied = controller->Configure(**loaded); !applied) {
      unused = base::Wrap(text::kStateRefused, applied.error());
    } else {
      LOGF(text::kStateRestored, stateFile->Path());
      saved = std::move(**loaded);
    }
    if (unused) {
      if (auto aside = stateFile->SetAside(); aside) {
        LOGF(text::kStateSetAside, stateFile->Path(), unused->Message(), *aside);
      } else {
        LOGF(text::kStateNotSetAside, stateFile->Path(), unused->Message(), aside.error().Message());
      }
      if (loaded && *loaded) {
        controller->Close();
        controller.reset();
        opened = openController();
        if (!opened) return base::Fail(opened.error());
        controller = std::move(*opened);
      }
    }
    persisted = std::make_unique<PersistedControl>(*controller, *stateFile, std::move(saved));
  }
  telemetry->camera.SetSource([c = controller.get()] { return c->ReadCamera(); });
  telemetry->SetCamera(*controller->OpenedCamera());
  dhyana::Control& control = persisted ? static_cast<dhyana::Control&>(*persisted) : *controller;

  auto server = std::make_unique<httpserver::HttpServer>(controlPort, control, buildMeta,
                                                         httpserver::Limits{}, telemetry.get(),
                                                         dhyana::DescribeFeatures());
  {
    base::MutexLock lock(shutdown.mu);
    shutdown.serving = server.get();
    if (shutdown.requested) server->Shutdown();
  }
  LOGF(text::kServing, controlPort, dataPort, metaPort);
  auto served = server->ServeForever();
  {
    base::MutexLock lock(shutdown.mu);
    shutdown.serving = nullptr;
    if (!served && !(shutdown.requested && served.error().Is(httpserver::ErrServerClosed)))
      return base::Fail(base::Wrapf(served.error(), text::kServerFailed, controlPort,
                                    served.error().Message()));
  }
  LOGF(text::kFinishingRequests);
  server->Finish();
  server.reset();
  LOGF(text::kStoppingDetector);
  persisted.reset();
  controller->Close();
  controller.reset();
  watched.reset();
  frames.reset();
  telemetry.reset();
  LOGF(text::kClosingStream);
  output.reset();
  LOGF(text::kShutDown);
  {
    base::MutexLock lock(shutdown.mu);
    shutdown.watchdog.request_stop();
  }
  return {};
}

}  // namespace norvale
