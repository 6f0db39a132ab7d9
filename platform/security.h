// Who the process is: whether its effective token holds the built-in
// Administrators group, and the account of its token (SID text,
// DOMAIN\name, display name). Elsewhere than Windows: root counts as the
// administrator, and the account comes from the password database.
#pragma once

#include <string>

#include "base/installable.h"
#include "platform/os_error.h"

namespace platform {

struct Account {
  std::string sid;             // "S-1-5-21-...-1001" (elsewhere "S-1-22-1-<uid>")
  std::string qualified_name;  // "CORP\admin1": the domain (or computer) name, a backslash, the account name
  std::string name;            // "admin1"
  // The full name as the system records it, empty when the account has an
  // empty one; the bare account name when no lookup answers at all.
  std::string display_name;
};

class Security {
 public:
  virtual ~Security() = default;
  // Whether the effective token (the thread's impersonation token, else the
  // process's) holds S-1-5-32-544 as an enabled group; an unelevated
  // administrator's token holds it for deny only, which is no. The SID is
  // built and freed here.
  virtual Result<bool> IsAdministrator() = 0;
  // The account of the process token. On Windows the display name is
  // GetUserNameExW(NameDisplay), else the full name of NetUserGetInfo level
  // 10 asked of the account's domain (or computer), else the bare name. On
  // an error the value keeps what was read before it (the SID when only the
  // name lookup failed), the rest empty.
  virtual Result<Account> CurrentAccount() = 0;
  // The owner that objects made by this process get: the SID text of the
  // process token's default owner (LocalSystem's: "S-1-5-18" or
  // "S-1-5-32-544"). Elsewhere "S-1-22-1-<uid>".
  virtual Result<std::string> DefaultOwner() = 0;
};

Security& SystemSecurity();
// The process-wide security queries: the system's own unless another is installed
// (base/installable.h says what its readers may rely on).
inline constinit base::Installable<Security> SecurityFacility{SystemSecurity};
inline Security& GetSecurity() { return SecurityFacility.Get(); }

}  // namespace platform
