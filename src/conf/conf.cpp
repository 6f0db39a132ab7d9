#include "src/conf/conf.h"

#include <atomic>
#include <string_view>

#include "base/strings.h"
#include "lib/json/json.h"
#include "platform/host.h"

#ifndef KM_AGENT_SERVICE_URL
#error "KM_AGENT_SERVICE_URL is a build setting (see src/conf/CMakeLists.txt)"
#endif

namespace conf {

std::string ConfigFilePath;
std::string KestrelhausDirectory;

namespace {

// The current record, swapped whole by each load.
std::atomic<std::shared_ptr<const Config>>& current() {
  static std::atomic<std::shared_ptr<const Config>> slot;
  return slot;
}

lib::errors::Result<Config> initialize() {
  Config config = Defaults();
  const lib::json::deserializerJSONImpl reader;
  lib::errors::Error err = reader.ReadFile(&config, ConfigFilePath);
  current().store(std::make_shared<const Config>(config));
  return {std::move(config), std::move(err)};
}

std::shared_ptr<const Config> getConfig() {
  std::shared_ptr<const Config> existing = current().load();
  if (existing) return existing;
  auto fresh = std::make_shared<const Config>(Defaults());
  // Another task may have set one meanwhile; keep whichever came first.
  if (current().compare_exchange_strong(existing, fresh)) return fresh;
  return existing;
}

}  // namespace

Config Defaults() {
  Config c;
  c.AgentServiceURL = KM_AGENT_SERVICE_URL;
  c.IdleConnTimeoutMinute = 3;
  c.MaxIdleConns = 20;
  c.MaxIdleConnsPerHost = 20;
  c.TimeoutMinute = 3;
  c.DialKeepAliveSecond = 30;
  c.DialTimeoutSecond = 100;
  c.ExpectContinueTimeoutSecond = 1;
  c.TLSHandshakeTimeoutSecond = 30;
  return c;
}

void SetupPaths(const std::vector<std::string>& args) { SetupPaths(args, platform::ExecutablePath()); }

void SetupPaths(const std::vector<std::string>& args, const std::string& executable) {
  ConfigFilePath = args.size() >= 4 ? args[3] : std::string();
  KestrelhausDirectory = setupKestrelhausPath(executablePath(args.empty() ? std::string() : args[0], executable));
}

std::string executablePath(const std::string& argument0, const std::string& system) {
  if (system.empty()) return argument0;
  const auto lastComponent = [](std::string_view path) {
    const std::size_t sep = path.find_last_of("\\/");
    return sep == std::string_view::npos ? path : path.substr(sep + 1);
  };
  // From the root of a drive ("C:\"), of a share or of the current drive
  // ("\\server\share", "\x"), or a POSIX root on the host.
  const auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
  const bool full = (!argument0.empty() && isSeparator(argument0[0])) ||
                    (base::WindowsVolumeLength(argument0) == 2 && argument0.size() > 2 && isSeparator(argument0[2]));
  if (!full) return system;
  const std::string_view given = lastComponent(argument0);
  const std::string_view self = lastComponent(system);
  const std::size_t dot = self.rfind('.');
  const bool names_self = base::EqualFoldAscii(given, self) ||
                          (dot != std::string_view::npos && dot > 0 && base::EqualFoldAscii(given, self.substr(0, dot)));
  return names_self ? argument0 : system;
}

std::string InInstallDirectory(const char* folder, const char* file) {
  const char sep = platform::PathSeparator();
  std::string path = KestrelhausDirectory;
  if (!path.empty() && path.back() != sep) path += sep;
  return path + folder + sep + file;
}

std::string setupKestrelhausPath(const std::string& path) {
  // The executable's directory: everything before the last separator, in
  // the shortest form Windows gives it (installers that build
  // "[INSTALLDIR]\bin" leave a doubled backslash, others forward slashes or
  // "." and ".." components).
  const std::size_t last = path.find_last_of("\\/");
  if (last == std::string::npos) return {};
  const std::string dir = base::CleanWindowsPath(path.substr(0, last));
  // The walk stops at the root. A drive is never the install directory, but
  // the share of a UNC path is a directory like any other: a share named
  // Kestrelhaus (\\server\Kestrelhaus\bin\m.exe) is the install directory,
  // while the server's name is not a directory at all.
  const std::size_t volume = base::WindowsVolumeLength(dir);
  std::size_t root = volume < dir.size() && dir[volume] == '\\' ? volume + 1 : volume;
  if (volume > 2 && dir[0] == '\\') root = dir.rfind('\\', volume - 1) + 1;  // where the share's name begins
  std::size_t end = dir.size();
  while (end > root) {
    const std::size_t sep = dir.rfind('\\', end - 1);
    const std::size_t begin = sep == std::string::npos || sep < root ? root : sep + 1;
    if (std::string_view(dir).substr(begin, end - begin) == "Kestrelhaus") return dir.substr(0, end);
    if (begin == root) break;
    end = begin - 1;
  }
  return {};
}

std::function<lib::errors::Result<Config>()> Initialize = initialize;
std::function<std::shared_ptr<const Config>()> GetConfig = getConfig;

}  // namespace conf
