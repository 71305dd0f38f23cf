#pragma once
// One client connection: reads requests in order, hands each to the router
// and writes the answer, keeping the connection open while the client wants
// it (HTTP/1.1 keep-alive). Runs on the connection's own thread.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "streamer/httpserver/fd_stream.h"
#include "streamer/httpserver/router.h"

namespace httpserver {

// Bounds on what one client may hold. A handler itself runs without a time
// limit (a stop waits for the acquisition to end); the server's shutdown
// waits for it (see HttpServer::Finish).
struct Limits {
  // Longest quiet time between two requests before the server hangs up:
  // short, so that forgotten keep-alive connections do not pile up.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(10)};
  // Longest wait for the peer within a request or its answer.
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(30)};
  uint32_t headerLimit = 16 * 1024;
  uint64_t bodyLimit = 1024 * 1024;
  // Connections served at once (one thread each). At the cap a new
  // connection takes the place of one that waits for a request after its
  // answer (or has sent nothing for firstRequestGrace); when there is none,
  // a few more are let in to be answered 503, or served when they ask for a
  // control route (see HttpServer).
  size_t maxConnections = 256;
  // How long a new connection may stay silent before it counts as idle.
  std::chrono::milliseconds firstRequestGrace{500};
  // After a shutdown, how long the requests being served may take before
  // their connections are cut (handlers still finish).
  std::chrono::milliseconds shutdownGrace{std::chrono::seconds(5)};
};

// What the server decides about a connection at each step.
enum class Admission {
  Serve,          // read the request; run the handler
  ServeAndClose,  // run the handler, then close the connection
  Refuse,         // answer 503 "too many connections" and close
  Busy,           // answer 503 with Retry-After: too many requests for the route
  Close,          // close without an answer: nothing was asked
};

// What the server learns of a connection between its requests, and how it
// decides. Called on the connection's own thread.
class ConnectionHooks {
 public:
  virtual ~ConnectionHooks() = default;
  // The wait for the next request has ended: Bytes (also when bytes are
  // already buffered) gives Serve, the connection is then reading a request;
  // Quiet or Interrupted gives Close, or Refuse when the connection is owed
  // an answer although it asked nothing.
  virtual Admission Arrived(FdStream::Arrival arrival) = 0;
  // A whole request has been read: Serve, ServeAndClose, Refuse or Busy. The
  // connection is busy until EndRequest.
  virtual Admission BeginRequest(const Request& req) = 0;
  // The answer has been written, or writing it failed; idle again.
  virtual void EndRequest() = 0;
};

// Answers 503 "too many connections" with Retry-After to a connection taken
// back before it asked anything, as ServeConnection does to one its hooks
// refuse; the caller then closes it.
void RefuseUnasked(FdStream& stream);

// Serves the connection until the client closes it, stops keep-alive, sends
// something that is not HTTP (answered with a 4xx first where possible), or
// goes quiet past a limit. Without hooks every request is served.
void ServeConnection(FdStream& stream, const Router& router, const Limits& limits,
                     ConnectionHooks* hooks = nullptr);

}  // namespace httpserver
