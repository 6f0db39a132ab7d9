// A minimal service for the end-to-end scenarios, run through the platform's
// service runner, so that the scenarios exercise the runner too. It can be
// registered under any name:
//
//   e2e_standin_service.exe NAME JOURNAL [exit CODE | specific CODE]
//
// NAME is the name given to the dispatcher; JOURNAL a file to which it
// appends one line per event: "args [A] [B] ..." with the arguments ServiceMain got,
// then "control C current S" for each control request (C the control code, S
// the state the request carried). It reports start-pending, then running
// with Stop and Shutdown accepted; Interrogate is answered with the current
// status; Stop or Shutdown reports stop-pending and ends the service with
// the exit code asked for (0 by default), service-specific with "specific".
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/host.h"
#include "platform/scm.h"

namespace {

class StandinService final : public platform::ServiceHandler {
 public:
  StandinService(std::string journal, Exit exit) : journal_path_(std::move(journal)), exit_(exit) {}

  Exit Execute(const std::vector<std::string>& args, platform::ControlRequests& requests,
               platform::StatusReports& changes) override {
    // Without its journal the stand-in still runs; the scenario sees the lines missing.
    journal_ = platform::OpenAppend(journal_path_).value();
    changes.Report({platform::kServiceStartPending, 0, 1, 3000});
    std::string line = "args";
    for (const std::string& arg : args) line += " [" + arg + "]";
    Write(line);
    changes.Report({platform::kServiceRunning, platform::kAcceptStop | platform::kAcceptShutdown, 0, 0});
    for (;;) {
      const platform::ControlRequest request = requests.Next();
      Write("control " + std::to_string(request.control) + " current " + std::to_string(request.current.state));
      switch (request.control) {
        case platform::kControlStop:
        case platform::kControlShutdown:
          changes.Report({platform::kServiceStopPending, 0, 1, 2000});
          return exit_;
        case platform::kControlInterrogate:
          changes.Report(request.current);
          break;
        default:
          break;
      }
    }
  }

 private:
  void Write(const std::string& line) {
    // A line that cannot be written is missing from the journal, which the scenario sees.
    if (journal_) base::Ignore(journal_->Write(line + "\n"));
  }

  std::string journal_path_;
  Exit exit_;
  std::unique_ptr<platform::AppendFile> journal_;
};

}  // namespace

int main() {
  const std::vector<std::string> args = platform::ProcessArguments();
  if (args.size() < 3) return 2;
  platform::ServiceHandler::Exit exit;
  if (args.size() >= 5) {
    exit.service_specific = args[3] == "specific";
    exit.code = static_cast<std::uint32_t>(std::strtoul(args[4].c_str(), nullptr, 10));
  }
  StandinService service(args[2], exit);
  const platform::OsError error = platform::RunAsService(args[1], service);
  return error ? 1 : 0;
}
