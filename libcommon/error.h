// error.h: failures as values. An Error is a lower-case text plus an optional
// wrapped cause, printed as "text: cause". Result<T> holds a value or an Error.
// Both are plain values, safe to copy and hand between threads.
#pragma once

#include <cstdarg>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace common {

// The kind lets callers ask what went wrong without parsing texts.
enum class ErrorKind { kGeneric, kCancelled, kTimeout, kNotFound, kClosed, kIo, kParse, kInvalid };

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric)
      : text_(std::move(text)), kind_(kind) {}

  // printf-style constructor: Error::Format("read %d registers", n).
  static Error Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // Errno or std::error_code with a context: "open cargo.json: no such file or directory".
  static Error FromErrno(int err, const std::string& context);
  static Error FromCode(const std::error_code& ec, const std::string& context);

  // A new error with `text` in front of this one: "text: <this>".
  Error Wrap(std::string text) const;
  Error WrapFormat(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  // The whole chain, "text: cause: cause...".
  std::string Message() const;
  // This level's own text only.
  const std::string& Text() const { return text_; }
  // This level's kind; Is() looks through the whole chain.
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const;
  const Error* Cause() const { return cause_.get(); }

 private:
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success or an Error. `Status()` is success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;
inline Status OkStatus() {
  return Status();
}

}  // namespace common
