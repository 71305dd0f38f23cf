#include "base/log.h"

#include <memory>

#include <spdlog/sinks/stdout_sinks.h>

namespace base {

namespace {
constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S.%f %g:%#: %v";

std::shared_ptr<spdlog::logger> Make() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("norvale", sink);
  logger->set_pattern(kPattern, spdlog::pattern_time_type::local);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  return logger;
}
}  // namespace

spdlog::logger& Logger() {
  static std::shared_ptr<spdlog::logger> logger = Make();
  return *logger;
}

void SetupLogging() { Logger().set_pattern(kPattern, spdlog::pattern_time_type::local); }

}  // namespace base
