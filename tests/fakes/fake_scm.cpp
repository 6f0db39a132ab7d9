#include "tests/fakes/fake_scm.h"

namespace fakes {
namespace {

std::string MessageFor(int code) {
  switch (code) {
    case 1056:
      return "An instance of the service is already running.";
    case 1060:
      return "The specified service does not exist as an installed service.";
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

platform::OsError PopOr(std::deque<platform::OsError>& queue, platform::OsError fallback) {
  if (queue.empty()) return fallback;
  platform::OsError front = queue.front();
  queue.pop_front();
  return front;
}

}  // namespace

platform::OsError OsFailure(int code) {
  platform::OsError e;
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

  platform::OsError QueryState(std::uint32_t& state) override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    FakeService& s = scm_.services_.at(name_);
    ++s.queries;
    if (platform::OsError e = PopOr(s.query_results, {})) return e;
    if (!s.query_states.empty()) {
      state = s.query_states.front();
      if (s.query_states.size() > 1) s.query_states.pop_front();
    } else {
      state = s.state;
    }
    return {};
  }

  platform::OsError QueryCommandLine(std::string& out) override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    const FakeService& s = scm_.services_.at(name_);
    if (s.command_line.empty()) return platform::ScmService::QueryCommandLine(out);
    out = s.command_line;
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
    if (s.on_start) s.on_start(s);
    return {};
  }

  platform::OsError Stop() override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    FakeService& s = scm_.services_.at(name_);
    ++s.stops;
    platform::OsError fallback;
    if (s.state == platform::kServiceStopped) fallback = OsFailure(1062);
    if (platform::OsError e = PopOr(s.stop_results, fallback)) return e;
    s.state = s.after_stop;
    return {};
  }

  platform::OsError QueryFailureActions(platform::FailureActions& out) override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    FakeService& s = scm_.services_.at(name_);
    if (platform::OsError e = PopOr(s.query_actions_results, {})) return e;
    out = s.failure_actions;
    return {};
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
  platform::OsError OpenService(const std::string& name, std::unique_ptr<platform::ScmService>& out) override {
    std::lock_guard<std::mutex> lock(scm_.mu_);
    if (scm_.services_.find(name) == scm_.services_.end()) return OsFailure(1060);
    ++scm_.open_handles_;
    out = std::make_unique<FakeServiceHandle>(scm_, name);
    return {};
  }

 private:
  FakeScm& scm_;
};

FakeService& FakeScm::AddService(const std::string& name, std::uint32_t state) {
  std::lock_guard<std::mutex> lock(mu_);
  FakeService& s = services_[name];
  s.state = state;
  return s;
}

platform::OsError FakeScm::Connect(std::unique_ptr<platform::ScmConnection>& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (platform::OsError e = PopOr(connect_results, {})) return e;
  ++open_handles_;
  out = std::make_unique<FakeConnection>(*this);
  return {};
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
  change(services_.at(name));
}

}  // namespace fakes
