// The service control adapter: queries, starts and stops a Windows service
// by name through the SCM, waits for a start or a stop to take effect, logs
// every SCM failure under the caller's transaction ID, and carries the
// in-progress flag that keeps the two monitors from acting on the agent core
// at the same time. No SCM handle is kept between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "lib/errors/errors.h"

namespace manager {

// A service state name: "Stopped", "Start Pending", "Stop Pending",
// "Running", "Continue Pending", "Pause Pending", "Paused"; "Invalid" when
// the state cannot be told.
using Status = std::string;

inline constexpr const char* kStatusInvalid = "Invalid";
inline constexpr const char* kStatusStopped = "Stopped";
inline constexpr const char* kStatusRunning = "Running";

// How long End waits for the SCM to see an ended process (the SCM notices a
// dead service process late: under Wine 30 seconds or more), how often it
// looks, and the exit code the process is ended with.
inline constexpr int kEndWaitSeconds = 60;
inline constexpr int kEndPollSeconds = 1;
inline constexpr std::uint32_t kEndedExitCode = 1;

// The name of an SCM state code; empty for a code outside 1 to 7.
std::string serviceState(std::uint32_t code);

class Manager;

// A claim of the in-progress flag, tied to its holder: the flag goes back
// when the claim goes (or on Release), and only if that holder still holds
// it. An empty claim (the flag was taken) is false.
class InProgressClaim {
 public:
  InProgressClaim() = default;
  InProgressClaim(InProgressClaim&& other) noexcept;
  InProgressClaim& operator=(InProgressClaim&& other) noexcept;
  ~InProgressClaim() { Release(); }
  explicit operator bool() const { return manager_ != nullptr; }
  void Release();

 private:
  friend class Manager;
  InProgressClaim(Manager& manager, const void* holder) : manager_(&manager), holder_(holder) {}
  Manager* manager_ = nullptr;
  const void* holder_ = nullptr;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual bool GetInProgressStatus() = 0;
  // The service's state; ("Invalid", an error) when it cannot be read, and
  // "Invalid" with no error for a state code outside the known ones.
  virtual lib::errors::Result<Status> GetStatus(const std::string& transactionID, const std::string& svcName) = 0;
  // Sets or clears the flag whoever holds it (a claim set this way has no
  // holder of its own). The monitors use ClaimInProgress instead.
  virtual void SetInProgressStatus(bool value) = 0;
  // Up to 3 start requests, 5 seconds apart; none when the service runs.
  virtual lib::errors::Error Start(const std::string& transactionID, const std::string& svcName) = 0;
  // Up to 3 stop controls, 5 seconds apart: ("Stopped", none) or ("Invalid", an error).
  virtual lib::errors::Result<Status> Stop(const std::string& transactionID, const std::string& svcName) = 0;
  // Ends the process of a service that a stop could not end: only while the
  // SCM reports it Running, Stop Pending or Start Pending in a process of its
  // own, and only when that process runs the service's registered executable
  // and is not this one. Then waits up to kEndWaitSeconds, as the clock
  // reads them, for the SCM to report the service Stopped, or running again
  // in a new process. No error when the service is stopped, runs anew, or
  // its process was ended (the SCM may not have seen it yet: the start that
  // follows tells); otherwise why not, which it has logged unless the
  // service was in a state it leaves alone. A stop requested meanwhile ends
  // the wait with an error.
  virtual lib::errors::Error End(const std::string& transactionID, const std::string& svcName,
                                 const std::stop_token& stop) = 0;
  // Sets the in-progress flag for `holder` (the claiming monitor) if it was
  // clear, in one atomic step; an empty claim when it was set already.
  virtual InProgressClaim ClaimInProgress(const void* holder) = 0;
  // Clears the flag if `holder` holds it; a claim of another holder stays.
  virtual void ReleaseInProgress(const void* holder) = 0;

 protected:
  InProgressClaim claimFor(const void* holder) { return InProgressClaim(*this, holder); }
};

// A new adapter with its flag clear. Its owner (the service host) hands it
// to both monitors, so that they share one flag; it outlives them.
std::unique_ptr<Manager> GetManager();

}  // namespace manager
