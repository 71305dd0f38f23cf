#pragma once
// Router: picks a handler by exact path. No prefix matching, no trailing-slash
// variant; an unclean path ("//x", "/./x", "/x/") is simply not found.
// Routes are registered before serving starts and only read afterwards, so
// Serve may run on many threads at once.
#include <cstddef>
#include <map>
#include <string>

#include "streamer/httpserver/http_types.h"

namespace httpserver {

// How the server admits a route's requests when it is crowded.
struct RoutePolicy {
  // A control route: served also on a connection let in over the cap on
  // connections, so that no number of pollers locks an operator out.
  bool control = false;
  // Requests of the route in progress at once, from the handler's start to
  // the end of its answer; beyond, 503 with Retry-After. 0: no limit.
  size_t maxInFlight = 0;
};

class Router {
 public:
  struct Route {
    Handler handler;
    RoutePolicy policy;
    size_t id;  // 0, 1, ... in the order of registration
  };

  void Handle(std::string path, Handler handler, RoutePolicy policy = {});
  size_t RouteCount() const { return routes_.size(); }

  // The route the request's target names, as Serve finds it; null when none.
  const Route* Find(const Request& req) const;

  // Runs the handler of the request's path. The path is matched in its
  // unescaped form; the query takes no part. A target in absolute form
  // ("http://host/path") is first rewritten to its path and query. Unknown
  // paths get 404 "404 page not found"; a target that is not a path, or one
  // with a broken escape, gets 400.
  void Serve(Response& res, Request& req) const;

 private:
  std::map<std::string, Route, std::less<>> routes_;
};

}  // namespace httpserver
