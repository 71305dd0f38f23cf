#pragma once
// Report: running statistics of the steps between consecutive values of one
// integer sequence (last, smallest, largest and average step). Not
// thread-safe: one task owns a report at a time.
#include <cstdint>
#include <string>
#include <utility>

namespace dhyana {

class Report {
 public:
  // A reset report with the given label and every number 0.
  explicit Report(std::string name);
  static Report NewReport(std::string name) { return Report(std::move(name)); }

  // Restarts the statistics: the next value only sets the starting point.
  void Reset() { count_ = 0; }
  void Add(int64_t value);
  // "name     last        1 min        1, ave        1, max        1"; empty
  // while only one value has been added since the reset. Meaningful once at
  // least two values have been added.
  std::string Text() const;

  int64_t Count() const { return count_; }

 private:
  std::string name_;
  int64_t value_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 0;
  int64_t sum_ = 0;
  int64_t count_ = 0;
  int64_t lastDelta_ = 0;
};

}  // namespace dhyana
