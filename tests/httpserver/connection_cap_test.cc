// The cap on connections served at once: idle clients make room for new
// ones, and a server whose every connection runs a handler answers 503.
#include <future>
#include <latch>
#include <memory>

#include <gtest/gtest.h>

#include "tests/httpserver/test_server.h"
#include "tests/support/eventually.h"

namespace httpserver::testing {
namespace {

class ConnectionCapTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Limits limits;
    limits.maxConnections = 2;
    Start(limits);
  }
  static int Get(Client& c) {
    c.Send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
    return Parse(c.ReadResponse()).status;
  }
};

TEST_F(ConnectionCapTest, ANewConnectionTakesThePlaceOfTheLongestIdle) {
  // A connection counts as idle once its answer is written, which the client
  // may read first: the test waits for the server to count it.
  const auto idle = [&](size_t n) {
    return testsupport::Eventually([&] { return server->IdleConnections() == n; });
  };
  Client oldest(port);
  ASSERT_EQ(Get(oldest), 200);
  ASSERT_TRUE(idle(1));  // idle first
  Client newer(port);
  ASSERT_EQ(Get(newer), 200);
  ASSERT_TRUE(idle(2));
  Client third(port);
  EXPECT_EQ(Get(third), 200);
  EXPECT_TRUE(oldest.ServerClosed());
  EXPECT_EQ(Get(newer), 200);
}

TEST_F(ConnectionCapTest, WhenEveryConnectionRunsAHandlerANewOneGets503) {
  std::latch entered(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  EXPECT_CALL(app, Stop()).Times(2).WillRepeatedly([&] {
    entered.count_down();
    released.wait();
    return base::Result<void>{};
  });
  auto stop1 = std::async(std::launch::async, [&] { return Do(port, "POST", "/stop"); });
  auto stop2 = std::async(std::launch::async, [&] { return Do(port, "POST", "/stop"); });
  entered.wait();

  Reply refused = Do(port, "GET", "/state");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "503 too many connections\n");
  EXPECT_EQ(refused.Header("Connection"), "close");

  release.set_value();
  EXPECT_EQ(stop1.get().status, 200);
  EXPECT_EQ(stop2.get().status, 200);
  EXPECT_EQ(Do(port, "GET", "/state").status, 200);
}

}  // namespace
}  // namespace httpserver::testing
