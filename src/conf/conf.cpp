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

std::pair<Config, lib::errors::Error> initialize() {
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

void SetupPaths(const std::vector<std::string>& args) {
  ConfigFilePath = args.size() >= 4 ? args[3] : std::string();
  KestrelhausDirectory = setupKestrelhausPath(args.empty() ? std::string() : args[0]);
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
  // The walk stops at the root: a drive or a UNC share is never the install
  // directory itself.
  const std::size_t volume = base::WindowsVolumeLength(dir);
  const std::size_t root = volume < dir.size() && dir[volume] == '\\' ? volume + 1 : volume;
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

std::function<std::pair<Config, lib::errors::Error>()> Initialize = initialize;
std::function<std::shared_ptr<const Config>()> GetConfig = getConfig;

}  // namespace conf
