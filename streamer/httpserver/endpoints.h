#pragma once
// The control endpoints: each turns one request into one call on the
// detector controller and its result into the answer. They keep no state of
// their own and take no locks; the controller serialises concurrent calls.
#include <string>

#include "streamer/dhyana/control.h"
#include "streamer/httpserver/http_types.h"
#include "streamer/types/build_meta.h"

namespace httpserver {

// The body of GET /state.
struct StateResponse {
  std::string State;
  std::string Error;  // left out of the JSON when empty
  types::BuildMeta BuildMeta;
};

base::Result<std::string> MarshalStateResponse(const StateResponse& r);

class Endpoints {
 public:
  // control must outlive the endpoints.
  Endpoints(dhyana::Control& control, types::BuildMeta buildMeta);

  void StateHandler(Response& res, const Request& req);
  // GET reads, POST writes, any other method: 405 with Allow: GET, POST.
  void ConfigurationHandler(Response& res, const Request& req);
  void ReadConfigurationHandler(Response& res, const Request& req);
  void WriteConfigurationHandler(Response& res, const Request& req);
  void ArmHandler(Response& res, const Request& req);
  void TriggerHandler(Response& res, const Request& req);
  void StopHandler(Response& res, const Request& req);
  void ResetHandler(Response& res, const Request& req);

 private:
  dhyana::Control& control_;
  const types::BuildMeta buildMeta_;
};

}  // namespace httpserver
