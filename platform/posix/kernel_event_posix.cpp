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
  OsError CreateProtected(const std::string& /*name*/, std::unique_ptr<KernelEvent>& out,
                          ProtectedEventStep& failed_at) override {
    out.reset();
    failed_at = ProtectedEventStep::kCreate;
    return NotAvailable();
  }
  OsError OpenForModify(const std::string& /*name*/, std::unique_ptr<KernelEvent>& out) override {
    out.reset();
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
