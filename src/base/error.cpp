/*
 * Builds and inspects Error values, each an immutable shared record of message, kind, errno and an
 * optional cause. New, FromErrno, WithCause and Wrap create records, and Wrap and WithCause link
 * the earlier record as the cause. Kind, Is and Errno walk that chain from the outermost record
 * inward. An Error with no record stands for success.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace vover::base {

namespace {
// Message returns this by reference for an empty Error, so it must live as long as the program.
const std::string kEmpty;
}

Error Error::New(std::string message, ErrorKind kind) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->kind = kind;
  return Error(std::move(impl));
}

Error Error::FromErrno(int err, std::string_view context) {
  auto impl = std::make_shared<Impl>();
  char buf[128];
  const char* text = strerror_r(err, buf, sizeof buf);
  if (context.empty()) {
    impl->message = text;
  } else {
    impl->message = fmt::format("{}: {}", context, text);
  }
  // Both the mapped kind and the raw number are kept, so Errno still reports the number after Wrap
  // adds context.
  impl->kind = KindFromErrno(err);
  impl->errnum = err;
  return Error(std::move(impl));
}

Error Error::WithCause(std::string message, Error cause, ErrorKind kind) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->kind = kind;
  impl->cause = std::move(cause.impl_);
  return Error(std::move(impl));
}

const std::string& Error::Message() const {
  return impl_ ? impl_->message : kEmpty;
}

ErrorKind Error::Kind() const {
  // The outermost kind that is not kGeneric wins; Wrap leaves kGeneric on its new record, so a
  // wrapped FromErrno(ENOENT) still reports kNotFound.
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p->kind != ErrorKind::kGeneric) return p->kind;
  }
  return ErrorKind::kGeneric;
}

bool Error::Is(ErrorKind kind) const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p->kind == kind) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p->errnum != 0) return p->errnum;
  }
  return 0;
}

Error Error::Cause() const {
  return impl_ ? Error(impl_->cause) : Error();
}

Error Error::Wrap(std::string_view context) const {
  // Wrapping an empty Error gives an error whose whole message is the context, not success.
  if (!impl_) return Error::New(std::string(context));
  auto impl = std::make_shared<Impl>();
  impl->message = fmt::format("{}: {}", context, impl_->message);
  // The new record keeps kGeneric, so Kind and Is fall through to this error's kind.
  impl->cause = impl_;
  return Error(std::move(impl));
}

ErrorKind KindFromErrno(int err) {
  switch (err) {
    case EEXIST:
      return ErrorKind::kExists;
    case ENOENT:
    case ESRCH:
    case ENODEV:
    case ENXIO:
      return ErrorKind::kNotFound;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case EBADF:
      return ErrorKind::kClosed;
    case ECANCELED:
      return ErrorKind::kCancelled;
    case EINVAL:
      return ErrorKind::kInvalid;
    case EOPNOTSUPP:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
      return ErrorKind::kUnsupported;
    default:
      return ErrorKind::kGeneric;
  }
}

}  // namespace vover::base
