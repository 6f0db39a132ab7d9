// libbacktrace glue shared by the host and the Windows build: file and line
// from the debug line information, the name from the symbol table (fully
// qualified, with parameters; the debug information may hold just the bare
// name of a member), or from the debug information when the symbol table has
// nothing. Names are demangled.

#include "platform/stack_backtrace.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace platform::stack_backtrace {
namespace {

// Missing debug information is normal (system libraries): say nothing.
void IgnoreError(void*, const char*, int) {}

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return name;
  std::string result(demangled);
  std::free(demangled);
  return result;
}

// Called innermost inlined function first, the function owning the frame
// last: the last report wins.
int OnLine(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  if (file == nullptr && function == nullptr) return 0;
  auto& frame = *static_cast<Frame*>(data);
  frame.function = function != nullptr ? Demangle(function) : std::string();
  frame.file = file != nullptr ? file : "";
  frame.line = file != nullptr ? line : 0;
  return 0;
}

void OnSymbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  if (name != nullptr) *static_cast<std::string*>(data) = Demangle(name);
}

}  // namespace

backtrace_state* CreateState(const char* executable) {
  return backtrace_create_state(executable, /*threaded=*/1, IgnoreError, nullptr);
}

void Symbolize(backtrace_state* state, std::uintptr_t pc, Frame& frame) {
  if (state == nullptr) return;
  backtrace_pcinfo(state, pc, OnLine, IgnoreError, &frame);
  std::string symbol;
  backtrace_syminfo(state, pc, OnSymbol, IgnoreError, &symbol);
  if (!symbol.empty()) frame.function = std::move(symbol);
}

}  // namespace platform::stack_backtrace
