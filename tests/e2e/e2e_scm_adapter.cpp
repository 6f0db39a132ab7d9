// Drives the platform's SCM interface against a real SCM (Wine's in the
// scenarios) and a stopped stand-in service registered as NAME:
//
//   e2e_scm_adapter.exe NAME
//
// Prints one line per check, "ok - WHAT", "not ok - WHAT: DETAIL" or
// "skip - WHAT: WHY", and exits 0 when no check failed. The stand-in is left
// stopped.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/scm.h"

namespace {

using Clock = std::chrono::steady_clock;

int g_failed = 0;

void Check(bool ok, const std::string& what, const std::string& detail = std::string()) {
  if (ok) {
    std::printf("ok - %s\n", what.c_str());
  } else {
    ++g_failed;
    std::printf("not ok - %s: %s\n", what.c_str(), detail.c_str());
  }
  std::fflush(stdout);
}

std::string Describe(const platform::OsError& error) {
  if (!error) return "no error";
  return "error " + std::to_string(error.code) + " (" + error.message + ")";
}

// Polls the state until it is `want` or `limit` has passed; returns the last.
std::uint32_t WaitForState(platform::ScmService& service, std::uint32_t want, std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  for (;;) {
    const auto [state, error] = service.QueryState();
    if (error) return 0;
    if (state == want || Clock::now() >= end) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class NeverRunHandler final : public platform::ServiceHandler {
 public:
  Exit Execute(const std::vector<std::string>&, platform::ControlRequests&, platform::StatusReports&) override {
    ran = true;
    return Exit{};
  }
  bool ran = false;
};

}  // namespace

int main() {
  const std::vector<std::string> args = platform::ProcessArguments();
  if (args.size() < 2) return 2;
  const std::string name = args[1];
  constexpr std::chrono::seconds kLimit(15);

  auto [connection, error] = platform::GetServiceControlManager().Connect();
  Check(!error && connection != nullptr, "connect to the SCM", Describe(error));
  if (connection == nullptr) return 1;

  {
    const auto [unknown, unknown_error] = connection->OpenService("KmE2eNoSuchService");
    Check(unknown_error.code == 1060 && unknown == nullptr, "opening an unknown service fails with 1060",
          Describe(unknown_error));
  }

  auto opened = connection->OpenService(name);
  error = opened.error();
  std::unique_ptr<platform::ScmService> service = std::move(opened).value();
  Check(!error && service != nullptr, "open " + name, Describe(error));
  if (service == nullptr) return 1;

  auto queried = service->QueryState();
  error = queried.error();
  std::uint32_t state = queried.value();
  Check(!error && state == platform::kServiceStopped, "a registered service is Stopped",
        Describe(error) + ", state " + std::to_string(state));

  error = service->Start();
  Check(!error, "Start is accepted", Describe(error));
  state = WaitForState(*service, platform::kServiceRunning, kLimit);
  Check(state == platform::kServiceRunning, "after Start the service is Running", "state " + std::to_string(state));

  error = service->Start();
  Check(error.code == 1056, "Start on a running service fails with 1056", Describe(error));

  error = service->Stop();
  Check(!error, "Stop is accepted", Describe(error));
  state = WaitForState(*service, platform::kServiceStopped, kLimit);
  Check(state == platform::kServiceStopped, "after Stop the service is Stopped", "state " + std::to_string(state));

  error = service->Stop();
  Check(error.code == 1062, "Stop on a stopped service fails with 1062", Describe(error));

  // Recovery settings: one restart after a minute, twice, then nothing; the
  // count starts again after a day.
  platform::FailureActions wanted;
  wanted.reset_period_seconds = 86400;
  wanted.actions = {{1, 60000}, {1, 60000}, {0, 0}};
  error = service->SetFailureActions(wanted);
  Check(!error, "failure actions are written", Describe(error));
  auto read_back = service->QueryFailureActions();
  error = read_back.error();
  const platform::FailureActions& read = read_back.value();
  if (error.code == 124) {
    std::printf("skip - failure actions read back: this SCM does not implement the query (%s)\n",
                Describe(error).c_str());
  } else {
    Check(!error && read.reset_period_seconds == wanted.reset_period_seconds && read.actions == wanted.actions,
          "failure actions read back as written", Describe(error));
  }

  // Not started by the SCM: the dispatcher refuses at once (Wine waits for
  // the SCM's pipe first).
  NeverRunHandler handler;
  const Clock::time_point before = Clock::now();
  error = platform::RunAsService(name, handler);
  const long long waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
  Check(error.code == 1063 && !handler.ran, "the dispatcher outside the SCM fails with 1063",
        Describe(error) + (handler.ran ? ", the handler ran" : ""));
  std::printf("# the dispatcher returned after %lld ms\n", waited);

  return g_failed == 0 ? 0 : 1;
}
