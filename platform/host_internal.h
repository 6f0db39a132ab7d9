// What the host facts need from each operating system.
#pragma once

#include <string>
#include <vector>

namespace platform::internal {

// The command line as the system recorded it for this process, argument 0
// first, in UTF-8; empty when it cannot be read.
std::vector<std::string> SystemProcessArguments();

}  // namespace platform::internal
