/*
 * Lets functions return success or failure as a value. Result holds either a T or an Error, Status
 * only a flag with its Error, and both are nodiscard so a dropped outcome draws a warning.
 */
#pragma once
// Errors of the transport are values: a message that callers wrap with their own context.
#include <string>
#include <utility>
#include <variant>

namespace tv::rtc {

struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Check ok() first: std::get throws std::bad_variant_access when the variant holds the other
  // alternative, here and in error().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

}  // namespace tv::rtc
