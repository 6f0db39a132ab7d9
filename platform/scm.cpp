// What every SCM shares: the dispatch of the service runner and the answer
// to a query of a service's command line; the system's own SCM is in posix/
// or win32/.
#include "platform/scm.h"

namespace platform {

OsError ServiceControlManager::Dispatch(const std::string& name, ServiceHandler& handler) {
  return SystemRunAsService(name, handler);
}

Result<std::string> ScmService::QueryCommandLine() {
  OsError error;
  error.kind = OsError::Kind::kOther;
  error.code = 50;  // ERROR_NOT_SUPPORTED
  error.message = "the service manager does not tell a service's command line";
  return error;
}

OsError ScmService::SetStartType(std::uint32_t /*start_type*/) {
  OsError error;
  error.kind = OsError::Kind::kOther;
  error.code = 50;  // ERROR_NOT_SUPPORTED
  error.message = "the service manager does not change a service's start type";
  return error;
}

OsError RunAsService(const std::string& name, ServiceHandler& handler) {
  return GetServiceControlManager().Dispatch(name, handler);
}

}  // namespace platform
