/*
 * Simulates a service control manager in memory, so that code under test can connect, open
 * services and control them without touching the system. Control runs from Connect to a
 * connection, from OpenService to a handle, and each handle call looks its service up by name in
 * the map held by FakeScm. Handles keep no service state of their own, so two handles to one
 * service see the same script and counters. One non-recursive mutex in FakeScm guards all of it,
 * and FakeScm must outlive its connections and handles, whose destructors lock that mutex.
 */
#include "tests/fakes/fake_scm.h"

namespace fakes {
namespace {

std::string MessageFor(int code) {
  switch (code) {
    case 1056:
      return "An instance of the service is already running.";
    case 1060:
      return "The specified service does not exist as an installed service.";
    case 1061:
      return "The service cannot accept control messages at this time.";
    case 1062:
      return "The service has not been started.";
    case 5:
      return "Access is denied.";
    case 1063:
      return "The service process could not connect to the service controller.";
    default:
      return "fake failure " + std::to_string(code);
  }
}

// An empty OsError in the queue also takes a turn and means success, even where the fallback is an
// error: with {OsError{}, OsFailure(5)} queued, a first Start of a running service is accepted and
// the second is denied.
platform::OsError PopOr(std::deque<platform::OsError>& queue, platform::OsError fallback) {
  if (queue.empty()) return fallback;
  platform::OsError front = queue.front();
  queue.pop_front();
  return front;
}

}  // namespace

platform::OsError OsFailure(int code) {
  platform::OsError e;
  // Only 5 gets a kind of its own; 1060 stays kOther, so callers have to tell a missing service by
  // its code.
  e.kind = code == 5 ? platform::OsError::Kind::kPermissionDenied : platform::OsError::Kind::kOther;
  e.code = code;
  e.message = MessageFor(code);
  return e;
}

class FakeServiceHandle final : public platform::ScmService {
 public:
  FakeServiceHandle(FakeScm& scm, std::string name) : scm_(scm), name_(std::move(name)) {}
  ~FakeServiceHandle() override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    --scm_.open_handles_;
  }

  platform::Result<std::uint32_t> QueryState() override {
    // Takes no lock here, since QueryProcessStatus locks the same mutex and a second lock on this
    // thread would deadlock.
    auto [status, err] = QueryProcessStatus();
    if (err) return err;
    return status.state;
  }

  platform::Result<platform::ProcessStatus> QueryProcessStatus() override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    FakeService& s = scm_.services_.at(name_);
    ++s.queries;
    // Runs with the mutex held: the callback may change the service through its reference, but
    // calling back into FakeScm or a handle would deadlock.
    if (s.on_query) s.on_query(s);
    // A scripted error returns before query_states is touched, so a failed query uses up no state.
    if (platform::OsError e = PopOr(s.query_results, {})) return e;
    if (s.query_states.empty()) return platform::ProcessStatus{s.state, s.process_id, s.shared_process};
    const std::uint32_t state = s.query_states.front();
    // Keeping the last entry makes {pending, running} answer pending, running, running and so on.
    if (s.query_states.size() > 1) s.query_states.pop_front();
    return platform::ProcessStatus{state, s.process_id, s.shared_process};
  }

  platform::Result<platform::StartType> QueryStartType() override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    FakeService& s = scm_.services_.at(name_);
    if (platform::OsError e = PopOr(s.start_type_results, {})) return e;
    return s.start_type;
  }

  platform::Result<std::string> QueryCommandLine() override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    const FakeService& s = scm_.services_.at(name_);
    if (s.command_line.empty()) return platform::ScmService::QueryCommandLine();
    return s.command_line;
  }

  platform::OsError SetStartType(std::uint32_t start_type) override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    FakeService& s = scm_.services_.at(name_);
    if (platform::OsError e = PopOr(s.set_start_type_results, {})) return e;
    s.start_type = {start_type, false};
    // Counted after the scripted failure check, unlike action_writes, which also counts refused
    // attempts.
    ++s.start_type_writes;
    return {};
  }

  platform::OsError Start() override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    FakeService& s = scm_.services_.at(name_);
    ++s.starts;
    platform::OsError fallback;
    if (s.state != platform::kServiceStopped) fallback = OsFailure(1056);
    if (platform::OsError e = PopOr(s.start_results, fallback)) return e;
    s.state = s.after_start;
    // Called after the state is set, so a state the callback writes replaces after_start.
    if (s.on_start) s.on_start(s);
    return {};
  }

  platform::OsError Stop() override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    FakeService& s = scm_.services_.at(name_);
    ++s.stops;
    // Runs before the state is examined: a callback that sets kServiceStopped makes this same
    // request fail with 1062, unless stop_results has an entry.
    if (s.on_stop) s.on_stop(s);
    platform::OsError fallback;
    if (s.state == platform::kServiceStopped) fallback = OsFailure(1062);
    if (platform::OsError e = PopOr(s.stop_results, fallback)) return e;
    s.state = s.after_stop;
    return {};
  }

  platform::Result<platform::FailureActions> QueryFailureActions() override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    FakeService& s = scm_.services_.at(name_);
    if (platform::OsError e = PopOr(s.query_actions_results, {})) return e;
    return s.failure_actions;
  }

  platform::OsError SetFailureActions(const platform::FailureActions& actions) override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    FakeService& s = scm_.services_.at(name_);
    ++s.action_writes;
    if (platform::OsError e = PopOr(s.set_actions_results, {})) return e;
    s.failure_actions = actions;
    return {};
  }

 private:
  FakeScm& scm_;
  std::string name_;
};

class FakeConnection final : public platform::ScmConnection {
 public:
  explicit FakeConnection(FakeScm& scm) : scm_(scm) {}
  ~FakeConnection() override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    --scm_.open_handles_;
  }
  platform::Result<std::unique_ptr<platform::ScmService>> OpenService(const std::string& name) override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    if (scm_.services_.find(name) == scm_.services_.end()) return OsFailure(1060);
    // Counted here under the lock already held; the handle's destructor takes it off again.
    ++scm_.open_handles_;
    return std::unique_ptr<platform::ScmService>(std::make_unique<FakeServiceHandle>(scm_, name));
  }

 private:
  FakeScm& scm_;
};

FakeService& FakeScm::AddService(const std::string& name, std::uint32_t state) {
  std::lock_guard<std::mutex> lock(mu_);
  // Adding a known name resets only its state and keeps its script and counters. The returned
  // reference stays valid as more services are added, because map nodes do not move, but using it
  // takes no lock.
  FakeService& s = services_[name];
  s.state = state;
  return s;
}

platform::Result<std::unique_ptr<platform::ScmConnection>> FakeScm::Connect() {
  std::lock_guard<std::mutex> lock(mu_);
  // A scripted failure leaves before the count goes up, as no connection exists to lower it later.
  if (platform::OsError e = PopOr(connect_results, {})) return e;
  ++open_handles_;
  return std::unique_ptr<platform::ScmConnection>(std::make_unique<FakeConnection>(*this));
}

platform::OsError FakeScm::Dispatch(const std::string&, platform::ServiceHandler&) {
  std::lock_guard<std::mutex> lock(mu_);
  ++dispatches;
  return OsFailure(1063);
}

int FakeScm::OpenHandles() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_handles_;
}

FakeService FakeScm::Service(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  return services_.at(name);
}

void FakeScm::Update(const std::string& name, const std::function<void(FakeService&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  // An unknown name throws std::out_of_range from at(), and the change must not call FakeScm's
  // locking methods.
  change(services_.at(name));
}

}  // namespace fakes
