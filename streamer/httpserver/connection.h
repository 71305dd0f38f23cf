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
// limit (a stop waits for the acquisition to end).
struct Limits {
  // Longest quiet time between two requests before the server hangs up:
  // short, so that forgotten keep-alive connections do not pile up.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(10)};
  // Longest wait for the peer within a request or its answer.
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(30)};
  uint32_t headerLimit = 16 * 1024;
  uint64_t bodyLimit = 1024 * 1024;
  // Connections served at once (one thread each). At the cap a new
  // connection takes the place of the longest idle one; when every one is
  // running a handler, it is answered 503.
  size_t maxConnections = 256;
};

// Whether a request that has been read in whole is handled.
enum class Admission {
  Serve,   // run the handler
  Refuse,  // answer 503 and close
  Drop,    // close without an answer: the server took the connection back
};

// What the server learns of a connection between its requests. Called on the
// connection's own thread.
class ConnectionHooks {
 public:
  virtual ~ConnectionHooks() = default;
  // A whole request has been read; the connection is busy until EndRequest.
  virtual Admission BeginRequest() = 0;
  // The answer has been written, or writing it failed; idle again.
  virtual void EndRequest() = 0;
};

// Serves the connection until the client closes it, stops keep-alive, sends
// something that is not HTTP (answered with a 4xx first where possible), or
// goes quiet past a limit. Without hooks every request is served.
void ServeConnection(FdStream& stream, const Router& router, const Limits& limits,
                     ConnectionHooks* hooks = nullptr);

}  // namespace httpserver
