// Compiler-specific attributes that portable code needs, in one place.
#pragma once

#if defined(_MSC_VER)
#define PLATFORM_NOINLINE __declspec(noinline)
#else
#define PLATFORM_NOINLINE __attribute__((noinline))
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
