#pragma once
// The HTTP server's fixed texts: its log lines and the bodies of its error
// answers. Clients, operators, their log readers and the tests match on
// them, so each is kept byte for byte, odd wording included
// ("self.application.Stop() has returned", "404 page not found"): do not
// correct them. New texts go beside these, never in their place. The
// controller's own error texts, which these answers often carry, are in
// streamer/dhyana/texts.h. Failures and warnings among the log lines are
// LogTexts: the journal files them under their priority (base/log_text.h).
#include <string_view>

#include "base/log_text.h"

namespace httpserver::text {

// Log lines.
inline constexpr std::string_view kRequest = "{} {}";  // method, target
inline constexpr base::LogText kUnableToArm = base::LogText::Failure("unable to Arm: {}");
inline constexpr base::LogText kUnableToStop = base::LogText::Failure("unable to Stop: {}");
// A configuration that could not be read: the error alone.
inline constexpr base::LogText kNotParsedLog = base::LogText::Warning("{}");
inline constexpr std::string_view kStopReturned = "self.application.Stop() has returned";
inline constexpr base::LogText kUnableToReset = base::LogText::Failure("unable to Reset: {}");
inline constexpr std::string_view kResetReturned = "self.application.Reset() has returned";
inline constexpr base::LogText kConnectionsCut =
    base::LogText::Warning("shutting down: {} connections still open after {} ms cut; their handlers still finish");
inline constexpr base::LogText kCrossOriginRefusedLog =
    base::LogText::Warning("refused cross-origin request: origin {}, host {}");

// Bodies of the error answers (a newline follows each).
inline constexpr std::string_view kNotFound = "404 page not found";
inline constexpr std::string_view kMethodNotAllowed = "{} Method not allowed";  // 405
inline constexpr std::string_view kBadRequest = "400 Bad Request";
inline constexpr std::string_view kHeaderTooLarge = "431 Request Header Fields Too Large";
inline constexpr std::string_view kBodyTooLarge = "413 Request Entity Too Large";
inline constexpr std::string_view kTooManyConnections = "503 too many connections";
inline constexpr std::string_view kCrossOriginRefused = "403 cross-origin request refused";
inline constexpr std::string_view kNotParsed = "could not parse body";  // wraps the reader's error
inline constexpr std::string_view kUnknownQueryParameter = "unknown query parameter: {}";
inline constexpr std::string_view kBrokenEscape = "malformed query: a broken %-escape";
inline constexpr std::string_view kParameterTwice = "query parameter given twice: {}";
inline constexpr std::string_view kIntegerRange = "{} must be an integer from {} to {}";
inline constexpr std::string_view kNoFrameYet = "no frame yet";
inline constexpr std::string_view kLevelsTogether = "min and max must be given together";
inline constexpr std::string_view kMinBelowMax = "min must be below max";
inline constexpr std::string_view kUnknownPreviewFormat = "format must be png or raw";
inline constexpr std::string_view kLevelsOfPngOnly = "min and max apply to the PNG preview only";
// 503 with Retry-After: the route has as many requests in progress as it may.
inline constexpr std::string_view kBusy = "503 busy, try again";
// 503 with Retry-After: the preview's worker has no room, and no image of the
// same size and levels has been rendered yet.
inline constexpr std::string_view kPreviewBusy = "503 preview busy, try again";

// Errors of the listener (what serve reports when it cannot listen).
inline constexpr std::string_view kServerClosed = "http: Server closed";
inline constexpr std::string_view kListenFailed = "listen tcp :{}: {}: {}";  // port, call, cause
inline constexpr std::string_view kInvalidPort = "listen tcp :{}: invalid port";
inline constexpr std::string_view kAcceptFailed = "accept tcp :{}: {}";

}  // namespace httpserver::text
