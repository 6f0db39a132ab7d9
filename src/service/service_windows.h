// The service host: runs the process as the Windows service
// "KestrelhausManager", answers the SCM's control requests, and starts the
// manager's long-running routines under supervision. It records its start,
// stop and crashes in the Windows Event Log besides the log file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/scm.h"
#include "src/conf/conf.h"

namespace service {

class Service {
 public:
  virtual ~Service() = default;
  // Runs the process as the service until the SCM has stopped it; `name` is
  // the agent core service to guard.
  virtual void RunService(const std::string& name) = 0;
};

class serviceImpl final : public Service, public platform::ServiceHandler {
 public:
  void RunService(const std::string& name) override;

  // Called by the service runner once the SCM has started the service.
  Exit Execute(const std::vector<std::string>& args, platform::ControlRequests& r,
               platform::StatusReports& changes) override;

  // The main routine: loads the configuration and starts the monitors, then
  // blocks for the life of the process.
  void execute();

  // One Event Log entry under the source `svcName`; dropped when the source
  // cannot be opened.
  void log(const std::string& svcName, std::uint32_t errorCode, const std::string& message);

 private:
  std::string name;
};

// The configuration loader: Initialize, logging a failed read with
// "Config_Error"; the record comes back in any case.
extern std::function<conf::Config()> initConfig;

// Fixed names of the host.
inline constexpr const char* kServiceName = "KestrelhausManager";

}  // namespace service
