// What threads share on every system; posix/ and win32/ start, join and
// let go of them.
#include "platform/thread.h"

namespace platform {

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
  JoinNative(*native_);
  native_.reset();
}

}  // namespace platform
