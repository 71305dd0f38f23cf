/*
 * Answers control requests from what the detector controller reports. A handler makes its call,
 * leaves at the first failure with a plain error, and otherwise ends in a JSON body or an empty
 * success. A failure of the controller or of the marshalling becomes a 500 with the error's own
 * message; an unreadable configuration gives 400 and a wrong method 405. For the routes other than
 * /configuration the method is checked in the route table, before the handler runs.
 */
#include "streamer/httpserver/endpoints.h"

#include <utility>

#include "base/log.h"
#include "streamer/httpserver/responses.h"
#include "streamer/httpserver/texts.h"
#include "streamer/types/config_reader.h"
#include "streamer/types/json_writer.h"

namespace httpserver {

base::Result<std::string> MarshalStateResponse(const StateResponse& r) {
  types::JsonWriter w;
  w.BeginObject();
  w.Key("state");
  w.String(r.State);
  if (!r.Error.empty()) {
    w.Key("error");
    w.String(r.Error);
  }
  w.Key("build_meta");
  // The one step whose failure is checked: the half-written text is then dropped with the writer.
  if (auto ok = w.Write(r.BuildMeta); !ok) return base::Fail(ok.error());
  w.EndObject();
  return w.Take();
}

Endpoints::Endpoints(dhyana::Control& control, types::BuildMeta buildMeta)
    : control_(control), buildMeta_(std::move(buildMeta)) {}

void Endpoints::StateHandler(Response& res, const Request&) {
  // The typed state becomes the API's words here.
  const dhyana::State state = control_.State();
  // The word and the error text come from the one local copy, so they belong together even if the
  // controller moves on meanwhile.
  auto json = MarshalStateResponse({std::string(dhyana::String(state.Value)), state.ErrorText(), buildMeta_});
  if (!json) return PlainError(res, http::status::internal_server_error, json.error().Message());
  JsonBody(res, *json);
}

// This route is registered without a method filter, so the methods are told apart here; HEAD, for
// example, also gets the 405.
void Endpoints::ConfigurationHandler(Response& res, const Request& req) {
  std::string_view method = req.method_string();
  if (method == "GET") return ReadConfigurationHandler(res, req);
  if (method == "POST") return WriteConfigurationHandler(res, req);
  PlainError(res, http::status::method_not_allowed,
             fmt::format(text::kMethodNotAllowed, static_cast<int>(http::status::method_not_allowed)));
  res.set(http::field::allow, "GET, POST");  // a 405 names the methods the route takes
}

void Endpoints::ReadConfigurationHandler(Response& res, const Request&) {
  auto config = control_.Configuration();
  if (!config) return PlainError(res, http::status::internal_server_error, config.error().Message());
  auto json = types::Marshal(*config);
  if (!json) return PlainError(res, http::status::internal_server_error, json.error().Message());
  JsonBody(res, *json);
}

void Endpoints::WriteConfigurationHandler(Response& res, const Request& req) {
  auto config = types::ReadConfig(req.body());
  // A body that does not parse ends here, before the controller is called.
  if (!config) {
    auto err = base::Wrap(text::kNotParsed, config.error());
    LOGF(text::kNotParsedLog, err.Message());
    return PlainError(res, http::status::bad_request, err.Message());
  }
  // A configuration that parses but that the controller refuses is a 500, not a 400, and is not
  // logged here.
  if (auto ok = control_.Configure(*config); !ok)
    return PlainError(res, http::status::internal_server_error, ok.error().Message());
  EmptySuccess(res);
}

void Endpoints::ArmHandler(Response& res, const Request&) {
  if (auto ok = control_.Arm(); !ok) {
    LOGF(text::kUnableToArm, ok.error().Message());
    return PlainError(res, http::status::internal_server_error, ok.error().Message());
  }
  EmptySuccess(res);
}

void Endpoints::TriggerHandler(Response& res, const Request&) {
  // A failed trigger is told to the client only; arm, stop and reset also log theirs.
  if (auto ok = control_.Trigger(); !ok)
    return PlainError(res, http::status::internal_server_error, ok.error().Message());
  EmptySuccess(res);
}

void Endpoints::StopHandler(Response& res, const Request&) {
  if (auto ok = control_.Stop(); !ok) {
    LOGF(text::kUnableToStop, ok.error().Message());
    return PlainError(res, http::status::internal_server_error, ok.error().Message());
  }
  // Logged once the call has returned, which may be long after the request came.
  LOGF(text::kStopReturned);
  EmptySuccess(res);
}

void Endpoints::ResetHandler(Response& res, const Request&) {
  if (auto ok = control_.Reset(); !ok) {
    LOGF(text::kUnableToReset, ok.error().Message());
    return PlainError(res, http::status::internal_server_error, ok.error().Message());
  }
  LOGF(text::kResetReturned);
  EmptySuccess(res);
}

}  // namespace httpserver
