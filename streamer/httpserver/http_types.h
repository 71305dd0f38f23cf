#pragma once
// The shapes shared by the router, the middleware and the handlers.
#include <functional>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace httpserver {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Fills the response for one request. Called on the connection's own thread;
// several handlers may run at once.
using Handler = std::function<void(Response&, const Request&)>;

// Takes a handler and returns a handler that wraps it.
using Middleware = std::function<Handler(Handler)>;

}  // namespace httpserver
