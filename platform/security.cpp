// The process-wide security facility; the system's own is in posix/ or win32/.
#include "platform/security.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<Security*> g_security{nullptr};

}  // namespace

Security& GetSecurity() {
  Security* security = g_security.load(std::memory_order_acquire);
  return security != nullptr ? *security : SystemSecurity();
}

void SetSecurity(Security* security) { g_security.store(security, std::memory_order_release); }

}  // namespace platform
