// Compiler-specific attributes that portable code needs, in one place.
#pragma once

#if defined(_MSC_VER)
#define PLATFORM_NOINLINE __declspec(noinline)
#else
#define PLATFORM_NOINLINE __attribute__((noinline))
#endif
