// Who the process is, on Windows: CheckTokenMembership for the
// Administrators group; the process token's user SID, LookupAccountSidW for
// DOMAIN\name, and for the display name GetUserNameExW(NameDisplay)
// (secur32), else NetUserGetInfo level 10 (netapi32).
#include <windows.h>
#define SECURITY_WIN32
#include <lm.h>
#include <sddl.h>
#include <secext.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/security.h"
#include "platform/win32/os_error_win.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

// Owns one token handle. It starts null, so when OpenProcessToken fails there is nothing to close.
// Use out() for a single open per object: a second would overwrite the first handle without
// closing it.
class TokenHandle {
 public:
  ~TokenHandle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  HANDLE* out() { return &h_; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

// The display name of the calling thread's account; false when the system
// cannot tell it (1332 for a local account without a directory, for one).
bool DisplayNameOfCaller(std::wstring& out) {
  // The first call has no buffer and is expected to fail; it only leaves the needed size,
  // terminator included. The second call, on success, sets the size without the terminator, hence
  // the resize. A name of 7 characters gives 8, then 7.
  ULONG size = 0;
  GetUserNameExW(NameDisplay, nullptr, &size);
  if (size == 0) return false;
  std::wstring buffer(size, L'\0');
  if (!GetUserNameExW(NameDisplay, buffer.data(), &size)) return false;
  buffer.resize(size);
  out = buffer;
  return true;
}

// The full name that the account's domain (or computer) records; false when
// it does not answer.
bool FullNameFromServer(const std::wstring& server, const std::wstring& user, std::wstring& out) {
  BYTE* info = nullptr;
  // A null server means the local computer. Level 10 makes the system allocate a USER_INFO_10,
  // which has to go back through NetApiBufferFree.
  const NET_API_STATUS status = NetUserGetInfo(server.empty() ? nullptr : server.c_str(), user.c_str(), 10, &info);
  if (status != NERR_Success) {
    if (info != nullptr) NetApiBufferFree(info);
    return false;
  }
  const auto* record = reinterpret_cast<const USER_INFO_10*>(info);
  // Copied before the free below, since the name lies in the same buffer. An account without a
  // full name still counts as an answer: true, with empty text.
  out = record->usri10_full_name != nullptr ? record->usri10_full_name : L"";
  NetApiBufferFree(info);
  return true;
}

// What the process token says of `kind` (TokenUser, TokenOwner), in storage
// aligned for the structure it holds.
Result<std::vector<std::uint64_t>> ProcessTokenInformation(TOKEN_INFORMATION_CLASS kind) {
  TokenHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return win32::LastError();
  DWORD needed = 0;
  GetTokenInformation(token.get(), kind, nullptr, 0, &needed);
  if (needed == 0) return win32::LastError();
  std::vector<std::uint64_t> storage((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!GetTokenInformation(token.get(), kind, storage.data(), needed, &needed)) return win32::LastError();
  return storage;
}

// The SID's text form ("S-1-5-21-...").
Result<std::string> SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return win32::LastError();
  std::string out = win32::WideToUtf8(text);
  LocalFree(text);
  return out;
}

class WindowsSecurity final : public Security {
 public:
  Result<bool> IsAdministrator() override {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // Two sub-authorities, 32 and 544, under the NT authority give S-1-5-32-544, the same on every
    // machine whatever the group's local name is.
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &admins)) {
      return win32::LastError();
    }
    BOOL is_member = FALSE;
    // No token: the thread's impersonation token if any, else the process's.
    const BOOL ok = CheckTokenMembership(nullptr, admins, &is_member);
    // Read at once, because FreeSid may change the thread's last error. The value is used only if
    // the check failed.
    const DWORD error = GetLastError();
    FreeSid(admins);
    if (!ok) return win32::Win32Error(error);
    return is_member != FALSE;
  }

  Result<Account> CurrentAccount() override {
    Account out;
    auto [user, user_error] = ProcessTokenInformation(TokenUser);
    if (user_error) return user_error;
    PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    auto [sid_text, sid_error] = SidText(sid);
    if (sid_error) return sid_error;
    out.sid = std::move(sid_text);

    DWORD name_size = 0;
    DWORD domain_size = 0;
    SID_NAME_USE use;
    LookupAccountSidW(nullptr, sid, nullptr, &name_size, nullptr, &domain_size, &use);
    if (name_size == 0) return {std::move(out), win32::LastError()};  // the SID stays in the value
    std::wstring name(name_size, L'\0');
    std::wstring domain(domain_size, L'\0');
    if (!LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size, &use)) {
      return {std::move(out), win32::LastError()};
    }
    name.resize(name_size);
    domain.resize(domain_size);
    out.name = win32::WideToUtf8(name);
    out.qualified_name = win32::WideToUtf8(domain) + "\\" + out.name;

    std::wstring display;
    if (DisplayNameOfCaller(display) || FullNameFromServer(domain, name, display)) {
      out.display_name = win32::WideToUtf8(display);
    } else {
      out.display_name = out.name;
    }
    return out;
  }

  Result<std::string> DefaultOwner() override {
    auto [owner, error] = ProcessTokenInformation(TokenOwner);
    if (error) return error;
    return SidText(reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner);
  }
};

}  // namespace

Security& SystemSecurity() {
  static WindowsSecurity security;
  return security;
}

}  // namespace platform
