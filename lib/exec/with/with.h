// Supervised routines: Recover runs a routine so that a fault (an exception
// of any kind) inside it never takes the process down. The fault becomes one
// error value — the routine's name, the fault and the stack where it was
// thrown — handed to the routine's handler, which decides whether to run the
// routine again.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/runtime/logger/logger.h"

namespace lib::exec::with {

using Routine = std::function<void()>;
using Handler = std::function<void(const std::string& transaction, const errors::Error& fault)>;

// The logger of the runner's own entries. When unset, the "ExecuteWith"
// logger (level OFF, destination DISCARD) is used, so they are dropped.
extern std::atomic<runtime::logger::Log*> Log;

// The fault error: "<name>-Recovered:<fault> Stack Trace :: <trace>".
class Fault final : public errors::Value {
 public:
  Fault(std::string name, std::string fault, std::string trace);
  std::string Message() const override;
  const std::string& Name() const { return name_; }
  // The fault value in its default printed form (an exception's what()).
  const std::string& FaultText() const { return fault_; }
  // The stack where the fault was thrown, innermost first, one frame as
  // "\t\t<function>\n\t<file>:<line>\n".
  const std::string& Trace() const { return trace_; }

 private:
  std::string name_;
  std::string fault_;
  std::string trace_;
};

// The exception being handled, in its default printed form (what() of a
// std::exception, the text of a thrown text, else a plain description).
// Call only inside a catch block.
std::string CurrentFaultText();

// Runs `fn` in the calling task and returns when it has returned or when its
// fault has been handled. Never lets a fault through.
void Recover(std::string_view name, std::string_view transaction, const Routine& fn, const Handler& handler);

}  // namespace lib::exec::with
