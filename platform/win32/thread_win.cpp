// Threads on Windows: CreateThread with STACK_SIZE_PARAM_IS_A_RESERVATION, so
// that the size is the reservation and not the first commit (std::thread,
// through winpthreads, can give neither).
#include <windows.h>

#include "platform/thread.h"
#include "platform/win32/os_error_win.h"

namespace platform {

struct Thread::Native {
  HANDLE handle = nullptr;
};

namespace {

void RunBody(std::function<void()>& body) noexcept { body(); }

DWORD WINAPI Entry(void* context) {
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

}  // namespace platform
