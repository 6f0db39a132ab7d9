// A registry of the test's own values, recording every read and deletion.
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

  // Deletes every value of HKLM\`subkey`; not found when it has none.
  platform::OsError DeleteKey(const std::string& subkey) override {
    std::lock_guard<std::mutex> lock(mu_);
    deletes_.push_back(subkey);
    if (delete_result) return delete_result;
    bool found = false;
    for (auto it = values_.begin(); it != values_.end();) {
      if (it->first.first == subkey) {
        it = values_.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
    if (!found) return platform::OsError{platform::OsError::Kind::kNotFound, 2, "The system cannot find the file specified."};
    return {};
  }
  // Set: every DeleteKey fails with it.
  platform::OsError delete_result;

  // Every key deleted, in order.
  std::vector<std::string> Deletes() {
    std::lock_guard<std::mutex> lock(mu_);
    return deletes_;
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
  std::vector<std::string> deletes_;
};

}  // namespace fakes
