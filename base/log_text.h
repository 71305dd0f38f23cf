#pragma once
// LogText: a log line's text with the priority the journal files it under.
// A module's texts.h gives its failures and warnings this type, beside their
// words, so that which lines are which is decided there once; every other
// line's text is a plain std::string_view and is information. LOGF takes
// either. The words are the line's, byte for byte, whatever the priority.
#include <string_view>

namespace base {

// syslog's numbers: err, warning, info.
enum class Priority { Failure = 3, Warning = 4, Info = 6 };

struct LogText {
  std::string_view text;
  Priority priority = Priority::Info;

  // A failure: something the operator must see (an operation or an
  // acquisition failed, data was not delivered).
  static constexpr LogText Failure(std::string_view text) { return {text, Priority::Failure}; }
  // A warning: the service goes on, but not as it should (a clean-up step
  // failed, a limit was not raised, a request was refused).
  static constexpr LogText Warning(std::string_view text) { return {text, Priority::Warning}; }

  constexpr operator std::string_view() const { return text; }
};

}  // namespace base
