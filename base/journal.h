#pragma once
// The journal's priority prefixes. Under systemd, a service's standard error
// (and output) may be a stream to journald, which then files each line under
// the syslog priority its "<N>" prefix names and strips the prefix. systemd
// says which stream it is in JOURNAL_STREAM ("device:inode", decimal); a
// descriptor is that stream only while its own device and inode match, so a
// redirected or inherited variable changes nothing.
#include <string_view>

#include "base/log_text.h"

namespace base {

// Whether fd is the stream JOURNAL_STREAM names; read from the environment
// and fstat at each call.
bool IsJournalStream(int fd);

// "<3>", "<4>" or "<6>" for the priority where fd is the journal's stream;
// empty otherwise, so that the lines stay as they are everywhere else.
std::string_view JournalPrefix(int fd, Priority priority);

// The prefix alone, whatever fd is.
std::string_view PriorityPrefix(Priority priority);

}  // namespace base
