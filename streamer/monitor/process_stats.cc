#include "streamer/monitor/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "streamer/monitor/texts.h"

namespace monitor {

namespace {

base::Result<std::string> Slurp(const char* path) {
  std::ifstream in(path);
  if (!in) return base::Fail(base::Errorf(text::kNotRead, path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The entries of /proc/self/fd but the one that lists them; none where it
// cannot be listed.
std::optional<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const std::string own = std::to_string(::dirfd(dir));
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.' && own != e->d_name) ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

base::Result<ProcessStats> ProcessStats::Read() try {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

  auto stat = Slurp("/proc/self/stat");
  if (!stat) return base::Fail(stat.error());
  // The command name (field 2) may hold spaces and parentheses: count the
  // fields from the last ')'.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return base::Fail(base::Error(std::string(text::kUnexpectedStat)));
  std::istringstream fields(stat->substr(close + 1));
  std::string f;
  double starttime = 0;
  for (int i = 3; fields >> f; ++i) {  // field 3 is the state
    if (i == 22) {
      starttime = std::stod(f);
      break;
    }
  }

  auto statm = Slurp("/proc/self/statm");
  if (!statm) return base::Fail(statm.error());
  std::istringstream pages(*statm);
  double size = 0, resident = 0;
  pages >> size >> resident;

  auto sys = Slurp("/proc/stat");
  if (!sys) return base::Fail(sys.error());
  double bootTime = 0;
  if (size_t at = sys->find("\nbtime "); at != std::string::npos)
    bootTime = std::stod(sys->substr(at + 7));

  auto fds = OpenFds();
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
    return base::Fail(base::Errorf(text::kNotRead, "the open file limit"));

  ProcessStats out;
  out.openFds = fds;
  out.maxFds = static_cast<double>(files.rlim_cur);
  // Not /proc's utime and stime: they count whole clock ticks, which a young,
  // mostly idle process may not have reached.
  timespec cpu{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  out.cpuSeconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
  out.residentBytes = resident * page;
  out.startTimeSeconds = bootTime + starttime / ticks;
  return out;
} catch (const std::exception& e) {  // a field that is not a number
  return base::Fail(base::Errorf(text::kUnexpectedFigures, e.what()));
}

}  // namespace monitor
