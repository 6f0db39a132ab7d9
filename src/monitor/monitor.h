// The two supervision loops of the agent core service: the service monitor
// (keeps it running) and the health monitor (restarts it when its health
// file says so, within a daily budget). Both run for the life of the process.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "src/communication/communication.h"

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

// A new service monitor over the process-wide adapter, a sender over
// `clients` and the process logger.
std::unique_ptr<Monitor> GetServiceMonitor(std::shared_ptr<communication::Clients> clients);
// A new health monitor over the process-wide adapter, its own sender over
// `clients`, the JSON reader and the process logger.
std::unique_ptr<Monitor> GetHealthMonitor(std::shared_ptr<communication::Clients> clients);

}  // namespace monitor
