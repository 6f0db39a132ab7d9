// A service control manager with scripted services and injected failures.
//
//   fakes::FakeScm scm;
//   base::ScopedOverride installed(platform::ServiceControlManagerFacility, scm);
//   auto& agent = scm.AddService("Kestrelhaus", platform::kServiceStopped);
//   agent.after_start = platform::kServiceStartPending;   // stays pending
//   agent.start_results.push_back(fakes::OsFailure(1053));
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/scm.h"

namespace fakes {

// An OsError of kind kOther with the given code and a message naming it.
platform::OsError OsFailure(int code);

struct FakeService {
  std::uint32_t state = platform::kServiceStopped;
  // The state after a start or a stop that the SCM accepted.
  std::uint32_t after_start = platform::kServiceRunning;
  std::uint32_t after_stop = platform::kServiceStopped;
  // Scripted results, one per call, taken from the front; when a queue is
  // empty the call behaves like Windows: starting a running (or pending)
  // service fails with 1056, stopping a stopped one with 1062.
  std::deque<platform::OsError> start_results;
  std::deque<platform::OsError> stop_results;
  std::deque<platform::OsError> query_results;
  // When not empty, each query answers the next of these states (the last
  // one repeats) instead of `state`.
  std::deque<std::uint32_t> query_states;
  // Called after each accepted start, e.g. to stop the service again.
  std::function<void(FakeService&)> on_start;
  // Called at each stop request before it is answered, e.g. to end the
  // caller there as a process that is killed would end.
  std::function<void(FakeService&)> on_stop;
  // Called at each state query before it is answered, e.g. to have the SCM
  // notice a process that ended some time ago.
  std::function<void(FakeService&)> on_query;
  platform::FailureActions failure_actions;
  // The registered command line; empty: the query fails as on an SCM that
  // cannot tell it.
  std::string command_line;
  // The process id a status query reports with the state (0: none), and the
  // start type with the results of its queries.
  std::uint32_t process_id = 0;
  bool shared_process = false;
  platform::StartType start_type;
  std::deque<platform::OsError> start_type_results;
  std::deque<platform::OsError> query_actions_results;
  std::deque<platform::OsError> set_actions_results;
  // The results of setting the start type (a set one lands in
  // `start_type`, not delayed), and how many sets were accepted.
  std::deque<platform::OsError> set_start_type_results;
  int start_type_writes = 0;

  int starts = 0;
  int stops = 0;
  int queries = 0;
  int action_writes = 0;
};

class FakeScm final : public platform::ServiceControlManager {
 public:
  FakeService& AddService(const std::string& name, std::uint32_t state);
  // Connect fails with these, one per call, from the front.
  std::deque<platform::OsError> connect_results;

  platform::Result<std::unique_ptr<platform::ScmConnection>> Connect() override;
  // The process was not started by a service manager: 1063 at once.
  platform::OsError Dispatch(const std::string& name, platform::ServiceHandler& handler) override;
  int dispatches = 0;

  // Handles open now (connections + services); 0 once every one was closed.
  int OpenHandles();
  // A copy of a service's script and counters.
  FakeService Service(const std::string& name);
  // Changes a service under the lock.
  void Update(const std::string& name, const std::function<void(FakeService&)>& change);

 private:
  friend class FakeConnection;
  friend class FakeServiceHandle;
  std::mutex mu_;
  std::map<std::string, FakeService> services_;
  int open_handles_ = 0;
};

}  // namespace fakes
