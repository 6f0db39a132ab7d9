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

Thread::Thread() = default;
Thread::~Thread() { Join(); }
Thread::Thread(Thread&& other) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    native_ = std::move(other.native_);
  }
  return *this;
}

bool Thread::Joinable() const { return native_ != nullptr; }

void Thread::Join() {
  if (!native_) return;
  WaitForSingleObject(native_->handle, INFINITE);
  CloseHandle(native_->handle);
  native_.reset();
}

base::Result<Thread, OsError> StartThread(std::size_t stackBytes, std::function<void()> body) {
  auto context = std::make_unique<std::function<void()>>(std::move(body));
  auto native = std::make_unique<Thread::Native>();
  native->handle = CreateThread(nullptr, stackBytes, Entry, context.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (native->handle == nullptr) return win32::LastError();
  context.release();  // the thread owns it now
  Thread thread;
  thread.native_ = std::move(native);
  return thread;
}

}  // namespace platform
