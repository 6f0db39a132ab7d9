/*
 * Gives error values their text and printed form: an Error forwards both to the Value it shares
 * and prints as nil without one.
 */
#include "lib/errors/errors.h"

namespace lib::errors {
namespace {

class PlainError final : public Value {
 public:
  explicit PlainError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

}  // namespace

void Value::Format(fmt::State& state) const { fmt::FormatText(state, Message()); }

std::string Error::Message() const { return value_ ? value_->Message() : "<nil>"; }

void Error::Format(fmt::State& state) const {
  // The held value chooses its own form, which lets an Exception print its frames here.
  if (value_) {
    value_->Format(state);
  } else {
    fmt::FormatNil(state);
  }
}

Error New(std::string message) { return Error(std::make_shared<PlainError>(std::move(message))); }

std::string PathError::Message() const { return op_ + " " + path_ + ": " + os_.message; }

// Unlike FromOs, this does not test `os`: the result is an error even for an `os` without failure,
// so callers check first.
Error FromPath(std::string op, std::string path, platform::OsError os) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), std::move(os)));
}

Error FromOs(platform::OsError os) {
  if (!os) return {};
  return Error(std::make_shared<SystemError>(std::move(os)));
}

}  // namespace lib::errors
