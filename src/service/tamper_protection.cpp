// The tamper-protection routine of the running service: the recovery
// actions are settled first, in the calling task; then the stop event is
// created and waited on in a task of its own, so that the wait never holds
// up the host.
#include <string>

#include "lib/exec/with/with.h"
#include "lib/runtime/logger/logger.h"
#include "src/service/service_windows.h"
#include "src/utility/utils_windows.h"

namespace service {
namespace {

namespace logger = lib::runtime::logger;
namespace with = lib::exec::with;

constexpr const char* kMainTransaction = "main";

}  // namespace

void setAgentTamperProtection(with::Supervisor& tasks,
                              const std::function<void(const lib::errors::Error&)>& started) {
  // Results are not looked at: every failure is logged where it arises.
  with::RecoverOnceMore(
      "SetServiceRecoveryOptions", kMainTransaction, [] { base::Ignore(utility::SetServiceRecoveryOptions()); },
      [](const std::string& transaction, const lib::errors::Error& fault) {
        logger::Get().Error(transaction, "Panic_Recovery", "SetServiceRecoveryOptions crashed. Restarting : %+v",
                            fault);
      });
  const lib::errors::Error err = tasks.Start(
      "StopServiceNamedEvent", kMainTransaction,
      [](std::stop_token stop) {
        // Its failures are logged where they arise.
        base::Ignore(utility::StopServiceNamedEvent(utility::kStopEventName, utility::kManagerServiceName, stop));
      },
      [](const std::string& transaction, const lib::errors::Error& fault) {
        logger::Get().Error(transaction, "Panic_Recovery", "StopServiceNamedEvent crashed. Restarting : %+v", fault);
      });
  started(err);
}

}  // namespace service
