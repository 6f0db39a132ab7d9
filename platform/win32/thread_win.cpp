// Threads on Windows: CreateThread with STACK_SIZE_PARAM_IS_A_RESERVATION, so
// that the size is the reservation and not the first commit (std::thread,
// through winpthreads, can give neither).
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform/thread.h"
#include "platform/win32/os_error_win.h"

namespace platform {

struct Thread::Native {
  HANDLE handle = nullptr;
};

namespace {

void RunBody(std::function<void()>& body) noexcept { body(); }

// Left below the frame of ReleaseUnusedStack for the frames of the system
// calls it makes, which are live while a range is given back; they take a
// few hundred bytes.
constexpr std::uintptr_t kLiveMargin = 32 * 1024;
constexpr std::uintptr_t kPage = 4096;

DWORD WINAPI Entry(void* context) {
  ReleaseUnusedStack();
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(context));
  RunBody(*body);
  return 0;
}

}  // namespace

void Thread::NativeDeleter::operator()(Native* native) const {
  if (native->handle != nullptr) CloseHandle(native->handle);
  delete native;
}

void Thread::JoinNative(Native& native) { WaitForSingleObject(native.handle, INFINITE); }

base::Result<Thread, OsError> StartThread(std::size_t stackBytes, std::function<void()> body) {
  auto context = std::make_unique<std::function<void()>>(std::move(body));
  std::unique_ptr<Thread::Native, Thread::NativeDeleter> native(new Thread::Native);
  native->handle = CreateThread(nullptr, stackBytes, Entry, context.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (native->handle == nullptr) return win32::LastError();
  context.release();  // the thread owns it now
  Thread thread;
  thread.native_ = std::move(native);
  return thread;
}

void ReleaseUnusedStack() {
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(reinterpret_cast<void*>(frame), &region, sizeof region) == 0) return;
  const auto low = reinterpret_cast<std::uintptr_t>(region.AllocationBase);  // the stack's reservation
  if (frame < low + kLiveMargin) return;
  const std::uintptr_t high = (frame - kLiveMargin) & ~(kPage - 1);
  // Only committed, plain read-write pages: the range holds the reserved
  // pages never committed (on Windows, nearly all of them) and the guard page.
  for (std::uintptr_t at = low; at < high;) {
    if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) == 0) return;
    const std::uintptr_t end = std::min<std::uintptr_t>(
        high, reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize);
    if (region.State == MEM_COMMIT && region.Protect == PAGE_READWRITE) {
      // A range that cannot be given back stays as it is.
      VirtualAlloc(reinterpret_cast<void*>(at), end - at, MEM_RESET, PAGE_READWRITE);
    }
    at = end;
  }
}

}  // namespace platform
