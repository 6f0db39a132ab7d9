// The platform layer's one error: what the system said when an operation
// failed, with not-found, permission-denied, a name held by another type of
// object, a request refused before sending and a failed HTTP exchange told
// apart. A facility returns an OsError alone when it has nothing else to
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
  // kInvalidRequest: an HTTP request or URL that cannot be sent as it
  // stands; nothing was sent (platform/http.h).
  // kTransport: an HTTP exchange that failed: the response never arrived
  // (platform/http.h).
  enum class Kind { kNone, kNotFound, kPermissionDenied, kOther, kWrongType, kInvalidRequest, kTransport };
  Kind kind = Kind::kNone;
  // The system's own code: GetLastError() on Windows (2, 3, 53 mean not
  // found, 5 access denied), errno elsewhere; 0 for the two HTTP kinds,
  // whose message carries what the system said.
  int code = 0;
  // The system's description of `code`; for the HTTP kinds the whole text
  // that callers show and match (platform/http.h gives its forms).
  std::string message;

  explicit operator bool() const { return kind != Kind::kNone; }
};

template <class T>
using Result = base::Result<T, OsError>;

}  // namespace platform
