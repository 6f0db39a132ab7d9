// Resolution on the host: libbacktrace reads the program's and the shared
// libraries' ELF symbol tables and DWARF at their load addresses; dladdr names
// the module and its load base.

#include <dlfcn.h>

#include "platform/stack.h"
#include "platform/stack_backtrace.h"

namespace platform {
namespace {

backtrace_state* State() {
  static backtrace_state* const state = stack_backtrace::CreateState(nullptr);
  return state;
}

}  // namespace

Frame ResolveFrame(std::uintptr_t address) {
  Frame frame;
  frame.offset = address;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fbase != nullptr) {
    frame.module = info.dli_fname != nullptr ? info.dli_fname : "";
    frame.offset = address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  // A return address follows its call: look up the call.
  if (address > 1) stack_backtrace::Symbolize(State(), address - 1, frame);
  return frame;
}

}  // namespace platform
