// Linked into the product exe only, ahead of the libraries, in place of two
// pieces that would cost the exe more than they give it:
//
// - The product ships stripped (src/main/CMakeLists.txt): it carries no
//   symbol table and no debug information for the stack facility to read.
//   These two take the place of the libbacktrace reader
//   (platform/stack_backtrace.cpp), which stays out of the exe. Every frame of
//   a trace keeps its module+offset, which scripts/symbolize resolves with
//   KestrelhausManager.debug.
// - The C++ runtime's default terminate handler, which prints the type of
//   the exception with the runtime's demangler (46 KB) to a standard error
//   that a service does not have. The last-chance handler takes its place as
//   soon as the entry runs; before that, a terminate aborts at once.
#include <cstdlib>

#include "platform/stack_backtrace.h"

namespace platform::stack_backtrace {

backtrace_state* CreateState(const char*) { return nullptr; }

void Symbolize(backtrace_state*, std::uintptr_t, Frame&) {}

}  // namespace platform::stack_backtrace

namespace __gnu_cxx {

void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
