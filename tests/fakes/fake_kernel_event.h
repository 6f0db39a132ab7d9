// Named kernel events in memory: automatic reset, a Wait that blocks on a
// condition until a Set, counters for every operation, and injected
// failures. Handles share the events' state, so a handle may outlive the
// fake without harm.
//
//   fakes::FakeKernelEvents events;
//   base::ScopedOverride installed(platform::KernelEventsFacility, events);
//   events.FailNextCreate(platform::ProtectedEventStep::kDacl, fakes::OsFailure(1337));
//   events.Signal("Global\\StopKestrelhausManager");   // as another process would
//   events.Stats("Global\\StopKestrelhausManager").waits;
//   events.Squat(name, fakes::OpenSecurity(), 3);    // another's event, gone after 3 opens
//   events.HoldByOtherType(name, 2);                 // a mutex, gone after 2 tries
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel_event.h"

namespace fakes {

// The owner and DACL that CreateProtected gives an event it makes.
inline platform::EventSecurity ProtectedSecurity() {
  using Kind = platform::AccessEntry::Kind;
  return {"S-1-5-32-544", true, {{"S-1-5-18", Kind::kAllowed, 0x10000000, true},
                                 {"S-1-5-32-544", Kind::kAllowed, 0x10000000, true}}};
}
// What a squatter would give it: a local user's, with a NULL DACL.
inline platform::EventSecurity OpenSecurity() {
  return {"S-1-5-21-1004336348-1177238915-682003330-1002", false, {}};
}

struct KernelEventStats {
  bool exists = false;
  bool signalled = false;
  int creates = 0;  // CreateProtected calls that made or opened it
  int opens = 0;    // OpenForModify calls that opened it
  bool other_type = false;  // an object of another type holds the name (no event exists)
  int refusals = 0;         // CreateProtected and OpenForModify calls refused for that
  int sets = 0;
  int waits = 0;     // waits begun
  int waiting = 0;   // waits not yet returned
  platform::EventSecurity security;
  // A squatter's object goes away after this many more CreateProtected
  // calls have met it; -1: never.
  int squat_opens_left = -1;
};

class FakeKernelEvents final : public platform::KernelEvents {
 public:
  // The next CreateProtected fails at `step` with `error`.
  void FailNextCreate(platform::ProtectedEventStep step, platform::OsError error) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->create_failures.push_back({step, std::move(error)});
  }
  void FailNextOpen(platform::OsError error) { Push(state_->open_failures, std::move(error)); }
  void FailNextSet(platform::OsError error) { Push(state_->set_failures, std::move(error)); }
  void FailNextWait(platform::OsError error) { Push(state_->wait_failures, std::move(error)); }

  // Makes the event exist, as if another process had created it with the
  // manager's own owner and DACL.
  void Precreate(const std::string& name) { Squat(name, ProtectedSecurity(), -1); }
  // Makes the event exist with `security`, as another process would; after
  // `opens` more CreateProtected calls have opened it, its maker is gone and
  // the name is free again (-1: it stays).
  void Squat(const std::string& name, platform::EventSecurity security, int opens) {
    std::lock_guard<std::mutex> lock(state_->mu);
    KernelEventStats& stats = state_->events[name];
    stats.exists = true;
    stats.security = std::move(security);
    stats.squat_opens_left = opens;
  }
  // Makes an object of another type (a mutex, a semaphore, a section) hold
  // the name, as another process would: creating or opening the event fails
  // with kWrongType, and after `tries` more CreateProtected calls have met
  // it the name is free again (-1: it stays).
  void HoldByOtherType(const std::string& name, int tries) {
    std::lock_guard<std::mutex> lock(state_->mu);
    KernelEventStats& stats = state_->events[name];
    stats.exists = false;
    stats.other_type = true;
    stats.squat_opens_left = tries;
  }
  // What Windows says when another type of object holds the name.
  static platform::OsError WrongType() {
    return platform::OsError{platform::OsError::Kind::kWrongType, 6, "The handle is invalid."};
  }
  // The next ReadSecurity fails with `error`.
  void FailNextReadSecurity(platform::OsError error) { Push(state_->security_failures, std::move(error)); }
  // Sets the event as another process would; false when it does not exist.
  bool Signal(const std::string& name) {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->events.find(name);
    if (it == state_->events.end() || !it->second.exists) return false;
    it->second.signalled = true;
    ++it->second.sets;
    state_->cv.notify_all();
    return true;
  }
  // Blocks until someone waits on the event (no time limit: the test's own
  // time-out ends a run that never gets there).
  void AwaitWaiter(const std::string& name) {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->events[name].waiting > 0; });
  }
  KernelEventStats Stats(const std::string& name) {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->events.find(name);
    return it == state_->events.end() ? KernelEventStats{} : it->second;
  }

  platform::Result<platform::ProtectedEvent> CreateProtected(const std::string& name) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->create_failures.empty()) {
      auto failure = state_->create_failures.front();
      state_->create_failures.pop_front();
      return {platform::ProtectedEvent{nullptr, failure.first}, failure.second};
    }
    KernelEventStats& stats = state_->events[name];
    // Its maker is gone, and with it the object.
    if ((stats.exists || stats.other_type) && stats.squat_opens_left == 0) {
      const int creates = stats.creates;
      const int refusals = stats.refusals;
      stats = KernelEventStats{};
      stats.creates = creates;
      stats.refusals = refusals;
    }
    if (stats.other_type) {
      if (stats.squat_opens_left > 0) --stats.squat_opens_left;
      ++stats.refusals;
      return {platform::ProtectedEvent{nullptr, platform::ProtectedEventStep::kCreate}, WrongType()};
    }
    const bool existed = stats.exists;
    if (!existed) stats.security = ProtectedSecurity();
    if (existed && stats.squat_opens_left > 0) --stats.squat_opens_left;
    stats.exists = true;
    ++stats.creates;
    return platform::ProtectedEvent{std::make_unique<Handle>(state_, name, existed),
                                    platform::ProtectedEventStep::kNone};
  }

  platform::Result<std::unique_ptr<platform::KernelEvent>> OpenForModify(const std::string& name) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->open_failures.empty()) return PopLocked(state_->open_failures);
    auto it = state_->events.find(name);
    if (it != state_->events.end() && it->second.other_type) {
      ++it->second.refusals;
      return WrongType();
    }
    if (it == state_->events.end() || !it->second.exists) {
      return platform::OsError{platform::OsError::Kind::kNotFound, 2, "The system cannot find the file specified."};
    }
    ++it->second.opens;
    return std::unique_ptr<platform::KernelEvent>(std::make_unique<Handle>(state_, name, true));
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, KernelEventStats> events;
    std::deque<std::pair<platform::ProtectedEventStep, platform::OsError>> create_failures;
    std::deque<platform::OsError> open_failures;
    std::deque<platform::OsError> set_failures;
    std::deque<platform::OsError> wait_failures;
    std::deque<platform::OsError> security_failures;
  };

  static platform::OsError PopLocked(std::deque<platform::OsError>& queue) {
    platform::OsError e = queue.front();
    queue.pop_front();
    return e;
  }
  void Push(std::deque<platform::OsError>& queue, platform::OsError error) {
    std::lock_guard<std::mutex> lock(state_->mu);
    queue.push_back(std::move(error));
  }

  class Handle final : public platform::KernelEvent {
   public:
    Handle(std::shared_ptr<State> state, std::string name, bool existed)
        : state_(std::move(state)), name_(std::move(name)), existed_(existed) {}
    bool Existed() const override { return existed_; }
    platform::OsError Set() override {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (!state_->set_failures.empty()) return PopLocked(state_->set_failures);
      KernelEventStats& stats = state_->events[name_];
      stats.signalled = true;
      ++stats.sets;
      state_->cv.notify_all();
      return {};
    }
    platform::Result<bool> Wait(const std::stop_token& stop) override {
      bool signalled = false;
      std::unique_lock<std::mutex> lock(state_->mu);
      KernelEventStats& stats = state_->events[name_];
      ++stats.waits;
      if (!state_->wait_failures.empty()) return PopLocked(state_->wait_failures);
      ++stats.waiting;
      state_->cv.notify_all();
      // A stop is seen within a few milliseconds (the fake does not hear
      // AnnounceStop); a signal at once.
      while (!stats.signalled && !stop.stop_requested()) {
        state_->cv.wait_for(lock, std::chrono::milliseconds(5));
      }
      if (stats.signalled) {  // a signal that is there wins over a stop
        stats.signalled = false;  // automatic reset
        signalled = true;
      }
      --stats.waiting;
      return signalled;
    }
    platform::Result<platform::EventSecurity> ReadSecurity() override {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (!state_->security_failures.empty()) return PopLocked(state_->security_failures);
      return state_->events[name_].security;
    }

   private:
    std::shared_ptr<State> state_;
    std::string name_;
    bool existed_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace fakes
