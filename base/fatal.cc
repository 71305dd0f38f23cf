/*
 * Prints one line with explicit lengths, since a string_view need not be null-terminated, then
 * exits without running destructors or atexit handlers.
 */
#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "base/journal.h"

namespace base {

void Fatal(std::string_view message) {
  const std::string_view prefix = JournalPrefix(2, Priority::Failure);
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace base
