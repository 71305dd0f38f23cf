#pragma once
// PrometheusText: writes metrics in the Prometheus text exposition format,
// version 0.0.4: per family one "# HELP" and one "# TYPE" line, then its
// samples, each "name{label="value",...} value" on a line of its own.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace monitor {

class PrometheusText {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4";

  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // type: "counter" or "gauge". Samples of a family follow it at once.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, double value, Labels labels = {});
  void Sample(std::string_view name, uint64_t value, Labels labels = {});
  void Sample(std::string_view name, int64_t value, Labels labels = {});

  const std::string& Text() const { return text_; }

 private:
  void Name(std::string_view name, Labels labels);
  std::string text_;
};

}  // namespace monitor
