// Lets a number of threads start together: each arrives and waits until the
// last one has arrived. In place of std::latch, whose wait in this
// toolchain's MinGW library can miss its wake-up and hang for good (its
// atomic wait has no futex there and falls back to a pool of condition
// variables). Header-only: the benchmarks use it too.
//
//   fakes::StartGate gate(threads + 1);
//   ... each thread: gate.ArriveAndWait(); work ...
//   gate.ArriveAndWait();  // the last one releases them all
#pragma once

#include <condition_variable>
#include <mutex>

namespace fakes {

class StartGate {
 public:
  explicit StartGate(int count) : left_(count) {}
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--left_ <= 0) {
      lock.unlock();
      all_arrived_.notify_all();
      return;
    }
    all_arrived_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  int left_;
};

}  // namespace fakes
