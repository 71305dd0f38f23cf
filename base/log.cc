#include "base/log.h"

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/journal.h"
#include "base/utf8.h"

namespace base {

namespace {

// "%*" is the message without one trailing newline: the pattern's own line
// end then adds a newline only where the message lacks one.
constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S.%f %g:%#: %*";

class MessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    spdlog::string_view_t text = msg.payload;
    if (text.size() > 0 && text.data()[text.size() - 1] == '\n') text = {text.data(), text.size() - 1};
    // One message, one line, readable as UTF-8: text from the network (a
    // request target, a configuration value quoted in a line or an error)
    // can neither make a line unreadable nor start a forged one.
    const std::string_view view(text.data(), text.size());
    if (!NeedsLogEscape(view)) {
      dest.append(text.data(), text.data() + text.size());
    } else {
      const std::string escaped = EscapeLogText(view);
      dest.append(escaped.data(), escaped.data() + escaped.size());
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<MessageFlag>(); }
};

// "%J": the line's priority for the journal, from its level.
class PriorityFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const Priority p = msg.level >= spdlog::level::err    ? Priority::Failure
                       : msg.level == spdlog::level::warn ? Priority::Warning
                                                          : Priority::Info;
    const std::string_view prefix = PriorityPrefix(p);
    dest.append(prefix.data(), prefix.data() + prefix.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<PriorityFlag>(); }
};

// The journal gets the priority before each line; any other standard error
// the lines alone. Decided when the format is installed.
std::unique_ptr<spdlog::formatter> Formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  const std::string pattern = IsJournalStream(2) ? std::string("%J") + kPattern : std::string(kPattern);
  f->add_flag<MessageFlag>('*').add_flag<PriorityFlag>('J').set_pattern(pattern);
  return f;
}

std::shared_ptr<spdlog::logger> Make() {
  // The _mt sink writes each formatted line under one lock, whole.
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("norvale", sink);
  logger->set_formatter(Formatter());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  return logger;
}

}  // namespace

spdlog::logger& Logger() {
  static std::shared_ptr<spdlog::logger> logger = Make();
  return *logger;
}

void SetupLogging() { Logger().set_formatter(Formatter()); }

}  // namespace base
