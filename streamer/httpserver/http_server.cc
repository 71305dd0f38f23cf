#include "streamer/httpserver/http_server.h"

#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.h"
#include "streamer/httpserver/middlewares.h"
#include "streamer/httpserver/texts.h"

namespace httpserver {

HttpServer::HttpServer(int64_t controlPort, dhyana::Control& control,
                       types::BuildMeta buildMeta, Limits limits, monitor::Telemetry* telemetry,
                       types::FeatureCatalogue features)
    : controlPort_(controlPort), limits_(limits), endpoints_(control, buildMeta) {
  if (telemetry)
    monitorEndpoints_.emplace(*telemetry, monitor::Telemetry::Build{buildMeta.Version, buildMeta.GitHash},
                              std::move(features));
}

HttpServer::~HttpServer() {
  Shutdown();
  Finish();
  std::list<Connection> conns;
  {
    base::MutexLock lock(connsMu_);
    conns.swap(conns_);
  }
  conns.clear();  // joins threads that have returned
}

void RegisterRoutes(Router& router, Endpoints& endpoints, MonitorEndpoints* monitor) {
  Middleware logger = RequestLogger();
  Middleware post = HTTPMethod("POST");
  Middleware get = HTTPMethod("GET");
  // Every handler behind the same-origin guard: no page of another site may
  // change anything.
  Middleware sameOrigin = SameOrigin();
  auto bind = [&endpoints, sameOrigin](void (Endpoints::*h)(Response&, const Request&)) -> Handler {
    return sameOrigin([&endpoints, h](Response& res, const Request& req) { (endpoints.*h)(res, req); });
  };
  // The control API keeps room however many pollers there are.
  const RoutePolicy control{.control = true};
  router.Handle("/state", logger(get(bind(&Endpoints::StateHandler))), control);
  router.Handle("/arm", logger(post(bind(&Endpoints::ArmHandler))), control);
  router.Handle("/stop", logger(post(bind(&Endpoints::StopHandler))), control);
  router.Handle("/reset", logger(post(bind(&Endpoints::ResetHandler))), control);
  router.Handle("/trigger", logger(post(bind(&Endpoints::TriggerHandler))), control);
  router.Handle("/configuration", logger(bind(&Endpoints::ConfigurationHandler)), control);
  if (!monitor) return;
  // Read-only routes that pages and scrapers poll several times a second: not
  // logged, so that they do not bury the control requests in the log.
  auto bindMonitor = [monitor](void (MonitorEndpoints::*h)(Response&, const Request&)) -> Handler {
    return [monitor, h](Response& res, const Request& req) { (monitor->*h)(res, req); };
  };
  router.Handle("/", get(bindMonitor(&MonitorEndpoints::PageHandler)));
  router.Handle("/app.js", get(bindMonitor(&MonitorEndpoints::ScriptHandler)));
  router.Handle("/app.css", get(bindMonitor(&MonitorEndpoints::StyleHandler)));
  router.Handle("/metrics", get(bindMonitor(&MonitorEndpoints::MetricsHandler)));
  // Each preview answer holds an image of up to a few MiB until it is written.
  router.Handle("/preview", get(bindMonitor(&MonitorEndpoints::PreviewHandler)),
                {.maxInFlight = MonitorEndpoints::kMaxPreviewsInFlight});
  router.Handle("/preview/stats", get(bindMonitor(&MonitorEndpoints::PreviewStatsHandler)));
  router.Handle("/acquisitions", get(bindMonitor(&MonitorEndpoints::AcquisitionsHandler)));
  router.Handle("/openapi.json", get(bindMonitor(&MonitorEndpoints::OpenApiHandler)));
  router.Handle("/features", get(bindMonitor(&MonitorEndpoints::FeaturesHandler)));
}

void HttpServer::RegisterRoutes() {
  httpserver::RegisterRoutes(router_, endpoints_, monitorEndpoints_ ? &*monitorEndpoints_ : nullptr);
  base::MutexLock lock(connsMu_);
  routeInFlight_.assign(router_.RouteCount(), 0);
}

base::Result<void> HttpServer::ServeForever() {
  if (auto ok = Listen(); !ok) return ok;
  return Serve();
}

base::Result<void> HttpServer::Listen() {
  RegisterRoutes();
  auto listener = Listener::Listen(controlPort_);
  if (!listener) return base::Fail(listener.error());
  auto door = Door::Open(**listener);
  if (!door) return base::Fail(door.error());
  base::MutexLock lock(connsMu_);
  listener_ = std::move(*listener);
  door_ = std::move(*door);
  if (shutdown_) door_->Wake();
  return {};
}

int HttpServer::Port() const { return listener_ ? listener_->Port() : 0; }

base::Result<void> HttpServer::Serve() {
  Door& door = *door_;
  Clock::time_point until = Clock::time_point::max();
  for (;;) {
    if (auto waited = door.Wait(until); !waited) return waited;
    ReapFinished();
    std::vector<int> refused, quiet;
    {
      base::MutexLock lock(connsMu_);
      if (shutdown_) {
        door_.reset();  // closes the connections that wait for a request
        roomWanted_ = false;
        return base::Fail(ErrServerClosed);
      }
      // Connections whose request has begun, in order, while there is a place.
      roomWanted_ = false;
      while (door.HasReady()) {
        const Place place = FindPlace();
        if (place == Place::None) {
          roomWanted_ = true;  // a connection that ends or goes idle wakes the door
          break;
        }
        Connection& c = conns_.emplace_back(*this);
        c.stream = std::make_unique<FdStream>(door.TakeReady(), limits_.ioTimeout);
        c.overCap = place == Place::OverCap;
        c.idleSince = Clock::now();
        Limits limits = limits_;
        if (c.overCap) limits.idleTimeout = limits_.firstRequestGrace;  // asks at once, or is refused
        c.thread = std::jthread([this, conn = &c, limits] { Run(conn, limits); });
      }
      // Silent ones: beyond the cap the longest waiting makes room once it
      // has sent nothing for the grace (it is told why); any closes after
      // the idle timeout.
      const Clock::time_point now = Clock::now();
      const size_t served = Served();
      while (door.Waiting() > 0 && served + door.Waiting() + door.Ready() > limits_.maxConnections &&
             now - *door.OldestWaiting() >= limits_.firstRequestGrace)
        refused.push_back(door.TakeOldestWaiting());
      while (door.Waiting() > 0 && now - *door.OldestWaiting() >= limits_.idleTimeout)
        quiet.push_back(door.TakeOldestWaiting());
      until = Clock::time_point::max();
      if (auto oldest = door.OldestWaiting()) {
        until = served + door.Waiting() + door.Ready() > limits_.maxConnections
                    ? *oldest + limits_.firstRequestGrace
                    : *oldest + limits_.idleTimeout;
      }
    }
    for (int fd : refused) {
      FdStream stream(fd, std::chrono::milliseconds(0));  // a fresh socket takes the answer at once
      RefuseUnasked(stream);
    }
    for (int fd : quiet) ::close(fd);
  }
}

size_t HttpServer::Served() const {
  size_t served = 0;
  for (const Connection& c : conns_) served += !(c.done || c.evicted || c.overCap);
  return served;
}

HttpServer::Place HttpServer::FindPlace() {
  size_t overCap = 0;
  for (const Connection& c : conns_) overCap += !(c.done || c.evicted) && c.overCap;
  if (Served() < limits_.maxConnections) return Place::Served;

  // Idle ones, longest idle first.
  std::vector<std::pair<Clock::time_point, Connection*>> idle;
  for (Connection& c : conns_) {
    if (c.done || c.evicted || c.overCap || c.phase != Phase::Waiting || !c.answered) continue;
    idle.emplace_back(c.idleSince, &c);
  }
  std::sort(idle.begin(), idle.end());
  for (auto& [since, c] : idle) {
    // Bytes of a request that its thread has not yet seen: not idle.
    if (c->stream->Pending()) continue;
    c->evicted = true;
    c->stream->Interrupt();  // its thread ends; it is reaped later
    return Place::Served;
  }
  return overCap < kOverCap ? Place::OverCap : Place::None;
}

size_t HttpServer::IdleConnections() const {
  base::MutexLock lock(connsMu_);
  size_t idle = 0;
  for (const Connection& c : conns_)
    idle += !(c.done || c.evicted || c.overCap) && c.answered && c.phase == Phase::Waiting;
  return idle;
}

Admission HttpServer::Connection::Arrived(FdStream::Arrival arrival) {
  base::MutexLock lock(server.connsMu_);
  if (arrival == FdStream::Arrival::Bytes) {
    if (!evicted) phase = Phase::Reading;
    return Admission::Serve;  // when taken back meanwhile, BeginRequest refuses it
  }
  // Quiet past the limit, taken back, or the shutdown. One that was let in
  // over the cap, or taken back, before it asked anything is still answered.
  return !answered && (evicted || overCap) ? Admission::Refuse : Admission::Close;
}

Admission HttpServer::Connection::BeginRequest(const Request& req) {
  base::MutexLock lock(server.connsMu_);
  phase = Phase::Busy;
  if (evicted) return Admission::Refuse;
  const Router::Route* route = server.router_.Find(req);
  if (overCap && !(route && route->policy.control)) return Admission::Refuse;
  if (route && route->policy.maxInFlight > 0) {
    size_t& n = server.routeInFlight_[route->id];
    if (n >= route->policy.maxInFlight) return Admission::Busy;
    ++n;
    inFlight = route;
  }
  return overCap || server.shutdown_ ? Admission::ServeAndClose : Admission::Serve;
}

void HttpServer::Connection::EndRequest() {
  base::MutexLock lock(server.connsMu_);
  phase = Phase::Waiting;
  answered = true;
  idleSince = Clock::now();
  if (inFlight) --server.routeInFlight_[inFlight->id];
  inFlight = nullptr;
  server.RoomMade();
}

void HttpServer::Run(Connection* c, Limits limits) {
  ServeConnection(*c->stream, router_, limits, c);
  base::MutexLock lock(connsMu_);
  if (c->inFlight) --routeInFlight_[c->inFlight->id];
  c->inFlight = nullptr;
  c->stream.reset();  // closes the socket
  c->done = true;
  RoomMade();
}

void HttpServer::RoomMade() {
  roomCv_.NotifyAll();
  if (roomWanted_ && door_) door_->Wake();
}

void HttpServer::ReapFinished() {
  std::list<Connection> finished;
  {
    base::MutexLock lock(connsMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  finished.clear();  // joins threads that have already returned
}

void HttpServer::Shutdown() {
  base::MutexLock lock(connsMu_);
  shutdown_ = true;
  if (door_) door_->Wake();
  for (Connection& c : conns_)
    if (c.stream) c.stream->Interrupt();
  roomCv_.NotifyAll();
}

size_t HttpServer::Finish() {
  base::MutexLock lock(connsMu_);
  const auto allDone = [this]() REQUIRES(connsMu_) {
    return std::all_of(conns_.begin(), conns_.end(), [](const Connection& c) { return c.done; });
  };
  if (roomCv_.WaitFor(connsMu_, limits_.shutdownGrace, allDone)) return 0;
  size_t cut = 0;
  for (Connection& c : conns_) {
    if (!c.stream) continue;
    c.stream->Shutdown();
    ++cut;
  }
  LOGF(text::kConnectionsCut, cut, limits_.shutdownGrace.count());
  roomCv_.Wait(connsMu_, allDone);
  return cut;
}

}  // namespace httpserver
