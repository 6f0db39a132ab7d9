#include "src/main/install_config.h"

#include <tuple>

#include "lib/json/json.h"
#include "lib/record/record.h"
#include "lib/runtime/logger/logger.h"
#include "platform/file.h"
#include "src/conf/conf.h"

namespace entry {
namespace {

// What an installation sets per site, under the keys the configuration
// reader expects; every other key keeps its built-in default until an
// operator adds it.
struct InstalledConfig {
  std::string EndPointID;
  std::string AgentServiceURL;

  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("EndPointID", "EndpointID", &InstalledConfig::EndPointID),
                           Field("AgentServiceURL", "AgentServiceURL", &InstalledConfig::AgentServiceURL));
  }
};

std::string argAt(const std::vector<std::string>& args, std::size_t i) {
  return i < args.size() ? args[i] : std::string();
}

}  // namespace

lib::errors::Error InstallConfig(const std::vector<std::string>& args) {
  auto& log = lib::runtime::logger::Get();
  const std::string path = argAt(args, 3);
  if (path.empty()) {
    lib::errors::Error err = lib::errors::New("no configuration file path given");
    log.Error("main", "Config_Error", "Failed to create the configuration file. Error: %v", err);
    return err;
  }

  const platform::OsError read = platform::ReadFile(path).error();
  if (!read || read.kind != platform::OsError::Kind::kNotFound) {
    // Present (readable or not): it is the operator's, and stays as it is.
    log.Info("main", "Configuration file %s exists: left as it is", path);
    return {};
  }

  InstalledConfig c;
  c.EndPointID = argAt(args, 5);
  c.AgentServiceURL = argAt(args, 4);
  if (c.AgentServiceURL.empty()) c.AgentServiceURL = conf::Defaults().AgentServiceURL;

  const lib::json::serializerJSONImpl serializer;
  auto [text, err] = serializer.WriteByteStream(c);
  if (!err) {
    // Written beside the path and renamed into place: the service never
    // reads a half-written file.
    if (platform::OsError os = platform::ReplaceFile(path, text)) err = lib::errors::FromPath("open", path, os);
  }
  if (err) {
    log.Error("main", "Config_Error", "Failed to create the configuration file %s. Error: %v", path, err);
    return err;
  }
  log.Info("main", "Created configuration file %s", path);
  return {};
}

}  // namespace entry
