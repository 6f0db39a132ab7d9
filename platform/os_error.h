// The platform layer's error: what the system said when an operation failed,
// with not-found and permission-denied told apart. A facility returns an
// OsError alone when it has nothing else to give, or a platform::Result<T>
// with its value; either one dropped unseen is a compile warning.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

struct [[nodiscard]] OsError {
  enum class Kind { kNone, kNotFound, kPermissionDenied, kOther };
  Kind kind = Kind::kNone;
  // The system's own code: GetLastError() on Windows (2, 3, 53 mean not
  // found, 5 access denied), errno elsewhere.
  int code = 0;
  // The system's description of `code`.
  std::string message;

  explicit operator bool() const { return kind != Kind::kNone; }
};

template <class T>
using Result = base::Result<T, OsError>;

}  // namespace platform
