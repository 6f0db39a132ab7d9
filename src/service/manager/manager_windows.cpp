/*
 * Drives one Windows service at a time through the SCM and keeps a flag that lets one holder at a
 * time claim restart work. GetStatus, Start and Stop each open their own connection and service
 * handle through open, and both close when the call returns. Start and Stop then repeat a cycle of
 * request, pause and query, and judge success by the state they read back, not by the answer to
 * the request. The flag is one atomic pointer to its holder, shared by all callers of GetManager.
 * A claim clears it through ReleaseInProgress, which acts only for the holder stored there.
 */
#include "src/service/manager/manager_windows.h"

#include <atomic>
#include <memory>
#include <utility>

#include "lib/runtime/logger/logger.h"
#include "lib/timeutil/timeutil.h"
#include "platform/scm.h"

namespace manager {
namespace {

using lib::errors::Error;

constexpr int kAttempts = 3;
// Slept after each request, even one that succeeded at once, so a call that uses up all three
// attempts blocks its thread for at least 15 seconds.
constexpr auto kSettleTime = lib::timeutil::Second * 5;
constexpr const char* kErrorCode = "Windows_Manager_Error";

// An SCM connection and an opened service; members go in reverse order, so
// the service handle closes before the connection.
struct Opened {
  std::unique_ptr<platform::ScmConnection> connection;
  std::unique_ptr<platform::ScmService> service;
};

class managerImpl final : public Manager {
 public:
  bool GetInProgressStatus() override { return serviceRestartInProgress.load() != nullptr; }
  // Stores or clears without a comparison, so it overwrites a monitor's claim. The address of
  // kNoHolder marks the flag as set, and the earlier holder's release then finds another pointer
  // and changes nothing.
  void SetInProgressStatus(bool value) override { serviceRestartInProgress.store(value ? &kNoHolder : nullptr); }
  InProgressClaim ClaimInProgress(const void* holder) override {
    const void* expected = nullptr;
    // A null holder is refused because null means a clear flag. Of two callers that race here, one
    // exchange finds null and wins; the other gets an empty claim.
    if (holder == nullptr || !serviceRestartInProgress.compare_exchange_strong(expected, holder)) return {};
    return claimFor(holder);
  }
  void ReleaseInProgress(const void* holder) override {
    // A holder that no longer matches leaves the flag alone, so a late release cannot clear
    // someone else's claim.
    const void* expected = holder;
    serviceRestartInProgress.compare_exchange_strong(expected, nullptr);
  }

  std::pair<Status, Error> GetStatus(const std::string& tx, const std::string& svcName) override {
    Opened o;
    if (Error err = open(tx, svcName, "GetStatus", o)) return {kStatusInvalid, err};
    auto [code, query_err] = lib::errors::FromOs(o.service->QueryState());
    if (Error err = query_err) {
      logger.Error(tx, kErrorCode, "GetStatus :: Error Fetching service status for %s. Error : %v", svcName, err);
      return {kStatusInvalid, err};
    }
    const std::string name = serviceState(code);
    // An unknown state code gives "Invalid" with no error, so a caller has to look at the status
    // as well as the error.
    if (name.empty()) return {kStatusInvalid, {}};
    logger.Trace(tx, "GetStatus :: Returning %s state for %s service", name, svcName);
    return {name, {}};
  }

  Error Start(const std::string& tx, const std::string& svcName) override {
    Opened o;
    if (Error err = open(tx, svcName, "Start", o)) return err;
    Error result;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const Error start_err = lib::errors::FromOs(o.service->Start());
      // A refused request is logged but does not end the attempt. If the service is already
      // running, the SCM refuses the start, yet the query below finds "Running" and the call
      // succeeds.
      if (start_err) {
        logger.Error(tx, kErrorCode, "Start :: Error starting service : %s, error : %v", svcName, start_err);
      }
      lib::timeutil::Sleep(kSettleTime);
      auto [code, query_err] = lib::errors::FromOs(o.service->QueryState());
      if (Error err = query_err) {
        logger.Error(tx, kErrorCode, "Start :: Error Fetching service status for %s. Error : %v", svcName, err);
        return err;
      }
      const std::string state = serviceState(code);
      if (state == kStatusRunning) return {};
      // Overwritten on each attempt, so the caller gets the last state and the last start error.
      result = lib::errors::Errorf("Failed to start, State : %v, Start Error : %v", state, start_err);
    }
    return result;
  }

  std::pair<Status, Error> Stop(const std::string& tx, const std::string& svcName) override {
    Opened o;
    if (Error err = open(tx, svcName, "Stop", o)) return {kStatusInvalid, err};
    Error result;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const Error stop_err = lib::errors::FromOs(o.service->Stop());
      if (stop_err) {
        logger.Error(tx, kErrorCode, "Stop :: Error Sending Stop Command for %s, Error : %v", svcName, stop_err);
      }
      lib::timeutil::Sleep(kSettleTime);
      auto [code, query_err] = lib::errors::FromOs(o.service->QueryState());
      if (Error err = query_err) {
        // Unlike Start, a failed query still leaves the next attempt.
        logger.Error(tx, kErrorCode, "Stop :: Error Fetching service status for %s. Error : %v", svcName, err);
        result = err;
        continue;
      }
      const std::string state = serviceState(code);
      // Only "Stopped" counts. A service still in "Stop Pending" after the pause gets another stop
      // request, or fails the call on the last attempt.
      if (state == kStatusStopped) {
        logger.Trace(tx, "Stop :: Returning %s state for %s service", state, svcName);
        return {kStatusStopped, {}};
      }
      result = lib::errors::Errorf("Failed to Stop : State - %v, Stop Error - %v", state, stop_err);
    }
    return {kStatusInvalid, result};
  }

 private:
  // Connects and opens `svcName`, logging a failure with the operation's prefix.
  Error open(const std::string& tx, const std::string& svcName, const char* op, Opened& o) {
    auto [connection, connect_err] = lib::errors::FromOs(platform::GetServiceControlManager().Connect());
    o.connection = std::move(connection);
    if (Error err = connect_err) {
      // The prefix becomes part of the format string, so `op` must not contain a percent sign.
      logger.Error(tx, kErrorCode, std::string(op) + " :: Error connecting to service manager. Error : %v", err);
      return err;
    }
    auto [service, open_err] = lib::errors::FromOs(o.connection->OpenService(svcName));
    o.service = std::move(service);
    if (Error err = open_err) {
      logger.Error(tx, kErrorCode, std::string(op) + " :: Error opening service :%s. Error : %v", svcName, err);
      return err;
    }
    return {};
  }

  lib::runtime::logger::Log& logger = lib::runtime::logger::Get();
  // The holder of the flag; null while it is clear.
  static constexpr char kNoHolder = 0;
  // Holders are compared by address and never dereferenced here.
  std::atomic<const void*> serviceRestartInProgress{nullptr};
};

}  // namespace

// Empties the source, so that just one of the two objects gives the flag back.
InProgressClaim::InProgressClaim(InProgressClaim&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)), holder_(std::exchange(other.holder_, nullptr)) {}

InProgressClaim& InProgressClaim::operator=(InProgressClaim&& other) noexcept {
  // Without this test, assigning a claim to itself would release the flag and leave the claim
  // empty.
  if (this != &other) {
    Release();
    manager_ = std::exchange(other.manager_, nullptr);
    holder_ = std::exchange(other.holder_, nullptr);
  }
  return *this;
}

void InProgressClaim::Release() {
  if (manager_ == nullptr) return;
  // The manager pointer is cleared before the call, so a second Release, or the destructor after a
  // Release, does nothing.
  std::exchange(manager_, nullptr)->ReleaseInProgress(holder_);
  holder_ = nullptr;
}

std::string serviceState(std::uint32_t code) {
  static constexpr const char* kNames[] = {"Stopped", "Start Pending", "Stop Pending", "Running",
                                           "Continue Pending", "Pause Pending", "Paused"};
  // SCM codes start at 1 and the table at 0: code 4 reads index 3, "Running", while 0 and 8 give
  // an empty string. The names must stay in code order.
  if (code < 1 || code > 7) return {};
  return kNames[code - 1];
}

Manager& GetManager() {
  static managerImpl* const instance = new managerImpl();  // lives as long as the process
  return *instance;
}

}  // namespace manager
