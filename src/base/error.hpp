#pragma once

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vover::base {

// What a caller can test an error for. A wrapped error keeps the kinds of its
// causes reachable through Is().
enum class ErrorKind : int {
  kGeneric = 0,
  kClosed,        // use of a closed connection, or the peer went away
  kTimeout,       // a deadline passed
  kCancelled,     // the context was cancelled
  kNotFound,      // ENOENT, ESRCH, ENODEV and friends
  kExists,        // EEXIST
  kPermanent,     // must not be retried
  kSessionLimit,  // the control plane ended the session for a session limit
  kInvalid,       // malformed input
  kUnsupported,   // the host lacks a facility
};

// A failure value. The empty Error means success, so `if (err)` reads as
// "if there was an error". Copies are cheap and share the message.
class Error {
 public:
  Error() = default;

  static Error New(std::string message, ErrorKind kind = ErrorKind::kGeneric);
  // "context: strerror(err)", kind from the errno value.
  static Error FromErrno(int err, std::string_view context);
  // message is the whole text; cause stays reachable (Is, Errno, Cause).
  static Error WithCause(std::string message, Error cause, ErrorKind kind = ErrorKind::kGeneric);

  explicit operator bool() const { return impl_ != nullptr; }
  bool Ok() const { return impl_ == nullptr; }

  // The full text, "" when there is no error.
  const std::string& Message() const;
  // The nearest kind other than kGeneric along the cause chain.
  ErrorKind Kind() const;
  bool Is(ErrorKind kind) const;
  // The nearest non-zero errno along the chain, 0 when none.
  int Errno() const;
  // The wrapped cause; an empty Error when there is none.
  Error Cause() const;

  // "context: <this message>", with this error as the cause.
  Error Wrap(std::string_view context) const;

 private:
  struct Impl {
    std::string message;
    ErrorKind kind = ErrorKind::kGeneric;
    int errnum = 0;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

ErrorKind KindFromErrno(int err);

template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::New(fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
Error KindErrorf(ErrorKind kind, fmt::format_string<A...> f, A&&... args) {
  return Error::New(fmt::format(f, std::forward<A>(args)...), kind);
}

// Wrapf(cause, "creating TUN device") gives "creating TUN device: <cause>".
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return cause.Wrap(fmt::format(f, std::forward<A>(args)...));
}

// Either a value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    assert(err_);
  }

  bool Ok() const { return value_.has_value(); }
  explicit operator bool() const { return value_.has_value(); }

  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& Value() & { return *value_; }
  const T& Value() const& { return *value_; }
  T&& Value() && { return std::move(*value_); }
  T ValueOr(T other) const { return value_ ? *value_ : std::move(other); }

  const Error& Err() const { return err_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace vover::base

template <>
struct fmt::formatter<vover::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vover::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
