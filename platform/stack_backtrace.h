// Internal to the stack facility: looks addresses up with GCC's libbacktrace,
// which both targets use (ELF + DWARF on the host, PE/COFF + DWARF on Windows).
#pragma once

#include <cstdint>

#include "platform/stack.h"

struct backtrace_state;

namespace platform::stack_backtrace {

// A state for reading `executable` (nullptr: the running program and its
// shared libraries). Created once per process by the caller; never freed.
backtrace_state* CreateState(const char* executable);

// Fills frame.function, frame.file and frame.line for the code address `pc`
// in the address space `state` reads. Where calls were inlined, the frame
// names the function that owns the machine frame, at the line of the
// outermost inlined call, so that every real frame of a trace keeps its name.
// Leaves the fields untouched when nothing is known about `pc`.
void Symbolize(backtrace_state* state, std::uintptr_t pc, Frame& frame);

}  // namespace platform::stack_backtrace
