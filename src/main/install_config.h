// The install-time verb "installconfig", run by the MSI package once its
// files and its service are in place, before the service starts:
//
//   KestrelhausManager.exe installconfig <log file> <config file>
//
// The site's values come from the registry, where the package wrote them
// (HKLM\SOFTWARE\Kestrelhaus\KestrelhausManager\Install: AgentServiceURL,
// EndpointID, and StartType "disabled" when an upgrade keeps a disabled
// service); the step reads them and deletes the key, so that no value is ever
// taken from a command line where one could run into the next. Then:
//   - creates the configuration file with the site's agent service URL and
//     endpoint ID, only when no file exists at that path: an operator's
//     configuration is never replaced, not by a repair or an upgrade either.
//     Without one, both values are needed;
//   - keeps a startup type "disabled" that the service had before an upgrade;
//   - applies the service's locked descriptor, the one the administrative
//     verbs leave on it, so that the service is protected from its install.
// Any argument list but exactly those two paths fails the step, and with it
// the install. Not an operator's verb: it is not documented for use from a
// console.
#pragma once

#include <string>
#include <vector>

#include "base/version.h"
#include "lib/errors/errors.h"

namespace entry {

inline constexpr const char* kInstallConfigVerb = "installconfig";
// Where the package hands the site's values over (HKLM, 32-bit view).
inline constexpr const char* kInstallHandoffKey = "SOFTWARE\\Kestrelhaus\\" KM_PRODUCT_NAME "\\Install";

// `args` is the process's argument list (verb at position 1). Logs what it
// did; returns the error that should fail the install.
lib::errors::Error InstallConfig(const std::vector<std::string>& args);

}  // namespace entry
