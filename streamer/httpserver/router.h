#pragma once
// Router: picks a handler by exact path. No prefix matching, no trailing-slash
// variant; an unclean path ("//x", "/./x", "/x/") is simply not found.
// Routes are registered before serving starts and only read afterwards, so
// Serve may run on many threads at once.
#include <map>
#include <string>

#include "streamer/httpserver/http_types.h"

namespace httpserver {

class Router {
 public:
  void Handle(std::string path, Handler handler);

  // Runs the handler of the request's path. The path is matched in its
  // unescaped form; the query takes no part. A target in absolute form
  // ("http://host/path") is first rewritten to its path and query. Unknown
  // paths get 404 "404 page not found"; a target that is not a path, or one
  // with a broken escape, gets 400.
  void Serve(Response& res, Request& req) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace httpserver
