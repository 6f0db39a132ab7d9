// Operating-system chores of the manager. Here: settling the proxy towards
// the agent service. The configuration file's own proxy wins; otherwise the
// proxy of the legacy agent's INI file "QUIBMobile.ini" (found through the
// registry value HKLM\SOFTWARE\RUVEDE "InstallationPath", or beside the
// install directory) is copied in, its encoded credentials decoded.
//
//   conf::Config config = conf::Initialize().first;
//   utility::ConfigureProxySetting(txID, config);   // failures are logged, never returned
//
// The lower-case routines are module-level function variables: callers
// always call through them, and tests may swap one as a whole.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "lib/env/env.h"
#include "lib/errors/errors.h"
#include "lib/procParser/proc_parser.h"
#include "src/conf/conf.h"

namespace utility {

// Fills config.ProxySetting when the file named no proxy and the legacy INI
// file does; logs the proxy settings taken (the password masked).
void ConfigureProxySetting(const std::string& transactionID, conf::Config& config);

// The full path of the legacy INI file: "QUIBMobile.ini" in the registry's
// InstallationPath folder (with or without its final backslash), else
// "RUVEDE\QUIBMobile.ini" beside the install directory
// (conf::KestrelhausDirectory), with backslashes. Never fails.
std::string getRUVEDEInstallationPath();

// The proxy of the INI file at `location`: an empty record (no error) when
// it names no "ProxyIP" or no "ProxyPort"; the credentials still encoded.
extern std::function<std::pair<conf::ProxySetting, lib::errors::Error>(const std::string& transactionID,
                                                                       const std::string& location)>
    readLegacyForProxyValues;

// The "key = value" pairs (lines with exactly two values) of an INI file in
// UTF-8, with or without its byte-order mark, or UTF-16LE with its mark,
// read line by line: only the legacy proxy keys are kept. Lines longer than
// the line parser's limit are skipped with one Warn entry per file; the
// keys after them still count.
extern std::function<std::pair<std::map<std::string, std::string>, lib::errors::Error>(
    const std::string& transactionID, const std::string& filePath)>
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
