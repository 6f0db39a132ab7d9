/*
 * Keeps one folder path in a static, built under TMPDIR or /tmp with the process id so that
 * parallel runs stay apart.
 */
#include "tests/fuzz/scratch.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/file.h"

namespace fuzz {
namespace {

struct Removed {
  std::string path;
  ~Removed() {
    // With an error_code a failed removal is ignored; an exception leaving this destructor would
    // terminate the process.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

std::string ScratchDir() {
  static Removed dir;
  if (dir.path.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir.path = std::string(tmp && *tmp ? tmp : "/tmp") + "/km-fuzz-" + std::to_string(getpid()) + "/";
    (void)platform::CreateDirectories(dir.path);
  }
  return dir.path;
}

std::string ScratchFile(const char* name) { return ScratchDir() + name; }

}  // namespace fuzz
