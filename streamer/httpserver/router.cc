/*
 * Reduces a request target to its decoded path and runs the handler registered under exactly that
 * path, or answers with an error itself.
 */
#include "streamer/httpserver/router.h"

#include <optional>
#include <string_view>
#include <utility>

#include "streamer/httpserver/query.h"
#include "streamer/httpserver/responses.h"
#include "streamer/httpserver/texts.h"

namespace httpserver {

namespace {

// "http://host:port/a?b" -> "/a?b"; a bare authority gives "/".
std::optional<std::string> OriginForm(std::string_view target) {
  if (target.starts_with("/")) return std::string(target);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() &&
        std::string_view(target.substr(0, scheme.size())) == scheme) {
      std::string_view rest = target.substr(scheme.size());
      size_t start = rest.find_first_of("/?");
      if (start == std::string_view::npos) return std::string("/");
      std::string out = rest[start] == '/' ? "" : "/";
      out.append(rest.substr(start));
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

void Router::Handle(std::string path, Handler handler) {
  // Registering a path again replaces its earlier handler.
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

void Router::Serve(Response& res, Request& req) const {
  std::optional<std::string> target = OriginForm(req.target());
  if (!target) {
    PlainError(res, http::status::bad_request, text::kBadRequest);
    return;
  }
  // Handlers parse the target themselves, so they must see the rewritten form too.
  if (*target != std::string_view(req.target())) req.target(*target);

  std::string_view raw = *target;
  // The query is cut off before decoding, so an escaped %3F stays part of the path.
  raw = raw.substr(0, raw.find('?'));
  // A "+" in a path is a plain character; it means a blank only in a query.
  std::optional<std::string> path = PercentDecode(raw, false);
  if (!path) {
    PlainError(res, http::status::bad_request, text::kBadRequest);
    return;
  }
  auto it = routes_.find(*path);
  if (it == routes_.end()) {
    NotFound(res);
    return;
  }
  it->second(res, req);
}

}  // namespace httpserver
