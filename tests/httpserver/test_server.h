#pragma once
// A real HttpServer on a free loopback port in front of a fake controller,
// plain socket clients, and a capture of the log lines.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "streamer/dhyana/control.h"
#include "streamer/httpserver/http_server.h"
#include "streamer/types/detector_config.h"
#include "tests/support/log_capture.h"

namespace httpserver::testing {

class FakeControl : public dhyana::Control {
 public:
  MOCK_METHOD(base::Result<void>, Arm, (), (override));
  MOCK_METHOD(base::Result<types::Config>, Configuration, (), (override));
  MOCK_METHOD(base::Result<void>, Configure, (const types::Config&), (override));
  MOCK_METHOD(base::Result<void>, Reset, (), (override));
  MOCK_METHOD(dhyana::State, State, (), (override));
  MOCK_METHOD(base::Result<void>, Stop, (), (override));
  MOCK_METHOD(base::Result<void>, Trigger, (), (override));
  MOCK_METHOD(void, Subscribe, (dhyana::StateObserver&), (override));
};

using testsupport::LogCapture;

// A client connection to 127.0.0.1:port with a read timeout.
class Client {
 public:
  explicit Client(int port);
  ~Client();
  void Send(const std::string& bytes);
  // Reads one response (status line to end of body; header only for an
  // answer to HEAD); empty when the server closed the connection first.
  std::string ReadResponse(bool head = false);
  // True when the server has closed the connection (read gives end of file).
  bool ServerClosed();
  void Close();

 private:
  int fd_;
  std::string pending_;
};

struct Reply {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
  std::string Header(const std::string& name) const;  // "" when absent
};
Reply Parse(const std::string& response);

// One request on a fresh connection.
Reply Do(int port, const std::string& method, const std::string& target,
         const std::string& body = "");

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void Start(Limits limits = {});

  ::testing::NiceMock<FakeControl> app;
  types::BuildMeta meta{"1.2.3", 0, "https://example.org/norvale", "abc123", "Dhyana"};
  std::unique_ptr<HttpServer> server;
  std::jthread serving;
  int port = 0;
  LogCapture logs;
};

}  // namespace httpserver::testing
