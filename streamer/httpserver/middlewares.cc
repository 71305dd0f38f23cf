#include "streamer/httpserver/middlewares.h"

#include <utility>

#include "base/log.h"
#include "streamer/httpserver/responses.h"

namespace httpserver {

Middleware RequestLogger() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Response& res, const Request& req) {
      LOGF("{} {}", std::string_view(req.method_string()), std::string_view(req.target()));
      next(res, req);
    };
  };
}

Middleware HTTPMethod(std::string method) {
  return [method = std::move(method)](Handler next) -> Handler {
    return [method, next = std::move(next)](Response& res, const Request& req) {
      if (std::string_view(req.method_string()) != method) {
        NotFound(res);
        return;
      }
      next(res, req);
    };
  };
}

}  // namespace httpserver
