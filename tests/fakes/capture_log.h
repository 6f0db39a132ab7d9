// Points the process logger at an in-memory capture for a test's lifetime,
// and lets the test wait for a line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/runtime/logger/logger.h"

namespace fakes {

class CaptureWriter final : public lib::runtime::logger::Writer {
 public:
  lib::errors::Error Write(std::string_view data) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(data);
    }
    cv_.notify_all();
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines that contain `text`.
  std::vector<std::string> Matching(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Waits on a condition (no polling) until a line contains `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitForAny({text}, limit);
  }
  // Waits until a line contains one of `texts`.
  bool WaitForAny(const std::vector<std::string>& texts, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const std::string& line : lines_) {
        for (const std::string& text : texts) {
          if (line.find(text) != std::string::npos) return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The process logger writing into a capture (at the level it was created with).
class CaptureProcessLog {
 public:
  CaptureProcessLog() {
    lib::runtime::logger::Log& log = lib::runtime::logger::Get();
    log.SetWriter(capture_);
  }
  ~CaptureProcessLog() {
    lib::runtime::logger::Get().SetWriter(std::make_shared<Discard>());
  }
  CaptureWriter& operator*() { return *capture_; }
  CaptureWriter* operator->() { return capture_.get(); }

 private:
  class Discard final : public lib::runtime::logger::Writer {
   public:
    lib::errors::Error Write(std::string_view) override { return {}; }
  };
  std::shared_ptr<CaptureWriter> capture_ = std::make_shared<CaptureWriter>();
};

}  // namespace fakes
