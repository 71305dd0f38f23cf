#include "streamer/httpserver/connection.h"

#include <ctime>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/chrono.h>

#include "streamer/httpserver/responses.h"
#include "streamer/httpserver/texts.h"

namespace httpserver {

namespace {

using boost::system::error_code;

std::string HttpDate() {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(std::time(nullptr)));
}

// The answer to a request that could not be read, or nothing when the
// connection should just be dropped (closed, truncated or timed out).
std::optional<Response> RejectionFor(const error_code& ec) {
  Response res;
  if (ec == http::error::header_limit) {
    PlainError(res, http::status::request_header_fields_too_large, text::kHeaderTooLarge);
  } else if (ec == http::error::body_limit) {
    PlainError(res, http::status::payload_too_large, text::kBodyTooLarge);
  } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
             ec != http::error::partial_message && ec != http::error::end_of_stream) {
    // What is left in the parser's own error category is malformed input. The two codes excluded
    // above share that category but mean the input ended early.
    PlainError(res, http::status::bad_request, text::kBadRequest);
  } else {
    return std::nullopt;
  }
  res.keep_alive(false);
  return res;
}

// Seconds a client refused for want of room should wait before it asks again.
constexpr std::string_view kRetryAfter = "1";

// No room for the connection: 503, and the connection closes.
void Refuse(Response& res) {
  PlainError(res, http::status::service_unavailable, text::kTooManyConnections);
  res.set(http::field::retry_after, kRetryAfter);
}

// Call it once the body is in place: prepare_payload derives Content-Length from it. The version
// goes first because keep_alive chooses the Connection header by it.
void Finish(Response& res, unsigned version, bool keepAlive) {
  res.version(version);
  res.set(http::field::date, HttpDate());
  res.keep_alive(keepAlive);
  res.prepare_payload();
}

// Writes the answer; for HEAD only its header. False when the write failed.
bool Write(FdStream& stream, Response& res, bool headOnly) {
  error_code ec;
  if (headOnly) {
    // The header still carries the Content-Length of the body that is not sent.
    http::response_serializer<http::string_body> sr{res};
    http::write_header(stream, sr, ec);
  } else {
    http::write(stream, res, ec);
  }
  return !ec;
}

}  // namespace

void RefuseUnasked(FdStream& stream) {
  // Owed an answer although nothing was asked: a client that asks later
  // reads it as the answer to its request.
  Response res;
  Refuse(res);
  Finish(res, 11, false);
  Write(stream, res, false);
}

void ServeConnection(FdStream& stream, const Router& router, const Limits& limits,
                     ConnectionHooks* hooks) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    const FdStream::Arrival arrival = buffer.size() == 0 ? stream.WaitRequest(limits.idleTimeout)
                                                         : FdStream::Arrival::Bytes;
    Admission next = arrival == FdStream::Arrival::Bytes ? Admission::Serve : Admission::Close;
    if (hooks) next = hooks->Arrived(arrival);
    if (next == Admission::Refuse) {
      RefuseUnasked(stream);
      return;
    }
    if (next != Admission::Serve) return;
    stream.SetTimeout(limits.ioTimeout);

    http::request_parser<http::string_body> parser;
    parser.header_limit(limits.headerLimit);
    parser.body_limit(limits.bodyLimit);

    error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (!ec && !parser.is_done()) {
      // A client that waits for leave to send its body (curl does for large
      // bodies) gets it now.
      auto expect = parser.get()[http::field::expect];
      if (parser.get().version() >= 11 && boost::beast::iequals(expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        http::write(stream, cont, ec);
      }
      if (!ec) http::read(stream, buffer, parser, ec);
    }
    if (ec) {
      if (auto res = RejectionFor(ec)) {
        Finish(*res, 11, false);
        if (Write(stream, *res, false)) stream.Linger();
      }
      return;
    }

    Request req = parser.release();
    Response res;
    bool keepAlive = req.keep_alive();
    const Admission admission = hooks ? hooks->BeginRequest(req) : Admission::Serve;
    switch (admission) {
      case Admission::Serve:
        router.Serve(res, req);
        break;
      case Admission::ServeAndClose:
        router.Serve(res, req);
        keepAlive = false;
        break;
      case Admission::Busy:
        PlainError(res, http::status::service_unavailable, text::kBusy);
        res.set(http::field::retry_after, kRetryAfter);
        break;
      case Admission::Refuse:
      case Admission::Close:
        Refuse(res);
        keepAlive = false;
        break;
    }
    Finish(res, req.version(), keepAlive);
    const bool written = Write(stream, res, req.method() == http::verb::head);
    if (hooks) hooks->EndRequest();
    if (written && !keepAlive && admission != Admission::Serve) stream.Linger();
    if (!written || !keepAlive) return;
  }
}

}  // namespace httpserver
