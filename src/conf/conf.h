// The manager's configuration: the record with its built-in defaults, loaded
// fresh from the JSON file named on the command line whenever a caller asks;
// the path of that file; and the agent's install directory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/communication/http/client/settings.h"
#include "lib/errors/errors.h"
#include "lib/record/record.h"

namespace conf {

// The proxy towards the agent service (IP empty: no configured proxy);
// completed at run time from the legacy agent's settings when the file names
// none. The HTTP clients' own record, so that it reaches them whole.
using ProxySetting = lib::communication::http::client::ProxySetting;

// The record. It is the HTTP clients' settings (the pool and the time-outs,
// declared with the clients under the file's keys) with the endpoint, the
// service's URL and the proxy around them, so that the settings go to the
// clients whole. The file and the printed record are flat: the settings'
// keys are top-level keys of the file, between the URL and the proxy.
struct Config : lib::communication::http::client::Settings {
  std::string EndPointID;
  std::string DCRegID;
  std::string AgentServiceURL;
  conf::ProxySetting ProxySetting;

  static constexpr auto Fields() {
    using lib::record::Field;
    return std::tuple_cat(
        std::make_tuple(Field("EndPointID", "EndpointID", &Config::EndPointID),
                        Field("DCRegID", "DCRegID", &Config::DCRegID),
                        Field("AgentServiceURL", "AgentServiceURL", &Config::AgentServiceURL)),
        lib::communication::http::client::Settings::Fields(),
        std::make_tuple(Field("ProxySetting", "ProxySetting", &Config::ProxySetting)));
  }
};

// The built-in defaults.
Config Defaults();

// The configuration file (argument 3; empty when absent) and the install
// directory. Set by SetupPaths before any other task exists, read-only after.
extern std::string ConfigFilePath;
extern std::string KestrelhausDirectory;

// `folder` and `file` under the install directory, joined with the system's
// separator (relative to the working directory when the install directory
// is empty): InInstallDirectory("log", "agent_health.json").
std::string InInstallDirectory(const char* folder, const char* file);

// Sets ConfigFilePath and KestrelhausDirectory from the process arguments,
// the install directory from executablePath(argument 0, `executable`);
// `executable` is the system's path of the running executable
// (platform::ExecutablePath() in the one-argument form).
void SetupPaths(const std::vector<std::string>& args);
void SetupPaths(const std::vector<std::string>& args, const std::string& executable);

// The path the install directory is found from. Argument 0 is the path as
// the process was started: a name typed in the executable's own folder
// ("KestrelhausManager.exe status"), a path relative to the working folder,
// or a service's unquoted binary path cut at its first blank
// ("C:\Program"). So argument 0 is kept only when it is a full path (from
// the root of a drive or share) whose last component names this executable
// (`system`'s last component, ASCII letter case aside, its extension
// optional); otherwise `system` is taken, unless the system could not tell
// it (empty).
std::string executablePath(const std::string& argument0, const std::string& system);

// The install directory for an executable path: the nearest directory named
// exactly "Kestrelhaus" at or above the executable's directory (the share of
// a UNC path included), after the path is cleaned as Windows reads it
// (either separator, repeated separators, "." and ".."); empty when there is
// none.
std::string setupKestrelhausPath(const std::string& path);

// A fresh record: the defaults overlaid with the file's keys. It becomes the
// current record and comes back with the read error (none when the file was
// read completely), the record as far as it was read.
extern std::function<lib::errors::Result<Config>()> Initialize;
// The current record; a record of defaults (file not read) when none is yet.
extern std::function<std::shared_ptr<const Config>()> GetConfig;

}  // namespace conf
