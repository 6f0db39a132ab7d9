// The process entry: dispatches the verb on the command line, the process
// logger made first for the verbs that log (from its fixed configuration and
// the log file named on the command line).
//
//   KestrelhausManager.exe Kestrelhaus <log file> <config file>   the service
//   KestrelhausManager.exe stopservice|enableservice|disableservice [<log file> [<config file>]]
//   KestrelhausManager.exe status [--json]                         read-only report
//   KestrelhausManager.exe help|--help|-h|/?                       the usage
//
// Exit status: 0 done (and reported); 1 failed, with one line on standard
// error; 2 a usage error (no verb, an unknown verb or option), the usage on
// standard error; 3 an administrative action carried out whose report to the
// agent service failed, with a line saying so. status: 0 when all is well.
#pragma once

#include <string>
#include <vector>

#include "lib/runtime/logger/logger.h"

namespace entry {

// The process logger's configuration, fixed but for the log file (argument 2
// when given): rotation at 10 MB, 5 rotated copies, the service name in
// every line; the logger's defaults fill in the rest.
lib::runtime::logger::Config ProcessLoggerConfig(const std::vector<std::string>& args);

// The process entry: the process's exit status.
int Main(const std::vector<std::string>& args);

// The usage text, made from the table of verbs; ends in a line feed.
std::string Usage();

// Installs the process's last-chance handler (before Main): a fault that no
// routine catches writes one Fatal line to the process log and a minidump
// beside the log file, and ends the process with a non-zero exit code.
void InstallLastChanceHandler(const std::vector<std::string>& args);

}  // namespace entry
