// Cross-site requests: a POST whose Origin is not the service's own is
// refused before it reaches the controller.
#include <gtest/gtest.h>

#include "streamer/httpserver/middlewares.h"
#include "tests/httpserver/test_server.h"

namespace httpserver::testing {
namespace {

using ::testing::_;

TEST(IsSameOriginTest, SchemeHostAndPortAgainstTheHostHeader) {
  struct Case {
    std::string origin, host;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:22003", "127.0.0.1:22003", true},
      {"http://Camera.LAB:22003", "camera.lab:22003", true},
      {"http://camera", "camera", true},
      {"http://camera:80", "camera", true},
      {"http://camera", "camera:80", true},
      {"https://camera", "camera", true},  // behind a TLS proxy
      {"https://camera", "camera:443", true},
      {"http://[::1]:22003", "[::1]:22003", true},
      {"http://camera:022003", "camera:22003", true},
      {"http://evil.example", "camera:22003", false},
      {"http://camera:22004", "camera:22003", false},
      {"http://camera", "camera:22003", false},
      {"https://camera", "camera:80", false},
      {"http://camera.evil.example:22003", "camera:22003", false},
      {"http://[::1]:22003", "[::2]:22003", false},
      {"null", "camera:22003", false},
      {"", "camera:22003", false},
      {"ftp://camera:22003", "camera:22003", false},
      {"http://camera:22003/", "camera:22003", false},
      {"http://user@camera:22003", "camera:22003", false},
      {"http://camera:22003", "", false},
      {"http://camera:x", "camera:x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " vs " + c.host);
    EXPECT_EQ(IsSameOrigin(c.origin, c.host), c.same);
  }
}

class SameOriginTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Start();
  }
  // The caller writes the Host and Origin lines itself, each ending in CRLF, so that a test can
  // leave one out or repeat it.
  Reply Post(const std::string& path, const std::string& headers) {
    Client c(port);
    // The body {} is a valid configuration, so a refusal on /configuration cannot come from
    // parsing it.
    c.Send("POST " + path + " HTTP/1.1\r\n" + headers + "Content-Length: 2\r\n\r\n{}");
    return Parse(c.ReadResponse());
  }
};

TEST_F(SameOriginTest, AForeignOriginIsRefusedAndChangesNothing) {
  // With Times(0) a single call that slips through fails the test, whatever status the client
  // sees.
  EXPECT_CALL(app, Arm()).Times(0);
  EXPECT_CALL(app, Stop()).Times(0);
  EXPECT_CALL(app, Reset()).Times(0);
  EXPECT_CALL(app, Trigger()).Times(0);
  EXPECT_CALL(app, Configure(_)).Times(0);
  // The last two sets repeat a field so that one of the two values would match: a good Origin
  // followed by a foreign one, and a foreign Host that agrees with the foreign Origin. Neither may
  // pass on the strength of the matching value.
  const std::vector<std::string> headers = {
      "Host: camera:22003\r\nOrigin: http://evil.example\r\n",
      "Host: camera:22003\r\nOrigin: null\r\n",
      "Origin: http://camera:22003\r\n",  // no Host to compare with
      "Host: camera:22003\r\nOrigin: http://camera:22003\r\nOrigin: http://evil.example\r\n",
      "Host: camera:22003\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n",
  };
  for (const std::string path : {"/arm", "/stop", "/reset", "/trigger", "/configuration"}) {
    for (const std::string& h : headers) {
      SCOPED_TRACE(path + " with " + h);
      Reply r = Post(path, h);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "403 cross-origin request refused\n");
    }
  }
  // This line comes from the first header set and shows that both compared values are logged in
  // quotes.
  EXPECT_TRUE(logs.Has(
      R"(refused cross-origin request: origin "http://evil.example", host "camera:22003")"));
  EXPECT_TRUE(logs.Has("POST /arm"));  // logged like every request
}

TEST_F(SameOriginTest, OwnOriginNoOriginAndReadsPass) {
  // Exactly two calls: one for the matching Origin and one for the request without any, as
  // non-browser clients send it.
  EXPECT_CALL(app, Arm()).Times(2);
  EXPECT_EQ(Post("/arm", "Host: camera:22003\r\nOrigin: http://camera:22003\r\n").status, 200);
  EXPECT_EQ(Post("/arm", "Host: camera:22003\r\n").status, 200);
  // Reads change nothing: a foreign page gets no more than the browser lets it read.
  Client c(port);
  c.Send("GET /state HTTP/1.1\r\nHost: camera:22003\r\nOrigin: http://evil.example\r\n\r\n");
  EXPECT_EQ(Parse(c.ReadResponse()).status, 200);
}

}  // namespace
}  // namespace httpserver::testing
