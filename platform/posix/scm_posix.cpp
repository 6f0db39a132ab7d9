// There is no Service Control Manager outside Windows: every operation, and
// the service runner, reports that.
#include "platform/scm.h"

namespace platform {
namespace {

OsError NotAvailable() {
  OsError error;
  error.kind = OsError::Kind::kOther;
  error.message = "service control manager not available on this platform";
  return error;
}

class UnavailableScm final : public ServiceControlManager {
 public:
  Result<std::unique_ptr<ScmConnection>> Connect() override {
    return NotAvailable();
  }
};

}  // namespace

ServiceControlManager& SystemServiceControlManager() {
  static UnavailableScm scm;
  return scm;
}

OsError SystemRunAsService(const std::string& /*name*/, ServiceHandler& /*handler*/) { return NotAvailable(); }

}  // namespace platform
