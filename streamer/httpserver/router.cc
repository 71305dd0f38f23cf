/*
 * Maps a request's target to the handler registered for its path. Find and Serve resolve the
 * target by the same steps: OriginForm strips scheme and host, PathOf cuts the query and decodes
 * the rest, and the map is searched for an exact match. Find leaves the request as it is and
 * reports each failure as null.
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

// The unescaped path of a target in origin form; none when it has a broken escape.
std::optional<std::string> PathOf(std::string_view target) {
  // Cuts at "?" before decoding, so "%3F" stays part of the path; a plus sign stays a plus.
  return PercentDecode(target.substr(0, target.find('?')), false);
}

}  // namespace

void Router::Handle(std::string path, Handler handler, RoutePolicy policy) {
  auto it = routes_.find(path);
  // Registering a path again replaces its handler and policy but keeps its id, so ids stay dense,
  // from 0 to RouteCount() - 1.
  const size_t id = it != routes_.end() ? it->second.id : routes_.size();
  routes_.insert_or_assign(std::move(path), Route{std::move(handler), policy, id});
}

const Router::Route* Router::Find(const Request& req) const {
  std::optional<std::string> target = OriginForm(req.target());
  if (!target) return nullptr;
  std::optional<std::string> path = PathOf(*target);
  if (!path) return nullptr;
  auto it = routes_.find(*path);
  // Points into the map, so it holds until that route is removed or the Router is destroyed.
  return it == routes_.end() ? nullptr : &it->second;
}

void Router::Serve(Response& res, Request& req) const {
  std::optional<std::string> target = OriginForm(req.target());
  if (!target) {
    PlainError(res, http::status::bad_request, text::kBadRequest);
    return;
  }
  // Handlers parse req.target() themselves and so see the path and query form.
  if (*target != std::string_view(req.target())) req.target(*target);

  std::optional<std::string> path = PathOf(*target);
  if (!path) {
    PlainError(res, http::status::bad_request, text::kBadRequest);
    return;
  }
  auto it = routes_.find(*path);
  if (it == routes_.end()) {
    NotFound(res);
    return;
  }
  it->second.handler(res, req);
}

}  // namespace httpserver
