// tcp_loopback: the ceiling for any stream over loopback on this machine. A
// sender process writes --blocks blocks of --block-bytes from one buffer to a
// receiver process over a plain TCP socket on 127.0.0.1; the receiver reads
// into one buffer and closes when it has everything. Prints one JSON object
// with the rate, timed from the first write to the receiver's close.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bench/common.h"

namespace {

int Listen(sockaddr_in* addr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) bench::Fatal("socket: {}", std::strerror(errno));
  *addr = {};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(addr), len) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
    bench::Fatal("listen on loopback: {}", std::strerror(errno));
  }
  return fd;
}

// Child: reads total bytes, then closes, which the sender sees as EOF.
[[noreturn]] void Receive(const sockaddr_in& addr, int64_t total, size_t block) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    bench::Fatal("connect: {}", std::strerror(errno));
  }
  std::vector<char> buf(block);
  while (total > 0) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) bench::Fatal("read: {}", n == 0 ? "early end of stream" : std::strerror(errno));
    total -= n;
  }
  close(fd);
  _exit(0);
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) bench::Fatal("write: {}", std::strerror(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags({{"blocks", "500"}, {"block-bytes", "8388608"}});
  flags.Parse(argc, argv);
  const int64_t blocks = flags.Int("blocks");
  const auto block = static_cast<size_t>(flags.Int("block-bytes"));
  if (blocks < 1 || block < 1) bench::Fatal("--blocks and --block-bytes must be positive");

  sockaddr_in addr;
  int listener = Listen(&addr);
  pid_t child = fork();
  if (child < 0) bench::Fatal("fork: {}", std::strerror(errno));
  if (child == 0) {
    close(listener);
    Receive(addr, blocks * static_cast<int64_t>(block), block);
  }
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) bench::Fatal("accept: {}", std::strerror(errno));

  std::vector<char> buf(block, 'x');
  const double start = bench::MonotonicSeconds();
  for (int64_t i = 0; i < blocks; ++i) WriteAll(fd, buf.data(), buf.size());
  char c;
  while (read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  const double seconds = bench::MonotonicSeconds() - start;
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::Fatal("receiver process failed");

  // Both ends: this process and the receiver it has waited for.
  double cpu = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage ru{};
    getrusage(who, &ru);
    cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  fmt::print(R"({{"blocks":{},"block_bytes":{},"seconds":{},"cpu_seconds":{},"fps":{},"gbps":{}}})" "\n",
             blocks, block, seconds, cpu, static_cast<double>(blocks) / seconds,
             static_cast<double>(blocks) * static_cast<double>(block) / seconds / 1e9);
  return 0;
}
