// Where a target writes files: one folder per process ("/" at its end),
// made at the first call and removed when the process ends.
#pragma once

#include <string>

namespace fuzz {

std::string ScratchDir();
// A file in that folder.
std::string ScratchFile(const char* name);

}  // namespace fuzz
