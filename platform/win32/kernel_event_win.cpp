// Named events on Windows. The security descriptor is built entry by entry:
// an absolute descriptor, then a DACL with one access-allowed entry
// (GENERIC_ALL) for LocalSystem and one for the built-in Administrators.
// Windows maps the generic right to the event's specific rights when it
// stores the DACL; Wine keeps it as given.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/clock_internal.h"
#include "platform/kernel_event.h"
#include "platform/win32/os_error_win.h"
#include "platform/win32/stop_wait_win.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

// A SID from AllocateAndInitializeSid, freed on every way out.
class OwnedSid {
 public:
  OwnedSid() = default;
  ~OwnedSid() {
    if (sid_ != nullptr) FreeSid(sid_);
  }
  OwnedSid(const OwnedSid&) = delete;
  OwnedSid& operator=(const OwnedSid&) = delete;
  PSID get() const { return sid_; }
  PSID* out() { return &sid_; }

 private:
  PSID sid_ = nullptr;
};

// The failure of a create or open of a named event. Windows answers one whose
// name another type of object holds (a mutex, a semaphore, a section) with
// ERROR_INVALID_HANDLE.
OsError NamedEventError() {
  const DWORD code = GetLastError();
  OsError error = win32::Win32Error(code);
  if (code == ERROR_INVALID_HANDLE) error.kind = OsError::Kind::kWrongType;
  return error;
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return std::string();
  std::string out = win32::WideToUtf8(text);
  LocalFree(text);
  return out;
}

// The wake-up events of the stoppable waits under way: AnnounceStop sets
// each, and its waiter looks at its own token. Never destroyed: a wait may
// still be under way at process exit.
std::mutex& wakeMutex() {
  static auto* const mu = new std::mutex();
  return *mu;
}
std::vector<HANDLE>& wakeEvents() {
  static auto* const events = new std::vector<HANDLE>();
  return *events;
}

class WindowsEvent final : public KernelEvent {
 public:
  WindowsEvent(HANDLE handle, bool existed) : handle_(handle), existed_(existed) {}
  ~WindowsEvent() override { CloseHandle(handle_); }
  WindowsEvent(const WindowsEvent&) = delete;
  WindowsEvent& operator=(const WindowsEvent&) = delete;

  bool Existed() const override { return existed_; }

  OsError Set() override {
    if (!SetEvent(handle_)) return win32::LastError();
    return OsError{};
  }

  Result<bool> Wait(const std::stop_token& stop) override {
    if (!stop.stop_possible()) {
      if (WaitForSingleObject(handle_, INFINITE) == WAIT_FAILED) return win32::LastError();
      return true;
    }
    return internal::WaitForHandleOrStop(handle_, stop);
  }

  Result<EventSecurity> ReadSecurity() override {
    EventSecurity out;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status =
        GetSecurityInfo(handle_, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) return win32::Win32Error(status);
    if (owner != nullptr) out.owner = SidText(owner);
    // A descriptor without a DACL, or with a NULL one, lets everyone in.
    out.has_dacl = dacl != nullptr;
    if (dacl != nullptr) {
      for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        AccessEntry entry;
        if (GetAce(dacl, i, &ace)) {
          const auto* header = static_cast<const ACE_HEADER*>(ace);
          if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
            // Both kinds share the layout: header, mask, the SID's first word.
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            entry.kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? AccessEntry::Kind::kAllowed
                                                                     : AccessEntry::Kind::kDenied;
            entry.mask = allowed->Mask;
            entry.sid = SidText(const_cast<DWORD*>(&allowed->SidStart));
            entry.all_access =
                (entry.mask & GENERIC_ALL) != 0 || (entry.mask & EVENT_ALL_ACCESS) == EVENT_ALL_ACCESS;
          }
        }
        out.dacl.push_back(entry);  // an entry that cannot be read stays of kind kOther
      }
    }
    LocalFree(descriptor);
    return out;
  }

 private:
  HANDLE handle_;
  bool existed_;
};

class WindowsKernelEvents final : public KernelEvents {
 public:
  Result<ProtectedEvent> CreateProtected(const std::string& name) override {
    ProtectedEventStep failed_at = ProtectedEventStep::kDescriptor;
    // The system's error for the step that failed, read before anything else runs.
    const auto failed = [&failed_at]() -> Result<ProtectedEvent> {
      OsError error = win32::LastError();
      return {ProtectedEvent{nullptr, failed_at}, std::move(error)};
    };
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return failed();

    failed_at = ProtectedEventStep::kDacl;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    OwnedSid system;
    OwnedSid admins;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, system.out())) {
      return failed();
    }
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  admins.out())) {
      return failed();
    }
    const DWORD acl_size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                           GetLengthSid(system.get()) + GetLengthSid(admins.get());
    std::vector<DWORD> acl_storage((acl_size + sizeof(DWORD) - 1) / sizeof(DWORD));  // DWORD-aligned
    auto* acl = reinterpret_cast<PACL>(acl_storage.data());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system.get()) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, admins.get()) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
      return failed();
    }

    failed_at = ProtectedEventStep::kCreate;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    const std::wstring wide = win32::Utf8ToWide(name);
    HANDLE handle = CreateEventW(&attributes, FALSE /* automatic reset */, FALSE /* not signalled */, wide.c_str());
    if (handle == nullptr) return {ProtectedEvent{nullptr, failed_at}, NamedEventError()};
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    return ProtectedEvent{std::make_unique<WindowsEvent>(handle, existed), ProtectedEventStep::kNone};
  }

  Result<std::unique_ptr<KernelEvent>> OpenForModify(const std::string& name) override {
    const std::wstring wide = win32::Utf8ToWide(name);
    HANDLE handle = OpenEventW(EVENT_MODIFY_STATE | READ_CONTROL, FALSE, wide.c_str());
    if (handle == nullptr) return NamedEventError();
    return std::unique_ptr<KernelEvent>(std::make_unique<WindowsEvent>(handle, true));
  }
};

}  // namespace

KernelEvents& SystemKernelEvents() {
  static WindowsKernelEvents events;
  return events;
}

Result<bool> internal::WaitForHandleOrStop(HANDLE handle, const std::stop_token& stop) {
  // A manual-reset wake-up of this wait's own, set by AnnounceStop.
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) return win32::LastError();
  {
    std::lock_guard<std::mutex> lock(wakeMutex());
    wakeEvents().push_back(wake);
  }
  bool signalled = false;
  OsError result;
  // Registered before the first look at the token, reset before every
  // later one: a stop announced at any moment ends the wait.
  while (!stop.stop_requested()) {
    const HANDLE handles[2] = {handle, wake};
    // Both set at once: the lower index, the handle, comes back.
    const DWORD got = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (got == WAIT_OBJECT_0) {
      signalled = true;
      break;
    }
    if (got == WAIT_OBJECT_0 + 1) {
      ResetEvent(wake);
      continue;
    }
    result = win32::LastError();
    break;
  }
  {
    std::lock_guard<std::mutex> lock(wakeMutex());
    std::vector<HANDLE>& events = wakeEvents();
    events.erase(std::find(events.begin(), events.end(), wake));
  }
  CloseHandle(wake);
  return {signalled, std::move(result)};
}

void internal::WakeKernelEventWaits() {
  std::lock_guard<std::mutex> lock(wakeMutex());
  for (HANDLE wake : wakeEvents()) SetEvent(wake);
}

}  // namespace platform
