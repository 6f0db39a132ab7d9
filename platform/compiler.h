// Compiler-specific attributes that portable code needs, in one place.
#pragma once

#if defined(_MSC_VER)
#define PLATFORM_NOINLINE __declspec(noinline)
#define PLATFORM_HOT
#define PLATFORM_INLINE __forceinline
#else
#define PLATFORM_NOINLINE __attribute__((noinline))
// The steady path of a log entry, from the logging call to the system
// write. The compiler places these functions together and keeps their rare
// branches apart: each write leaves the processor's caches and translation
// buffers cold, and the path is then found again in a few pages of code
// rather than in one page per function.
#define PLATFORM_HOT __attribute__((hot))
// A step of that path that runs the system write, inlined where it is
// called: every call still open while the write runs costs a mispredicted
// return after it, because the system's own calls push the processor's
// return predictions out.
#define PLATFORM_INLINE inline __attribute__((always_inline))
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
