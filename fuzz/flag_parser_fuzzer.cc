// The command line as the program declares it, on any arguments: the input is
// split at NUL bytes into up to 32 arguments. Run must end with status 0 or 2
// (the actions here succeed), print something for a usage error, and never
// crash or throw.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cli/parser.h"
#include "fuzz/fuzz_checks.h"

// Builds a fresh parser for each input, with output caught in string streams and actions that only
// count their runs, so Run's status can be compared with what happened.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Starts with one empty argument, and a NUL opens the next: bytes a, NUL, NUL, b give "a", ""
  // and "b". A NUL met when there are already 32 arguments ends the split, and the rest of the
  // input is dropped.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != 0) {
      args.back().push_back(static_cast<char>(data[i]));
    } else if (args.size() < 32) {
      args.emplace_back();
    } else {
      break;
    }
  }
  // Without this, empty input would be one empty argument, and a command line with no arguments
  // would never be tried.
  if (size == 0) args.clear();

  std::ostringstream out, err;
  bool structured = false, heartbeat = false;
  int64_t controlPort = 0, dataPort = 0, metaPort = 0, interval = 0;
  int ran = 0;
  cli::Parser parser("norvale", out, err);
  auto& version = parser.AddSubCommand("version", "Outputs build version");
  version.Flags.Bool(&structured, "structured", false, "output build version as structured data");
  version.Action = [&](const std::vector<std::string>&) -> base::Result<void> { ++ran; return {}; };
  auto& serve = parser.AddSubCommand("serve", "Starts the server (main functionality)");
  serve.Flags.Int(&controlPort, "control-port", 22003, "Control port (HTTP)");
  serve.Flags.Int(&dataPort, "data-port", 22004, "Data port (Quorvel ZMQ PUSH)");
  serve.Flags.Int(&metaPort, "meta-port", 22005, "Meta port (Quorvel ZMQ PUB)");
  serve.Flags.Bool(&heartbeat, "heartbeat", false, "Makes the streamer send heartbeat pulses");
  serve.Flags.Int(&interval, "heartbeat-interval", 10, "How often to send heartbea message in seconds");
  serve.Action = [&](const std::vector<std::string>& rest) -> base::Result<void> {
    fuzz::Check(rest.empty(), "an action got left-over arguments");
    ++ran;
    return {};
  };
  auto& devices = parser.AddSubCommand("devices", "List devices");
  devices.Action = [&](const std::vector<std::string>&) -> base::Result<void> { ++ran; return {}; };

  const int status = parser.Run(args);
  fuzz::Check(status == 0 || status == 2, "status other than 0 or 2", std::to_string(status));
  fuzz::Check(ran <= 1, "more than one action ran");
  // Only out is looked at, so a message on err alone does not satisfy this check.
  if (status == 2) fuzz::Check(!out.str().empty(), "a usage error without a usage page");
  // Success without an action is accepted only if something was printed to out.
  if (status == 0 && ran == 0) fuzz::Check(!out.str().empty(), "neither an action nor help");
  return 0;
}
