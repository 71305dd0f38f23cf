/*
 * Turns the build-time texts into a types::BuildMeta and prints one. NewBuildMeta trims the texts
 * and parses the build time; Version writes the result to the given stream, as JSON or as aligned
 * lines.
 */
#include "cmd/norvale/version.h"

#include <fmt/format.h>

#include "base/errorf.h"
#include "cli/parse_number.h"
#include "cmd/norvale/texts.h"
#include "streamer/types/json_writer.h"
#include "streamer/types/local_time.h"

namespace norvale {

namespace {

// Cuts white space at the two ends only: " v1\n" gives b = 1 and a last index of 2, so 2
// characters are kept. The early return for blank text keeps npos out of that arithmetic.
std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

}  // namespace

base::Result<types::BuildMeta> NewBuildMeta(const BuildSettings& settings, std::string_view camera) {
  // An empty build time becomes Unix time 0 instead of a parse error.
  const std::string_view timeText = settings.BuildTime.empty() ? "0" : settings.BuildTime;
  auto time = cli::ParseInt(timeText, 10);
  if (!time) return base::Fail(base::Wrapf(time.error(), text::kBadBuildTime, timeText, time.error()));
  return types::BuildMeta{
      .Version = Trim(settings.Version),
      .BuildTime = *time,
      .GitURL = Trim(settings.GitURL),
      .GitHash = Trim(settings.GitHash),
      .Camera = std::string(camera),
  };
}

base::Result<void> Version(const types::BuildMeta& meta, bool structured, std::ostream& out) {
  if (structured) {
    // The whole text is built before anything is printed, so a failure leaves out untouched.
    auto json = types::Marshal(meta);
    if (!json) return base::Fail(json.error());
    out << *json << '\n' << std::flush;
    return {};
  }
  // Labels are padded to 12 characters and followed by a space, so the values line up from the
  // 14th column.
  out << fmt::format(text::kVersionLine, text::kVersionLabel, meta.Version)
      << fmt::format(text::kVersionLine, text::kBuildTimeLabel, types::LocalTime::FromUnix(meta.BuildTime).String())
      << fmt::format(text::kVersionLine, text::kGitUrlLabel, meta.GitURL)
      << fmt::format(text::kVersionLine, text::kGitHashLabel, meta.GitHash)
      << fmt::format(text::kVersionLine, text::kCameraLabel, meta.Camera) << std::flush;
  return {};
}

}  // namespace norvale
