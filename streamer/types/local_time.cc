#include "streamer/types/local_time.h"

#include <ctime>
#include <cstdlib>

#include <fmt/format.h>

#include "streamer/types/texts.h"

namespace types {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// civil_from_days), valid over the whole int64 range used here.
void CivilFromDays(int64_t z, int64_t& year, int& month, int& day) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// A year as at least four digits, with a leading minus when negative.
// Years stay within about 3e11 of zero, so negating cannot overflow.
std::string YearText(int64_t y) { return y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y); }

}  // namespace

LocalTime LocalTime::FromUnix(int64_t unixSeconds) {
  LocalTime t;
  t.Zone = "UTC";
  const time_t tt = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&tt, &tm) != nullptr) {
    t.Offset = static_cast<int>(tm.tm_gmtoff);
    if (tm.tm_zone != nullptr) t.Zone = tm.tm_zone;
  }
  // Shifting by the offset cannot overflow: it is checked before adding.
  int64_t local = unixSeconds;
  if ((t.Offset > 0 && local > INT64_MAX - t.Offset) || (t.Offset < 0 && local < INT64_MIN - t.Offset)) {
    t.Offset = 0;
    t.Zone = "UTC";
  }
  local += t.Offset;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t secs = local % kSecondsPerDay;
  if (secs < 0) secs += kSecondsPerDay;
  CivilFromDays(days, t.Year, t.Month, t.Day);
  t.Hour = static_cast<int>(secs / 3600);
  t.Minute = static_cast<int>(secs / 60 % 60);
  t.Second = static_cast<int>(secs % 60);
  return t;
}

std::string LocalTime::String() const {
  const int off = std::abs(Offset);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}{:02} {}", YearText(Year), Month, Day, Hour,
                     Minute, Second, Offset < 0 ? '-' : '+', off / 3600, off / 60 % 60, Zone);
}

base::Result<std::string> LocalTime::RFC3339() const {
  if (Year < 0 || Year > 9999) {
    return base::Fail(base::Error(std::string(text::kYearOutOfRange)));
  }
  std::string zone = "Z";
  if (Offset != 0) {
    const int off = std::abs(Offset);
    zone = fmt::format("{}{:02}:{:02}", Offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", Year, Month, Day, Hour, Minute, Second,
                     zone);
}

}  // namespace types
