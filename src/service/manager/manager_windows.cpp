#include "src/service/manager/manager_windows.h"

#include <atomic>
#include <memory>
#include <utility>

#include "lib/fmt/fmt.h"
#include "lib/runtime/logger/logger.h"
#include "lib/timeutil/timeutil.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "src/eventlog/eventlog.h"

namespace manager {
namespace {

using lib::errors::Error;

constexpr int kAttempts = 3;
// Slept after each request, even one that succeeded at once, so a call that uses up all three
// attempts blocks its thread for at least 15 seconds.
constexpr auto kSettleTime = lib::timeutil::Second * 5;
constexpr const char* kErrorCode = "Windows_Manager_Error";

// The states in which a stop that failed leaves a service whose process is
// ended: its control handler never answered.
bool stuck(std::uint32_t state) {
  return state == platform::kServiceRunning || state == platform::kServiceStopPending ||
         state == platform::kServiceStartPending;
}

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

  lib::errors::Result<Status> GetStatus(const std::string& tx, const std::string& svcName) override {
    Opened o;
    if (Error err = open(tx, svcName, "GetStatus", o)) return {kStatusInvalid, err};
    auto [name, query_err] = queryState(tx, svcName, "GetStatus", *o.service);
    if (query_err) return {kStatusInvalid, query_err};
    if (name.empty()) return Status(kStatusInvalid);
    logger.Trace(tx, "GetStatus :: Returning %s state for %s service", name, svcName);
    return name;
  }

  Error Start(const std::string& tx, const std::string& svcName) override {
    Opened o;
    if (Error err = open(tx, svcName, "Start", o)) return err;
    Error result;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const Error start_err = lib::errors::FromOs(o.service->Start());
      auto [state, query_err] =
          settle(tx, svcName, "Start", "Start :: Error starting service : %s, error : %v", start_err, *o.service);
      if (query_err) return query_err;
      if (state == kStatusRunning) return {};
      result = lib::errors::Errorf("Failed to start, State : %v, Start Error : %v", state, start_err);
    }
    return result;
  }

  lib::errors::Result<Status> Stop(const std::string& tx, const std::string& svcName) override {
    Opened o;
    if (Error err = open(tx, svcName, "Stop", o)) return {kStatusInvalid, err};
    Error result;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const Error stop_err = lib::errors::FromOs(o.service->Stop());
      auto [state, query_err] =
          settle(tx, svcName, "Stop", "Stop :: Error Sending Stop Command for %s, Error : %v", stop_err, *o.service);
      if (query_err) {
        // Unlike Start, a failed query still leaves the next attempt.
        result = query_err;
        continue;
      }
      if (state == kStatusStopped) {
        logger.Trace(tx, "Stop :: Returning %s state for %s service", state, svcName);
        return Status(kStatusStopped);
      }
      result = lib::errors::Errorf("Failed to Stop : State - %v, Stop Error - %v", state, stop_err);
    }
    return {kStatusInvalid, result};
  }

  Error End(const std::string& tx, const std::string& svcName, const std::stop_token& stop) override {
    Opened o;
    if (Error err = open(tx, svcName, "End", o)) return err;
    auto [status, query_err] = lib::errors::FromOs(o.service->QueryProcessStatus());
    if (Error err = query_err) {
      logger.Error(tx, kErrorCode, "End :: Error Fetching service status for %s. Error : %v", svcName, err);
      return err;
    }
    if (status.state == platform::kServiceStopped) return {};
    const std::string state = serviceState(status.state);
    if (!stuck(status.state)) return lib::errors::Errorf("the service is %s: its process is left alone", state);
    const std::uint32_t pid = status.process_id;
    const auto refuse = [&](const std::string& why) {
      const std::string text =
          lib::fmt::Sprintf("Could not end the process of %s service, stuck in %s: %s", svcName, state, why);
      logger.Error(tx, kErrorCode, "%s", text);
      return lib::errors::New(text);
    };
    if (pid == 0) return refuse("the service manager names no process");
    if (status.shared_process) return refuse(lib::fmt::Sprintf("process %d hosts other services too", pid));
    platform::ProcessRunner& processes = platform::GetProcessRunner();
    if (pid == processes.CurrentProcessId()) return refuse(lib::fmt::Sprintf("process %d is the manager's own", pid));
    auto [line, line_err] = lib::errors::FromOs(o.service->QueryCommandLine());
    if (line_err) return refuse(lib::fmt::Sprintf("its registered executable cannot be told. Error : %v", line_err));
    auto [process, open_err] = lib::errors::FromOs(processes.OpenProcess(pid));
    if (open_err) return refuse(lib::fmt::Sprintf("process %d cannot be opened. Error : %v", pid, open_err));
    auto [image, image_err] = lib::errors::FromOs(process->ImagePath());
    if (image_err) return refuse(lib::fmt::Sprintf("the image of process %d cannot be told. Error : %v", pid, image_err));
    if (!platform::CommandLineRuns(line, image)) {
      return refuse(lib::fmt::Sprintf("process %d runs %s, which is not the service's registered executable (%s)", pid,
                                      image, line));
    }
    // Asked again with the process held open (its id cannot pass to another
    // process now): the service's process is still this one, and stuck.
    auto [again, again_err] = lib::errors::FromOs(o.service->QueryProcessStatus());
    if (again_err) return refuse(lib::fmt::Sprintf("its state cannot be told again. Error : %v", again_err));
    if (again.state == platform::kServiceStopped || (again.process_id != 0 && again.process_id != pid)) return {};
    if (again.process_id != pid || !stuck(again.state)) {
      return refuse(lib::fmt::Sprintf("it changed meanwhile to %s in process %d", serviceState(again.state),
                                      again.process_id));
    }
    if (const Error err = lib::errors::FromOs(process->Terminate(kEndedExitCode))) {
      return refuse(lib::fmt::Sprintf("process %d cannot be ended. Error : %v", pid, err));
    }
    eventlog::Warn(logger, tx, eventlog::kAgentProcessEnded,
                   lib::fmt::Sprintf("Ended process %d of %s service: it was stuck in %s and did not stop", pid,
                                     svcName, state));
    return waitStopped(tx, svcName, *o.service, pid, stop);
  }

 private:
  // Waits for the SCM to see that process `pid` of the service has ended.
  Error waitStopped(const std::string& tx, const std::string& svcName, platform::ScmService& service,
                    std::uint32_t pid, const std::stop_token& stop) {
    platform::Clock& clock = platform::GetClock();
    const lib::timeutil::Time first = lib::timeutil::Now();
    bool query_failed = false;
    std::string state;
    for (;;) {
      auto [status, query_err] = lib::errors::FromOs(service.QueryProcessStatus());
      if (Error err = query_err) {
        // Logged once: the wait looks again and again.
        if (!std::exchange(query_failed, true)) {
          logger.Error(tx, kErrorCode, "End :: Error Fetching service status for %s. Error : %v", svcName, err);
        }
      } else {
        if (status.state == platform::kServiceStopped) return {};
        // Started again meanwhile (its own recovery, or someone else).
        if (status.process_id != 0 && status.process_id != pid) return {};
        state = serviceState(status.state);
      }
      // The wait is the clock's: a clock set back during it ends it too.
      if (lib::timeutil::WaitOver(first, lib::timeutil::Second * kEndWaitSeconds)) {
        // The process has ended all the same (Terminate saw it go): the
        // start is tried, and fails as it should should the SCM still hold
        // the service as running. Wine's SCM never sees the end of a
        // process that reported Stop Pending, but starts the service anew.
        logger.Warn(tx,
                    "Service %s did not report Stopped within %d seconds after its process %d was ended; it is %s. "
                    "Starting it all the same",
                    svcName, kEndWaitSeconds, pid, state.empty() ? kStatusInvalid : state);
        return {};
      }
      if (!clock.Wait((lib::timeutil::Second * kEndPollSeconds).count(), stop)) {
        return lib::errors::Errorf("the wait for %s to stop was cut short by the service's stop", svcName);
      }
    }
  }

  // The name of the service's state (empty for an unknown code); a failed
  // read is logged with the operation's prefix.
  lib::errors::Result<std::string> queryState(const std::string& tx, const std::string& svcName, const char* op,
                                              platform::ScmService& service) {
    auto [code, query_err] = lib::errors::FromOs(service.QueryState());
    if (query_err) {
      logger.Error(tx, kErrorCode, std::string(op) + " :: Error Fetching service status for %s. Error : %v", svcName,
                   query_err);
      return query_err;
    }
    return serviceState(code);
  }

  // The rest of one start or stop attempt once its request went: logs the
  // request's refusal (`refused`, given the name and the error), gives the
  // service its settle time and reads its state.
  lib::errors::Result<std::string> settle(const std::string& tx, const std::string& svcName, const char* op,
                                          const char* refused, const Error& requestErr, platform::ScmService& service) {
    if (requestErr) logger.Error(tx, kErrorCode, refused, svcName, requestErr);
    lib::timeutil::Sleep(kSettleTime);
    return queryState(tx, svcName, op, service);
  }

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

std::unique_ptr<Manager> GetManager() { return std::make_unique<managerImpl>(); }

}  // namespace manager
