#pragma once
// Files served as they are, built into the binary from
// streamer/httpserver/assets/ (see cmake/Embed.cmake).
#include <string_view>

namespace httpserver::assets {

extern const std::string_view kIndexHtml;   // GET /
extern const std::string_view kAppJs;       // GET /app.js
extern const std::string_view kAppCss;      // GET /app.css
extern const std::string_view kOpenApiJson; // GET /openapi.json

}  // namespace httpserver::assets
