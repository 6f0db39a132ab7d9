// Named kernel events: one created with a DACL that grants all access to
// exactly LocalSystem and the built-in Administrators, waited on until it is
// signalled or the waiting task is asked to stop; one opened elsewhere, its
// owner and DACL read, and set. A name that another type of object holds (a
// mutex, a semaphore, a section) fails either with OsError::Kind::kWrongType.
// Elsewhere than Windows there are no such events: every operation fails.
//
//   auto [created, err] = platform::GetKernelEvents().CreateProtected(name);
//   auto [signalled, wait_err] = created.event->Wait(stop);   // signalled, or asked to stop
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/installable.h"
#include "platform/os_error.h"

namespace platform {

// One access entry of a DACL as read back.
struct AccessEntry {
  enum class Kind { kAllowed, kDenied, kOther };
  std::string sid;          // text form, "S-1-5-18"; empty for an entry of another kind
  Kind kind = Kind::kOther; // kOther: an entry that is neither plain allowed nor denied
  std::uint32_t mask = 0;   // the rights as stored (Windows maps generic rights, Wine keeps them)
  bool all_access = false;  // GENERIC_ALL, or every right of an event object
};

// Owner and DACL of an event.
struct EventSecurity {
  std::string owner;              // the owner's SID text; empty when the descriptor has none
  bool has_dacl = false;          // false: a NULL DACL, which lets everyone in
  std::vector<AccessEntry> dacl;  // in order; empty with has_dacl: nobody is let in
};

// An open event; its handle is closed when it is destroyed.
class KernelEvent {
 public:
  virtual ~KernelEvent() = default;
  // True when the name already belonged to an event, which was opened
  // unchanged instead of created.
  virtual bool Existed() const = 0;
  // SetEvent.
  virtual OsError Set() = 0;
  // Waits until the event is signalled (true; a signal that is there when
  // the wait wakes wins over a stop) or `stop` is requested and announced
  // (platform::AnnounceStop, clock.h): false. A token that can never be
  // stopped waits without a limit. An error only when the wait itself fails.
  virtual Result<bool> Wait(const std::stop_token& stop) = 0;
  // The event's owner and DACL. Needs read-permissions access, which the
  // handles from CreateProtected and OpenForModify have.
  virtual Result<EventSecurity> ReadSecurity() = 0;
};

// Where CreateProtected failed.
enum class ProtectedEventStep { kNone, kDescriptor, kDacl, kCreate };

// What CreateProtected made: the event, or on failure the step that failed.
struct ProtectedEvent {
  std::unique_ptr<KernelEvent> event;
  ProtectedEventStep failed_at = ProtectedEventStep::kNone;
};

class KernelEvents {
 public:
  virtual ~KernelEvents() = default;
  // Creates the event `name` ("Global\..." for the global namespace):
  // automatic reset, not signalled, handle not inheritable, its security
  // descriptor's DACL granting all access to exactly LocalSystem (S-1-5-18)
  // and the built-in Administrators (S-1-5-32-544). An event of that name
  // that exists already is opened as it is (Existed() tells): whoever made
  // it chose its owner and DACL, so read them before trusting it. On failure
  // the value's `failed_at` still tells the step: building the descriptor,
  // attaching the DACL, or creating the event (kWrongType there: another
  // type of object holds the name).
  virtual Result<ProtectedEvent> CreateProtected(const std::string& name) = 0;
  // Opens the existing event `name` for modify-state and read-permissions
  // access (EVENT_MODIFY_STATE | READ_CONTROL), not inheritable, so that whose
  // it is can be told before it is set. Not-found when there is none,
  // kWrongType when another type of object holds the name.
  virtual Result<std::unique_ptr<KernelEvent>> OpenForModify(const std::string& name) = 0;
};

KernelEvents& SystemKernelEvents();
// The process-wide named events: the system's own unless another is installed
// (base/installable.h says what its readers may rely on).
inline constinit base::Installable<KernelEvents> KernelEventsFacility{SystemKernelEvents};
inline KernelEvents& GetKernelEvents() { return KernelEventsFacility.Get(); }

}  // namespace platform
