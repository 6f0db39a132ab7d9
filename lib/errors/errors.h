// The error value: a nullable, immutable, shareable handle. A default
// constructed Error is "none" (success); any other holds a Value that knows
// its message and how it prints under the formatting verbs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "lib/fmt/fmt.h"
#include "platform/file.h"

namespace lib::errors {

// What an error is. Implementations are immutable once built.
class Value {
 public:
  virtual ~Value() = default;
  // The error's message text.
  virtual std::string Message() const = 0;
  // How the value prints under a formatting verb; the default prints the
  // message for every text-like verb, as plain errors do.
  virtual void Format(fmt::State& state) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // none
  explicit Error(std::shared_ptr<const Value> value) : value_(std::move(value)) {}

  // True when this holds an error (a failure).
  explicit operator bool() const { return value_ != nullptr; }
  bool IsNone() const { return value_ == nullptr; }
  // The message; "<nil>" for none.
  std::string Message() const;
  const Value* Get() const { return value_.get(); }
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(value_.get());
  }

  // Printing hook of lib/fmt.
  void Format(fmt::State& state) const;

 private:
  std::shared_ptr<const Value> value_;
};

// A value or the error that kept it from being made.
template <class T>
using Result = base::Result<T, Error>;

// A plain error whose message is `message`.
Error New(std::string message);

// A plain error whose message is the format applied to the arguments.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return New(fmt::Sprintf(format, args...));
}

// A failed operation on a path, as the file system reports it:
// "<op> <path>: <system message>".
class PathError : public Value {
 public:
  PathError(std::string op, std::string path, platform::OsError os)
      : op_(std::move(op)), path_(std::move(path)), os_(std::move(os)) {}
  std::string Message() const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  const platform::OsError& Os() const { return os_; }

 private:
  std::string op_;
  std::string path_;
  platform::OsError os_;
};

Error FromPath(std::string op, std::string path, platform::OsError os);

// A failed system call, printed as the system describes it.
class SystemError : public Value {
 public:
  explicit SystemError(platform::OsError os) : os_(std::move(os)) {}
  std::string Message() const override { return os_.message; }
  const platform::OsError& Os() const { return os_; }

 private:
  platform::OsError os_;
};

// none when `os` reports no failure.
Error FromOs(platform::OsError os);

// A platform result with its error made this layer's (the value kept as it
// came, also beside an error).
template <class T>
Result<T> FromOs(platform::Result<T> result) {
  auto [value, os] = std::move(result);
  return {std::move(value), FromOs(std::move(os))};
}

}  // namespace lib::errors
