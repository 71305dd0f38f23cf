/*
 * Wraps handlers in checks that either pass a request on or answer it on the spot. Each factory
 * returns a function that takes the next handler by value and keeps it in the closure it gives
 * back, so a chain owns its parts. The same-origin check splits the Origin and the Host text with
 * one parser, so both sides follow the same rules.
 */
#include "streamer/httpserver/middlewares.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/beast/core/string.hpp>

#include "base/log.h"
#include "streamer/httpserver/responses.h"
#include "streamer/httpserver/texts.h"
#include "streamer/types/json_writer.h"

namespace httpserver {

namespace {

struct Authority {
  std::string_view host;
  std::string_view port;  // empty: the scheme's default
};

// "host", "host:port", "[v6]" or "[v6]:port"; nothing for anything else.
std::optional<Authority> SplitAuthority(std::string_view s) {
  // Text with a path, a query, user info or blanks is refused as a whole, not cut down to the part
  // that fits.
  if (s.empty() || s.find_first_of("/?#@ \t") != std::string_view::npos) return std::nullopt;
  size_t colon = std::string_view::npos;
  // Colons inside brackets belong to the IPv6 address, so a port can start only right after the
  // closing bracket: "[::1]:8080" splits there, and "[::1]" has no port.
  if (s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < s.size()) {
      if (s[close + 1] != ':') return std::nullopt;
      colon = close + 1;
    }
  } else {
    colon = s.rfind(':');
  }
  if (colon == std::string_view::npos) return Authority{s, {}};
  std::string_view port = s.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Ports compare as text later, so "0080" must become "80". For an empty port the search gives
  // npos, which min turns into 0; remove_prefix must not get more than the size.
  port.remove_prefix(std::min(port.find_first_not_of('0'), port.size()));
  return Authority{s.substr(0, colon), port};
}

// JSON quoting escapes line breaks and other control characters, so a header value stays within
// one log line.
std::string Quoted(std::string_view s) {
  std::string out;
  types::AppendJsonString(out, s);
  return out;
}

}  // namespace

bool IsSameOrigin(std::string_view origin, std::string_view host) {
  std::string_view defaultPort;
  for (auto [scheme, port] : {std::pair{"http://", "80"}, std::pair{"https://", "443"}}) {
    const std::string_view prefix(scheme);
    if (origin.size() > prefix.size() &&
        boost::beast::iequals(origin.substr(0, prefix.size()), prefix)) {
      origin.remove_prefix(prefix.size());
      defaultPort = port;
      break;
    }
  }
  if (defaultPort.empty()) return false;  // "null", or not an origin at all
  auto theirs = SplitAuthority(origin);
  auto ours = SplitAuthority(host);
  if (!theirs || !ours) return false;
  const auto port = [&](std::string_view p) { return p.empty() ? defaultPort : p; };
  return boost::beast::iequals(theirs->host, ours->host) && port(theirs->port) == port(ours->port);
}

Middleware RequestLogger() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Response& res, const Request& req) {
      LOGF(text::kRequest, std::string_view(req.method_string()), std::string_view(req.target()));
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

Middleware SameOrigin() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Response& res, const Request& req) {
      if (req.method() != http::verb::post || req.count(http::field::origin) == 0) {
        next(res, req);
        return;
      }
      const auto hosts = req.equal_range(http::field::host);
      // With no Host header, or several, there is no single name to compare against, so a POST
      // with an Origin is then refused.
      const bool oneHost = std::distance(hosts.first, hosts.second) == 1;
      const std::string_view host = oneHost ? std::string_view(hosts.first->value()) : "";
      const auto origins = req.equal_range(http::field::origin);
      // Each Origin field has to match; one foreign value among several is enough to refuse the
      // request.
      for (auto it = origins.first; it != origins.second; ++it) {
        if (oneHost && IsSameOrigin(it->value(), host)) continue;
        LOGF(text::kCrossOriginRefusedLog, Quoted(it->value()), Quoted(host));
        PlainError(res, http::status::forbidden, text::kCrossOriginRefused);
        return;
      }
      next(res, req);
    };
  };
}

}  // namespace httpserver
