// The GetLastError() side of OsError, shared by the Win32 implementations.
#pragma once

#include <windows.h>

#include <string>

#include "platform/os_error.h"

// <windows.h> renames ReplaceFile to ReplaceFileW; the platform function
// keeps its own name.
#undef ReplaceFile

namespace platform::win32 {

// The system's description of the error `code` in UTF-8 (US English when the
// system has it), without the trailing line break.
std::string SystemMessage(DWORD code);
// `code` as an OsError: 2, 3 and 53 are not-found, 5 permission-denied,
// anything else other.
OsError Win32Error(DWORD code);
// Win32Error(GetLastError()).
OsError LastError();

}  // namespace platform::win32
