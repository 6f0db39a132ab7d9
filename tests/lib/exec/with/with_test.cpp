/*
 * Checks that a routine which throws is caught, reported and, in the cases meant for it, run once
 * more, both in direct calls and in threads that a Supervisor owns. The Recover tests look at the
 * fault given to the handler and at the entries in the log that RunnerLog installs. The Supervisor
 * tests order the task and the stop with promises instead of sleeps, because a stop decides
 * whether a faulted task gets its second run.
 */
#include "lib/exec/with/with.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/installable.h"
#include "platform/clock.h"
#include "platform/compiler.h"
#include "tests/fakes/capture_log.h"
#include "tests/fakes/fake_clock.h"

namespace with_test {

namespace logger = lib::runtime::logger;
namespace with = lib::exec::with;

// Needs a stack frame of its own: the tests look for this name in the trace, and inlining could
// remove it.
PLATFORM_NOINLINE void ExplodeInWorker() { throw std::runtime_error("boom"); }

// Points the runner's own entries at a capture for the test's lifetime.
class RunnerLog {
 public:
  RunnerLog() { log_->SetWriter(capture_); }
  std::vector<std::string> Lines() { return capture_->Lines(); }

 private:
  static logger::Log* make() {
    // The log starts with a discarding destination, and the constructor then sets the capture as
    // its writer. Trace level lets the INFO entries through as well as the FATAL ones.
    logger::Config config;
    config.Name = "with-test-runner";
    config.Destination = logger::kDiscard;
    config.LogLevel = logger::kTrace;
    auto [log, err] = logger::Create(config);
    // Not an ASSERT: GoogleTest's fatal assertions return without a value, which a function
    // returning a pointer cannot do.
    EXPECT_FALSE(err) << err.Message();
    return log;
  }

  // The order of these members matters. The log is made while registry_ is in place, and
  // installed_, declared last, is undone first, so with::Log no longer refers to the log when
  // registry_ goes.
  const logger::ScopedRegistry registry_;
  logger::Log* const log_ = make();
  std::shared_ptr<fakes::CaptureWriter> capture_ = std::make_shared<fakes::CaptureWriter>();
  const base::ScopedOverride<base::Installable<logger::Log>> installed_{with::Log, *log_};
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
  // rfind with position 0 tests for a prefix. The message joins the routine's name, the fault's
  // text and the trace, and the trace differs between builds.
  EXPECT_EQ(text.rfind("worker-Recovered:boom Stack Trace :: ", 0), 0u) << text;
  const auto* f = fault.As<with::Fault>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->FaultText(), "boom");
  // The trace starts where the fault was thrown.
  EXPECT_NE(f->Trace().find("ExplodeInWorker"), std::string::npos) << f->Trace();
  const std::string first_frame = f->Trace().substr(0, f->Trace().find('\n'));
  EXPECT_NE(first_frame.find("ExplodeInWorker"), std::string::npos) << f->Trace();
  const auto lines = runner.Lines();
  // A handler that returns normally leaves just the INFO entry, with no FATAL one after it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tx-1 "), std::string::npos);
  EXPECT_NE(lines[0].find("INFO   worker Recovered and Handler called\n"), std::string::npos) << lines[0];
}

TEST(Recover, NonStandardFaultValues) {
  std::vector<std::string> texts;
  const auto keep = [&](const std::string&, const lib::errors::Error& err) {
    texts.push_back(err.As<with::Fault>()->FaultText());
  };
  // Thrown C strings and std::strings keep their text; the int gets a fixed one.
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
  // The second fault leaves the handler, and Recover catches that one too: it writes a FATAL entry
  // and returns, so there is no third run and nothing reaches the test.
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
    // The block ends the override, so the call after it meets the runner's default log.
    RunnerLog runner;
    with::Recover("worker", "tx", [] { ExplodeInWorker(); }, nullptr);
    const auto lines = runner.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("FATAL  worker-Recovered-No-Handler worker-Recovered:boom Stack Trace :: "),
              std::string::npos)
        << lines[1];
  }
  // Without an install, the runner writes to its own "ExecuteWith", which
  // drops everything.
  with::Recover("worker", "tx", [] { ExplodeInWorker(); }, nullptr);
  logger::Log& fallback = with::Log.Get();
  EXPECT_EQ(fallback.GetConfig().Name, "ExecuteWith");
  EXPECT_EQ(fallback.LogLevel(), logger::kOff);
  EXPECT_EQ(fallback.GetConfig().Destination, logger::kDiscard);
}

TEST(Supervisor, AFaultGetsOneMoreRunThenTheTaskEnds) {
  std::atomic<int> runs{0};
  // A plain vector is enough: the task's thread writes it, and the test reads it only after the
  // Supervisor's destructor has joined that thread.
  std::vector<std::string> faults;
  std::promise<void> second_run;
  {
    with::Supervisor tasks;
    ASSERT_FALSE(tasks.Start(
        "twice", "tx",
        [&](std::stop_token) {
          if (++runs == 2) second_run.set_value();
          throw std::runtime_error("fault " + std::to_string(runs.load()));
        },
        [&](const std::string& tx, const lib::errors::Error& fault) { faults.push_back(tx + " " + fault.Message()); }));
    second_run.get_future().wait();  // before the stop, which would leave the second run out
  }  // joined
  EXPECT_EQ(runs.load(), 2);
  ASSERT_EQ(faults.size(), 1u);  // the second fault ends the task unhandled
  EXPECT_EQ(faults[0].rfind("tx twice-Recovered:fault 1 Stack Trace :: ", 0), 0u) << faults[0];
}

TEST(Supervisor, StopWakesEveryWaitAtOnceAndJoins) {
  fakes::FakeClock clock;
  base::ScopedOverride installed(platform::ClockFacility, clock);
  std::atomic<int> woken{0};
  std::promise<void> waiting_a, waiting_b;
  // Declared after the clock and its override, so it is destroyed first and no task can still be
  // waiting on a clock that is gone.
  with::Supervisor tasks;
  // Makes one task for each promise, since a promise can be set only once.
  auto waiter = [&woken](std::promise<void>* waiting) {
    return [&woken, waiting](std::stop_token stop) {
      waiting->set_value();
      // Wait returns false when the stop ends it. The promise is set just before, so the stop may
      // come before the wait begins or during it, and both must count as woken.
      if (!platform::GetClock().Wait(platform::kForever, stop)) ++woken;
    };
  };
  ASSERT_FALSE(tasks.Start("a", "tx", waiter(&waiting_a)));
  ASSERT_FALSE(tasks.Start("b", "tx", waiter(&waiting_b)));
  waiting_a.get_future().wait();
  waiting_b.get_future().wait();
  tasks.Stop();
  EXPECT_EQ(woken.load(), 2);
  // Once stopping, nothing more is started, and the token says so.
  const lib::errors::Error late =
      tasks.Start("late", "tx", [](std::stop_token) { ADD_FAILURE() << "started after the stop"; });
  // Compared through Get(), not by message, so that it must be ErrStopping itself.
  EXPECT_EQ(late.Get(), with::ErrStopping.Get());
  EXPECT_TRUE(tasks.Token().stop_requested());
  EXPECT_TRUE(clock.Sleeps().empty());  // a wait for the stop alone is no sleep
}

TEST(Supervisor, AFaultAfterTheStopIsHandledButNotRunAgain) {
  std::atomic<int> runs{0};
  std::atomic<int> handled{0};
  std::promise<void> started;
  std::promise<void> stopped;
  std::shared_future<void> go = stopped.get_future().share();
  with::Supervisor tasks;
  ASSERT_FALSE(tasks.Start(
      "late fault", "tx",
      [&](std::stop_token) {
        // Only the first run sets the promise. An unwanted second run would then show in the count
        // instead of failing on a promise already set.
        if (++runs == 1) started.set_value();
        go.wait();
        throw std::runtime_error("while stopping");
      },
      [&](const std::string&, const lib::errors::Error&) { ++handled; }));
  started.get_future().wait();
  // The order is the point: the stop is requested before the task may throw, so the fault surely
  // comes after it. Stop() here would wait for a task that is itself waiting for `stopped`.
  tasks.RequestStop();
  stopped.set_value();
  tasks.Stop();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(handled.load(), 1);
}

TEST(Supervisor, TasksStartedByTasksAreJoinedToo) {
  std::atomic<bool> inner_ended{false};
  std::promise<void> inner_started;
  with::Supervisor tasks;
  // The inner task can outlive the outer one, so it carries copies of these pointers and refers to
  // nothing inside the outer closure.
  auto* ended = &inner_ended;
  auto* started = &inner_started;
  ASSERT_FALSE(tasks.Start("outer", "tx", [&tasks, ended, started](std::stop_token) {
    EXPECT_FALSE(tasks.Start("inner", "tx", [ended, started](std::stop_token stop) {
      started->set_value();
      platform::GetClock().Wait(platform::kForever, stop);
      *ended = true;
    }));
  }));
  // Without this wait the stop could come first, and the inner Start would be refused with
  // ErrStopping.
  inner_started.get_future().wait();
  tasks.Stop();
  // Set after the inner wait ends, so it is surely true here only if Stop() joined the inner task
  // too.
  EXPECT_TRUE(inner_ended.load());
}

TEST(Supervisor, AThreadThatCannotBeMadeIsTheSystemsErrorAndNothingRuns) {
  std::vector<std::string> asked;
  // Stands in for the making of threads: it notes the request, never calls the function it is
  // given and returns the system's error.
  with::Supervisor tasks([&asked](const std::string& name, std::size_t stackBytes, std::function<void()>) {
    asked.push_back(name + " " + std::to_string(stackBytes));
    return base::Result<platform::Thread, platform::OsError>(
        platform::OsError{platform::OsError::Kind::kOther, 8, "Not enough memory resources are available."});
  });
  const lib::errors::Error err = tasks.Start("monitor", "tx", [](std::stop_token) { ADD_FAILURE() << "ran"; });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Get(), with::ErrStopping.Get());
  EXPECT_EQ(err.Message(), "Not enough memory resources are available.");
  // One request, with the task's name and stack size: a failed start is not tried again.
  EXPECT_EQ(asked, (std::vector<std::string>{"monitor " + std::to_string(with::kTaskStackBytes)}));
  tasks.Stop();  // nothing to join
}

TEST(RecoverOnceMore, RunsTheRoutineOnceMoreAfterAFaultWithoutAHandler) {
  int runs = 0;
  // The handler is empty, so the repeat comes from RecoverOnceMore itself: run 1 throws, run 2
  // returns, and `runs` ends at 2.
  with::RecoverOnceMore("once more", "tx", [&] {
    if (++runs == 1) throw std::runtime_error("first");
  }, {});
  EXPECT_EQ(runs, 2);
}

}  // namespace with_test
