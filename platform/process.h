// Running a program: an absolute program path and an argument vector in, its
// standard output and exit status out. No shell and no search path is ever
// involved; the tools of the system are named by their absolute path in the
// system directory.
//
//   auto [sc, err] = platform::GetProcessRunner().SystemToolPath("sc.exe");
//   auto [out, run_err] = platform::GetProcessRunner().Run(sc, {"stop", "KestrelhausManager"});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/installable.h"
#include "platform/os_error.h"

namespace platform {

struct ProcessOutput {
  std::string output;          // everything the program wrote to its standard output
  std::uint32_t exit_code = 0;  // its exit status
};

// A process of this computer opened by its id, to be told and ended; its
// handle is closed when this goes. While it is open the system gives its id
// to no other process.
class RunningProcess {
 public:
  virtual ~RunningProcess() = default;
  // The full path of the executable it runs, as the system names it
  // (C:\Program Files\Kestrelhaus\agent.exe).
  virtual Result<std::string> ImagePath() = 0;
  // Ends it at once with `exit_code` (TerminateProcess): none of its code
  // runs again. Ending one that has ended already is no error.
  virtual OsError Terminate(std::uint32_t exit_code) = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` (an absolute path) with `args` as its arguments after
  // argument 0, waits for it to end, and gives its output. Standard input
  // and standard error are the null device. An error only when the program
  // cannot be started or waited for; a non-zero exit status is no error
  // here (it is in `exit_code`).
  virtual Result<ProcessOutput> Run(const std::string& program, const std::vector<std::string>& args) = 0;
  // The absolute path of the system tool `tool` ("sc.exe"): on Windows the
  // system directory (%SystemRoot%\System32) joined with the name. A
  // not-found error when the tool is not there.
  virtual Result<std::string> SystemToolPath(const std::string& tool) = 0;
  // Opens process `pid` to tell its image and end it: query and terminate
  // rights only. Not-found when no process has that id.
  virtual Result<std::unique_ptr<RunningProcess>> OpenProcess(std::uint32_t pid) = 0;
  // The id of this process.
  virtual std::uint32_t CurrentProcessId() = 0;
};

ProcessRunner& SystemProcessRunner();
// The process-wide runner: the system's own unless another is installed
// (base/installable.h says what its readers may rely on).
inline constinit base::Installable<ProcessRunner> ProcessRunnerFacility{SystemProcessRunner};
inline ProcessRunner& GetProcessRunner() { return ProcessRunnerFacility.Get(); }

// One argument quoted so that the Microsoft C runtime (and
// CommandLineToArgvW) reads it back unchanged: as it is when it is not empty
// and holds no blank, tab, line break or double quote; otherwise in double
// quotes, each embedded quote preceded by a backslash, backslashes doubled
// where they come before a quote (an embedded one or the closing one).
std::string QuoteWindowsArgument(std::string_view arg);
// The command line for `program` and `args`: the program quoted for argument
// 0 (which the runtime reads without backslash escapes), then each argument
// quoted as above, separated by one blank.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace platform
