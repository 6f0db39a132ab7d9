// A wait on a Windows handle that a stop's announcement (platform::
// AnnounceStop) ends too: the one way every stoppable wait of the win32
// layer sleeps (kernel events, HTTP calls).
#pragma once

#include <windows.h>

#include <stop_token>

#include "platform/os_error.h"

namespace platform::internal {

// Blocks until `handle` is signalled (true) or `stop` is requested and
// announced (false, at once when it was requested already); the error when
// the wait itself fails.
Result<bool> WaitForHandleOrStop(HANDLE handle, const std::stop_token& stop);

}  // namespace platform::internal
