// Process-wide facts the logger prints and defaults from, each computed on
// first use and then kept.
#pragma once

#include <string>

namespace lib::runtime::util {

// The last path component of argument 0, unchanged ("KestrelhausManager.exe").
const std::string& ProcessName();
// The directory part of argument 0 ("." when it has none).
const std::string& InvocationPath();
// The computer's host name, or `fallback` when the system cannot tell it (a
// later call then tries again).
std::string Hostname(const std::string& fallback);

// The last path component of `path` ('/' and '\\' both separate).
std::string BaseName(const std::string& path);
// Everything before the last separator of `path`; "." when there is none.
std::string DirName(const std::string& path);

}  // namespace lib::runtime::util
