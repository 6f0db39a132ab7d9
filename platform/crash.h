// The last-chance handler: a fault that nothing in the program catches (an
// access violation, a division by zero, std::terminate, abort) is reported
// once, on Windows a minidump is written, and the process ends with a
// non-zero exit code, so that the service's recovery actions start it again.
// Faults that are C++ exceptions inside a supervised routine never get here.
//
//   platform::InstallLastChanceHandler(logDirectory, "KestrelhausManager", [](const platform::CrashReport& r) {
//     ... one log line from r.code, r.what, r.address, r.stack, r.build, r.dump_path ...
//   });
//
// The report is built in fixed buffers, without allocating; the reporter runs
// on the faulting thread after the fault, so it should do little. A fault
// inside the reporter, or a second fault anywhere while the first is being
// handled, ends the process at once. Everything after the fault, the report
// and the minidump included, has 30 seconds; then the process ends.
//
// On Windows the minidump is written by a second process, the same
// executable started by the handler in its hidden dump-writer mode: writing
// a dump suspends every thread of the process dumped, so a deadline kept in
// the faulting process could not end a dump that hangs. The writer keeps the
// deadline and ends the faulting process when the dump is done or the
// deadline has passed, whichever comes first. Every executable that installs
// the handler calls RunDumpWriterIfAsked first thing in its entry.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct CrashReport {
  const char* code;       // "0xC0000005" (an exception code), "SIGSEGV" (a signal), "terminate"
  const char* what;       // "access violation", "integer divide by zero", "std::terminate called", ...
  const char* address;    // the faulting instruction as module+offset ("x.exe+0x1a2b"); "" when none
  const char* stack;      // return addresses as module+offset, innermost first, separated by " < "
  const char* build;      // this executable's build identity (crash_internal.h); "" when it has none
  const char* dump_path;  // the minidump about to be written; "" when none is
};
using CrashReporter = void (*)(const CrashReport& report);

// Installs the handler for the whole process (every thread). Minidumps go to
// `dump_directory` as "<dump_prefix>-<UTC time>.dmp"
// ("KestrelhausManager-2025-06-18T17-54-36.250.dmp"). Installing again
// replaces the directory, prefix and reporter.
void InstallLastChanceHandler(const std::string& dump_directory, const std::string& dump_prefix,
                              CrashReporter report);

// The dump-writer mode: when `args` (the process's arguments) ask for it, it
// writes the minidump that a faulting process asked for and ends this
// process; it never returns then. Otherwise (and on systems without
// minidumps) it returns at once and does nothing.
//
// It acts only on what its creator handed it by inheritance (a handle of the
// faulting process and one of the empty dump file the handler created), and
// only when that process runs this same executable: started by hand, with
// handles of its own invoker's, it can do nothing its invoker could not do
// already, and it refuses every other process. It opens no path by name and
// no process by id. Refused, it ends with exit code 2 and touches nothing.
void RunDumpWriterIfAsked(const std::vector<std::string>& args);

}  // namespace platform
