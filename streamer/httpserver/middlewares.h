#pragma once
// Middleware: request logging and the method guard. Neither keeps state.
#include <string>

#include "streamer/httpserver/http_types.h"

namespace httpserver {

// Logs "<method> <target>" (the target as received, with its query), then
// calls the wrapped handler.
Middleware RequestLogger();

// Calls the wrapped handler only when the request method equals method
// exactly (case-sensitive); otherwise answers 404 "404 page not found".
Middleware HTTPMethod(std::string method);

}  // namespace httpserver
