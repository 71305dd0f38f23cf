#pragma once
// One client connection: reads requests in order, hands each to the router
// and writes the answer, keeping the connection open while the client wants
// it (HTTP/1.1 keep-alive). Runs on the connection's own thread.
#include <chrono>
#include <cstdint>

#include "streamer/httpserver/fd_stream.h"
#include "streamer/httpserver/router.h"

namespace httpserver {

// Bounds on what one client may hold. A handler itself runs without a time
// limit (a stop waits for the acquisition to end).
struct Limits {
  // Longest quiet time between two requests before the server hangs up.
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
  // Longest wait for the peer within a request or its answer.
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(30)};
  uint32_t headerLimit = 16 * 1024;
  uint64_t bodyLimit = 1024 * 1024;
};

// Serves the connection until the client closes it, stops keep-alive, sends
// something that is not HTTP (answered with a 4xx first where possible), or
// goes quiet past a limit.
void ServeConnection(FdStream& stream, const Router& router, const Limits& limits);

}  // namespace httpserver
