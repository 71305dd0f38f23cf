#pragma once
// One process-wide logger on standard error. Every line starts with the local
// date, the local time with microseconds and the source file:line of the call.
// The message follows, and a newline only where the message lacks one.
// A message is always one line: its control characters (line breaks
// included, but for that one final newline) and invalid UTF-8 bytes are
// escaped (base::EscapeLogText).
// Lines from concurrent threads never interleave.
//
// The logger itself (spdlog) stays in log.cc: a caller sees only fmt.
#include <fmt/core.h>

#include "base/errorf.h"  // an Error formats as its message

namespace spdlog {
class logger;
}  // namespace spdlog

namespace base {

// The process-wide logger; created on first use, safe from any thread.
spdlog::logger& Logger();

// Installs the line format described above. Called once by main; tests and
// tools get the same format on first use of Logger().
void SetupLogging();

// Writes one line, formatted from format and args, as the call at file:line.
void WriteLog(const char* file, int line, fmt::string_view format, fmt::format_args args);

template <typename... Args>
void Log(const char* file, int line, fmt::format_string<Args...> format, Args&&... args) {
  WriteLog(file, line, format, fmt::make_format_args(args...));
}

}  // namespace base

// LOGF("format {}", args...): one line at the caller's file and line.
#define LOGF(...) ::base::Log(__FILE__, __LINE__, __VA_ARGS__)
