// An Event Log that records its entries, and lets a test wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/event_log.h"

namespace fakes {

struct EventEntry {
  std::string source;
  std::uint32_t id = 0;
  std::string message;
  platform::EventType type = platform::EventType::kInformation;
  bool operator==(const EventEntry&) const = default;
};

class FakeEventLog final : public platform::EventLog {
 public:
  platform::OsError Report(const std::string& source, platform::EventType type, std::uint32_t event_id,
                           const std::string& message) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      entries_.push_back({source, event_id, message, type});
    }
    cv_.notify_all();
    return {};
  }
  std::vector<EventEntry> Entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  // Waits (on a condition, without polling) until at least `n` entries exist;
  // false when `limit` passes first.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entries_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EventEntry> entries_;
};

}  // namespace fakes
