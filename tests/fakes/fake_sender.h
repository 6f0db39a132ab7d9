// A sender of messages to the agent service that records each message with
// the (simulated) time it was sent, and answers with scripted errors.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "src/communication/communication.h"

namespace fakes {

struct SentMessage {
  std::string transactionID;
  communication::Payload payload;
  std::int64_t at_unix_nanos = 0;
};

class FakeSender final : public communication::Service {
 public:
  lib::errors::Error Send(const std::string& transactionID, const communication::Payload& payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back({transactionID, payload, platform::GetClock().NowUnixNanos()});
    if (results_.empty()) return {};
    lib::errors::Error result = results_.front();
    results_.pop_front();
    return result;
  }
  // The next sends answer with these, in order; then none.
  void FailNext(lib::errors::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    results_.push_back(std::move(err));
  }
  std::vector<SentMessage> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::deque<lib::errors::Error> results_;
  std::vector<SentMessage> sent_;
};

}  // namespace fakes
