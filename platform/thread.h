// Threads with a stack reservation sized to their work: the system's default
// reservation (2 MiB for a MinGW-linked executable, 8 MiB on Linux) is made
// for every thread that does not ask for less.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/result.h"
#include "platform/file.h"

namespace platform {

// One running thread, joined by Join or when the object goes.
class Thread {
 public:
  Thread();
  ~Thread();  // Join()
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;  // joins the thread it held first
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool Joinable() const;
  // Waits for the thread to end; nothing when there is none. Never from the
  // thread itself.
  void Join();

  // What the system knows the thread by (posix/ or win32/), and how it is
  // waited for and let go there.
  struct Native;
  struct NativeDeleter {
    void operator()(Native* native) const;
  };
  static void JoinNative(Native& native);

 private:
  friend base::Result<Thread, OsError> StartThread(std::size_t, std::function<void()>);
  std::unique_ptr<Native, NativeDeleter> native_;
};

// Runs `body` on a new thread whose stack reserves `stackBytes` (rounded up
// to what the system allows; sanitizer builds, whose frames are larger,
// reserve four times as much). A fault that leaves `body` ends the process,
// as with std::thread. The error when no thread can be made.
base::Result<Thread, OsError> StartThread(std::size_t stackBytes, std::function<void()> body);

// Gives the committed pages of the calling thread's stack below its current
// frame (less a margin for the calls still to come) back to the system: they
// hold nothing live. A thread started under Wine has about 960 KiB of its
// stack written with zeros before its first instruction, and those pages
// would otherwise stay resident for the thread's whole life; on Windows the
// pages below a new thread's frame were never committed, and nothing is
// done. A page given back reads as zero when the stack grows into it again.
// Every thread StartThread makes calls it before its body; a thread the
// system made (the process's first, the service's) calls it itself. Nothing
// on POSIX, where a new stack is not written in advance.
void ReleaseUnusedStack();

}  // namespace platform
