// Operating-system chores of the manager. Here: the configuration as it is
// used, and settling the proxy towards the agent service in it. The
// configuration file's own proxy wins; otherwise the proxy of the legacy
// agent's INI file "QUIBMobile.ini" (found through the registry value
// HKLM\SOFTWARE\RUVEDE "InstallationPath", or beside the install directory)
// is copied in, its encoded credentials decoded.
//
//   auto [used, err] = utility::LoadConfiguration(txID, &log, utility::OnUnreadable::kGoOn);
//   // used.config: the file's record with the proxy settled
//
// The lower-case routines are module-level function variables: callers
// always call through them, and tests may swap one as a whole.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "lib/env/env.h"
#include "lib/errors/errors.h"
#include "lib/procParser/proc_parser.h"
#include "lib/runtime/logger/logger.h"
#include "src/conf/conf.h"

namespace utility {

// Where the proxy of a settled configuration came from.
enum class ProxyOrigin {
  kNone,               // neither names one
  kConfigurationFile,  // the file's own
  kLegacyFile,         // the legacy INI file's
};

// Fills config.ProxySetting when the file named no proxy and the legacy INI
// file does; logs the proxy settings taken (the password masked). Failures
// are logged, never returned.
ProxyOrigin ConfigureProxySetting(const std::string& transactionID, conf::Config& config);

// The configuration as a service start, a verb or a send uses it.
struct Configuration {
  conf::Config config;
  ProxyOrigin proxy = ProxyOrigin::kNone;
};

// What a caller does when the configuration file cannot be read.
enum class OnUnreadable {
  kGoOn,  // on with the record as far as it was read: its proxy is settled all the same
  kStop,  // nothing: the proxy is left unsettled
};

// Loads the file at conf::ConfigFilePath afresh (conf::Initialize, so that
// it becomes the current record), then settles its proxy under
// `transactionID`. The paths are the caller's to set first: each finds its
// file in its own way. A file that cannot be read is written to `log` (none:
// not logged) as
//   Config_Error "Config Initialization failed as unable to read
//   configuration file : <path>. Error: <error, detailed>"
// under `transactionID`, and comes back as the error with the record as far
// as it was read, settled or not as `onUnreadable` says.
lib::errors::Result<Configuration> LoadConfiguration(const std::string& transactionID, lib::runtime::logger::Log* log,
                                                     OnUnreadable onUnreadable);

// The full path of the legacy INI file: "QUIBMobile.ini" in the registry's
// InstallationPath folder (with or without its final backslash), else
// "RUVEDE\QUIBMobile.ini" beside the install directory
// (conf::KestrelhausDirectory), with backslashes. Never fails.
std::string getRUVEDEInstallationPath();

// The proxy of the INI file at `location`: an empty record (no error) when
// it names no "ProxyIP" or no "ProxyPort"; the credentials still encoded.
extern std::function<lib::errors::Result<conf::ProxySetting>(const std::string& transactionID,
                                                             const std::string& location)>
    readLegacyForProxyValues;

// The "key = value" pairs (lines with exactly two values) of an INI file in
// UTF-8, with or without its byte-order mark, or UTF-16LE with its mark,
// read line by line: only the legacy proxy keys are kept. Lines longer than
// the line parser's limit are skipped with one Warn entry per file; the
// keys after them still count.
extern std::function<lib::errors::Result<std::map<std::string, std::string>>(const std::string& transactionID,
                                                                            const std::string& filePath)>
    getZorbexValues;

// Opens `filePath` through the environment and parses it with `parser`,
// handing each line to `onLine` as it is read; closes the file again.
extern std::function<lib::errors::Result<lib::procParser::Summary>(
    lib::env::FactoryEnv& envDep, lib::procParser::Parser& parser, const lib::procParser::Config& cfg,
    const std::string& filePath, const lib::procParser::LineHandler& onLine)>
    getFileData;

// Decodes one stored credential (each character's decimal code point
// followed by "H": "97H98H99H" is "abc"); the empty text on any failure.
extern std::function<std::string(const std::string& transactionID, const std::string& input)> decryptCredentials;

}  // namespace utility
