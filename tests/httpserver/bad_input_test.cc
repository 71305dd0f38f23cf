// Input that is not a well-formed request: a 4xx answer or a closed
// connection, never a crash, and the next client is served.
#include <gtest/gtest.h>

#include "tests/httpserver/test_server.h"

namespace httpserver::testing {
namespace {

// Timeouts long enough that no client here runs into them on a busy
// machine; the test of quiet clients shortens them, since they are its point.
Limits SmallLimits(std::chrono::milliseconds timeouts = std::chrono::seconds(30)) {
  Limits limits;
  limits.idleTimeout = timeouts;
  limits.ioTimeout = timeouts;
  limits.headerLimit = 1024;
  limits.bodyLimit = 4096;
  return limits;
}

class BadInputTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Start(SmallLimits());
  }
  void ExpectStillServing() { EXPECT_EQ(Do(port, "GET", "/state").status, 200); }
};

class QuietClientTest : public BadInputTest {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Start(SmallLimits(std::chrono::milliseconds(300)));
  }
};

TEST_F(BadInputTest, MalformedRequestsAreAnsweredWith4xxAndClosed) {
  struct Case {
    std::string name, bytes;
    int status;
  };
  // In the last row only one byte of the body is sent, so the 413 has to come from the declared
  // length, without waiting for the rest.
  const std::vector<Case> cases = {
      {"garbage request line", "\x01\x02 nonsense\r\n\r\n", 400},
      {"missing version", "GET /state\r\n\r\n", 400},
      {"bad version", "GET /state HTTP/9\r\n\r\n", 400},
      {"header without colon", "GET /state HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"bad content length", "POST /arm HTTP/1.1\r\nContent-Length: -4\r\n\r\n", 400},
      {"two content lengths",
       "POST /arm HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk", "POST /configuration HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"header too large", "GET /state HTTP/1.1\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n",
       431},
      {"body too large", "POST /configuration HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    client.Send(c.bytes);
    Reply r = Parse(client.ReadResponse());
    EXPECT_EQ(r.status, c.status);
    // After a malformed request the server cannot tell where the next one would begin, so the
    // connection must end, and the reply has to say so.
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(client.ServerClosed());
  }
  EXPECT_CALL(app, Arm()).Times(0);
  EXPECT_CALL(app, Configure(::testing::_)).Times(0);
  ExpectStillServing();
}

TEST_F(QuietClientTest, ClientsThatGoAwayOrGoQuietAreDropped) {
  struct Case {
    std::string name, bytes;
    bool closeFirst;  // the client closes; otherwise it goes quiet
  };
  const std::vector<Case> cases = {
      {"closes mid request line", "GET /sta", true},
      {"closes mid headers", "GET /state HTTP/1.1\r\nHo", true},
      {"closes with a truncated body",
       "POST /configuration HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"str", true},
      {"quiet mid headers", "GET /state HTTP/1.1\r\nHo", false},
      {"quiet with a truncated body", "POST /configuration HTTP/1.1\r\nContent-Length: 50\r\n\r\n{",
       false},
      {"quiet before any request", "", false},
  };
  EXPECT_CALL(app, Configure(::testing::_)).Times(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    if (!c.bytes.empty()) client.Send(c.bytes);
    if (c.closeFirst) {
      client.Close();
    } else {
      // The server hangs up after its limit, without an answer.
      EXPECT_EQ(client.ReadResponse(), "");
    }
    ExpectStillServing();
  }
}

TEST_F(BadInputTest, ExpectContinueGetsLeaveToSendTheBody) {
  EXPECT_CALL(app, Configure(::testing::_)).WillOnce(::testing::Return(base::Result<void>{}));
  Client client(port);
  // Sends the headers alone and holds back the 2 bytes they announce. The server must answer 100
  // before it has the body; otherwise both sides would wait for each other.
  client.Send("POST /configuration HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(Parse(client.ReadResponse()).status, 100);
  client.Send("{}");
  // The final answer comes on the same connection after the interim one, and Configure has run
  // once.
  EXPECT_EQ(Parse(client.ReadResponse()).status, 200);
}

}  // namespace
}  // namespace httpserver::testing
