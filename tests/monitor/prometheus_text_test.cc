/*
 * Builds one exposition text through PrometheusText and compares it whole, so sample order,
 * escaping and number formats are all pinned.
 */
#include "streamer/monitor/prometheus_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace monitor {
namespace {

TEST(PrometheusTextTest, FamiliesSamplesAndEscapes) {
  PrometheusText t;
  t.Family("a_total", "counter", "Help with \\ and\nline.");
  // The largest uint64_t must print every digit; a trip through double would round it to
  // 18446744073709551616.
  t.Sample("a_total", uint64_t{18446744073709551615u});
  t.Family("b", "gauge", "B.");
  // Label values also escape the quote, and labels keep the order given.
  t.Sample("b", int64_t{1}, {{"state", "IDLE"}, {"path", "a\"b\\c\nd"}});
  t.Sample("b", 0.25);
  t.Sample("b", std::numeric_limits<double>::quiet_NaN());
  t.Sample("b", -std::numeric_limits<double>::infinity());
  t.Sample("b", 1e21);
  EXPECT_EQ(t.Text(),
            "# HELP a_total Help with \\\\ and\\nline.\n"
            "# TYPE a_total counter\n"
            "a_total 18446744073709551615\n"
            "# HELP b B.\n"
            "# TYPE b gauge\n"
            "b{state=\"IDLE\",path=\"a\\\"b\\\\c\\nd\"} 1\n"
            "b 0.25\n"
            "b NaN\n"
            "b -Inf\n"
            "b 1e+21\n");
}

}  // namespace
}  // namespace monitor
