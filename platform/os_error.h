// The platform layer's error: what the system said when an operation failed,
// with not-found, permission-denied and a name held by another type of object
// told apart. A facility returns an OsError alone when it has nothing else to
// give, or a platform::Result<T> with its value; either one dropped unseen is
// a compile warning.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

struct [[nodiscard]] OsError {
  // kWrongType: the name asked for belongs to an object of another type (an
  // event's name held by a mutex, a semaphore or a section); only the
  // facilities of named objects give it.
  enum class Kind { kNone, kNotFound, kPermissionDenied, kOther, kWrongType };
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
