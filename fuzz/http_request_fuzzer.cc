// Any bytes a client can send on the control port, through the server's own
// connection handling, router, middleware and endpoints (the operator's
// routes included), in front of a fake controller. The input arrives on a socket pair and its sending side is then
// closed, so every request in it is served and the connection ends. Every
// answer must be valid UTF-8 text (ASCII header fields, UTF-8 bodies), and so
// must every log line.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <utility>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "base/errorf.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "fuzz/fuzz_checks.h"
#include "streamer/dhyana/control.h"
#include "streamer/monitor/telemetry.h"
#include "streamer/httpserver/connection.h"
#include "streamer/httpserver/endpoints.h"
#include "streamer/httpserver/http_server.h"
#include "streamer/httpserver/monitor_endpoints.h"
#include "streamer/httpserver/router.h"
#include "streamer/types/detector_config.h"

namespace {

// Keeps the last configuration; answers like an idle controller with no
// receiver, and refuses a configuration whose first feature is unknown.
class FakeControl : public dhyana::Control {
 public:
  base::Result<void> Arm() override {
    return base::Fail(base::Error("could not arm: 0 receiver connected, must be 1 and only 1"));
  }
  base::Result<types::Config> Configuration() override {
    base::MutexLock lock(mu_);
    types::Config c = config_;
    c.DetectorConfig.Features.push_back({"ExposureTime", 10.0});
    return c;
  }
  base::Result<void> Configure(const types::Config& config) override {
    if (!config.DetectorConfig.Features.empty() && config.DetectorConfig.Features[0].FeatureName != "ExposureTime") {
      return base::Fail(base::Errorf("could not apply configuration: invalid configuration - unknown feature: {}",
                                     config.DetectorConfig.Features[0].FeatureName));
    }
    base::MutexLock lock(mu_);
    config_ = config;
    return {};
  }
  base::Result<void> Reset() override { return base::Fail(base::Error("cannot Reset a non-existing error")); }
  dhyana::State State() override { return {}; }
  void Subscribe(dhyana::StateObserver& observer) override { observer.StateRecorded({}); }
  base::Result<void> Stop() override { return {}; }
  base::Result<void> Trigger() override {
    return base::Fail(base::Error("could not send trigger(s) because of bad state"));
  }

 private:
  base::Mutex mu_;
  types::Config config_ GUARDED_BY(mu_);
};

// Formats each log line as the service writes it and checks it is UTF-8.
class CheckingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const std::string_view text(line.data(), line.size());
    fuzz::Check(base::FirstInvalidUtf8(text) == text.size(), "log line not UTF-8", text);
  }
  void flush_() override {}
};

struct Service {
  FakeControl app;
  httpserver::Endpoints endpoints{app, types::BuildMeta{"1.0", 0, "https://example.org", "abc", "Dhyana"}};
  monitor::Telemetry telemetry;
  httpserver::MonitorEndpoints monitor{telemetry, {"1.0", "abc"}};
  httpserver::Router router;
  httpserver::Limits limits;

  Service() {
    httpserver::RegisterRoutes(router, endpoints, &monitor);
    // Nothing in an input can make the server wait long: its end is closed.
    limits.idleTimeout = std::chrono::seconds(1);
    limits.ioTimeout = std::chrono::seconds(1);
    base::Logger().sinks().assign(1, std::make_shared<CheckingSink>());
    base::SetupLogging();
  }
};

// Sends input on fd, closes the sending side and reads until the server
// closes; both at once, so neither side waits on a full socket buffer.
std::string Exchange(int fd, std::string_view input) {
  std::string answers;
  size_t sent = 0;
  if (input.empty()) ::shutdown(fd, SHUT_WR);
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < input.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 5000) <= 0) fuzz::Broken("the server neither answered nor hung up within 5 s");
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();  // the server hung up
      if (sent == input.size()) ::shutdown(fd, SHUT_WR);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        answers.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return answers;
      }
    }
  }
}

// The client side on a thread of its own that lives for the process (a
// thread per input costs more than the input under ASan).
class Client {
 public:
  Client() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

  // Starts the exchange of input on fd; Answers waits for its end.
  void Start(int fd, std::string_view input) {
    base::MutexLock lock(mu_);
    fd_ = fd;
    input_ = input;
    busy_ = true;
    cv_.NotifyAll();
  }
  std::string Answers() {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !busy_; });
    return std::move(answers_);
  }

 private:
  void Loop(std::stop_token stop) {
    base::MutexLock lock(mu_);
    while (cv_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return busy_ && fd_ >= 0; })) {
      const int fd = std::exchange(fd_, -1);
      const std::string_view input = input_;
      lock.Unlock();
      std::string answers = Exchange(fd, input);
      lock.Lock();
      answers_ = std::move(answers);
      busy_ = false;
      cv_.NotifyAll();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::string_view input_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  std::string answers_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: starts after the members it uses
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service* service = new Service;  // both live for the process, as the server does
  static Client* client = new Client;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fuzz::Broken("socketpair failed");
  client->Start(fds[0], {reinterpret_cast<const char*>(data), size});
  {
    httpserver::FdStream stream(fds[1], service->limits.ioTimeout);  // owns and closes fds[1]
    httpserver::ServeConnection(stream, service->router, service->limits);
  }
  const std::string answers = client->Answers();
  ::close(fds[0]);
  // Text answers only: no frame has reached the preview, so no image is served.
  if (answers.find("Content-Type: image/") == std::string::npos) {
    fuzz::Check(base::FirstInvalidUtf8(answers) == answers.size(), "an answer is not UTF-8", answers);
  }
  return 0;
}
