// Threads on POSIX: pthread_create with the stack size in its attributes.
#include <limits.h>
#include <pthread.h>

#include <algorithm>

#include "platform/posix/os_error_posix.h"
#include "platform/thread.h"

namespace platform {

struct Thread::Native {
  pthread_t id{};
};

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kFrameFactor = 4;  // instrumented frames are larger
#else
constexpr std::size_t kFrameFactor = 1;
#endif

// An exception leaving the body ends in std::terminate at this noexcept boundary instead of
// unwinding into the thread library.
void RunBody(std::function<void()>& body) noexcept { body(); }

void* Entry(void* context) {
  // Takes over the callable that StartThread released, so it is destroyed on this thread once the
  // body returns.
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(context));
  RunBody(*body);
  return nullptr;
}

}  // namespace

void Thread::NativeDeleter::operator()(Native* native) const { delete native; }

void Thread::JoinNative(Native& native) { pthread_join(native.id, nullptr); }

base::Result<Thread, OsError> StartThread(std::size_t stackBytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (const int err = pthread_attr_init(&attr)) return posix::ErrnoError(err);
  // With factor 4, a request of 65536 bytes becomes 262144; a request of 0 is raised to
  // PTHREAD_STACK_MIN, below which pthread_attr_setstacksize fails.
  const std::size_t size = std::max<std::size_t>(stackBytes * kFrameFactor, PTHREAD_STACK_MIN);
  int err = pthread_attr_setstacksize(&attr, size);
  auto context = std::make_unique<std::function<void()>>(std::move(body));
  std::unique_ptr<Thread::Native, Thread::NativeDeleter> native(new Thread::Native);
  // The callable is still owned here during the call, so a failed creation frees it on return. A
  // failed stack size skips creation and reaches the same error return, after the attributes are
  // destroyed.
  if (err == 0) err = pthread_create(&native->id, &attr, Entry, context.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return posix::ErrnoError(err);
  context.release();  // the thread owns it now
  Thread thread;
  thread.native_ = std::move(native);
  return thread;
}

void ReleaseUnusedStack() {}

}  // namespace platform
