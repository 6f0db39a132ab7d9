// Compiler-specific attributes that portable code needs, in one place.
#pragma once

#if defined(_MSC_VER)
#define PLATFORM_NOINLINE __declspec(noinline)
#define PLATFORM_HOT
#else
#define PLATFORM_NOINLINE __attribute__((noinline))
// The steady path of a log entry, from the logging call to the system
// write. The compiler places these functions together and keeps their rare
// branches apart: each write leaves the processor's caches and translation
// buffers cold, and the path is then found again in a few pages of code
// rather than in one page per function.
#define PLATFORM_HOT __attribute__((hot))
#endif

namespace platform {

// Tells the processor that this thread is waiting in a loop for another
// thread (x86 `pause`): the loop takes less power and yields the core's
// resources to its sibling. Nothing elsewhere.
inline void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace platform
