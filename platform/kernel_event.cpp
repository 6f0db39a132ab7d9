// The process-wide kernel events; the system's own are in posix/ or win32/.
#include "platform/kernel_event.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<KernelEvents*> g_events{nullptr};

}  // namespace

KernelEvents& GetKernelEvents() {
  KernelEvents* events = g_events.load(std::memory_order_acquire);
  return events != nullptr ? *events : SystemKernelEvents();
}

void SetKernelEvents(KernelEvents* events) { g_events.store(events, std::memory_order_release); }

}  // namespace platform
