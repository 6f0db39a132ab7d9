// Windows paths as plain text, the way Windows itself reads them: either
// separator, repeated separators, "." and "..", a drive ("C:") or UNC
// ("\\host\share") root. No system call: the manager handles paths of the
// machine it guards the same way on every build.
//
//   conf::CleanWindowsPath("C:\\Program Files\\Kestrelhaus\\\\bin\\..\\log")  // "C:\Program Files\Kestrelhaus\log"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace conf {

// Length of the volume at the start of `path` ("C:", "\\host\share"), 0 when
// it has none. `path` uses backslashes only.
std::size_t WindowsVolumeLength(std::string_view path);

// The shortest equivalent path: "/" becomes "\", repeated separators and "."
// go, ".." takes away the element before it (never the root of a rooted
// path). An empty result is ".".
std::string CleanWindowsPath(std::string path);

// `dir` and `relative` joined as path elements and cleaned. An empty `dir`
// leaves `relative` alone; a bare drive ("C:") is not followed by a separator.
std::string JoinWindowsPath(const std::string& dir, const std::string& relative);

}  // namespace conf
