/*
 * Checks over real sockets what the server answers, logs and hands to the controller on its state,
 * configuration and control routes, and how it starts and stops. The route tests share a fixture
 * with a running server: they set what the fake controller returns, send requests and check the
 * reply, in some tests also the log lines added meanwhile. The listener tests build their own
 * server, since they need a taken port or a say in when Shutdown() and Finish() run. Where two
 * things must overlap, a latch or promise holds the handler in place instead of a sleep.
 */
#include <future>
#include <latch>

#include <gtest/gtest.h>

#include "streamer/httpserver/listener.h"
#include "streamer/types/json_writer.h"
#include "tests/httpserver/test_server.h"
#include "tests/support/eventually.h"

namespace httpserver::testing {
namespace {

using ::testing::_;
using ::testing::Return;

std::string MetaJson(const types::BuildMeta& m) { return *types::Marshal(m); }

class RoutesTest : public ServerFixture {
 protected:
  // The base SetUp() gives State() its default answer, so it has to run before a server thread can
  // call the fake.
  void SetUp() override {
    ServerFixture::SetUp();
    Start();
  }
};

TEST_F(RoutesTest, RoutingMethodGuardAndLogging) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;    // "" for the JSON state body
    std::string logged;  // "" when no log line is expected
  };
  const std::string notFound = "404 page not found\n";
  // The path is matched after percent-decoding (%61 is 'a') but logged as it was sent. Slashes and
  // dot segments are not tidied, so "//state" and "/x/../state" miss the route. A known path with
  // the wrong one of GET and POST is a logged 404, another method such as PUT a 405, and an
  // unknown path leaves no log line.
  const std::vector<Case> cases = {
      {"GET", "/state", 200, "", "GET /state"},
      {"GET", "/state?verbose=1", 200, "", "GET /state?verbose=1"},
      {"GET", "/st%61te", 200, "", "GET /st%61te"},
      {"GET", "/arm", 404, notFound, "GET /arm"},
      {"POST", "/state", 404, notFound, "POST /state"},
      {"get", "/state", 404, notFound, "get /state"},
      {"PUT", "/configuration", 405, "405 Method not allowed\n", "PUT /configuration"},
      {"GET", "/state/", 404, notFound, ""},
      {"GET", "/other", 404, notFound, ""},
      {"GET", "//state", 404, notFound, ""},
      {"GET", "/./state", 404, notFound, ""},
      {"GET", "/x/../state", 404, notFound, ""},
      {"GET", "/", 404, notFound, ""},
      {"GET", "/%zz", 400, "400 Bad Request\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Only lines logged after this point are compared, so an empty want also proves that nothing
    // was logged.
    size_t before = logs.Lines().size();
    Reply r = Do(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.body.empty()) {
      EXPECT_EQ(r.body, R"({"state":"IDLE","build_meta":)" + MetaJson(meta) + "}\n");
    } else {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    // Header() gives "" for an absent field, so this also checks that Allow is missing on
    // everything but a 405.
    EXPECT_EQ(r.Header("Allow"), c.status == 405 ? "GET, POST" : "");
    auto lines = logs.Lines();
    std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    std::vector<std::string> want;
    if (!c.logged.empty()) want.push_back(c.logged);
    EXPECT_EQ(added, want);
  }
}

TEST_F(RoutesTest, HeadIsRefusedWithoutABody) {
  Client c(port);
  // Both requests go out in one write, so the second is already waiting when the first is
  // answered.
  c.Send("HEAD /state HTTP/1.1\r\nHost: x\r\n\r\nGET /state HTTP/1.1\r\nHost: x\r\n\r\n");
  // With true the client stops at the end of the header, whatever Content-Length says. A body sent
  // by mistake would stay buffered and be read as the start of the next response, which is what
  // the last check catches.
  Reply head = Parse(c.ReadResponse(true));
  EXPECT_EQ(head.status, 404);
  // The length the body would have had: "404 page not found" is 18 characters, plus the newline.
  EXPECT_EQ(head.Header("Content-Length"), "19");
  EXPECT_EQ(head.body, "");
  // The next answer on the same connection starts right after the header.
  EXPECT_EQ(Parse(c.ReadResponse()).status, 200);
}

TEST_F(RoutesTest, StateCarriesTheHeldErrorBetweenStateAndBuildMeta) {
  EXPECT_CALL(app, State()).WillOnce(Return(dhyana::State{dhyana::StateKey::Error, base::Error("boom <1>")}));
  Reply r = Do(port, "GET", "/state");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"state":"ERROR","error":"boom \u003c1\u003e","build_meta":)" +
                        MetaJson(meta) + "}\n");
  // A held error is still a 200 answer, so it goes without the header that the error replies
  // carry.
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "");
}

TEST_F(RoutesTest, ReadConfiguration) {
  types::Config config;
  config.StreamerConfig = {10, true};
  config.DetectorConfig.Features = {{"ExposureTime", 20.0}, {"Brightness", 3}};
  EXPECT_CALL(app, Configuration()).WillOnce(Return(config));
  Reply r = Do(port, "GET", "/configuration");
  EXPECT_EQ(r.status, 200);
  // The expected text comes from the same writer, so this pins the added newline and the values
  // passed through, not the JSON layout itself.
  EXPECT_EQ(r.body, *types::Marshal(config) + "\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");

  EXPECT_CALL(app, Configuration())
      .WillOnce(Return(base::Fail(base::Error("could not read metadata: gone"))));
  r = Do(port, "GET", "/configuration");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "could not read metadata: gone\n");
}

TEST_F(RoutesTest, UnwritableConfigurationIs500WithTheWritersMessage) {
  types::Config config;
  // JSON has no form for infinity, so the controller call succeeds and the failure comes only
  // while the answer is written. The status must therefore not be settled before the writing has
  // worked.
  config.DetectorConfig.Features = {{"ExposureTime", std::numeric_limits<double>::infinity()}};
  EXPECT_CALL(app, Configuration()).WillOnce(Return(config));
  Reply r = Do(port, "GET", "/configuration");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("json: unsupported value: ")) << r.body;
}

TEST_F(RoutesTest, WriteConfigurationRefusesUnreadableBodies) {
  // No body that fails to parse may reach the controller.
  EXPECT_CALL(app, Configure(_)).Times(0);
  // The last two bodies are well-formed JSON refused for their content: a bare 20 as a feature's
  // value, and a frame count given as a string.
  for (std::string body : {"", "{", "nonsense", R"({"detector_config":{"ExposureTime":20}})",
                           R"({"streamer_config":{"frame_count":"5"}})"}) {
    SCOPED_TRACE(body);
    Reply r = Do(port, "POST", "/configuration", body);
    EXPECT_EQ(r.status, 400);
    ASSERT_TRUE(r.body.starts_with("could not parse body: ")) << r.body;
    // The reply ends in a newline that the log line lacks. The ASSERT above guarantees a non-empty
    // body, so size() - 1 cannot wrap around.
    std::string line = r.body.substr(0, r.body.size() - 1);
    EXPECT_TRUE(logs.Has(line)) << line;
  }
}

TEST_F(RoutesTest, WriteConfigurationPassesTheFirstValueAsACompleteRecord) {
  types::Config got;
  // The record is copied out because the reference need not outlive the call, while the checks run
  // after the reply.
  EXPECT_CALL(app, Configure(_)).WillOnce([&](const types::Config& c) {
    got = c;
    return base::Result<void>{};
  });
  // Reading stops after the first JSON value, so the unfinished second one does not make the
  // request fail. Sections the client left out arrive as empty defaults, not as an error.
  Reply r = Do(port, "POST", "/configuration",
               R"({"streamer_config":{"frame_count":10,"lz4_compression":true}} {"x")");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_EQ(r.Header("Content-Type"), "");
  EXPECT_EQ(got.StreamerConfig.FrameCount, 10);
  EXPECT_TRUE(got.StreamerConfig.LZ4Compression);
  EXPECT_TRUE(got.DetectorConfig.Features.empty());
  EXPECT_FALSE(got.ReceiverConfig.has_value());

  EXPECT_CALL(app, Configure(_))
      .WillOnce(Return(base::Fail(base::Error("cannot configure while running"))));
  r = Do(port, "POST", "/configuration", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "cannot configure while running\n");
}

TEST_F(RoutesTest, ControlOperations) {
  struct Case {
    std::string path;
    std::string failLog, okLog;  // "" for none
  };
  const std::vector<Case> cases = {
      {"/arm", "unable to Arm: {}", ""},
      {"/trigger", "", ""},
      {"/stop", "unable to Stop: {}", "self.application.Stop() has returned"},
      {"/reset", "unable to Reset: {}", "self.application.Reset() has returned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string failure = "refused: because " + c.path;
    // The four expectations have the same type, since each method takes nothing and returns
    // base::Result<void>; that is what lets one reference stand for whichever is chosen.
    auto& call = (c.path == "/arm")       ? EXPECT_CALL(app, Arm())
                 : (c.path == "/trigger") ? EXPECT_CALL(app, Trigger())
                 : (c.path == "/stop")    ? EXPECT_CALL(app, Stop())
                                          : EXPECT_CALL(app, Reset());
    // Two WillOnce actions mean exactly two calls: the first succeeds, the second fails. A third
    // call, such as one caused by the GET at the end of the loop, would fail the test.
    call.WillOnce(Return(base::Result<void>{}))
        .WillOnce(Return(base::Fail(base::Wrap("refused", base::Error("because " + c.path)))));

    size_t before = logs.Lines().size();
    Reply ok = Do(port, "POST", c.path, "ignored body");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "");
    EXPECT_EQ(ok.Header("Content-Length"), "0");
    if (!c.okLog.empty()) {
      EXPECT_TRUE(logs.Has(c.okLog));
    }

    Reply fail = Do(port, "POST", c.path);
    EXPECT_EQ(fail.status, 500);
    EXPECT_EQ(fail.body, failure + "\n");
    EXPECT_EQ(fail.Header("X-Content-Type-Options"), "nosniff");
    auto lines = logs.Lines();
    std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    // The full log of both requests, in order. For /stop that is "POST /stop",
    // "self.application.Stop() has returned", "POST /stop", "unable to Stop: refused: because
    // /stop"; the "has returned" line is absent after a failure.
    std::vector<std::string> want = {"POST " + c.path};
    if (!c.okLog.empty()) want.push_back(c.okLog);
    want.push_back("POST " + c.path);
    // The format string comes from the table at run time, so fmt::runtime is needed to skip the
    // compile-time check.
    if (!c.failLog.empty()) want.push_back(fmt::format(fmt::runtime(c.failLog), failure));
    EXPECT_EQ(added, want);

    // A wrong method makes no controller call.
    EXPECT_EQ(Do(port, "GET", c.path).status, 404);
  }
}

TEST_F(RoutesTest, KeepAliveServesRequestsInOrderOnOneConnection) {
  Client c(port);
  for (int i = 0; i < 3; ++i) {
    c.Send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(Parse(c.ReadResponse()).status, 200);
  }
  c.Send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  Reply last = Parse(c.ReadResponse());
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(c.ServerClosed());
}

TEST_F(RoutesTest, ABlockedStopHoldsUpOnlyItsOwnConnection) {
  std::latch stopEntered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  EXPECT_CALL(app, Stop()).WillOnce([&] {
    stopEntered.count_down();
    released.wait();
    return base::Result<void>{};
  });
  EXPECT_CALL(app, Configuration()).WillRepeatedly(Return(types::Config{}));

  auto stop = std::async(std::launch::async, [&] { return Do(port, "POST", "/stop"); });
  // Without this wait the other requests could be served before Stop() blocks, and the test would
  // prove nothing.
  stopEntered.wait();
  // Two other requests at the same time, on their own connections.
  EXPECT_EQ(Do(port, "GET", "/configuration").status, 200);
  EXPECT_EQ(Do(port, "GET", "/state").status, 200);
  // A wait of zero only asks for the status: the stop request must still be open after both others
  // were answered.
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // This must come before stop.get(), which would otherwise wait for a handler that is itself
  // waiting. The checks above are EXPECT so that a failed one does not skip it.
  release.set_value();
  EXPECT_EQ(stop.get().status, 200);
}

TEST(ListenTest, PortInUseFailsAtOnceWithTheListenersError) {
  // Port 0 lets the system pick a free port, and taken holds it until the test ends.
  auto taken = Listener::Listen(0);
  ASSERT_TRUE(taken);
  ::testing::NiceMock<FakeControl> app;
  HttpServer server((*taken)->Port(), app, {});
  auto result = server.ServeForever();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            fmt::format("listen tcp :{}: bind: Address already in use", (*taken)->Port()));
}

TEST(ListenTest, ShutdownEndsServeClosesIdleConnectionsAndCutsAHalfSentRequestAfterTheGrace) {
  ::testing::NiceMock<FakeControl> app;
  Limits limits;
  limits.shutdownGrace = std::chrono::milliseconds(200);
  HttpServer server(0, app, {}, limits);
  ASSERT_TRUE(server.Listen());
  std::promise<base::Result<void>> result;
  // Declared after server and result, so the thread is joined before either of them is destroyed.
  std::jthread serving([&] { result.set_value(server.Serve()); });
  Client idle(server.Port()), slow(server.Port());
  for (Client* c : {&idle, &slow}) {
    c->Send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(Parse(c->ReadResponse()).status, 200);  // served, so accepted
  }
  slow.Send("GET /sta");  // a request half sent
  // Until the server has read the partial line, slow still counts as idle and Shutdown() could
  // close it at once. A count of 1 leaves only the other client idle.
  ASSERT_TRUE(testsupport::Eventually([&] { return server.IdleConnections() == 1; }));
  server.Shutdown();
  auto r = result.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrServerClosed));
  // Checked before Finish(): idle connections are closed by Shutdown() and do not wait for the
  // grace.
  EXPECT_TRUE(idle.ServerClosed());
  EXPECT_EQ(server.Finish(), 1u) << "the half-sent request is cut after the grace";
  EXPECT_TRUE(slow.ServerClosed());
}

TEST(ListenTest, ARequestInProgressAtShutdownIsAnsweredBeforeItsConnectionCloses) {
  ::testing::NiceMock<FakeControl> app;
  std::latch entered(1);
  std::promise<void> release;
  EXPECT_CALL(app, Stop()).WillOnce([&] {
    entered.count_down();
    // A promise gives out its future only once, which fits here because WillOnce runs this action
    // a single time.
    release.get_future().wait();
    return base::Result<void>{};
  });
  HttpServer server(0, app, {});
  ASSERT_TRUE(server.Listen());
  std::jthread serving([&] { (void)server.Serve(); });
  Client stopping(server.Port());
  stopping.Send("POST /stop HTTP/1.1\r\nHost: x\r\n\r\n");
  // Shutdown() must find the request inside its handler, not still on its way.
  entered.wait();
  server.Shutdown();
  // Finish() waits for the open connection, whose handler waits for release, so it runs on its own
  // thread while this one lets the handler go.
  std::jthread finishing([&] { server.Finish(); });
  release.set_value();
  Reply reply = Parse(stopping.ReadResponse());
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(stopping.ServerClosed());
}

}  // namespace
}  // namespace httpserver::testing
