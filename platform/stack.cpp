// Capture with the GCC unwinder, on both targets: _Unwind_Backtrace walks the
// DWARF unwind tables, so it needs no frame pointers and sees the whole chain
// at -O2 (the Windows stack walker does not: under Wine it drops the caller).
//
// C++ unwinds the stack before a catch handler runs, so the thrower's frames
// are recorded on the way in: every executable is linked with
// -Wl,--wrap=__cxa_throw, which sends each throw compiled into it (the static
// C++ runtime of the Windows build included) through __wrap___cxa_throw below.
// The host's C++ runtime is a shared library whose own throws (vector::at,
// operator new, ...) the linker cannot wrap: there this file also defines
// __cxa_throw, which the dynamic linker binds those calls to, and passes each
// throw on to the next definition (the sanitizer's or the runtime's).
//
// An MSVC build would capture with CaptureStackBackTrace and, as it has no
// __cxa_throw, record the thrower's stack from a vectored exception handler
// (or an _set_se_translator / a filter reading the C++ EH frame information)
// before the frames unwind.

#include "platform/stack.h"

#include <unwind.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace platform {
namespace {

// Frames of the recorder itself that may lie above the frame it looks for.
constexpr int kOwnFrames = 4;
// Frames kept per throw.
constexpr int kThrowFrames = 64;

struct UnwindBuffer {
  std::uintptr_t* frames;
  int capacity;
  int count;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* argument) {
  auto* buffer = static_cast<UnwindBuffer*>(argument);
  if (buffer->count >= buffer->capacity) return _URC_END_OF_STACK;
  const std::uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  buffer->frames[buffer->count++] = ip;
  return _URC_NO_REASON;
}

// Walks the stack into `frames` and returns the index of `return_address`, the
// first frame the caller wants, or 0 when it is not among the first frames
// (then a trace shows a frame of the recorder too rather than nothing).
// Allocates nothing and takes no lock of its own; finding the unwind tables
// may take the unwinder's internal lock (the loader's on Linux, libgcc's
// frame registry on Windows), which never waits on this code.
int Unwind(std::uintptr_t return_address, std::uintptr_t* frames, int capacity,
           int* count) {
  UnwindBuffer buffer{frames, capacity, 0};
  _Unwind_Backtrace(CollectFrame, &buffer);
  *count = buffer.count;
  for (int i = 0; i < buffer.count && i <= kOwnFrames; ++i) {
    if (frames[i] == return_address) return i;
  }
  return 0;
}

struct ThrowRecord {
  // The exception the frames belong to.
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  int begin = 0;
  int count = 0;
  std::uintptr_t frames[kThrowFrames + kOwnFrames];
};

thread_local ThrowRecord tls_throw;

// Records the stack of a throw whose thrower returns to `thrower`.
// Allocation-free (it also runs for std::bad_alloc); see Unwind on locks.
__attribute__((noinline)) void RecordThrow(const void* object, const std::type_info* type,
                                           std::uintptr_t thrower) {
  ThrowRecord& record = tls_throw;
  record.object = nullptr;
  record.begin = Unwind(thrower, record.frames, kThrowFrames + kOwnFrames, &record.count);
  if (record.count - record.begin > kThrowFrames) record.count = record.begin + kThrowFrames;
  record.object = object;
  record.type = type;
}

// The object of the exception now being handled on this thread, as
// __cxa_throw received it; nullptr outside a handler. The GCC runtime's
// exception_ptr is exactly that pointer (for a rethrown exception_ptr too).
const void* HandledObject() {
  const std::exception_ptr current = std::current_exception();
  static_assert(sizeof(current) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&current), sizeof object);
  return object;
}

}  // namespace

__attribute__((noinline)) StackAddresses CaptureStack(int skip, int max) {
  if (max <= 0) return {};
  if (skip < 0) skip = 0;
  const auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  StackAddresses frames(static_cast<std::size_t>(kOwnFrames + skip + max));
  int count = 0;
  const int first = Unwind(caller, frames.data(), static_cast<int>(frames.size()), &count);
  const int begin = first + skip < count ? first + skip : count;
  const int end = begin + max < count ? begin + max : count;
  frames.resize(static_cast<std::size_t>(end));
  frames.erase(frames.begin(), frames.begin() + begin);
  return frames;
}

StackAddresses ThrownStack() {
  const ThrowRecord& record = tls_throw;
  const void* handled = HandledObject();
  // The address of a freed exception object may come back for a later one:
  // the type has to match too.
  if (handled == nullptr || handled != record.object ||
      abi::__cxa_current_exception_type() != record.type) {
    return {};
  }
  return StackAddresses(record.frames + record.begin, record.frames + record.count);
}

}  // namespace platform

// The destructor argument is only passed on (in the 32-bit Windows runtime it
// is a __thiscall function; the convention does not matter for passing it).
using Destructor = void (*)(void*);
using CxaThrow = void (*)(void*, std::type_info*, Destructor);

// The linker's name for what __cxa_throw meant before wrapping: the C++
// runtime's function (Windows) or the interposer below (host).
extern "C" [[noreturn]] void __real___cxa_throw(void* object, std::type_info* type,
                                                Destructor destroy);

#if !defined(_WIN32)
namespace {

// The object of the throw the wrapper has recorded and is passing on to the
// interposer below.
thread_local const void* tls_wrapped = nullptr;

CxaThrow NextCxaThrow() { return reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw")); }

// Looked up before main, so that a throw does not have to (std::bad_alloc).
const CxaThrow next_cxa_throw = NextCxaThrow();

}  // namespace

// Every throw not compiled into the executable (the shared C++ runtime, other
// shared libraries) arrives here; so do the wrapper's throws, already recorded.
// <cxxabi.h> declares it first, with the GNU attribute: [[noreturn]] may only
// stand on a first declaration (clang refuses it here), the GNU form on any.
extern "C" __attribute__((noreturn, noinline)) void __cxa_throw(
    void* object, std::type_info* type, Destructor destroy) {
  if (tls_wrapped == object) {
    tls_wrapped = nullptr;
  } else {
    platform::RecordThrow(object, type,
                          reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
  }
  const CxaThrow next = next_cxa_throw != nullptr ? next_cxa_throw : NextCxaThrow();
  if (next == nullptr) std::abort();
  next(object, type, destroy);
  std::abort();  // __cxa_throw does not return
}
#endif

// Every throw compiled into the executable arrives here.
extern "C" [[noreturn]] __attribute__((noinline)) void __wrap___cxa_throw(
    void* object, std::type_info* type, Destructor destroy) {
  platform::RecordThrow(object, type,
                        reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
#if !defined(_WIN32)
  tls_wrapped = object;
#endif
  __real___cxa_throw(object, type, destroy);
}
