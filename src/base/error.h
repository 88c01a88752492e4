#pragma once
// Error values with cause chains, sentinel comparison and typed lookup.
//
// An Error is cheap to copy (shared, immutable). Wrapping keeps the cause so
// callers can recognise a sentinel (`err.Is(ErrAlreadyRunning)`) or a typed
// detail (`err.As<HttpStatusError>()`) however deep it sits in the chain.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A new error with `message` as its whole text and no cause. Every Error
  // built this way is distinct: a sentinel is simply a global Error.
  explicit Error(std::string message);

  // "context: <cause text>", keeping `cause` in the chain.
  static Error Wrap(const Error& cause, std::string_view context);
  // An error with exactly `message` as text and `cause` as its cause.
  static Error WithCause(std::string message, const Error& cause);
  // An error carrying a typed detail; `As<T>()` finds it through any wraps.
  template <class T>
  static Error Typed(T detail, std::string message) {
    Error e(std::move(message));
    e.set_detail(std::make_shared<T>(std::move(detail)), typeid(T));
    return e;
  }
  template <class T>
  static Error Typed(T detail, std::string message, const Error& cause) {
    Error e = WithCause(std::move(message), cause);
    e.set_detail(std::make_shared<T>(std::move(detail)), typeid(T));
    return e;
  }

  // The full text, causes included.
  const std::string& message() const;
  // The directly wrapped error, or nullptr.
  const Error* cause() const;
  // True when this error or any error in its cause chain is `target` itself.
  bool Is(const Error& target) const;
  // The first detail of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    const void* p = find_detail(typeid(T));
    return static_cast<const T*>(p);
  }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  void set_detail(std::shared_ptr<const void> detail, std::type_index type);
  const void* find_detail(std::type_index type) const;
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
// Wraps `cause` with a formatted context: "<context>: <cause>".
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
std::unexpected<Error> FailWrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...)));
}

// The detail of an error from a failed system call.
struct Errno {
  int value = 0;
};
// An error for a failed system call: "<what>: <strerror(errno_value)>", with
// an Errno detail so callers can test the code (`e.As<Errno>()->value`).
Error ErrnoError(std::string_view what, int errno_value);

}  // namespace base

// Propagation helpers (GNU statement expressions; g++ and clang support them).
// QV_TRY(expr): evaluates a Result<T>, returns its error from the enclosing
// function, else yields the value.
#define QV_TRY(expr)                                                   \
  ({                                                                   \
    auto&& qv_try_r_ = (expr);                                         \
    if (!qv_try_r_) return std::unexpected(std::move(qv_try_r_).error()); \
    std::move(qv_try_r_).value();                                      \
  })
// QV_CHECK(expr): for Status; returns its error from the enclosing function.
#define QV_CHECK(expr)                                                 \
  do {                                                                 \
    auto&& qv_chk_r_ = (expr);                                         \
    if (!qv_chk_r_) return std::unexpected(std::move(qv_chk_r_).error()); \
  } while (0)
// QV_CHECK_CTX(expr, "context"): like QV_CHECK, wrapping the error with a context.
#define QV_CHECK_CTX(expr, ctx)                                        \
  do {                                                                 \
    auto&& qv_chk_r_ = (expr);                                         \
    if (!qv_chk_r_) return std::unexpected(::base::Error::Wrap(qv_chk_r_.error(), (ctx))); \
  } while (0)

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
