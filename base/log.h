#pragma once
// One process-wide logger on standard error. Every line starts with the local
// date, the local time with microseconds and the source file:line of the call.
// The message follows, and a newline only where the message lacks one.
// A message is always one line: its control characters (line breaks
// included, but for that one final newline) and invalid UTF-8 bytes are
// escaped (base::EscapeLogText).
// Lines from concurrent threads never interleave. Where standard error is
// the journal's stream (base/journal.h), each line starts with its priority,
// "<3>", "<4>" or "<6>", which journald strips; elsewhere nothing is added.
#include <string_view>

#include <spdlog/spdlog.h>

#include "base/log_text.h"

namespace base {

// The process-wide logger; created on first use, safe from any thread.
spdlog::logger& Logger();

// Installs the line format described above. Called once by main; tests and
// tools get the same format on first use of Logger().
void SetupLogging();

namespace log_detail {
// A text's priority as the logger's level, and its format.
constexpr spdlog::level::level_enum Level(std::string_view) { return spdlog::level::info; }
constexpr spdlog::level::level_enum Level(const LogText& t) {
  return t.priority == Priority::Failure   ? spdlog::level::err
         : t.priority == Priority::Warning ? spdlog::level::warn
                                           : spdlog::level::info;
}
constexpr std::string_view Format(std::string_view text) { return text; }
constexpr std::string_view Format(const LogText& t) { return t.text; }
}  // namespace log_detail

}  // namespace base

// LOGF(text, args...): one line at the caller's file and line. text is a
// format (checked at compile time), a LogText's for a failure or a warning.
#define LOGF(text, ...)                                                                  \
  SPDLOG_LOGGER_CALL((&::base::Logger()), ::base::log_detail::Level(text),               \
                     ::base::log_detail::Format(text) __VA_OPT__(, ) __VA_ARGS__)
