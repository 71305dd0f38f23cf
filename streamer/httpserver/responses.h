#pragma once
// The three forms every answer takes.
#include <string_view>

#include "streamer/httpserver/http_types.h"

namespace httpserver {

// status, Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", and the message followed by one newline. Bytes of the message
// that are not UTF-8 are written as \xNN escapes, so the body is valid UTF-8.
void PlainError(Response& res, http::status status, std::string_view message);

// 200 with the JSON text followed by one newline, labelled as plain text.
void JsonBody(Response& res, std::string_view json);

// 200, empty body, no content type.
void EmptySuccess(Response& res);

// The router's answer for a path that is not served.
void NotFound(Response& res);

}  // namespace httpserver
