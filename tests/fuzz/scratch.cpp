// The one scratch file of a target process, removed when the process ends.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "tests/fuzz/json_round_trip.h"

namespace fuzz {
namespace {

struct Removed {
  std::string path;
  ~Removed() {
    if (!path.empty()) (void)platform::RemoveFile(path);
  }
};

}  // namespace

std::string ScratchFile(const char* name) {
  static Removed file;
  if (file.path.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    file.path = std::string(tmp && *tmp ? tmp : "/tmp") + "/km-fuzz-" + std::to_string(getpid()) + "-" + name;
  }
  return file.path;
}

}  // namespace fuzz
