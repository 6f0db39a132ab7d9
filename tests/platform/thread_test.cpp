#include "platform/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#endif

namespace platform {
namespace {

TEST(ThreadTest, RunsTheBodyOnAThreadOfItsOwnUntilJoined) {
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  std::thread::id body_id;
  auto [thread, err] = StartThread(64 * 1024, [&] {
    body_id = std::this_thread::get_id();
    while (!release.load()) std::this_thread::yield();
    done = true;
  });
  ASSERT_FALSE(err) << err.message;
  ASSERT_TRUE(thread.Joinable());
  EXPECT_FALSE(done.load());
  release = true;
  thread.Join();
  EXPECT_TRUE(done.load());
  EXPECT_NE(body_id, std::this_thread::get_id());
  EXPECT_FALSE(thread.Joinable());
  thread.Join();  // nothing left to wait for

  // Assigning over a running thread waits for it first; the moved-from
  // object holds none.
  std::atomic<int> runs{0};
  auto [first, first_err] = StartThread(64 * 1024, [&] { ++runs; });
  auto [second, second_err] = StartThread(64 * 1024, [&] { ++runs; });
  ASSERT_FALSE(first_err);
  ASSERT_FALSE(second_err);
  first = std::move(second);
  EXPECT_FALSE(second.Joinable());
  EXPECT_GE(runs.load(), 1);
  first.Join();
  EXPECT_EQ(runs.load(), 2);
}

// A frame of half the reservation fits: the size is a reservation, not a
// first commit that the stack could not grow past.
TEST(ThreadTest, TheStackHoldsWhatWasReserved) {
  constexpr std::size_t kReserve = 256 * 1024;
  std::atomic<int> sum{-1};
  auto [thread, err] = StartThread(kReserve, [&] {
    volatile char frame[kReserve / 2];
    std::memset(const_cast<char*>(frame), 1, sizeof frame);
    int total = 0;
    for (std::size_t i = 0; i < sizeof frame; i += 4096) total += frame[i];
    sum = total;
  });
  ASSERT_FALSE(err) << err.message;
  thread.Join();
  EXPECT_EQ(sum.load(), static_cast<int>(kReserve / 2 / 4096));
}

#ifdef _WIN32
std::size_t WorkingSet() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

// A waiting thread keeps no more of its stack resident than it used (under
// Wine about 960 KiB of every new stack is written before the thread's first
// instruction, and stayed resident unless given back).
TEST(ThreadTest, AWaitingThreadKeepsLittleOfItsStackResident) {
  constexpr int kThreads = 4;
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(release, nullptr);
  std::atomic<int> waiting{0};
  const std::size_t before = WorkingSet();
  ASSERT_GT(before, 0u);
  std::vector<Thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    auto [thread, err] = StartThread(256 * 1024, [&] {
      ++waiting;
      WaitForSingleObject(release, INFINITE);
    });
    ASSERT_FALSE(err) << err.message;
    threads.push_back(std::move(thread));
  }
  while (waiting.load() < kThreads) std::this_thread::yield();
  const std::size_t after = WorkingSet();
  SetEvent(release);
  for (auto& thread : threads) thread.Join();
  CloseHandle(release);
  EXPECT_LT(after - std::min(after, before), std::size_t{1024 * 1024})
      << "working set " << before << " -> " << after << " bytes with " << kThreads
      << " waiting threads";
}
#endif

}  // namespace
}  // namespace platform
