// A folder of a test's own: made fresh and empty under the system's
// temporary folder with a name no other run uses ("<prefix>-<16 hex
// digits>"), and removed with everything in it when the object ends.
//
//   fakes::ScopedTempDir dir("km-health");
//   platform::WriteFile(dir.Path("agent_health.json"), "{}");
#pragma once

#include <string>
#include <string_view>

namespace fakes {

class ScopedTempDir {
 public:
  // Throws std::runtime_error (a test failure) when the folder cannot be made.
  explicit ScopedTempDir(std::string_view prefix = "km-test");
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  // The folder's UTF-8 path, without a separator at the end.
  const std::string& Path() const { return path_; }
  // The UTF-8 path of `name` inside it.
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace fakes
