// A registry of the test's own values, recording every read.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace fakes {

class FakeRegistry final : public platform::Registry {
 public:
  // Sets HKLM\`subkey` `value` to `text`.
  void Set(const std::string& subkey, const std::string& value, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    values_[{subkey, value}] = text;
  }

  platform::Result<std::string> ReadStringValue(const std::string& subkey, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mu_);
    reads_.push_back({subkey, value});
    auto it = values_.find({subkey, value});
    if (it == values_.end()) {
      // What Windows says for a missing key or value.
      return platform::OsError{platform::OsError::Kind::kNotFound, 2, "The system cannot find the file specified."};
    }
    return it->second;
  }

  // Every (subkey, value) asked for, in order.
  std::vector<std::pair<std::string, std::string>> Reads() {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> values_;
  std::vector<std::pair<std::string, std::string>> reads_;
};

}  // namespace fakes
