// A process runner that records every run and answers with scripted output
// and exit statuses, chosen by the run's first argument.
//
//   fakes::FakeProcessRunner runner;
//   base::ScopedOverride installed(platform::ProcessRunnerFacility, runner);
//   runner.Script("qfailureflag", {"[SC] QueryServiceConfig2 SUCCESS\n...FALSE\n", 0});
//   runner.Script("config", {"", 1639});                   // fails once
//   runner.Script("sdset", fakes::RunResult::StartFailure(2));  // cannot start
//   runner.Runs();                                         // program and args of each run
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
  std::mutex mu_;
  std::map<std::string, std::deque<RunResult>> scripts_;
  std::vector<RunCall> runs_;
  std::function<void(const RunCall&)> hook_;
};

}  // namespace fakes
