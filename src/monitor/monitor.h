// The two supervision loops of the agent core service: the service monitor
// (keeps it running) and the health monitor (restarts it when its health
// file says so, within a daily budget). Both run until the service stops.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "apimodel/agent/err/err.h"
#include "src/communication/communication.h"
#include "src/service/manager/manager_windows.h"

namespace monitor {

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Runs the loop for the service `name` until `stop` is requested (never,
  // in the running service, before the service stops); every wait of the
  // loop ends at once on the stop. The claim a monitor makes of the
  // adapter's in-progress flag has the monitor itself as holder.
  virtual void Track(const std::string& transactionID, const std::string& name, std::stop_token stop) = 0;
};

// A new service monitor over the host's adapter (which outlives it), the
// host's sender for it and the process logger.
std::unique_ptr<Monitor> GetServiceMonitor(manager::Manager& manager, std::shared_ptr<communication::Service> sender);
// A new health monitor over the host's adapter (which outlives it), the
// host's sender for it, the JSON reader and the process logger.
std::unique_ptr<Monitor> GetHealthMonitor(manager::Manager& manager, std::shared_ptr<communication::Service> sender);

// Module-internal: the JSON body of a start-up failure report, sent (or
// kept) by both monitors. The writer refuses only a time outside years 0 to
// 9999, which the clock gives only when it is far wrong; then the body is
// empty and goes as it is, as the server expects a report.
std::string reportBody(const err::StartupFailure& report);

}  // namespace monitor
