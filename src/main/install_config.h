// The install-time verb "installconfig", run by the MSI package once its
// files are in place:
//
//   KestrelhausManager.exe installconfig <log file> <config file> <agent service URL> <endpoint ID>
//
// Creates the configuration file with the site's agent service URL (the
// built-in default when empty) and endpoint ID, only when no file exists at
// that path: an operator's configuration is never replaced, not by a repair
// or an upgrade either. Not an operator's verb: it is not documented for
// use from a console.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace entry {

inline constexpr const char* kInstallConfigVerb = "installconfig";

// `args` is the process's argument list (verb at position 1). Logs what it
// did; returns the error when the file could not be created.
lib::errors::Error InstallConfig(const std::vector<std::string>& args);

}  // namespace entry
