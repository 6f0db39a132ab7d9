// A process runner that records every run and answers with scripted output
// and exit statuses, chosen by the run's first argument.
//
//   fakes::FakeProcessRunner runner;
//   base::ScopedOverride installed(platform::ProcessRunnerFacility, runner);
//   runner.Script("qfailureflag", {"[SC] QueryServiceConfig2 SUCCESS\n...FALSE\n", 0});
//   runner.Script("config", {"", 1639});                   // fails once
//   runner.Script("sdset", fakes::RunResult::StartFailure(2));  // cannot start
//   runner.Runs();                                         // program and args of each run
//   runner.AddProcess(1234, {.image = "C:\\agent.exe"});     // a process OpenProcess finds
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace fakes {

struct RunResult {
  RunResult() = default;
  RunResult(std::string out, std::uint32_t code) : output(std::move(out)), exit_code(code) {}

  std::string output;
  std::uint32_t exit_code = 0;
  platform::OsError start_error;  // set: the program "cannot be started"

  static RunResult StartFailure(int code) {
    RunResult r;
    r.start_error = platform::OsError{platform::OsError::Kind::kNotFound, code,
                                      "The system cannot find the file specified."};
    return r;
  }
};

// A process that OpenProcess finds by its id.
struct FakeProcess {
  std::string image;  // what ImagePath answers
  // Scripted failures, one per call, from the front.
  std::deque<platform::OsError> image_results;
  std::deque<platform::OsError> terminate_results;
  // Called after each accepted Terminate (under no lock), e.g. to have the
  // fake SCM notice the end, late or at once.
  std::function<void()> on_terminate;
  bool ended = false;
  std::uint32_t exit_code = 0;
  int terminations = 0;
};

struct RunCall {
  std::string program;
  std::vector<std::string> args;
};

class FakeProcessRunner final : public platform::ProcessRunner {
 public:
  // Where system tools are said to live.
  static constexpr const char* kSystemDir = "C:\\Windows\\system32\\";

  // The next run whose first argument is `first_arg` answers `result`; runs
  // without a script answer exit status 0 and no output.
  void Script(const std::string& first_arg, RunResult result) {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_[first_arg].push_back(std::move(result));
  }
  // Called with each run before it answers (under no lock).
  void OnRun(std::function<void(const RunCall&)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }

  platform::Result<platform::ProcessOutput> Run(const std::string& program,
                                                const std::vector<std::string>& args) override {
    RunResult result;
    std::function<void(const RunCall&)> hook;
    const RunCall call{program, args};
    {
      std::lock_guard<std::mutex> lock(mu_);
      runs_.push_back(call);
      hook = hook_;
      auto it = scripts_.find(args.empty() ? std::string() : args.front());
      if (it != scripts_.end() && !it->second.empty()) {
        result = it->second.front();
        it->second.pop_front();
      }
    }
    if (hook) hook(call);
    if (result.start_error) return result.start_error;
    return platform::ProcessOutput{result.output, result.exit_code};
  }

  platform::Result<std::string> SystemToolPath(const std::string& tool) override {
    return std::string(kSystemDir) + tool;
  }

  // The process `pid`, found by OpenProcess from now on.
  void AddProcess(std::uint32_t pid, FakeProcess process) {
    std::lock_guard<std::mutex> lock(mu_);
    processes_[pid] = std::move(process);
  }
  // A copy of process `pid` with its counters (a default one when unknown).
  FakeProcess Process(std::uint32_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = processes_.find(pid);
    return it == processes_.end() ? FakeProcess{} : it->second;
  }
  // OpenProcess fails with these, one per call, from the front.
  void FailOpens(platform::OsError error) {
    std::lock_guard<std::mutex> lock(mu_);
    open_results_.push_back(std::move(error));
  }
  // This process's id as CurrentProcessId tells it.
  static constexpr std::uint32_t kOwnPid = 4242;

  platform::Result<std::unique_ptr<platform::RunningProcess>> OpenProcess(std::uint32_t pid) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_results_.empty()) {
      platform::OsError e = open_results_.front();
      open_results_.pop_front();
      return e;
    }
    if (processes_.count(pid) == 0) {
      return platform::OsError{platform::OsError::Kind::kOther, 87, "The parameter is incorrect."};
    }
    return std::unique_ptr<platform::RunningProcess>(std::make_unique<Opened>(*this, pid));
  }
  std::uint32_t CurrentProcessId() override { return kOwnPid; }

  std::vector<RunCall> Runs() {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }
  // The argument vectors of every run, in order.
  std::vector<std::vector<std::string>> ArgVectors() {
    std::vector<std::vector<std::string>> out;
    for (const RunCall& run : Runs()) out.push_back(run.args);
    return out;
  }

 private:
  class Opened final : public platform::RunningProcess {
   public:
    Opened(FakeProcessRunner& runner, std::uint32_t pid) : runner_(runner), pid_(pid) {}
    platform::Result<std::string> ImagePath() override {
      std::lock_guard<std::mutex> lock(runner_.mu_);
      FakeProcess& p = runner_.processes_.at(pid_);
      if (platform::OsError e = Pop(p.image_results)) return e;
      return p.image;
    }
    platform::OsError Terminate(std::uint32_t exit_code) override {
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lock(runner_.mu_);
        FakeProcess& p = runner_.processes_.at(pid_);
        ++p.terminations;
        if (platform::OsError e = Pop(p.terminate_results)) return e;
        if (!p.ended) p.exit_code = exit_code;
        p.ended = true;
        hook = p.on_terminate;
      }
      if (hook) hook();
      return {};
    }

   private:
    static platform::OsError Pop(std::deque<platform::OsError>& queue) {
      if (queue.empty()) return {};
      platform::OsError front = queue.front();
      queue.pop_front();
      return front;
    }
    FakeProcessRunner& runner_;
    std::uint32_t pid_;
  };

  std::mutex mu_;
  std::map<std::uint32_t, FakeProcess> processes_;
  std::deque<platform::OsError> open_results_;
  std::map<std::string, std::deque<RunResult>> scripts_;
  std::vector<RunCall> runs_;
  std::function<void(const RunCall&)> hook_;
};

}  // namespace fakes
