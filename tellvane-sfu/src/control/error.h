#pragma once
// The sidecar's errors are values: a message, wrapped with a context prefix as it travels up
// ("set remote description: " + the stack's text).
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tv::sfu {

struct Error {
  std::string message;
};

inline Error MakeError(std::string message) { return Error{std::move(message)}; }

// "context: message"
inline Error Wrap(std::string_view context, const Error& e) {
  std::string m;
  m.reserve(context.size() + 2 + e.message.size());
  m.append(context).append(": ").append(e.message);
  return Error{std::move(m)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error.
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

}  // namespace tv::sfu
