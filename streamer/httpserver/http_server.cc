#include "streamer/httpserver/http_server.h"

#include <unistd.h>

#include <utility>

#include "streamer/httpserver/middlewares.h"

namespace httpserver {

namespace {
// Connections answered 503 at once; beyond these, new ones are closed unread.
constexpr size_t kMaxRefusing = 16;
}  // namespace

HttpServer::HttpServer(int64_t controlPort, dhyana::Dhyana& application,
                       types::BuildMeta buildMeta, Limits limits, monitor::Telemetry* telemetry)
    : controlPort_(controlPort), limits_(limits), endpoints_(application, buildMeta) {
  if (telemetry)
    monitorEndpoints_.emplace(*telemetry, monitor::Telemetry::Build{buildMeta.Version, buildMeta.GitHash});
}

HttpServer::~HttpServer() {
  Shutdown();
  std::list<Connection> conns;
  {
    std::lock_guard lock(connsMu_);
    conns.swap(conns_);
  }
  conns.clear();  // joins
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
  router.Handle("/state", logger(get(bind(&Endpoints::StateHandler))));
  router.Handle("/arm", logger(post(bind(&Endpoints::ArmHandler))));
  router.Handle("/stop", logger(post(bind(&Endpoints::StopHandler))));
  router.Handle("/reset", logger(post(bind(&Endpoints::ResetHandler))));
  router.Handle("/trigger", logger(post(bind(&Endpoints::TriggerHandler))));
  router.Handle("/configuration", logger(bind(&Endpoints::ConfigurationHandler)));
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
  router.Handle("/preview", get(bindMonitor(&MonitorEndpoints::PreviewHandler)));
  router.Handle("/preview/stats", get(bindMonitor(&MonitorEndpoints::PreviewStatsHandler)));
  router.Handle("/acquisitions", get(bindMonitor(&MonitorEndpoints::AcquisitionsHandler)));
  router.Handle("/openapi.json", get(bindMonitor(&MonitorEndpoints::OpenApiHandler)));
}

void HttpServer::RegisterRoutes() {
  httpserver::RegisterRoutes(router_, endpoints_, monitorEndpoints_ ? &*monitorEndpoints_ : nullptr);
}

base::Result<void> HttpServer::ServeForever() {
  if (auto ok = Listen(); !ok) return ok;
  return Serve();
}

base::Result<void> HttpServer::Listen() {
  RegisterRoutes();
  auto listener = Listener::Listen(controlPort_);
  if (!listener) return base::Fail(listener.error());
  std::lock_guard lock(connsMu_);
  listener_ = std::move(*listener);
  if (shutdown_) listener_->Close();
  return {};
}

int HttpServer::Port() const { return listener_ ? listener_->Port() : 0; }

base::Result<void> HttpServer::Serve() {
  for (;;) {
    auto fd = listener_->Accept();
    ReapFinished();
    if (!fd) return base::Fail(fd.error());
    std::lock_guard lock(connsMu_);
    if (shutdown_) {
      ::close(*fd);
      return base::Fail(ErrServerClosed);
    }
    bool overCap = !MakeRoom();
    if (overCap) {
      size_t refusing = 0;
      for (const Connection& c : conns_) refusing += c.overCap && !c.done;
      if (refusing >= kMaxRefusing) {
        ::close(*fd);
        continue;
      }
    }
    Connection& c = conns_.emplace_back(*this);
    c.stream = std::make_unique<FdStream>(*fd, limits_.ioTimeout);
    c.overCap = overCap;
    c.idleSince = std::chrono::steady_clock::now();
    c.thread = std::jthread([this, conn = &c] { Run(conn); });
  }
}

bool HttpServer::MakeRoom() {
  size_t served = 0;
  Connection* longestIdle = nullptr;
  for (Connection& c : conns_) {
    if (c.done || c.evicted || c.overCap) continue;
    ++served;
    if (!c.busy && (!longestIdle || c.idleSince < longestIdle->idleSince)) longestIdle = &c;
  }
  if (served < limits_.maxConnections) return true;
  if (!longestIdle) return false;
  longestIdle->evicted = true;
  longestIdle->stream->Shutdown();  // its thread ends and is reaped later
  return true;
}

size_t HttpServer::IdleConnections() const {
  std::lock_guard lock(connsMu_);
  size_t idle = 0;
  for (const Connection& c : conns_) idle += !(c.done || c.evicted || c.overCap || c.busy);
  return idle;
}

Admission HttpServer::Connection::BeginRequest() {
  std::lock_guard lock(server.connsMu_);
  if (evicted) return Admission::Drop;
  if (overCap) return Admission::Refuse;
  busy = true;
  return Admission::Serve;
}

void HttpServer::Connection::EndRequest() {
  std::lock_guard lock(server.connsMu_);
  busy = false;
  idleSince = std::chrono::steady_clock::now();
}

void HttpServer::Run(Connection* c) {
  ServeConnection(*c->stream, router_, limits_, c);
  std::lock_guard lock(connsMu_);
  c->stream.reset();  // closes the socket
  c->done = true;
}

void HttpServer::ReapFinished() {
  std::list<Connection> finished;
  {
    std::lock_guard lock(connsMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  finished.clear();  // joins threads that have already returned
}

void HttpServer::Shutdown() {
  std::lock_guard lock(connsMu_);
  shutdown_ = true;
  if (listener_) listener_->Close();
  for (Connection& c : conns_)
    if (c.stream) c.stream->Shutdown();
}

}  // namespace httpserver
