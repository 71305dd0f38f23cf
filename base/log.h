#pragma once
// One process-wide logger on standard error. Every line starts with the local
// date, the local time with microseconds and the source file:line of the call.
// The message follows, and a newline only where the message lacks one.
// A message is always one line: its control characters (line breaks
// included, but for that one final newline) and invalid UTF-8 bytes are
// escaped (base::EscapeLogText).
// Lines from concurrent threads never interleave.
#include <spdlog/spdlog.h>

namespace base {

// The process-wide logger; created on first use, safe from any thread.
spdlog::logger& Logger();

// Installs the line format described above. Called once by main; tests and
// tools get the same format on first use of Logger().
void SetupLogging();

}  // namespace base

// LOGF("format {}", args...): one line at the caller's file and line.
#define LOGF(...) SPDLOG_LOGGER_CALL((&::base::Logger()), ::spdlog::level::info, __VA_ARGS__)
