#pragma once
// HttpServer: the HTTP/1.1 control interface. The accept loop runs on the
// thread that calls Serve (the main thread in the service); every connection
// is served on a thread of its own, owned by the server, so a handler that
// blocks (a stop that waits for the acquisition) holds up only its own
// connection. Connection threads end when their client leaves, goes quiet
// past the limits, or Shutdown is called; the server joins them.
//
// At most Limits::maxConnections connections are served at once: beyond
// that a new connection takes the place of the one that has been idle (not
// running a handler) the longest; when all of them run handlers, the new one
// is answered 503. So idle or half-open clients can never lock the API out.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "streamer/dhyana/dhyana.h"
#include "streamer/httpserver/connection.h"
#include "streamer/httpserver/endpoints.h"
#include "streamer/httpserver/listener.h"
#include "streamer/httpserver/monitor_endpoints.h"
#include "streamer/httpserver/router.h"
#include "streamer/monitor/telemetry.h"
#include "streamer/types/build_meta.h"

namespace httpserver {

// The route table, each route with its middleware: the control API calling
// endpoints and, when monitor is given, the operator's routes calling it
// (both must outlive the router). The server serves exactly this table;
// tools that drive the request handling without a socket use it too.
void RegisterRoutes(Router& router, Endpoints& endpoints, MonitorEndpoints* monitor);

class HttpServer {
 public:
  // application, and telemetry when given, must outlive the server. With
  // telemetry the server also serves the operator's routes (monitor_endpoints.h).
  HttpServer(int64_t controlPort, dhyana::Dhyana& application, types::BuildMeta buildMeta,
             Limits limits = {}, monitor::Telemetry* telemetry = nullptr);
  // Shuts down and joins every connection thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listen, then Serve. Returns only with an error.
  base::Result<void> ServeForever();

  // Registers the routes and listens on all local addresses at the control
  // port (0: a free port, see Port).
  base::Result<void> Listen();
  // The port listened on; 0 before Listen.
  int Port() const;
  // Accepts and serves connections until accepting fails or Shutdown is
  // called (then ErrServerClosed). Needs a successful Listen.
  base::Result<void> Serve();
  // Ends Serve and every open connection; handlers already running finish
  // first. Safe from any thread, also before Serve.
  void Shutdown();

  // Connections served now that wait for a request: accepted and not yet
  // asked, or with their last answer written. A new connection over the cap
  // takes the place of the one idle longest.
  size_t IdleConnections() const;

 private:
  // Every field but thread is guarded by connsMu_.
  struct Connection final : ConnectionHooks {
    explicit Connection(HttpServer& s) : server(s) {}
    Admission BeginRequest() override;
    void EndRequest() override;

    HttpServer& server;
    std::unique_ptr<FdStream> stream;  // until done
    bool done = false;
    bool busy = false;     // running a handler
    bool evicted = false;  // taken back at the cap: its next request is dropped
    bool overCap = false;  // accepted when all were busy: answered 503
    std::chrono::steady_clock::time_point idleSince;
    std::jthread thread;
  };
  void RegisterRoutes();
  void Run(Connection* c);
  void ReapFinished();  // joins connection threads that have ended
  // Makes room for one more connection (connsMu_ held): false when every
  // served connection is running a handler.
  bool MakeRoom();

  const int64_t controlPort_;
  const Limits limits_;
  Endpoints endpoints_;
  std::optional<MonitorEndpoints> monitorEndpoints_;
  Router router_;
  std::unique_ptr<Listener> listener_;

  mutable std::mutex connsMu_;
  std::list<Connection> conns_;
  bool shutdown_ = false;
};

}  // namespace httpserver
