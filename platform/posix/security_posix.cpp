// Who the process is, on POSIX systems: root is the administrator; the
// account comes from the password database, its SID in the form that maps
// Unix users ("S-1-22-1-<uid>"), its full name the first field of GECOS.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/host.h"
#include "platform/posix/os_error_posix.h"
#include "platform/security.h"

namespace platform {
namespace {

class PosixSecurity final : public Security {
 public:
  Result<bool> IsAdministrator() override {
    return geteuid() == 0;
  }

  Result<Account> CurrentAccount() override {
    Account out;
    const uid_t uid = getuid();
    out.sid = "S-1-22-1-" + std::to_string(uid);  // known even when the lookup fails
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int err = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (err != 0) return {std::move(out), posix::ErrnoError(err)};
    if (found == nullptr) return {std::move(out), posix::ErrnoError(ENOENT)};
    out.name = entry.pw_name;
    out.qualified_name = HostName().value_or("localhost") + "\\" + out.name;
    const std::string gecos = entry.pw_gecos != nullptr ? entry.pw_gecos : "";
    out.display_name = gecos.substr(0, gecos.find(','));
    return out;
  }

  Result<std::string> DefaultOwner() override {
    return "S-1-22-1-" + std::to_string(getuid());
  }
};

}  // namespace

Security& SystemSecurity() {
  static PosixSecurity security;
  return security;
}

}  // namespace platform
