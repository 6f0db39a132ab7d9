// KestrelhausManager.exe (and its end-to-end twin): the process entry.
#include "platform/clock.h"
#include "platform/host.h"
#include "src/main/entry.h"

// The product waits in real time; the end-to-end build is compiled with a
// factor that divides every sleep (a minute per second).
#ifndef KM_SLEEP_DIVISOR
#define KM_SLEEP_DIVISOR 1
#endif
static_assert(KM_SLEEP_DIVISOR >= 1, "KM_SLEEP_DIVISOR must be at least 1");

int main() {
  platform::SetSleepDivisor(KM_SLEEP_DIVISOR);
  // Arguments come from the system in UTF-8 (on Windows from the wide
  // command line), never from the narrow argv.
  return entry::Main(platform::ProcessArguments());
}
