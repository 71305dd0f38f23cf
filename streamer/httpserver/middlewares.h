#pragma once
// Middleware: request logging, the method guard and the same-origin guard.
// None keeps state.
#include <string>

#include "streamer/httpserver/http_types.h"

namespace httpserver {

// Logs "<method> <target>" (the target as received, with its query), then
// calls the wrapped handler.
Middleware RequestLogger();

// Calls the wrapped handler only when the request method equals method
// exactly (case-sensitive); otherwise answers 404 "404 page not found".
Middleware HTTPMethod(std::string method);

// Refuses a POST that carries an Origin header naming another origin than
// the service's own (scheme, host and port against the Host header) with 403
// "403 cross-origin request refused", without calling the wrapped handler. A
// browser sends Origin with every cross-site POST, also the "simple" ones it
// sends without asking first; curl, scripts and other services send none and
// pass, as do pages served by the service itself. Other methods pass.
Middleware SameOrigin();

// Whether origin ("http://host:port", as a browser sends it) names the
// service reached through host (the Host header). Host names compare without
// regard to case; a missing port is the scheme's default.
bool IsSameOrigin(std::string_view origin, std::string_view host);

}  // namespace httpserver
