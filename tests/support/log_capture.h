#pragma once
// LogCapture: the process logger's lines, message part only, collected while
// it lives. Create and destroy it while no other thread logs (the logger's
// list of sinks is not guarded); in between any thread may log and read.
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  bool Has(const std::string& line) const { return Count(line) > 0; }
  // Lines equal to line.
  int Count(const std::string& line) const;
  // Index of the first line that begins with text; -1 if none.
  int Find(const std::string& text) const;
  void Clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace testsupport
