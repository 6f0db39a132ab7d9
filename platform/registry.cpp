// The process-wide registry; the system's own is in posix/ or win32/.
#include "platform/registry.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<Registry*> g_registry{nullptr};

}  // namespace

Registry& GetRegistry() {
  Registry* registry = g_registry.load(std::memory_order_acquire);
  return registry != nullptr ? *registry : SystemRegistry();
}

void SetRegistry(Registry* registry) { g_registry.store(registry, std::memory_order_release); }

}  // namespace platform
