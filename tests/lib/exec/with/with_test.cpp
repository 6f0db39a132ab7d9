#include "lib/exec/with/with.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/compiler.h"

namespace with_test {

namespace logger = lib::runtime::logger;
namespace with = lib::exec::with;

class Capture final : public logger::Writer {
 public:
  lib::errors::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(data);
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

PLATFORM_NOINLINE void ExplodeInWorker() { throw std::runtime_error("boom"); }

// Points the runner's own entries at a capture for the test's lifetime.
class RunnerLog {
 public:
  RunnerLog() {
    static logger::Log* log = [] {
      logger::Config config;
      config.Name = "with-test-runner";
      config.Destination = logger::kDiscard;
      config.LogLevel = logger::kTrace;
      return logger::Create(config).first;
    }();
    log->SetWriter(capture_);
    with::Log = log;
  }
  ~RunnerLog() { with::Log = nullptr; }
  std::vector<std::string> Lines() { return capture_->Lines(); }

 private:
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

TEST(Recover, NormalReturnCallsNoHandler) {
  RunnerLog runner;
  int runs = 0;
  int handled = 0;
  with::Recover("worker", "tx", [&] { ++runs; }, [&](const std::string&, const lib::errors::Error&) { ++handled; });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(runner.Lines().empty());
}

TEST(Recover, FaultReachesTheHandlerWithNameTextAndTrace) {
  RunnerLog runner;
  std::string transaction;
  lib::errors::Error fault;
  with::Recover("worker", "tx-1", [] { ExplodeInWorker(); },
                [&](const std::string& tx, const lib::errors::Error& err) {
                  transaction = tx;
                  fault = err;
                });
  EXPECT_EQ(transaction, "tx-1");
  ASSERT_TRUE(fault);
  const std::string text = fault.Message();
  EXPECT_EQ(text.rfind("worker-Recovered:boom Stack Trace :: ", 0), 0u) << text;
  const auto* f = fault.As<with::Fault>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->FaultText(), "boom");
  // The trace starts where the fault was thrown.
  EXPECT_NE(f->Trace().find("ExplodeInWorker"), std::string::npos) << f->Trace();
  const std::string first_frame = f->Trace().substr(0, f->Trace().find('\n'));
  EXPECT_NE(first_frame.find("ExplodeInWorker"), std::string::npos) << f->Trace();
  const auto lines = runner.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tx-1 "), std::string::npos);
  EXPECT_NE(lines[0].find("INFO   worker Recovered and Handler called\n"), std::string::npos) << lines[0];
}

TEST(Recover, NonStandardFaultValues) {
  std::vector<std::string> texts;
  const auto keep = [&](const std::string&, const lib::errors::Error& err) {
    texts.push_back(err.As<with::Fault>()->FaultText());
  };
  with::Recover("a", "t", [] { throw "plain text"; }, keep);
  with::Recover("b", "t", [] { throw std::string("a string"); }, keep);
  with::Recover("c", "t", [] { throw 42; }, keep);
  EXPECT_EQ(texts, (std::vector<std::string>{"plain text", "a string", "non-standard exception"}));
}

TEST(Recover, HandlerRunsTheRoutineOnceMoreThenTheCallEnds) {
  RunnerLog runner;
  int runs = 0;
  const with::Routine routine = [&] {
    ++runs;
    ExplodeInWorker();
  };
  with::Recover("worker", "tx", routine, [&](const std::string&, const lib::errors::Error&) { routine(); });
  EXPECT_EQ(runs, 2);
  const auto lines = runner.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("FATAL  worker-handlerRecovered handleRecovered : Routine worker, error boom, trace : "),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("ExplodeInWorker"), std::string::npos);
}

TEST(Recover, NoHandlerWritesTheFatalEntry) {
  {
    RunnerLog runner;
    with::Recover("worker", "tx", [] { ExplodeInWorker(); }, nullptr);
    const auto lines = runner.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("FATAL  worker-Recovered-No-Handler worker-Recovered:boom Stack Trace :: "),
              std::string::npos)
        << lines[1];
  }
  // Unset, the runner writes to "ExecuteWith", which drops everything.
  with::Recover("worker", "tx", [] { ExplodeInWorker(); }, nullptr);
  logger::Log& fallback = logger::GetViaName("ExecuteWith");
  EXPECT_EQ(fallback.LogLevel(), logger::kOff);
  EXPECT_EQ(fallback.GetConfig().Destination, logger::kDiscard);
}

}  // namespace with_test
