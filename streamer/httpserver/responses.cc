/*
 * Fills in status, content type and body for errors, JSON and empty successes. Each function
 * replaces the body, so it may follow a partly filled answer; other headers set earlier stay.
 */
#include "streamer/httpserver/responses.h"

#include <string>

#include "base/utf8.h"
#include "streamer/httpserver/texts.h"

namespace httpserver {

namespace {
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
}

void PlainError(Response& res, http::status status, std::string_view message) {
  res.result(status);
  res.set(http::field::content_type, kPlainText);
  res.set("X-Content-Type-Options", "nosniff");
  // The body is declared UTF-8; an error may quote bytes a client sent.
  res.body().assign(base::EscapeInvalidUtf8(message));
  res.body().push_back('\n');
}

void JsonBody(Response& res, std::string_view json) {
  res.result(http::status::ok);
  res.set(http::field::content_type, kPlainText);
  res.body().assign(json);
  res.body().push_back('\n');
}

void EmptySuccess(Response& res) {
  res.result(http::status::ok);
  // A type left from an earlier step would describe a body that is gone.
  res.erase(http::field::content_type);
  res.body().clear();
}

// Shared with the method guard, so a wrong method looks just like an unknown path.
void NotFound(Response& res) { PlainError(res, http::status::not_found, text::kNotFound); }

}  // namespace httpserver
