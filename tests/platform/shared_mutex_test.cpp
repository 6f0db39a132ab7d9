#include "platform/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Fresh locks taken by threads that all start at once (the first use of a
// lock is where MinGW's own read-write lock went wrong), readers together
// and writers between them: a writer never overlaps anyone, and every
// reader and writer gets through.
TEST(SharedMutexTest, ReadersTogetherWritersAloneFromTheFirstUse) {
  constexpr int kLocks = 100;
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  for (int n = 0; n < kLocks; ++n) {
    auto mutex = std::make_unique<SharedMutex>();
    std::atomic<bool> go{false};
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> overlap{false};
    long long counter = 0;  // written only under the exclusive lock
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
          if ((i + t) % 8 == 7) {
            std::unique_lock lock(*mutex);
            if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
            ++counter;
            writers.fetch_sub(1);
          } else {
            std::shared_lock lock(*mutex);
            readers.fetch_add(1);
            if (writers.load() != 0) overlap = true;
            readers.fetch_sub(1);
          }
        }
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    ASSERT_FALSE(overlap.load()) << "lock " << n;
    ASSERT_EQ(counter, kThreads * kRounds / 8) << "lock " << n;
  }
}

}  // namespace
}  // namespace platform
