// Stack traces: capture return addresses cheaply, resolve them to function,
// file and line only when a trace is printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using StackAddresses = std::vector<std::uintptr_t>;

struct Frame {
  std::string function;  // demangled name; empty when unknown
  std::string file;      // source file; empty when unknown
  int line = 0;
  std::string module;    // executable or library the address lies in
  std::uintptr_t offset = 0;  // address relative to the module's load base
};

// Return addresses of the calling task, the caller of CaptureStack first,
// after skipping `skip` further frames; at most `max` entries.
StackAddresses CaptureStack(int skip, int max);

// The stack recorded when the exception now being handled was thrown (the
// thrower's frames first). Empty when nothing was recorded.
// Each thread keeps the record of its most recent throw only: read it in the
// catch handler of that exception, before anything else is thrown on the
// thread. A record that belongs to another exception is never handed out:
// outside a handler, after a newer throw, or for an exception that was never
// thrown on this thread (std::rethrow_exception of one made by
// std::make_exception_ptr or carried over from another thread) the result is
// empty.
StackAddresses ThrownStack();

// Resolves one return address (looks up the call instruction just before it).
// Unknown parts stay empty; when even the module is unknown, `module` is empty
// and `offset` is the address itself. Never fails, may take a lock, and reads
// debug information on first use: call it when a trace is printed.
Frame ResolveFrame(std::uintptr_t address);

}  // namespace platform
