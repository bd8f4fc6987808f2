// Errors as values: every fallible operation returns Result<T>; callers test before use.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrom {

// An error is its message. Wrapping prefixes context: Wrap(e, "load mission") prints
// "load mission: <cause>". The cause's text is kept intact.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// An unexpected Error with the given text, for `return Fail("...")`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// An unexpected Error formatted with {fmt}.
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}

// "<context>: <cause>", as an unexpected Error.
inline std::unexpected<Error> Wrap(const Error& cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Fail(std::move(text));
}

}  // namespace kestrom
