// A security facility with a scripted administrator answer and account.
//
//   fakes::FakeSecurity security;
//   base::ScopedOverride installed(platform::SecurityFacility, security);
//   security.admin = false;                     // an unelevated prompt
//   security.account_error = fakes::OsFailure(1332);
//   security.account_known.sid = "S-1-5-21-...";   // what an error leaves
#pragma once

#include <atomic>

#include "platform/security.h"

namespace fakes {

class FakeSecurity final : public platform::Security {
 public:
  bool admin = true;
  platform::OsError admin_error;
  platform::Account account{"S-1-5-21-1004336348-1177238915-682003330-1001", "CORP\\admin1", "admin1",
                            "First Admin"};
  platform::OsError account_error;
  platform::Account account_known;  // what CurrentAccount gives with account_error
  std::string default_owner = "S-1-5-18";  // LocalSystem's objects
  platform::OsError owner_error;
  std::atomic<int> admin_checks{0};
  std::atomic<int> account_reads{0};

  platform::Result<bool> IsAdministrator() override {
    ++admin_checks;
    if (admin_error) return admin_error;
    return admin;
  }
  platform::Result<platform::Account> CurrentAccount() override {
    ++account_reads;
    if (account_error) return {account_known, account_error};
    return account;
  }
  platform::Result<std::string> DefaultOwner() override {
    if (owner_error) return owner_error;
    return default_owner;
  }
};

}  // namespace fakes
