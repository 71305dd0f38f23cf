// norvale: serves one Dhyana camera; see `norvale -h`.
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"
#include "cli/parser.h"
#include "cmd/norvale/build_settings.h"
#include "cmd/norvale/devices.h"
#include "cmd/norvale/serve.h"
#include "cmd/norvale/texts.h"
#include "cmd/norvale/version.h"
#include "streamer/dhyana/dhyanasdk/features.h"

int main(int argc, char** argv) {
  // Blocks of a quarter MiB and more come from mmap and go back to the
  // system when freed. Otherwise glibc raises that threshold after the first
  // such free, and every connection thread that once held a 4 MiB preview
  // keeps it in its own arena: hundreds of pollers grew the service by 600
  // MiB. Frame memory has its own pool and is not affected.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // A build time that is not a number is a broken build: stop before
  // looking at any argument.
  auto meta = norvale::NewBuildMeta(norvale::kBuildSettings, dhyanasdk::CameraModel);
  if (!meta) {
    LOGF(norvale::text::kBrokenBuild, meta.error().Message());
    return 2;
  }
  base::SetupLogging();

  bool structured = false;
  int64_t controlPort = 0, dataPort = 0, metaPort = 0, heartbeatInterval = 0;
  bool heartbeat = false;

  namespace text = norvale::text;
  cli::Parser parser("norvale");

  auto& version = parser.AddSubCommand("version", std::string(text::kVersionDescription));
  version.Flags.Bool(&structured, "structured", false, std::string(text::kStructuredHelp));
  version.Action = [&](const std::vector<std::string>&) { return norvale::Version(*meta, structured); };

  auto& serve = parser.AddSubCommand("serve", std::string(text::kServeDescription));
  serve.Flags.Int(&controlPort, "control-port", 22003, std::string(text::kControlPortHelp));
  serve.Flags.Int(&dataPort, "data-port", 22004, std::string(text::kDataPortHelp));
  serve.Flags.Int(&metaPort, "meta-port", 22005, std::string(text::kMetaPortHelp));
  serve.Flags.Bool(&heartbeat, "heartbeat", false, std::string(text::kHeartbeatHelp));
  serve.Flags.Int(&heartbeatInterval, "heartbeat-interval", 10, std::string(text::kHeartbeatIntervalHelp));
  serve.Action = [&](const std::vector<std::string>&) {
    return norvale::Serve(controlPort, dataPort, metaPort, *meta, heartbeat, heartbeatInterval);
  };

  auto& devices = parser.AddSubCommand("devices", std::string(text::kDevicesDescription));
  devices.Action = [](const std::vector<std::string>&) { return norvale::Devices(); };

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return parser.Run(args);
}
