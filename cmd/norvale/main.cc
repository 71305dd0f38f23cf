// norvale: serves one Dhyana camera; see `norvale -h`.
#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"
#include "cli/parser.h"
#include "cmd/norvale/build_settings.h"
#include "cmd/norvale/devices.h"
#include "cmd/norvale/serve.h"
#include "cmd/norvale/version.h"
#include "streamer/dhyana/dhyanasdk/features.h"

int main(int argc, char** argv) {
  // A build time that is not a number is a broken build: stop before
  // looking at any argument.
  auto meta = norvale::NewBuildMeta(norvale::kBuildSettings, dhyanasdk::Camera);
  if (!meta) {
    LOGF("{}", meta.error().Message());
    return 2;
  }
  base::SetupLogging();

  bool structured = false;
  int64_t controlPort = 0, dataPort = 0, metaPort = 0, heartbeatInterval = 0;
  bool heartbeat = false;

  cli::Parser parser("norvale");

  auto& version = parser.AddSubCommand("version", "Outputs build version");
  version.Flags.Bool(&structured, "structured", false, "output build version as structured data");
  version.Action = [&](const std::vector<std::string>&) { return norvale::Version(*meta, structured); };

  auto& serve = parser.AddSubCommand("serve", "Starts the server (main functionality)");
  serve.Flags.Int(&controlPort, "control-port", 22003, "Control port (HTTP)");
  serve.Flags.Int(&dataPort, "data-port", 22004, "Data port (Quorvel ZMQ PUSH)");
  serve.Flags.Int(&metaPort, "meta-port", 22005, "Meta port (Quorvel ZMQ PUB)");
  serve.Flags.Bool(&heartbeat, "heartbeat", false,
                   "Makes the streamer send heartbeat pulses. Can be good to keep networks alive");
  serve.Flags.Int(&heartbeatInterval, "heartbeat-interval", 10, "How often to send heartbea message in seconds");
  serve.Action = [&](const std::vector<std::string>&) {
    return norvale::Serve(controlPort, dataPort, metaPort, *meta, heartbeat, heartbeatInterval);
  };

  auto& devices = parser.AddSubCommand("devices", "List devices");
  devices.Action = [](const std::vector<std::string>&) { return norvale::Devices(); };

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return parser.Run(args);
}
