#pragma once
// StateFile: the configuration the service last applied, kept in a folder
// (NORVALE_STATE_DIR) so that a restart comes back with it. One file per
// camera, named after its index (camera-0.json), holding the configuration
// as a POST /configuration body reads it: an operator can read it, and post
// it by hand.
//
// A save is atomic: a reader (the next start) finds the old file or the new
// one whole, also after a power cut: the text goes to a temporary file in
// the same folder, which is synced, renamed over the file, and the folder
// synced. Not thread-safe: one caller at a time (PersistedControl orders
// them).
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "streamer/types/detector_config.h"

namespace norvale {

class StateFile {
 public:
  // The largest file Load reads; anything longer is not a saved state.
  static constexpr size_t kMaxBytes = 1024 * 1024;

  StateFile(std::string dir, uint32_t camera);

  const std::string& Path() const { return path_; }
  // The saved configuration; nothing when there is no file. An error, whose
  // message is the reason, when the file cannot be read or is not a
  // configuration.
  base::Result<std::optional<types::Config>> Load() const;
  // Writes config over the file, atomically (above).
  base::Result<void> Save(const types::Config& config) const;
  // Renames the file aside, to Path() + ".bad-" and the UTC time (and a
  // count when that name is taken), and returns the new name.
  base::Result<std::string> SetAside() const;

 private:
  std::string dir_;
  std::string path_;
};

// config as the text of a POST /configuration body: streamer_config,
// detector_config as the list of {"feature","value"} in its order, and
// receiver_config. It reads back as the same configuration.
base::Result<std::string> ConfigBody(const types::Config& config);

}  // namespace norvale
