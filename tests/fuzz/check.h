// What a fuzz target asserts: a property that does not hold prints what it
// says and aborts, so that libFuzzer keeps the input as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                          \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: property failed: %s (%s)\n", __FILE__, __LINE__, (what), \
                   #condition);                                                              \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)
