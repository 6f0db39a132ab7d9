// Facts about this computer and this process, as UTF-8 texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The computer's host name; nullopt when the system cannot tell it.
std::optional<std::string> HostName();
// The process's command-line arguments, argument 0 first.
std::vector<std::string> ProcessArguments();
// The process's arguments as the entry received them; the entry calls this
// once, before anything asks for ProcessArguments(). Until then (and after
// an empty vector is set) the system's own record of the command line is
// used.
void SetProcessArguments(std::vector<std::string> args);
// The full path of the running executable; empty when the system cannot
// tell it.
std::string ExecutablePath();
// The directory separator of this system ('\\' on Windows, '/' elsewhere).
char PathSeparator();

}  // namespace platform
