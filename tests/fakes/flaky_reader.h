// The JSON reader as it meets files that other programs hold or rewrite:
// scripted reads of a path fail as the system or a half-written file makes
// them fail, each once and in order; then the file is read for real.
//
//   auto reader = std::make_shared<fakes::FlakyReader>();
//   reader->Script(path, {fakes::Held(32), fakes::Torn("{\"timestampUTC\": \"20"), fakes::kReal});
//   healthMonitorImpl monitor(..., reader, ...);
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/exception/exception.h"
#include "lib/json/json.h"
#include "platform/os_error.h"

namespace fakes {

// One read of a scripted path.
struct ScriptedRead {
  // The system refuses the file with this code (0: the file is read for
  // real): 32 a sharing violation, 5 access denied, 2 not found.
  int system_code = 0;
  // Otherwise, when set, the file holds only this text (an agent caught
  // rewriting it in place).
  const char* text = nullptr;
};
inline constexpr ScriptedRead kReal{};
inline ScriptedRead Held(int system_code) { return {system_code, nullptr}; }
inline ScriptedRead Torn(const char* text) { return {0, text}; }

// What the real reader returns when the system refuses to open the file at
// `path` with this system code (32 a sharing violation, 5 access denied, 2
// not found).
inline lib::errors::Error RefusedRead(const std::string& path, int code) {
  using Kind = platform::OsError::Kind;
  const Kind kind = code == 2 || code == 3 ? Kind::kNotFound : code == 5 ? Kind::kPermissionDenied : Kind::kOther;
  lib::errors::Error path_error = lib::errors::FromPath(
      "open", path, platform::OsError{kind, code, "scripted system error " + std::to_string(code)});
  const auto [is_os_error, json_code] = lib::json::GetOsErrorMessage(path_error);
  return lib::exception::New(is_os_error ? json_code : std::string(lib::json::kInvalidFilePathOrUnableToRead),
                             std::move(path_error));
}

class FlakyReader final : public lib::json::DeserializerJSON {
 public:
  // The next reads of `path` go as `reads` says, then as the file is.
  void Script(const std::string& path, const std::vector<ScriptedRead>& reads) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& queue = scripts_[path];
    queue.insert(queue.end(), reads.begin(), reads.end());
  }
  // Reads of `path` so far, scripted or real.
  int Reads(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_[path];
  }

  lib::errors::Error ReadFile(lib::json::Decodable target, const std::string& path) const override {
    ScriptedRead read = kReal;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++reads_[path];
      auto found = scripts_.find(path);
      if (found != scripts_.end() && !found->second.empty()) {
        read = found->second.front();
        found->second.pop_front();
      }
    }
    if (read.system_code != 0) return Refused(path, read.system_code);
    if (read.text != nullptr) return real_.ReadString(target, read.text);
    return real_.ReadFile(target, path);
  }
  lib::errors::Error ReadString(lib::json::Decodable target, std::string_view data) const override {
    return real_.ReadString(target, data);
  }

 private:
  static lib::errors::Error Refused(const std::string& path, int code) { return RefusedRead(path, code); }

  lib::json::deserializerJSONImpl real_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::deque<ScriptedRead>> scripts_;
  mutable std::map<std::string, int> reads_;
};

}  // namespace fakes
