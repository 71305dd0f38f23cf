#pragma once
// HttpServer: the HTTP/1.1 control interface. The accept loop runs on the
// thread that calls Serve (the main thread in the service); every connection
// is served on a thread of its own, owned by the server, so a handler that
// blocks (a stop that waits for the acquisition) holds up only its own
// connection. Connection threads end when their client leaves, goes quiet
// past the limits, or Shutdown is called; the server joins them.
//
// Room, so that neither idle clients nor pollers lock an operator out:
//  - Every connection is accepted at once and waits at the Door, without a
//    thread, until its first bytes arrive: clients that connect and send
//    nothing never queue a new client behind them. While more connections
//    wait there and are served than Limits::maxConnections, the longest
//    waiting one that has sent nothing for Limits::firstRequestGrace is
//    answered 503 "too many connections" before it closes; any that stays
//    silent for Limits::idleTimeout closes.
//  - At most Limits::maxConnections connections are served at once: a
//    connection gets its thread when its request begins. At the cap it takes
//    the place of an idle one: one that waits for a request after its last
//    answer (nothing of a next one received), the longest idle first. A
//    connection whose request is arriving, being read or served is never
//    taken back.
//  - With no idle one, up to kOverCap more are let in: each is served when
//    it asks for a control route (RoutePolicy::control) and answered 503
//    "too many connections" with Retry-After otherwise, then closed. Beyond
//    those, the next one waits at the door, its request unread, until one of
//    them ends (they end in at most about a second).
//  - A route with RoutePolicy::maxInFlight answers 503 with Retry-After once
//    that many of its requests are in progress.
//
// Shutdown: connections waiting for a request close; requests arriving,
// being read or served go on and are answered, then their connections close.
// Finish, called by the destructor, waits for them.
//
// Locks: connsMu_ guards the connections' list, their records (phase,
// answered, ...; all but the thread) and the routes' counts; a leaf, never
// held while a request is served. The records are not annotated: the
// analysis cannot tell that a record's server.connsMu_ is the connsMu_ of
// the server that walks its list.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "streamer/dhyana/control.h"
#include "streamer/httpserver/connection.h"
#include "streamer/httpserver/door.h"
#include "streamer/httpserver/endpoints.h"
#include "streamer/httpserver/listener.h"
#include "streamer/httpserver/monitor_endpoints.h"
#include "streamer/httpserver/router.h"
#include "streamer/monitor/telemetry.h"
#include "streamer/types/build_meta.h"
#include "streamer/types/feature_description.h"

namespace httpserver {

// The route table, each route with its middleware: the control API calling
// endpoints and, when monitor is given, the operator's routes calling it
// (both must outlive the router). The server serves exactly this table;
// tools that drive the request handling without a socket use it too.
void RegisterRoutes(Router& router, Endpoints& endpoints, MonitorEndpoints* monitor);

class HttpServer {
 public:
  // control, and telemetry when given, must outlive the server. With
  // telemetry the server also serves the operator's routes (monitor_endpoints.h),
  // GET /features among them with the camera's features.
  HttpServer(int64_t controlPort, dhyana::Control& control, types::BuildMeta buildMeta,
             Limits limits = {}, monitor::Telemetry* telemetry = nullptr,
             types::FeatureCatalogue features = {});
  // Shuts down and joins every connection thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listen, then Serve. Returns only with an error.
  base::Result<void> ServeForever();

  // Registers the routes and listens on all local addresses at the control
  // port (0: a free port, see Port).
  base::Result<void> Listen() EXCLUDES(connsMu_);
  // The port listened on; 0 before Listen.
  int Port() const;
  // Accepts connections (into the door) and serves them until accepting
  // fails or Shutdown is called (then ErrServerClosed). Needs a successful
  // Listen.
  base::Result<void> Serve() EXCLUDES(connsMu_);
  // Ends Serve, closes the connections that wait for a request and lets the
  // requests in progress finish (see above). Safe from any thread, also
  // before Serve; returns at once.
  void Shutdown() EXCLUDES(connsMu_);

  // After Shutdown: waits until every connection has ended, at most
  // Limits::shutdownGrace; then cuts the connections still open (a client
  // that does not read its answer) and waits for their handlers, which a
  // cut cannot end. So it returns once no handler runs. Returns the number
  // of connections that had to be cut.
  size_t Finish() EXCLUDES(connsMu_);

  // Connections served now that wait for a request after their last answer:
  // those a new connection over the cap takes the place of first.
  size_t IdleConnections() const EXCLUDES(connsMu_);

  // Connections let in over the cap, beyond Limits::maxConnections.
  static constexpr size_t kOverCap = 16;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase {
    Waiting,  // for a request; idle when nothing of it has arrived
    Reading,  // a request is arriving
    Busy,     // running a handler and writing its answer
  };
  // Every field but thread is guarded by server.connsMu_.
  struct Connection final : ConnectionHooks {
    explicit Connection(HttpServer& s) : server(s) {}
    Admission Arrived(FdStream::Arrival arrival) override;
    Admission BeginRequest(const Request& req) override;
    void EndRequest() override;

    HttpServer& server;
    std::unique_ptr<FdStream> stream;  // until done
    bool done = false;
    Phase phase = Phase::Waiting;
    bool answered = false;  // at least one answer written
    bool evicted = false;   // taken back at the cap
    bool overCap = false;   // let in beyond the cap: control routes only
    const Router::Route* inFlight = nullptr;  // counted in routeInFlight_ while busy
    Clock::time_point idleSince;
    std::jthread thread;
  };
  void RegisterRoutes() EXCLUDES(connsMu_);
  void Run(Connection* c, Limits limits) EXCLUDES(connsMu_);
  void ReapFinished() EXCLUDES(connsMu_);  // joins connection threads that have ended
  // Where a connection whose request has begun goes, taking back an idle
  // one when needed. None when there is no room.
  enum class Place { Served, OverCap, None };
  Place FindPlace() REQUIRES(connsMu_);
  size_t Served() const REQUIRES(connsMu_);  // connections with a place under the cap
  // A connection ended or went idle: tells Finish, and the door when a
  // connection waits for a place.
  void RoomMade() REQUIRES(connsMu_);

  const int64_t controlPort_;
  const Limits limits_;
  Endpoints endpoints_;
  std::optional<MonitorEndpoints> monitorEndpoints_;
  Router router_;
  std::unique_ptr<Listener> listener_;
  // Made by Listen; used by Serve's thread, woken from any; ended by Serve
  // at the shutdown (under connsMu_).
  std::unique_ptr<Door> door_;

  mutable base::Mutex connsMu_;
  base::CondVar roomCv_;  // a connection went idle or ended, or shutdown
  std::list<Connection> conns_ GUARDED_BY(connsMu_);
  std::vector<size_t> routeInFlight_ GUARDED_BY(connsMu_);  // by Route::id
  bool shutdown_ GUARDED_BY(connsMu_) = false;
  bool roomWanted_ GUARDED_BY(connsMu_) = false;  // a ready connection waits for a place
};

}  // namespace httpserver
