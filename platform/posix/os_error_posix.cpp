#include "platform/posix/os_error_posix.h"

#include <errno.h>
#include <string.h>

namespace platform::posix {
namespace {

// strerror_r comes in two shapes: the GNU one returns the text (which may or
// may not be the buffer), the XSI one returns 0 and fills the buffer.
[[maybe_unused]] std::string FromStrerror(const char* text, const char*) { return text; }
[[maybe_unused]] std::string FromStrerror(int rc, const char* buffer) {
  return rc == 0 ? std::string(buffer) : std::string();
}

}  // namespace

std::string ErrnoMessage(int err) {
  char buffer[256] = {};
  std::string text = FromStrerror(strerror_r(err, buffer, sizeof buffer), buffer);
  if (text.empty()) text = "Unknown error " + std::to_string(err);
  return text;
}

OsError ErrnoError(int err) {
  OsError error;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      error.kind = OsError::Kind::kNotFound;
      break;
    case EACCES:
    case EPERM:
      error.kind = OsError::Kind::kPermissionDenied;
      break;
    default:
      error.kind = OsError::Kind::kOther;
      break;
  }
  error.code = err;
  error.message = ErrnoMessage(err);
  return error;
}

}  // namespace platform::posix
