/*
 * Builds immutable error states held by shared pointer, and answers Is and FindCode by walking
 * from the outermost error down its causes.
 */
#include "base/error.h"

#include <fmt/format.h>

namespace base {

Error::Error(std::string message)
    : state_(std::make_shared<const State>(State{std::move(message), nullptr, std::nullopt})) {}

Error::Error(std::string message, Error cause)
    : state_(std::make_shared<const State>(
          State{std::move(message), std::make_shared<const Error>(std::move(cause)), std::nullopt})) {}

Error Error::WithCode(std::string message, int64_t code) {
  Error e(std::move(message));
  // A state is const once made, so the code needs a new one; message was moved from, hence
  // e.Message().
  e.state_ = std::make_shared<const State>(State{e.Message(), nullptr, code});
  return e;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Compares state pointers, not text: two errors built separately from equal messages do not
    // match.
    if (e->state_ == target.state_) return true;
  }
  return false;
}

std::optional<int64_t> Error::FindCode() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->Code()) return e->Code();
  }
  return std::nullopt;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  return Error(fmt::format("{}: {}", prefix, cause.Message()), cause);
}

}  // namespace base
