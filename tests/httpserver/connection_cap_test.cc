// The cap on connections served at once: idle clients make room for new
// ones, a connection whose request is on its way is never taken back, and
// when there is no room a new one is answered 503, or served when it asks
// for a control route.
#include <future>
#include <latch>
#include <memory>
#include <vector>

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
    limits.firstRequestGrace = std::chrono::seconds(10);  // no client here is silent that long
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

TEST_F(ConnectionCapTest, WhenEveryConnectionRunsAHandlerOnlyControlRoutesAreServed) {
  std::latch entered(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  EXPECT_CALL(app, Stop()).Times(3).WillRepeatedly([&] {
    entered.count_down();
    released.wait();
    return base::Result<void>{};
  });
  auto stop1 = std::async(std::launch::async, [&] { return Do(port, "POST", "/stop"); });
  auto stop2 = std::async(std::launch::async, [&] { return Do(port, "POST", "/stop"); });
  entered.wait();

  Reply refused = Do(port, "GET", "/metrics");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "503 too many connections\n");
  EXPECT_EQ(refused.Header("Connection"), "close");
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  Reply state = Do(port, "GET", "/state");  // room kept for the control routes
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.Header("Connection"), "close");

  release.set_value();
  EXPECT_EQ(stop1.get().status, 200);
  EXPECT_EQ(stop2.get().status, 200);
  EXPECT_EQ(Do(port, "POST", "/stop").status, 200);
}

// A client connects, and its request follows a moment later: the connection
// is not idle, however full the server is.
TEST_F(ConnectionCapTest, AConnectionWhoseRequestIsOnItsWayIsNeverTakenBack) {
  Client a(port), b(port);
  Client fresh(port);  // over the cap: a and b have asked nothing yet
  EXPECT_EQ(Get(fresh), 200) << "GET /state: served over the cap";
  EXPECT_EQ(Get(a), 200);
  EXPECT_EQ(Get(b), 200);
}

// Clients that connect and send nothing wait without a place: a new
// client's request is served at once, not after them (with a place each for
// the grace, 10 s here, the request would wait past the client's timeout).
TEST_F(ConnectionCapTest, SilentConnectionsQueueNoOneBehindThem) {
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<Client>(port));
  Reply state = Do(port, "GET", "/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_NE(state.Header("Connection"), "close") << "served in a place of its own, not over the cap";
  for (auto& c : silent) EXPECT_EQ(Get(*c), 200) << "each is served when it asks";
}

class ConnectionGraceTest : public ServerFixture {};

TEST_F(ConnectionGraceTest, OneSilentPastTheGraceMakesRoomAndIsAnswered503) {
  Limits limits;
  limits.maxConnections = 1;
  limits.firstRequestGrace = std::chrono::milliseconds(0);  // silent at once
  Start(limits);
  Client silent(port);  // accepted first: the listen queue keeps the order
  Reply served = Do(port, "GET", "/metrics");
  EXPECT_EQ(served.status, 404) << "served in the silent one's place";
  Reply owed = Parse(silent.ReadResponse());
  EXPECT_EQ(owed.status, 503);
  EXPECT_EQ(owed.body, "503 too many connections\n");
}

}  // namespace
}  // namespace httpserver::testing
