/*
 * Recognises the journal's stream by parsing JOURNAL_STREAM and comparing both numbers with what
 * fstat reports for the descriptor. A missing variable, a malformed value or a failed fstat all
 * count as no journal, which leaves JournalPrefix empty.
 */
#include "base/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace base {

namespace {

// One decimal number of JOURNAL_STREAM, the whole of text.
bool Number(std::string_view text, uintmax_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first non-digit, so the end check refuses "12x"; a number too large
  // for uintmax_t sets ec.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool IsJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  const std::string_view value(env);
  const size_t colon = value.find(':');
  uintmax_t dev = 0, ino = 0;
  // "8:1234" gives dev 8 and ino 1234; "8:12:3" fails, as "12:3" is not one number.
  if (colon == std::string_view::npos || !Number(value.substr(0, colon), dev) ||
      !Number(value.substr(colon + 1), ino))
    return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino;
}

std::string_view PriorityPrefix(Priority priority) {
  switch (priority) {
    case Priority::Failure: return "<3>";
    case Priority::Warning: return "<4>";
    case Priority::Info: return "<6>";
  }
  return "<6>";
}

std::string_view JournalPrefix(int fd, Priority priority) {
  return IsJournalStream(fd) ? PriorityPrefix(priority) : std::string_view();
}

}  // namespace base
