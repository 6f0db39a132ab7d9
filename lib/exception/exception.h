// Exception values: error values with a short code (such as
// "JSONFileNotFound"), the underlying cause, and the call stack captured
// where the value was made. They are returned, never thrown.
//
// Printed forms:
//   %s   the code and a line feed
//   %v   the code, the first frame, then the inner error under %v
//   %+v  the code, every frame, then the inner error under %+v
//   any other verb prints nothing.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "lib/errors/errors.h"
#include "platform/stack.h"

namespace lib::exception {

using Data = std::map<std::string, std::string>;

class Exception final : public errors::Value {
 public:
  Exception(std::string code, errors::Error inner, std::shared_ptr<const Data> data,
            platform::StackAddresses callers);

  // The error code alone.
  std::string Message() const override { return error_code_; }
  std::string Error() const { return error_code_; }
  const Data* GetData() const { return data_.get(); }
  const std::string& GetErrorCode() const { return error_code_; }
  const errors::Error& GetInnerError() const { return inner_; }
  const platform::StackAddresses& Callers() const { return callers_; }

  void Format(fmt::State& state) const override;

 private:
  std::string error_code_;
  errors::Error inner_;
  std::shared_ptr<const Data> data_;
  platform::StackAddresses callers_;
};

// A new exception value with the caller's stack (at most 32 frames).
errors::Error New(std::string error_code, errors::Error inner);

// The exception value inside `err`, or nullptr when it holds another kind.
const Exception* As(const errors::Error& err);
// The error code of an exception value; empty for any other error.
std::string CodeOf(const errors::Error& err);

// Prints one frame: "\t\t<function>\n\t<file>:<line>\n" ("\t\tunknown:0\n"
// when nothing is known of the address).
void AppendFrame(std::string& out, std::uintptr_t address);

}  // namespace lib::exception
