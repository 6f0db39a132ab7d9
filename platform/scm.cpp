// The process-wide SCM; the system's own is in posix/ or win32/.
#include "platform/scm.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<ServiceControlManager*> g_scm{nullptr};

}  // namespace

ServiceControlManager& GetServiceControlManager() {
  ServiceControlManager* scm = g_scm.load(std::memory_order_acquire);
  return scm != nullptr ? *scm : SystemServiceControlManager();
}

void SetServiceControlManager(ServiceControlManager* scm) { g_scm.store(scm, std::memory_order_release); }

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

OsError RunAsService(const std::string& name, ServiceHandler& handler) {
  return GetServiceControlManager().Dispatch(name, handler);
}

}  // namespace platform
