// What every SCM shares: the dispatch of the service runner and the answers
// to the queries that not every SCM can make; the system's own SCM is in
// posix/ or win32/.
#include "platform/scm.h"

namespace platform {

OsError ServiceControlManager::Dispatch(const std::string& name, ServiceHandler& handler) {
  return SystemRunAsService(name, handler);
}

namespace {

// "the service manager does not <what>".
OsError NotSupported(const char* what) {
  OsError error;
  error.kind = OsError::Kind::kOther;
  error.code = 50;  // ERROR_NOT_SUPPORTED
  error.message = std::string("the service manager does not ") + what;
  return error;
}

}  // namespace

OsError ScmService::SetStartType(std::uint32_t /*start_type*/) {
  return NotSupported("change a service's start type");
}

Result<std::string> ScmService::QueryCommandLine() { return NotSupported("tell a service's command line"); }

Result<StartType> ScmService::QueryStartType() { return NotSupported("tell a service's start type"); }

Result<ProcessStatus> ScmService::QueryProcessStatus() {
  auto [state, err] = QueryState();
  if (err) return err;
  return ProcessStatus{state, 0, false};
}

OsError RunAsService(const std::string& name, ServiceHandler& handler) {
  return GetServiceControlManager().Dispatch(name, handler);
}

}  // namespace platform
