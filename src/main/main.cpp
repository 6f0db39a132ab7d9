// KestrelhausManager.exe (and its end-to-end twin): the process entry.
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/crash.h"
#include "platform/host.h"
#include "platform/thread.h"
#include "src/main/entry.h"

// The product waits in real time; the end-to-end build is compiled with a
// factor that divides every sleep (a minute per second).
#ifndef KM_SLEEP_DIVISOR
#define KM_SLEEP_DIVISOR 1
#endif
static_assert(KM_SLEEP_DIVISOR >= 1, "KM_SLEEP_DIVISOR must be at least 1");

#ifdef KM_E2E_FAULT_ON_PURPOSE
#include <exception>

#include "base/result.h"
#include "lib/exec/with/with.h"
#include "lib/runtime/logger/logger.h"

namespace {

// End-to-end build only: `fault <log file> access-violation|divide-by-zero|terminate`
// sets up the process logger as the entry does for its verbs and faults on
// purpose in a thread of its own, so that a scenario can watch the
// last-chance handler. No verb of the entry: it comes before the dispatch.
bool faultOnPurpose(const std::vector<std::string>& args) {
  if (args.size() < 4 || args[1] != "fault") return false;
  base::Ignore(lib::runtime::logger::Create(entry::ProcessLoggerConfig(args)));
  const std::string kind = args[3];
  // On a stack the size of a supervised task's: the handler's report fits in it.
  auto [thread, err] = platform::StartThread(lib::exec::with::kTaskStackBytes, [kind] {
    if (kind == "access-violation") {
      volatile int* volatile nowhere = nullptr;  // a volatile store: never left out
      *nowhere = 1;
    } else if (kind == "divide-by-zero") {
      volatile int one = 1;  // both volatile: GCC turns 1 / x into a comparison
      volatile int zero = 0;
      volatile int quotient = one / zero;
      (void)quotient;
    } else if (kind == "terminate") {
      std::terminate();
    }
  });
  if (!err) thread.Join();
  return true;
}

}  // namespace
#endif

int main() {
  // The process's first thread waits in the service dispatcher for the
  // process's life: what start-up left on its stack goes back first.
  platform::ReleaseUnusedStack();
  platform::SetSleepDivisor(KM_SLEEP_DIVISOR);
  // Arguments come from the system in UTF-8 (on Windows from the wide
  // command line), never from the narrow argv.
  const std::vector<std::string> args = platform::ProcessArguments();
  // Started by the last-chance handler of a faulting process to write its
  // minidump (a hidden mode, no verb): that is all this process does.
  platform::RunDumpWriterIfAsked(args);
  entry::InstallLastChanceHandler(args);
#ifdef KM_E2E_FAULT_ON_PURPOSE
  if (faultOnPurpose(args)) return 1;  // the fault ends the process before this
#endif
  return entry::Main(args);
}
