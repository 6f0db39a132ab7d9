// There are no named kernel events outside Windows: every operation fails.
#include <cerrno>

#include "platform/clock_internal.h"
#include "platform/kernel_event.h"

namespace platform {
namespace {

OsError NotAvailable() {
  return OsError{OsError::Kind::kOther, ENOSYS, "named kernel events are not available on this platform"};
}

class NoKernelEvents final : public KernelEvents {
 public:
  Result<ProtectedEvent> CreateProtected(const std::string& /*name*/) override {
    return {ProtectedEvent{nullptr, ProtectedEventStep::kCreate}, NotAvailable()};
  }
  Result<std::unique_ptr<KernelEvent>> OpenForModify(const std::string& /*name*/) override {
    return NotAvailable();
  }
};

}  // namespace

// No event can be opened here, so no event wait can be under way.
void internal::WakeKernelEventWaits() {}

KernelEvents& SystemKernelEvents() {
  static NoKernelEvents events;
  return events;
}

}  // namespace platform
