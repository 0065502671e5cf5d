/*
 * Builds errors from formatted texts, errno values and std::error_code, and chains them through
 * shared, immutable causes. Message() and Is() both walk that chain from the outermost error
 * inwards.
 */
#include "libcommon/error.h"

#include <cstdio>
#include <cstring>

#include "libcommon/gofmt.h"

namespace common {
namespace {

// System texts start with a capital ("No such file or directory"); ours are
// lower case throughout, like the rest of the system's error texts.
std::string lowerFirst(std::string s) {
  // A capital second letter suggests an acronym, so "RPC failed" keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

Error Error::Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = VSprintf(fmt, ap);
  va_end(ap);
  return Error(std::move(text));
}

Error Error::FromErrno(int err, const std::string& context) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const std::string msg = lowerFirst(strerror_r(err, buf, sizeof buf));
  // Codes other than the three tested below count as I/O failures.
  ErrorKind kind = ErrorKind::kIo;
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  if (err == ETIMEDOUT) kind = ErrorKind::kTimeout;
  if (err == ECANCELED) kind = ErrorKind::kCancelled;
  return Error(context.empty() ? msg : context + ": " + msg, kind);
}

Error Error::FromCode(const std::error_code& ec, const std::string& context) {
  ErrorKind kind = ErrorKind::kIo;
  if (ec == std::errc::no_such_file_or_directory) kind = ErrorKind::kNotFound;
  if (ec == std::errc::timed_out) kind = ErrorKind::kTimeout;
  if (ec == std::errc::operation_canceled) kind = ErrorKind::kCancelled;
  const std::string msg = lowerFirst(ec.message());
  return Error(context.empty() ? msg : context + ": " + msg, kind);
}

// The new outer level is kGeneric, and the original kind stays reachable through Is(). Only this
// level is copied; deeper causes are shared.
Error Error::Wrap(std::string text) const {
  Error e(std::move(text), ErrorKind::kGeneric);
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::WrapFormat(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  std::string text = VSprintf(fmt, ap);
  va_end(ap);
  return Wrap(std::move(text));
}

std::string Error::Message() const {
  std::string out = text_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    // Levels with an empty text add no separator, so no stray ": " appears.
    if (!out.empty() && !c->text_.empty()) out += ": ";
    out += c->text_;
  }
  return out;
}

// True if any level matches, so asking a wrapped error for kGeneric always succeeds.
bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace common
