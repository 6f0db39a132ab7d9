// The errno side of OsError, shared by the POSIX implementations.
#pragma once

#include <string>

#include "platform/os_error.h"

namespace platform::posix {

// The system's description of the errno value `err`.
std::string ErrnoMessage(int err);
// `err` as an OsError: ENOENT and ENOTDIR are not-found, EACCES and EPERM
// permission-denied, anything else other.
OsError ErrnoError(int err);

}  // namespace platform::posix
