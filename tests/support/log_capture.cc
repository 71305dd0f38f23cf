/*
 * Keeps log messages in memory so that tests can check them. While a LogCapture lives, its sink
 * sits in the shared logger and appends the bare text of each message it receives. Lookups and
 * clearing take the same lock as the appending, so they may run while other threads log.
 */
#include "tests/support/log_capture.h"

#include <algorithm>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "base/log.h"

namespace testsupport {

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  mutable std::mutex linesMu;
  std::vector<std::string> lines;  // guarded by linesMu

  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(linesMu);
    lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  base::Logger().sinks().push_back(sink_);
}

// The logger's sink list is changed without a lock, here and in the constructor, so no other
// thread may be logging at that moment.
LogCapture::~LogCapture() { std::erase(base::Logger().sinks(), sink_); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(sink_->linesMu);
  return sink_->lines;
}

int LogCapture::Count(const std::string& line) const {
  std::lock_guard lock(sink_->linesMu);
  return static_cast<int>(std::count(sink_->lines.begin(), sink_->lines.end(), line));
}

int LogCapture::Find(const std::string& text) const {
  std::lock_guard lock(sink_->linesMu);
  for (size_t i = 0; i < sink_->lines.size(); ++i) {
    // A prefix is enough here, whereas Count compares whole lines.
    if (sink_->lines[i].starts_with(text)) return static_cast<int>(i);
  }
  return -1;
}

void LogCapture::Clear() {
  std::lock_guard lock(sink_->linesMu);
  sink_->lines.clear();
}

}  // namespace testsupport
