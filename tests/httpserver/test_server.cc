/*
 * Runs the server under test on a background thread and talks to it over plain loopback sockets.
 * Start() lets the system choose the port, and Do() opens a client, sends one request and splits
 * the reply with Parse(). A client keeps bytes read past one response for the next read, so
 * several answers can be taken from one connection in order.
 */
#include "tests/httpserver/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace httpserver::testing {

Client::Client(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // A read gives up after 10 seconds, so a server that stays silent fails a test instead of
  // hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect failed");
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close() harmless, as when a test closes the client before the destructor does.
  fd_ = -1;
}

void Client::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<size_t>(n);
  }
}

std::string Client::ReadResponse(bool head) {
  auto fill = [&] {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return "";
  end += 4;
  Reply r = Parse(pending_.substr(0, end));
  // The leading "0" turns a missing Content-Length into 0 and leaves a number as it is: "019" is
  // read as 19.
  size_t length = head ? 0 : std::stoul("0" + r.Header("Content-Length"));
  while (pending_.size() < end + length)
    if (!fill()) return "";
  std::string out = pending_.substr(0, end + length);
  pending_.erase(0, end + length);
  return out;
}

bool Client::ServerClosed() {
  char c;
  // Only 0 means end of file; a timeout gives -1 and leftover data 1, and both count as not
  // closed.
  return pending_.empty() && ::recv(fd_, &c, 1, 0) == 0;
}

std::string Reply::Header(const std::string& name) const {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  std::string h = lower(head);
  // The line break in front ties the name to the start of a line, so "Length" does not match
  // inside "Content-Length".
  std::string key = "\r\n" + lower(name) + ": ";
  size_t at = h.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

Reply Parse(const std::string& response) {
  Reply r;
  size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  // Keeps the last field's line break, which Header() needs to find where the value ends.
  r.head = response.substr(0, end + 2);
  r.body = response.substr(end + 4);
  // "HTTP/1.1 " is 9 characters, so the three digits of the status start at offset 9.
  r.status = std::stoi(response.substr(9, 3));
  return r;
}

Reply Do(int port, const std::string& method, const std::string& target, const std::string& body) {
  Client c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  c.Send(req + "\r\n" + body);
  return Parse(c.ReadResponse(method == "HEAD"));
}

void ServerFixture::SetUp() {
  ON_CALL(app, State()).WillByDefault(::testing::Return(dhyana::State{}));
}

void ServerFixture::Start(Limits limits) {
  server = std::make_unique<HttpServer>(0, app, meta, limits);
  ASSERT_TRUE(server->Listen());
  port = server->Port();
  serving = std::jthread([this] { (void)server->Serve(); });
}

void ServerFixture::TearDown() {
  if (!server) return;
  // Shutdown() makes Serve() return; only then can the join finish and the server be destroyed.
  server->Shutdown();
  serving.join();
  server.reset();
}

}  // namespace httpserver::testing
