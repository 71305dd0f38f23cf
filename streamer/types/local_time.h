#pragma once
// A whole-second instant broken down in the process's local time zone, and
// its two printed forms.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace types {

struct LocalTime {
  int64_t Year = 1970;
  int Month = 1;  // 1..12
  int Day = 1;    // 1..31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Offset = 0;     // seconds east of UTC
  std::string Zone;   // abbreviation, e.g. "UTC" or "CET"

  // The instant unixSeconds after 1970-01-01 00:00:00 UTC in the local zone.
  // Instants the C library cannot place in a zone are shown in UTC.
  static LocalTime FromUnix(int64_t unixSeconds);

  // "2006-01-02 15:04:05 -0700 MST".
  std::string String() const;
  // "2006-01-02T15:04:05Z" or "...+01:00"; fails for a year outside [0, 9999].
  base::Result<std::string> RFC3339() const;
};

}  // namespace types
