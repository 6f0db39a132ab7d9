// The service monitor: checks the agent core's state at intervals and starts
// it when it is stopped; while checks keep failing the wait doubles, and
// after about an hour of failures a start-up failure is reported and the
// monitor waits a day.
#pragma once

#include <memory>
#include <string>

#include "lib/runtime/logger/logger.h"
#include "src/communication/communication.h"
#include "src/monitor/monitor.h"
#include "src/service/manager/manager_windows.h"

namespace monitor {

class serviceMonitorImpl final : public Monitor {
 public:
  serviceMonitorImpl(manager::Manager& manager, std::shared_ptr<communication::Service> communication,
                     lib::runtime::logger::Log& logger);

  void Track(const std::string& transactionID, const std::string& name, std::stop_token stop) override;

  // One check: 0 the state was not readable; 1 not stopped, or started, or
  // another action was under way; 2 stopped and failed to start.
  int track(const std::string& transactionID, const std::string& name);

 private:
  manager::Manager& manager;
  std::shared_ptr<communication::Service> communication;
  lib::runtime::logger::Log& logger;
};

}  // namespace monitor
