// The process entry: creates the process logger from its fixed configuration
// and the log file named on the command line, then dispatches the verb.
//
//   KestrelhausManager.exe Kestrelhaus <log file> <config file>   the service
//   KestrelhausManager.exe stopservice|enableservice|disableservice ...
//   KestrelhausManager.exe status [--json]                         read-only report
#pragma once

#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/runtime/logger/logger.h"

namespace entry {

// The process logger's configuration, fixed but for the log file (argument 2
// when given): rotation at 10 MB, 5 rotated copies, the service name in
// every line; the logger's defaults fill in the rest.
lib::runtime::logger::Config ProcessLoggerConfig(const std::vector<std::string>& args);

// The process entry; the exit status is 0, except for the status verb (0
// when the agent core runs and is healthy, 1 otherwise), a failed install
// step (1), and a stopservice that left another's event under the stop
// event's name alone (1, and a line on standard error).
int Main(const std::vector<std::string>& args);

// Installs the process's last-chance handler (before Main): a fault that no
// routine catches writes one Fatal line to the process log and a minidump
// beside the log file, and ends the process with a non-zero exit code.
void InstallLastChanceHandler(const std::vector<std::string>& args);

// The verb dispatcher: reads the verb from position 1 of the process's own
// argument list and runs it. The service and tamper verbs log their own
// failures and return none; only the install step's failure is returned,
// and stopservice's when the event under the name is not the manager's own.
lib::errors::Error Execute();

}  // namespace entry
