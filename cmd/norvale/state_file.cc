/*
 * Keeps a configuration as JSON text on disk. Save has ConfigBody build the text, writes it to a
 * temporary file and renames that over the real one; Load reads the file back through
 * types::ReadConfig, and SetAside moves an unusable file out of the way. Failed system calls go
 * through SysError, which keeps the errno value as the error's code.
 */
#include "cmd/norvale/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "cmd/norvale/texts.h"
#include "streamer/types/config_reader.h"
#include "streamer/types/json_writer.h"

namespace norvale {

namespace {

base::Error SysError(std::string_view op, const std::string& path, int err) {
  return base::Error::WithCode(fmt::format(text::kStateFileCall, op, path, std::strerror(err)), err);
}

// Closes the descriptor when it goes.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

StateFile::StateFile(std::string dir, uint32_t camera)
    : dir_(std::move(dir)), path_(fmt::format("{}/camera-{}.json", dir_, camera)) {}

base::Result<std::optional<types::Config>> StateFile::Load() const {
  Fd f{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    // Only a missing file means that nothing was saved; a denied permission, for example, is an
    // error.
    if (errno == ENOENT) return std::optional<types::Config>{};
    return base::Fail(SysError("open", path_, errno));
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(SysError("read", path_, errno));
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    // Checked after each append, so the text never grows past the limit by more than one chunk:
    // 1048576 bytes pass, one more fails.
    if (text.size() > kMaxBytes) return base::Fail(base::Errorf(text::kStateFileTooLarge, kMaxBytes));
  }
  auto config = types::ReadConfig(text);
  if (!config) return base::Fail(base::Wrap(text::kStateFileNotParsed, config.error()));
  return std::optional<types::Config>(std::move(*config));
}

base::Result<void> StateFile::Save(const types::Config& config) const {
  auto body = ConfigBody(config);
  if (!body) return base::Fail(body.error());
  body->push_back('\n');
  // In the same folder, since rename cannot cross file systems. What a failed save leaves under
  // this name is truncated by the next one.
  const std::string temporary = path_ + ".new";
  {
    Fd f{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0) return base::Fail(SysError("open", temporary, errno));
    for (size_t done = 0; done < body->size();) {
      // A write may take only part of the text; done marks where the next one goes on.
      const ssize_t n = ::write(f.fd, body->data() + done, body->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(SysError("write", temporary, errno));
      done += static_cast<size_t>(n);
    }
    // Synced before the rename: otherwise a power cut could leave the final name on a file whose
    // data never reached the disk.
    if (::fsync(f.fd) != 0) return base::Fail(SysError("fsync", temporary, errno));
    const int fd = f.fd;
    // Given up first, so that the destructor does not close the same number again after the
    // explicit close, whose result is checked.
    f.fd = -1;
    if (::close(fd) != 0) return base::Fail(SysError("close", temporary, errno));
  }
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    // Kept because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temporary.c_str());
    return base::Fail(SysError("rename", path_, err));
  }
  // The rename itself reaches the disk with the folder's entry.
  Fd d{::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // The new file is already in place here: an error from now on means it may not survive a power
  // cut, not that the old one remains.
  if (d.fd < 0) return base::Fail(SysError("open", dir_, errno));
  if (::fsync(d.fd) != 0) return base::Fail(SysError("fsync", dir_, errno));
  return {};
}

base::Result<std::string> StateFile::SetAside() const {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = fmt::format("{}.bad-{}", path_, stamp);
  std::string aside = base;
  struct stat st {};
  // rename would replace an existing file, so names are tried until lstat finds none: the stamp
  // alone, then with .1, then .2. A dangling link counts as taken too.
  for (int n = 1; ::lstat(aside.c_str(), &st) == 0; ++n) aside = fmt::format("{}.{}", base, n);
  if (::rename(path_.c_str(), aside.c_str()) != 0) return base::Fail(SysError("rename", path_, errno));
  return aside;
}

base::Result<std::string> ConfigBody(const types::Config& config) {
  types::JsonWriter w;
  w.BeginObject();
  w.Key("streamer_config");
  w.Write(config.StreamerConfig);
  w.Key("detector_config");
  w.BeginArray();
  // A list keeps the order of the features and any repeated name.
  for (const types::DetectorFeature& f : config.DetectorConfig.Features) {
    w.BeginObject();
    w.Key("feature");
    w.String(f.FeatureName);
    w.Key("value");
    if (auto ok = w.Write(f.Value); !ok) return base::Fail(ok.error());
    w.EndObject();
  }
  w.EndArray();
  w.Key("receiver_config");
  if (auto ok = w.Write(config.ReceiverConfig); !ok) return base::Fail(ok.error());
  w.EndObject();
  return w.Take();
}

}  // namespace norvale
