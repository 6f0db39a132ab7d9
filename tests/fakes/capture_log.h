// Points the process logger at an in-memory capture for a test's lifetime,
// and lets the test wait for a line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/installable.h"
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

// The process logger writing into a capture (at the level it was created
// with) for the object's lifetime. At its end the logger writes where it
// wrote before: into the capture of an enclosing CaptureProcessLog (a
// fixture's, around a test's own), or nowhere.
class CaptureProcessLog {
 public:
  CaptureProcessLog() { lib::runtime::logger::Get().SetWriter(capture_); }
  ~CaptureProcessLog() {
    const std::shared_ptr<lib::runtime::logger::Writer>& outer = active_.Previous();
    lib::runtime::logger::Get().SetWriter(outer ? outer : std::make_shared<Discard>());
  }
  CaptureProcessLog(const CaptureProcessLog&) = delete;
  CaptureProcessLog& operator=(const CaptureProcessLog&) = delete;
  CaptureWriter& operator*() { return *capture_; }
  CaptureWriter* operator->() { return capture_.get(); }

 private:
  class Discard final : public lib::runtime::logger::Writer {
   public:
    lib::errors::Error Write(std::string_view) override { return {}; }
  };
  // The capture the process logger writes into, while one is installed.
  static std::shared_ptr<lib::runtime::logger::Writer>& Active() {
    static std::shared_ptr<lib::runtime::logger::Writer> active;
    return active;
  }

  std::shared_ptr<CaptureWriter> capture_ = std::make_shared<CaptureWriter>();
  base::ScopedOverride<std::shared_ptr<lib::runtime::logger::Writer>> active_{Active(), capture_};
};

}  // namespace fakes
