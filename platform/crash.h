// The last-chance handler: a fault that nothing in the program catches (an
// access violation, a division by zero, std::terminate, abort) is reported
// once, on Windows a minidump is written, and the process ends with a
// non-zero exit code, so that the service's recovery actions start it again.
// Faults that are C++ exceptions inside a supervised routine never get here.
//
//   platform::InstallLastChanceHandler(logDirectory, "KestrelhausManager", [](const platform::CrashReport& r) {
//     ... one log line from r.code, r.what, r.address, r.stack, r.dump_path ...
//   });
//
// The report is built in fixed buffers, without allocating; the reporter runs
// on the faulting thread after the fault, so it should do little. A fault
// inside the reporter, or a second fault anywhere while the first is being
// handled, ends the process at once; a reporter that hangs is ended after
// 30 seconds.
#pragma once

#include <string>

namespace platform {

struct CrashReport {
  const char* code;       // "0xC0000005" (an exception code), "SIGSEGV" (a signal), "terminate"
  const char* what;       // "access violation", "integer divide by zero", "std::terminate called", ...
  const char* address;    // the faulting instruction as module+offset ("x.exe+0x1a2b"); "" when none
  const char* stack;      // return addresses as module+offset, innermost first, separated by " < "
  const char* dump_path;  // the minidump about to be written; "" when none is
};
using CrashReporter = void (*)(const CrashReport& report);

// Installs the handler for the whole process (every thread). Minidumps go to
// `dump_directory` as "<dump_prefix>-<UTC time>.dmp"
// ("KestrelhausManager-2025-06-18T17-54-36.250.dmp"). Installing again
// replaces the directory, prefix and reporter.
void InstallLastChanceHandler(const std::string& dump_directory, const std::string& dump_prefix,
                              CrashReporter report);

}  // namespace platform
