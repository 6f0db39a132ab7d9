#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/installable.h"
#include "lib/timeutil/timeutil.h"
#include "src/utility/utils_windows.h"
#include "tests/fakes/capture_log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_event_log.h"
#include "tests/fakes/fake_kernel_event.h"
#include "tests/fakes/fake_process.h"
#include "tests/fakes/fake_scm.h"
#include "tests/fakes/fake_security.h"
#include "tests/fakes/log_lines.h"

namespace utility_tamper_test {
namespace {

using platform::FailureAction;
using platform::FailureActions;
using Args = std::vector<std::string>;

constexpr const char* kService = "KestrelhausManager";
constexpr const char* kEvent = "Global\\StopKestrelhausManager";
// The full path in the system folder is expected, so that sc.exe does not depend on the search
// path.
const std::string kSc = std::string(fakes::FakeProcessRunner::kSystemDir) + "sc.exe";
// The reset period is in seconds, the delays in milliseconds. Action type 1 is a service restart,
// so this asks for three restarts, each after one minute, with the failure count reset after five
// minutes without a failure.
const FailureActions kDesired{300, {{1, 60000}, {1, 60000}, {1, 60000}}};
constexpr const char* kFlagSet =
    "[SC] QueryServiceConfig2 SUCCESS\r\n\r\nSERVICE_NAME: KestrelhausManager\r\n"
    "        FAILURE_ACTIONS_ON_NONCRASH_FAILURES: TRUE\r\n";
constexpr const char* kFlagClear =
    "[SC] QueryServiceConfig2 SUCCESS\r\n\r\nSERVICE_NAME: KestrelhausManager\r\n"
    "        FAILURE_ACTIONS_ON_NONCRASH_FAILURES: FALSE\r\n";

bool SameActions(const FailureActions& a, const FailureActions& b) {
  return a.reset_period_seconds == b.reset_period_seconds && a.actions == b.actions;
}

class TamperUtilityTest : public testing::Test {
 protected:
  TamperUtilityTest()
      : clock_installed_(platform::ClockFacility, clock_),
        scm_installed_(platform::ServiceControlManagerFacility, scm_),
        runner_installed_(platform::ProcessRunnerFacility, runner_),
        events_installed_(platform::KernelEventsFacility, events_),
        security_installed_(platform::SecurityFacility, security_) {
    scm_.AddService(kService, platform::kServiceRunning);
  }

  void SetCurrent(const FailureActions& actions) {
    scm_.Update(kService, [&](fakes::FakeService& s) { s.failure_actions = actions; });
  }
  std::vector<std::string> Lines() { return log_->Lines(); }
  int Count(const std::string& tx, const std::string& level, const std::string& message) {
    return fakes::CountEntries(Lines(), tx, level, message);
  }

  // The fakes are declared before their overrides. Destruction runs in reverse, so each facility
  // is given back before the fake it pointed to is gone.
  fakes::FakeClock clock_;
  fakes::FakeScm scm_;
  fakes::FakeProcessRunner runner_;
  fakes::FakeKernelEvents events_;
  fakes::FakeSecurity security_;  // the manager runs as LocalSystem
  base::ScopedOverride<base::Installable<platform::Clock>> clock_installed_;
  base::ScopedOverride<base::Installable<platform::ServiceControlManager>> scm_installed_;
  base::ScopedOverride<base::Installable<platform::ProcessRunner>> runner_installed_;
  base::ScopedOverride<base::Installable<platform::KernelEvents>> events_installed_;
  base::ScopedOverride<base::Installable<platform::Security>> security_installed_;
  fakes::CaptureProcessLog log_;
};

// ---------------------------------------------------------------- recovery options

TEST_F(TamperUtilityTest, RecoveryActionsAreRewrittenOnlyWhenNotExactlyInPlace) {
  struct Case {
    const char* what;
    FailureActions current;
    bool rewritten;
  };
  // A difference from kDesired calls for a rewrite, down to a last delay of 59999 instead of 60000
  // milliseconds, and so do surplus actions. Only the first row must leave the service untouched.
  const Case cases[] = {
      {"in place", kDesired, false},
      {"reset period 86 400", {86400, kDesired.actions}, true},
      {"two restarts", {300, {{1, 60000}, {1, 60000}}}, true},
      {"four restarts", {300, {{1, 60000}, {1, 60000}, {1, 60000}, {1, 60000}}}, true},
      {"delay 120 s", {300, {{1, 120000}, {1, 120000}, {1, 120000}}}, true},
      {"second action of another type", {300, {{1, 60000}, {0, 60000}, {1, 60000}}}, true},
      {"last delay differs", {300, {{1, 60000}, {1, 60000}, {1, 59999}}}, true},
      {"no actions", {0, {}}, true},
      {"no actions, period 300", {300, {}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeScm scm;
    // Covers the fixture's fake for this row only; the override ends with the loop body, so the
    // next row starts from the fixture's fake again.
    base::ScopedOverride installed(platform::ServiceControlManagerFacility, scm);
    scm.AddService(kService, platform::kServiceRunning).failure_actions = c.current;
    fakes::FakeProcessRunner runner;
    base::ScopedOverride runner_installed(platform::ProcessRunnerFacility, runner);
    runner.Script("qfailureflag", {kFlagSet, 0});
    fakes::CaptureProcessLog log;

    // An Error is true when it holds a failure, so EXPECT_FALSE means success here and below.
    EXPECT_FALSE(utility::SetServiceRecoveryOptions());

    const fakes::FakeService after = scm.Service(kService);
    EXPECT_EQ(after.action_writes, c.rewritten ? 1 : 0);
    EXPECT_TRUE(SameActions(after.failure_actions, c.rewritten ? kDesired : c.current));
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "utility", "INFO", "Changing Recovery Options.."),
              c.rewritten ? 1 : 0);
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "utility", "INFO", "Setting Recovery for KestrelhausManager Service"),
              1);
    // The flag is checked either way.
    ASSERT_EQ(runner.Runs().size(), 1u);
    EXPECT_EQ(runner.Runs()[0].program, kSc);
    EXPECT_EQ(runner.Runs()[0].args, (Args{"qfailureflag", kService}));
    // Service handles must be closed on return; the failure test repeats this check for the paths
    // that end early.
    EXPECT_EQ(scm.OpenHandles(), 0);
  }
}

TEST_F(TamperUtilityTest, NonCrashFlagIsSetUnlessTheQueryOutputHoldsTrue) {
  struct Case {
    const char* what;
    std::string output;
    bool set;
  };
  // The routine looks for TRUE, in capitals, anywhere in the output. Lower-case true and empty
  // output therefore count as not set, which costs one further sc call that sets the flag again.
  const Case cases[] = {
      {"reported TRUE", kFlagSet, false},
      {"TRUE anywhere in the text", "xxTRUEyy", false},
      {"reported FALSE", kFlagClear, true},
      {"lower-case true", "FAILURE_ACTIONS_ON_NONCRASH_FAILURES: true", true},
      {"no output", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetCurrent(kDesired);
    fakes::FakeProcessRunner runner;
    base::ScopedOverride installed(platform::ProcessRunnerFacility, runner);
    runner.Script("qfailureflag", {c.output, 0});
    fakes::CaptureProcessLog log;

    EXPECT_FALSE(utility::SetServiceRecoveryOptions());

    std::vector<Args> expected{{"qfailureflag", kService}};
    if (c.set) expected.push_back({"failureflag", kService, "1"});
    EXPECT_EQ(runner.ArgVectors(), expected);
    for (const fakes::RunCall& run : runner.Runs()) EXPECT_EQ(run.program, kSc);
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "utility", "INFO", "Setting Recovery on non crash failure flag.."),
              c.set ? 1 : 0);
  }
}

TEST_F(TamperUtilityTest, EachRecoveryFailureIsLoggedReturnedAndEndsTheRoutine) {
  struct Case {
    const char* what;
    std::function<void(fakes::FakeScm&, fakes::FakeProcessRunner&)> arrange;
    std::string message;  // after the code
    std::vector<Args> runs;
  };
  const std::string code = "ErrFailedToSetServiceRecovery ";
  // Rows follow the order of the steps: connect, open, read, write, query the flag, set the flag.
  // The runs column shows how far the routine came: a service manager failure leaves it empty,
  // since sc.exe is reached only after the recovery actions are settled. The open row arranges
  // nothing because the loop registers another service name for it.
  const Case cases[] = {
      {"connect",
       [](fakes::FakeScm& scm, fakes::FakeProcessRunner&) { scm.connect_results.push_back(fakes::OsFailure(5)); },
       "Service Manager loading failed. Error: Access is denied.", {}},
      {"open", [](fakes::FakeScm&, fakes::FakeProcessRunner&) {},
       "Open Service failed. Error: The specified service does not exist as an installed service.", {}},
      {"read actions",
       [](fakes::FakeScm& scm, fakes::FakeProcessRunner&) {
         scm.Update(kService, [](fakes::FakeService& s) { s.query_actions_results.push_back(fakes::OsFailure(124)); });
       },
       "Failed to get existing Recovery Actions. Error: fake failure 124", {}},
      {"write actions",
       [](fakes::FakeScm& scm, fakes::FakeProcessRunner&) {
         scm.Update(kService, [](fakes::FakeService& s) {
           // Clears the actions so that they differ from kDesired; with the right ones in place no
           // write would happen and the queued failure would not be met.
           s.failure_actions = {};
           s.set_actions_results.push_back(fakes::OsFailure(1072));
         });
       },
       "Failed to set Recovery Options and Reset Period. Error: fake failure 1072", {}},
      {"qfailureflag exits 1",
       [](fakes::FakeScm&, fakes::FakeProcessRunner& r) { r.Script("qfailureflag", {"[SC] OpenService FAILED", 1}); },
       "Failed to get Recovery on non crash failure. Error: exit status 1", {{"qfailureflag", kService}}},
      {"qfailureflag cannot start",
       [](fakes::FakeScm&, fakes::FakeProcessRunner& r) {
         r.Script("qfailureflag", fakes::RunResult::StartFailure(2));
       },
       "Failed to get Recovery on non crash failure. Error: start " + kSc +
           ": The system cannot find the file specified.",
       {{"qfailureflag", kService}}},
      {"failureflag exits 1060",
       [](fakes::FakeScm&, fakes::FakeProcessRunner& r) {
         r.Script("qfailureflag", {kFlagClear, 0});
         r.Script("failureflag", {"", 1060});
       },
       "Failed to set Recovery on non crash failure. Error: exit status 1060",
       {{"qfailureflag", kService}, {"failureflag", kService, "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeScm scm;
    base::ScopedOverride installed(platform::ServiceControlManagerFacility, scm);
    // The "open" case finds no service of that name.
    scm.AddService(std::string(c.what) == "open" ? "Other" : kService, platform::kServiceRunning).failure_actions =
        kDesired;
    fakes::FakeProcessRunner runner;
    base::ScopedOverride runner_installed(platform::ProcessRunnerFacility, runner);
    c.arrange(scm, runner);
    fakes::CaptureProcessLog log;

    const lib::errors::Error err = utility::SetServiceRecoveryOptions();

    ASSERT_TRUE(err);
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "utility", "ERROR", code + c.message), 1) << log->Lines().back();
    EXPECT_EQ(runner.ArgVectors(), c.runs);
    EXPECT_EQ(scm.OpenHandles(), 0);
  }
}

// ---------------------------------------------------------------- stop event

TEST_F(TamperUtilityTest, OneSignalStopsTheServiceOnceAndEndsTheWait) {
  // Starts as a failure, so the later check passes only if the routine really returned success.
  lib::errors::Error result = lib::errors::New("not returned");
  std::thread waiter([&] { result = utility::StopServiceNamedEvent(kEvent, kService); });
  // Returns once the routine waits on the event. Signalling sooner could find no event at all,
  // which SetNamedEvent() reports as an error.
  events_.AwaitWaiter(kEvent);
  EXPECT_TRUE(runner_.Runs().empty());  // nothing before the signal

  // What the "stopservice" verb does in its own process.
  EXPECT_FALSE(utility::SetNamedEvent(kEvent));
  // The other thread writes result, so it may be read only after the join.
  waiter.join();

  EXPECT_FALSE(result);
  ASSERT_EQ(runner_.Runs().size(), 1u);
  EXPECT_EQ(runner_.Runs()[0].program, kSc);
  EXPECT_EQ(runner_.Runs()[0].args, (Args{"stop", kService}));
  // The signalling side's line may come before or after the waiter's.
  std::vector<std::string> waiter_lines = fakes::Messages(Lines());
  // Takes out the signalling side's line, whose place is not fixed, so that the rest can be
  // compared in order; the count below makes sure it was there once.
  std::erase(waiter_lines, "Stopping KestrelhausManager service!");
  const std::vector<std::string> expected{
      "Creating named event Global\\StopKestrelhausManager with infinite wait.",
      "Waiting for named event Global\\StopKestrelhausManager to be signaled.",
      "Event is signaled stopping KestrelhausManager service",
      "KestrelhausManager service stopped!",
  };
  EXPECT_EQ(waiter_lines, expected);
  EXPECT_EQ(Count("utility", "INFO", "Stopping KestrelhausManager service!"), 1);
  for (const std::string& line : Lines()) EXPECT_NE(line.find(" utility "), std::string::npos) << line;

  // A second signal finds nobody waiting in this process.
  EXPECT_TRUE(events_.Signal(kEvent));
  const fakes::KernelEventStats stats = events_.Stats(kEvent);
  EXPECT_EQ(stats.creates, 1);
  EXPECT_EQ(stats.waits, 1);
  EXPECT_EQ(stats.waiting, 0);
  EXPECT_EQ(runner_.Runs().size(), 1u);
}

TEST_F(TamperUtilityTest, AnEventThatExistsAlreadyIsWaitedOnAsItIs) {
  // The name being taken is not an error in itself. The routine uses the existing event, and one
  // signal leads to one stop as usual.
  events_.Precreate(kEvent);
  std::thread waiter([&] { EXPECT_FALSE(utility::StopServiceNamedEvent(kEvent, kService)); });
  events_.AwaitWaiter(kEvent);
  EXPECT_TRUE(events_.Signal(kEvent));
  waiter.join();
  EXPECT_EQ(Count("utility", "INFO", "KestrelhausManager service stopped!"), 1);
  EXPECT_TRUE(log_->Matching(" ERROR  ").empty());
  EXPECT_EQ(events_.Stats(kEvent).waits, 1);
  EXPECT_EQ(runner_.ArgVectors(), (std::vector<Args>{{"stop", kService}}));
}

TEST(TamperSquatReason, OnlyLocalSystemAndAdministratorsMayOwnOrBeLetIn) {
  using Kind = platform::AccessEntry::Kind;
  // S-1-5-18 is LocalSystem and S-1-5-32-544 the Administrators group; 0x10000000 is generic
  // access to everything.
  const platform::AccessEntry sy{"S-1-5-18", Kind::kAllowed, 0x10000000, true};
  const platform::AccessEntry ba{"S-1-5-32-544", Kind::kAllowed, 0x10000000, true};
  const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1002";
  const std::string manager = "S-1-5-21-1004336348-1177238915-682003330-1001";  // the manager's own account
  struct Case {
    const char* what;
    platform::EventSecurity security;
    std::string reason;
    std::string ownOwner = "S-1-5-18";
  };
  // Each security gives the owner, whether there is a DACL, and its entries. A NULL DACL lets
  // everybody in while an empty one lets nobody in, so they get opposite results. An empty reason
  // means the event is accepted; otherwise the owner comes first, then the DACL or the offending
  // entries, joined by semicolons. When the manager's own account is unknown, its empty name must
  // not match an event without an owner, so that row still gives "owner none". Mask 2 is the right
  // to signal the event.
  const Case cases[] = {
      {"the manager's own", fakes::ProtectedSecurity(), ""},
      {"owned by the manager's own account", {manager, true, {sy, ba}}, "", manager},
      {"the manager's own account, NULL DACL", {manager, false, {}}, "no DACL: everyone has access", manager},
      {"no owner, the manager's own unknown", {"", true, {sy, ba}}, "owner none", ""},
      {"owned by LocalSystem", {"S-1-5-18", true, {sy, ba}}, ""},
      {"Administrators only, partial rights", {"S-1-5-32-544", true, {{"S-1-5-32-544", Kind::kAllowed, 2, false}}}, ""},
      {"a denial for everyone besides", {"S-1-5-18", true, {{"S-1-1-0", Kind::kDenied, 2, false}, sy, ba}}, ""},
      // Nobody is let in; only its owner, LocalSystem or Administrators, could change that.
      {"an empty DACL", {"S-1-5-18", true, {}}, ""},
      {"a local user's, NULL DACL", fakes::OpenSecurity(), "owner " + user + "; no DACL: everyone has access"},
      {"a user's, the manager's DACL", {user, true, {sy, ba}}, "owner " + user},
      {"no owner", {"", true, {sy, ba}}, "owner none"},
      {"a NULL DACL", {"S-1-5-32-544", false, {}}, "no DACL: everyone has access"},
      {"everyone let in", {"S-1-5-18", true, {sy, ba, {"S-1-1-0", Kind::kAllowed, 2, false}}},
       "access for S-1-1-0"},
      {"interactive users and everyone let in",
       {"S-1-5-18", true, {{"S-1-5-4", Kind::kAllowed, 2, false}, sy, {"S-1-1-0", Kind::kAllowed, 2, false}}},
       "access for S-1-5-4; access for S-1-1-0"},
      {"an entry of another kind", {"S-1-5-18", true, {sy, {"", Kind::kOther, 0, false}}},
       "an access entry of another kind"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utility::squatReason(c.security, c.ownOwner), c.reason) << c.what;
  }
}

// What the stop-event routine writes when someone else holds the name.
std::string SquatEntry(const std::string& reason) {
  return "ErrFailedToCreateNamedEvent Named event Global\\StopKestrelhausManager exists already and is not the "
         "manager's own (" +
         reason + "). Not waiting on it; trying again every minute.";
}

constexpr const char* kOtherType = "the name belongs to an object that is not an event: The handle is invalid.";

TEST_F(TamperUtilityTest, ASquattedNameIsNeverWaitedOnAndIsTriedAgainEveryMinute) {
  struct Case {
    const char* what;
    std::function<void(fakes::FakeKernelEvents&)> arrange;
    std::string reason;
  };
  const Case cases[] = {
      {"a local user's event with a NULL DACL, signalled by its maker",
       [](fakes::FakeKernelEvents& e) {
         e.Squat(kEvent, fakes::OpenSecurity(), -1);
         EXPECT_TRUE(e.Signal(kEvent));
       },
       "owner S-1-5-21-1004336348-1177238915-682003330-1002; no DACL: everyone has access"},
      // A mutex, a semaphore or a section: the system refuses the event.
      {"an object of another type", [](fakes::FakeKernelEvents& e) { e.HoldByOtherType(kEvent, -1); }, kOtherType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeClock clock;
    base::ScopedOverride clock_installed(platform::ClockFacility, clock);
    fakes::FakeKernelEvents events;
    base::ScopedOverride installed(platform::KernelEventsFacility, events);
    fakes::CaptureProcessLog log;
    c.arrange(events);
    const std::int64_t minute = std::chrono::nanoseconds(lib::timeutil::Minute).count();
    clock.SetHorizon(clock.NowUnixNanos() + 10 * minute);

    EXPECT_THROW(utility::StopServiceNamedEvent(kEvent, kService), fakes::HorizonReached);

    EXPECT_EQ(clock.Sleeps(), std::vector<std::int64_t>(11, minute));
    const fakes::KernelEventStats stats = events.Stats(kEvent);
    EXPECT_EQ(stats.creates + stats.refusals, 11);
    EXPECT_EQ(stats.waits, 0);
    EXPECT_TRUE(runner_.Runs().empty());
    // Reported once, not at every try.
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "utility", "ERROR", SquatEntry(c.reason)), 1);
    EXPECT_EQ(log->Matching(" ERROR  ").size(), 1u);
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "utility", "INFO",
                                  "Waiting for named event Global\\StopKestrelhausManager to be signaled."),
              0);
  }
}

TEST_F(TamperUtilityTest, OnceTheSquatterIsGoneTheManagerTakesTheNameAndStopsOnItsSignal) {
  struct Case {
    const char* what;
    std::function<void(fakes::FakeKernelEvents&)> arrange;
    int tries;  // creations before the manager's own
    std::string reason;
  };
  const Case cases[] = {
      {"a NULL DACL, gone after three tries",
       [](fakes::FakeKernelEvents& e) { e.Squat(kEvent, {"S-1-5-32-544", false, {}}, 3); }, 4,
       "no DACL: everyone has access"},
      {"a mutex, gone after three tries", [](fakes::FakeKernelEvents& e) { e.HoldByOtherType(kEvent, 3); }, 4,
       kOtherType},
      {"one that denies the manager access",
       [](fakes::FakeKernelEvents& e) {
         e.FailNextCreate(platform::ProtectedEventStep::kCreate, fakes::OsFailure(5));
       },
       2, "it denies the manager access: Access is denied."},
      {"one whose security cannot be read",
       [](fakes::FakeKernelEvents& e) {
         e.Squat(kEvent, fakes::ProtectedSecurity(), 1);
         e.FailNextReadSecurity(fakes::OsFailure(5));
       },
       2, "its owner and DACL cannot be read: Access is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeClock clock;
    base::ScopedOverride clock_installed(platform::ClockFacility, clock);
    fakes::FakeKernelEvents events;
    base::ScopedOverride installed(platform::KernelEventsFacility, events);
    fakes::FakeSecurity security;
    base::ScopedOverride security_installed(platform::SecurityFacility, security);
    fakes::FakeProcessRunner runner;
    base::ScopedOverride runner_installed(platform::ProcessRunnerFacility, runner);
    fakes::CaptureProcessLog log;
    c.arrange(events);

    lib::errors::Error result = lib::errors::New("not returned");
    std::thread waiter([&] { result = utility::StopServiceNamedEvent(kEvent, kService); });
    events.AwaitWaiter(kEvent);
    EXPECT_TRUE(runner.Runs().empty());
    EXPECT_TRUE(events.Signal(kEvent));
    waiter.join();

    EXPECT_FALSE(result);
    const std::int64_t minute = std::chrono::nanoseconds(lib::timeutil::Minute).count();
    EXPECT_EQ(clock.Sleeps(), std::vector<std::int64_t>(c.tries - 1, minute));
    EXPECT_EQ(events.Stats(kEvent).waits, 1);
    EXPECT_EQ(runner.ArgVectors(), (std::vector<Args>{{"stop", kService}}));
    const std::vector<std::string> expected{
        "Creating named event Global\\StopKestrelhausManager with infinite wait.",
        SquatEntry(c.reason),
        "Named event Global\\StopKestrelhausManager is the manager's own now.",
        "Waiting for named event Global\\StopKestrelhausManager to be signaled.",
        "Event is signaled stopping KestrelhausManager service",
        "KestrelhausManager service stopped!",
    };
    EXPECT_EQ(fakes::Messages(log->Lines()), expected);
  }
}

TEST_F(TamperUtilityTest, EachStopEventFailureIsLoggedAndEndsTheRoutine) {
  struct Case {
    const char* what;
    std::function<void(fakes::FakeKernelEvents&, fakes::FakeProcessRunner&)> arrange;
    bool waits;  // the routine reaches the wait
    std::string entry;
    std::vector<Args> runs;
  };
  // Creation has three steps, each with its own entry, and a failure in one of them or in the wait
  // means that sc.exe is not run. In the wait row the flag is false because the wait fails at once
  // and no waiter would be there to await. Only the last row needs a signal; there sc stop runs
  // and fails, and its exit code goes into the entry.
  const Case cases[] = {
      {"descriptor",
       [](fakes::FakeKernelEvents& e, fakes::FakeProcessRunner&) {
         e.FailNextCreate(platform::ProtectedEventStep::kDescriptor, fakes::OsFailure(1338));
       },
       false,
       "ErrFailedToCreateSecurityDescriptor Failed to create security descriptor for named event. Error: fake "
       "failure 1338",
       {}},
      {"DACL",
       [](fakes::FakeKernelEvents& e, fakes::FakeProcessRunner&) {
         e.FailNextCreate(platform::ProtectedEventStep::kDacl, fakes::OsFailure(1344));
       },
       false,
       "ErrFailedToCreateSecurityDescriptor Failed to set DACL for security descriptor. Error: fake failure 1344",
       {}},
      {"create",
       [](fakes::FakeKernelEvents& e, fakes::FakeProcessRunner&) {
         e.FailNextCreate(platform::ProtectedEventStep::kCreate, fakes::OsFailure(1450));
       },
       false,
       "ErrFailedToCreateNamedEvent Failed to create named event Global\\StopKestrelhausManager. Error: fake "
       "failure 1450",
       {}},
      {"wait",
       [](fakes::FakeKernelEvents& e, fakes::FakeProcessRunner&) { e.FailNextWait(fakes::OsFailure(6)); }, false,
       "ErrFailedToWaitForNamedEvent Waiting for named event Global\\StopKestrelhausManager failed. Error: fake "
       "failure 6",
       {}},
      {"sc stop",
       [](fakes::FakeKernelEvents&, fakes::FakeProcessRunner& r) { r.Script("stop", {"", 1062}); }, true,
       "ErrFailedToStopService Failed to stop service KestrelhausManager. Error: exit status 1062",
       {{"stop", kService}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeKernelEvents events;
    base::ScopedOverride installed(platform::KernelEventsFacility, events);
    fakes::FakeProcessRunner runner;
    base::ScopedOverride runner_installed(platform::ProcessRunnerFacility, runner);
    c.arrange(events, runner);
    fakes::CaptureProcessLog log;

    // Starts without an error, the opposite of what is expected, so a routine that returned
    // success would be caught.
    lib::errors::Error result;
    std::thread routine([&] { result = utility::StopServiceNamedEvent(kEvent, kService); });
    if (c.waits) {
      events.AwaitWaiter(kEvent);
      events.Signal(kEvent);
    }
    routine.join();

    EXPECT_TRUE(result);
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "utility", "ERROR", c.entry), 1) << log->Lines().back();
    EXPECT_EQ(runner.ArgVectors(), c.runs);
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "utility", "INFO", "KestrelhausManager service stopped!"), 0);
  }
}

TEST_F(TamperUtilityTest, SignallingFailuresAreLoggedWithTheEventName) {
  // No event: the manager service is not running.
  EXPECT_TRUE(utility::SetNamedEvent(kEvent));
  EXPECT_EQ(Count("utility", "ERROR",
                  "ErrFailedToOpenNamedEvent Failed to open named event Global\\StopKestrelhausManager. Error: The "
                  "system cannot find the file specified."),
            1);

  // Now the event exists, so opening works and the failure comes from the set itself. The event
  // must stay unsignalled, and the line about stopping must not appear, as it would announce a
  // stop that was not asked for.
  events_.Precreate(kEvent);
  events_.FailNextSet(fakes::OsFailure(6));
  EXPECT_TRUE(utility::SetNamedEvent(kEvent));
  EXPECT_EQ(Count("utility", "ERROR",
                  "ErrFailedToSetNamedEvent Failed to set named event Global\\StopKestrelhausManager. Error: fake "
                  "failure 6"),
            1);
  EXPECT_EQ(Count("utility", "INFO", "Stopping KestrelhausManager service!"), 0);
  EXPECT_FALSE(events_.Stats(kEvent).signalled);
}

// What holds the name, for the service that would wait on it and the verb
// that would signal it: one finding for both.
TEST_F(TamperUtilityTest, TheServiceAndTheVerbRefuseTheSameHoldersForTheSameReason) {
  using Kind = platform::AccessEntry::Kind;
  const platform::AccessEntry sy{"S-1-5-18", Kind::kAllowed, 0x10000000, true};
  const platform::AccessEntry ba{"S-1-5-32-544", Kind::kAllowed, 0x10000000, true};
  const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1002";
  struct Case {
    const char* what;
    std::function<void(fakes::FakeKernelEvents&)> arrange;
    std::string reason;
  };
  const Case cases[] = {
      {"a local user's event, NULL DACL",
       [](fakes::FakeKernelEvents& e) { e.Squat(kEvent, fakes::OpenSecurity(), -1); },
       "owner " + user + "; no DACL: everyone has access"},
      {"a user's event with the manager's DACL",
       [&](fakes::FakeKernelEvents& e) { e.Squat(kEvent, {user, true, {sy, ba}}, -1); }, "owner " + user},
      {"LocalSystem's event that lets everyone in",
       [&](fakes::FakeKernelEvents& e) {
         e.Squat(kEvent, {"S-1-5-18", true, {sy, ba, {"S-1-1-0", Kind::kAllowed, 2, false}}}, -1);
       },
       "access for S-1-1-0"},
      {"an object of another type", [](fakes::FakeKernelEvents& e) { e.HoldByOtherType(kEvent, -1); }, kOtherType},
      {"an event whose security cannot be read",
       [](fakes::FakeKernelEvents& e) {
         e.Precreate(kEvent);
         e.FailNextReadSecurity(fakes::OsFailure(5));
         e.FailNextReadSecurity(fakes::OsFailure(5));
       },
       "its owner and DACL cannot be read: Access is denied."},
      {"an event that denies access",
       [](fakes::FakeKernelEvents& e) {
         e.Precreate(kEvent);
         e.FailNextOpen(fakes::OsFailure(5));
         e.FailNextCreate(platform::ProtectedEventStep::kCreate, fakes::OsFailure(5));
       },
       "it denies the manager access: Access is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeClock clock;
    base::ScopedOverride clock_installed(platform::ClockFacility, clock);
    fakes::FakeKernelEvents events;
    base::ScopedOverride installed(platform::KernelEventsFacility, events);
    fakes::CaptureProcessLog log;
    fakes::FakeEventLog eventLog;
    base::ScopedOverride eventLog_installed(platform::EventLogFacility, eventLog);
    c.arrange(events);

    // The verb: nothing signalled, and an error that says whose it is.
    const lib::errors::Error err = utility::SetNamedEvent(kEvent);
    const auto* foreign = err.As<utility::ForeignStopEventError>();
    ASSERT_NE(foreign, nullptr) << err.Message();
    EXPECT_EQ(foreign->Reason(), c.reason);
    EXPECT_EQ(err.Message(), "named event Global\\StopKestrelhausManager is not the manager's own (" + c.reason + ")");
    EXPECT_EQ(events.Stats(kEvent).sets, 0);
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "utility", "ERROR",
                                  "ErrFailedToSetNamedEvent Named event Global\\StopKestrelhausManager is not the "
                                  "manager's own (" +
                                      c.reason + "). Not signalling it."),
              1);
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "utility", "INFO", "Stopping KestrelhausManager service!"), 0);

    // The service: never waited on.
    clock.SetHorizon(clock.NowUnixNanos());
    EXPECT_THROW(utility::StopServiceNamedEvent(kEvent, kService), fakes::HorizonReached);
    EXPECT_EQ(events.Stats(kEvent).waits, 0);
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "utility", "ERROR", SquatEntry(c.reason)), 1);

    // Both refusals are Error entries with their lines' messages.
    const auto entry = [](const std::string& message) {
      return fakes::EventEntry{"KestrelhausManager", 124, message, platform::EventType::kError};
    };
    EXPECT_EQ(eventLog.Entries(),
              (std::vector<fakes::EventEntry>{
                  entry("ErrFailedToSetNamedEvent Named event Global\\StopKestrelhausManager is not the manager's own (" +
                        c.reason + "). Not signalling it."),
                  entry(SquatEntry(c.reason))}));
  }
}

TEST_F(TamperUtilityTest, TheVerbSignalsAnEventOfLocalSystemAdministratorsOrItsOwnAccount) {
  using Kind = platform::AccessEntry::Kind;
  const platform::AccessEntry sy{"S-1-5-18", Kind::kAllowed, 0x10000000, true};
  const platform::AccessEntry ba{"S-1-5-32-544", Kind::kAllowed, 0x10000000, true};
  // Under Wine the service and the console share one account: its objects
  // are owned by that account.
  const std::string own = "S-1-5-21-0-0-0-1000";
  security_.default_owner = own;
  for (const platform::EventSecurity& security :
       {fakes::ProtectedSecurity(), platform::EventSecurity{"S-1-5-18", true, {sy, ba}},
        platform::EventSecurity{own, true, {sy, ba}}}) {
    SCOPED_TRACE(security.owner);
    fakes::FakeKernelEvents events;
    base::ScopedOverride installed(platform::KernelEventsFacility, events);
    events.Squat(kEvent, security, -1);
    EXPECT_FALSE(utility::SetNamedEvent(kEvent));
    EXPECT_EQ(events.Stats(kEvent).sets, 1);
  }
}

// ---------------------------------------------------------------- startup type

TEST_F(TamperUtilityTest, StartupTypeChangeRunsBetweenTheOpenAndTheLockedDescriptor) {
  for (const bool disabled : {true, false}) {
    fakes::FakeProcessRunner runner;
    base::ScopedOverride installed(platform::ProcessRunnerFacility, runner);
    fakes::CaptureProcessLog log;
    const std::string type = disabled ? "disabled" : "delayed-auto";
    SCOPED_TRACE(type);

    auto [changed, err] = utility::SetServiceStartupType("tx-7", kService, disabled);
    EXPECT_FALSE(err);
    EXPECT_TRUE(changed);

    const std::vector<Args> expected{
        {"sdset", kService, utility::kOpenServiceDescriptor},
        {"config", kService, "start=", type},
        {"sdset", kService, utility::kLockedServiceDescriptor},
    };
    EXPECT_EQ(runner.ArgVectors(), expected);
    EXPECT_EQ(
        fakes::CountEntries(log->Lines(), "tx-7", "INFO", "Startup Type set for KestrelhausManager service: " + type),
        1);
  }
}

TEST_F(TamperUtilityTest, AFaultDuringTheChangeStillPutsTheLockedDescriptorBack) {
  runner_.OnRun([](const fakes::RunCall& run) {
    if (run.args.at(0) == "config") throw std::runtime_error("fault in sc config");
  });
  EXPECT_THROW(base::Ignore(utility::SetServiceStartupType("tx-8", kService, true)), std::runtime_error);
  const std::vector<Args> expected{
      {"sdset", kService, utility::kOpenServiceDescriptor},
      {"config", kService, "start=", "disabled"},
      {"sdset", kService, utility::kLockedServiceDescriptor},
  };
  EXPECT_EQ(runner_.ArgVectors(), expected);
}

TEST(TamperDescriptors, AreTheServicePermissionsAsPassedToSc) {
  // The text goes to sc sdset as it is, so a single letter changes who may do what. Here
  // Administrators hold DC, WP and SD, the rights to change, stop and delete the service.
  EXPECT_STREQ(utility::kOpenServiceDescriptor,
               "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)(A;;"
               "CCLCSWLOCRRC;;;SU)");
  // Administrators keep RP to start the service but lose DC, WP, DT and SD, so they cannot change,
  // stop, pause or delete it. They keep WD and WO, with which a new descriptor can still be
  // written. The P shuts out inherited entries, and the S: part audits failed access by everyone.
  EXPECT_STREQ(utility::kLockedServiceDescriptor,
               "D:P(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)(A;;"
               "CCLCSWLOCRRCRPWDWO;;;BA)S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)");
}

}  // namespace
}  // namespace utility_tamper_test
