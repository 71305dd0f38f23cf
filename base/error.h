#pragma once
// Errors as values. An Error carries its message, an optional cause and an
// optional numeric code. Copies of an error share its identity, so a caller
// can ask whether an error is, or wraps, a given sentinel (Is). Errors built
// from a format, and errors in formatted text, are in base/errorf.h.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  explicit Error(std::string message);
  // message already holds the cause's text where the format wants it;
  // the cause stays attached for Is/Cause.
  Error(std::string message, Error cause);
  // An error with a numeric code (e.g. a camera SDK result code).
  static Error WithCode(std::string message, int64_t code);

  const std::string& Message() const { return state_->message; }
  const Error* Cause() const { return state_->cause.get(); }
  std::optional<int64_t> Code() const { return state_->code; }

  // True when this error or any error in its cause chain is target itself
  // (a copy of the same error value).
  bool Is(const Error& target) const;
  // The first code found along the cause chain.
  std::optional<int64_t> FindCode() const;

 private:
  struct State {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::optional<int64_t> code;
  };
  std::shared_ptr<const State> state_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// "prefix: cause", keeping the cause attached.
Error Wrap(std::string_view prefix, const Error& cause);

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace base
