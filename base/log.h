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
//
// The logger itself (spdlog) stays in log.cc: a caller sees only fmt.
#include <string_view>

#include <fmt/core.h>

#include "base/errorf.h"  // an Error formats as its message
#include "base/log_text.h"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace base {

// The process-wide logger; created on first use, safe from any thread.
spdlog::logger& Logger();

// Installs the line format described above. Called once by main; tests and
// tools get the same format on first use of Logger().
void SetupLogging();

// Writes one line of that priority, formatted from format and args, as the
// call at file:line.
void WriteLog(Priority priority, const char* file, int line, fmt::string_view format,
              fmt::format_args args);

namespace log_detail {
// A text's priority, and its format.
constexpr Priority PriorityOf(std::string_view) { return Priority::Info; }
constexpr Priority PriorityOf(const LogText& t) { return t.priority; }
constexpr std::string_view Format(std::string_view text) { return text; }
constexpr std::string_view Format(const LogText& t) { return t.text; }

template <typename... Args>
void Log(Priority priority, const char* file, int line, fmt::format_string<Args...> format,
         Args&&... args) {
  WriteLog(priority, file, line, format, fmt::make_format_args(args...));
}
}  // namespace log_detail

}  // namespace base

// LOGF(text, args...): one line at the caller's file and line. text is a
// format (checked at compile time), a LogText's for a failure or a warning.
#define LOGF(text, ...)                                                                 \
  ::base::log_detail::Log(::base::log_detail::PriorityOf(text), __FILE__, __LINE__,     \
                          ::base::log_detail::Format(text) __VA_OPT__(, ) __VA_ARGS__)
