#pragma once
// Query: the parameters of a request target's query ("?a=1&b=2"), decoded
// ('+' is a blank, %XX a byte), in the order given.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httpserver {

class Query {
 public:
  // The query of target (everything after the first '?'); an error for a
  // broken escape or a parameter named twice.
  static base::Result<Query> Parse(std::string_view target);

  std::optional<std::string_view> Get(std::string_view name) const;
  // The first parameter whose name is not among known, if any.
  std::optional<std::string_view> Unknown(std::initializer_list<std::string_view> known) const;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// s with every %XX replaced by its byte, and '+' by a blank when
// plusIsSpace (query form); none for a broken escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);

// value as a decimal integer in [lo, hi], or an error naming the parameter
// and its range.
base::Result<int64_t> IntegerParam(std::string_view name, std::string_view value, int64_t lo,
                                   int64_t hi);

}  // namespace httpserver
