// Errors as values: every fallible operation returns Result<T>; callers test before use.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrom {

// What a caller may act on besides the text. Most errors are only reported; the few that change
// what the caller does next (an absent file is an empty list, a missing record is no owner)
// carry their kind, so no caller compares message texts.
enum class ErrorKind {
  kOther,
  kNotFound,  // the file, directory or record does not exist
  // Why the desktop app's task service could not be asked, or what it answered:
  kNoDiscoveryFile,  // the development discovery file is missing or unusable
  kNoSocket,         // nothing at the socket path
  kRefused,          // the socket refused the connection
  kNoAnswer,         // connected, but no complete answer came (in time)
  kCommandFailed,    // the service answered, with a non-zero exit code
};

// An error is its message and its kind. Wrapping prefixes context and keeps the kind:
// Wrap(e, "load mission") prints "load mission: <cause>". The cause's text is kept intact.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool IsNotFound() const { return kind_ == ErrorKind::kNotFound; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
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

// "<context>: <cause>", as an unexpected Error of the cause's kind.
inline std::unexpected<Error> Wrap(const Error& cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return std::unexpected<Error>(Error(std::move(text), cause.kind()));
}

}  // namespace kestrom

// Returns the error of a failed Result (of any value type) from the enclosing function, itself
// returning a Result: KESTROM_TRY(fields.Read("name", m.Name)); for steps whose value, if any,
// is not needed.
#define KESTROM_TRY(expr)                                                    \
  do {                                                                       \
    if (auto kestrom_try_result_ = (expr); !kestrom_try_result_) {           \
      return std::unexpected<::kestrom::Error>(kestrom_try_result_.error()); \
    }                                                                        \
  } while (0)

// KESTROM_TRY with context: returns Wrap(error, context) from the enclosing function when expr
// fails, so `KESTROM_TRY_WRAP(store.SaveMission(m), "save mission");` prints "save mission:
// <cause>".
#define KESTROM_TRY_WRAP(expr, context)                               \
  do {                                                                \
    if (auto kestrom_try_result_ = (expr); !kestrom_try_result_) {    \
      return ::kestrom::Wrap(kestrom_try_result_.error(), (context)); \
    }                                                                 \
  } while (0)

// For a step whose value is needed: declares decl (`auto mission`, `const std::string text`)
// holding the value of the Result expr, or returns its error from the enclosing function,
// KESTROM_TRY_ASSIGN as it is, KESTROM_TRY_ASSIGN_WRAP wrapped in context:
//   KESTROM_TRY_ASSIGN_WRAP(auto mission, store.LoadMission(id), "load mission");
// Two statements and a declaration: write it where a declaration may stand, one per line.
#define KESTROM_TRY_ASSIGN(decl, expr) \
  KESTROM_TRY_ASSIGN_IMPL_(KESTROM_TRY_CONCAT_(kestrom_try_value_, __LINE__), decl, expr)
#define KESTROM_TRY_ASSIGN_WRAP(decl, expr, context)                                           \
  KESTROM_TRY_ASSIGN_WRAP_IMPL_(KESTROM_TRY_CONCAT_(kestrom_try_value_, __LINE__), decl, expr, \
                                context)

#define KESTROM_TRY_CONCAT_INNER_(a, b) a##b
#define KESTROM_TRY_CONCAT_(a, b) KESTROM_TRY_CONCAT_INNER_(a, b)
// result names the variable and decl declares one: neither can stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KESTROM_TRY_ASSIGN_IMPL_(result, decl, expr)                     \
  auto result = (expr);                                                  \
  if (!result) return std::unexpected<::kestrom::Error>(result.error()); \
  decl = std::move(*result)
#define KESTROM_TRY_ASSIGN_WRAP_IMPL_(result, decl, expr, context) \
  auto result = (expr);                                            \
  if (!result) return ::kestrom::Wrap(result.error(), (context));  \
  decl = std::move(*result)
// NOLINTEND(bugprone-macro-parentheses)
