// The process entry: creates the process logger from its fixed configuration
// and the log file named on the command line, then dispatches the verb.
//
//   KestrelhausManager.exe Kestrelhaus <log file> <config file>   the service
//   KestrelhausManager.exe stopservice|enableservice|disableservice ...
#pragma once

#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace entry {

// The process entry; the exit status is always 0.
int Main(const std::vector<std::string>& args);

// Installs the process's last-chance handler (before Main): a fault that no
// routine catches writes one Fatal line to the process log and a minidump
// beside the log file, and ends the process with a non-zero exit code.
void InstallLastChanceHandler(const std::vector<std::string>& args);

// The verb dispatcher: reads the verb from position 1 of the process's own
// argument list (not from `args`) and runs it. Always returns none: the
// verbs log their own failures.
lib::errors::Error Execute(const std::vector<std::string>& args);

}  // namespace entry
