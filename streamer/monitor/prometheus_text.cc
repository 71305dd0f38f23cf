/*
 * Appends metric lines to one string, text_, in the order of the calls. The caller writes Family
 * first and then that family's samples, since nothing here checks or reorders them. Each Sample
 * overload lets Name write the metric and its labels, then adds the value and the line feed.
 */
#include "streamer/monitor/prometheus_text.h"

#include <cmath>

#include <fmt/format.h>

namespace monitor {

namespace {

// Help texts escape backslash and line feed; label values also the quote.
void Escape(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quote && c == '"') out += "\\\"";
    else out += c;
  }
}

}  // namespace

void PrometheusText::Family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(text_), "# HELP {} ", name);
  Escape(text_, help, false);
  fmt::format_to(std::back_inserter(text_), "\n# TYPE {} {}\n", name, type);
}

void PrometheusText::Name(std::string_view name, Labels labels) {
  text_ += name;
  if (labels.size() == 0) return;
  // The separator opens the brace once and is a comma from then on: labels a=1 and b=2 give
  // {a="1",b="2"}.
  char sep = '{';
  for (const auto& [key, value] : labels) {
    text_ += sep;
    text_ += key;
    text_ += "=\"";
    Escape(text_, value, true);
    text_ += '"';
    sep = ',';
  }
  text_ += '}';
}

void PrometheusText::Sample(std::string_view name, double value, Labels labels) {
  Name(name, labels);
  // fmt would print nan and inf in lower case; the format spells them NaN, +Inf and -Inf.
  if (std::isnan(value)) text_ += " NaN\n";
  else if (std::isinf(value)) text_ += value > 0 ? " +Inf\n" : " -Inf\n";
  else fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

// Integers have their own overloads so that large counts stay exact; a double rounds above 2^53.
void PrometheusText::Sample(std::string_view name, uint64_t value, Labels labels) {
  Name(name, labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void PrometheusText::Sample(std::string_view name, int64_t value, Labels labels) {
  Name(name, labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

}  // namespace monitor
