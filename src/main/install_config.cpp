#include "src/main/install_config.h"

#include <tuple>

#include "lib/json/json.h"
#include "lib/record/record.h"
#include "lib/runtime/logger/logger.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "src/conf/conf.h"
#include "src/utility/utils_windows.h"

namespace entry {
namespace {

namespace logger = lib::runtime::logger;
using lib::errors::Error;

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

// What the package handed over.
struct Handoff {
  std::string agentServiceURL;
  std::string endpointID;
  std::string startType;  // "" or "disabled"
};

Error fail(const std::string& message) {
  Error err = lib::errors::New(message);
  logger::Get().Error("main", "Config_Error", "Install step failed: %v", err);
  return err;
}

// Exactly the verb and two non-empty paths; a double quote in one means the
// command line was split elsewhere than the package meant.
Error checkArguments(const std::vector<std::string>& args) {
  bool good = args.size() == 4 && !args[2].empty() && !args[3].empty();
  for (std::size_t i = 2; good && i < args.size(); ++i) good = args[i].find('"') == std::string::npos;
  if (good) return {};
  std::string got;
  for (std::size_t i = 2; i < args.size(); ++i) got += (got.empty() ? "[" : " [") + args[i] + "]";
  return fail("installconfig takes exactly two arguments, <log file> <config file>; got " +
              std::to_string(args.size() < 2 ? 0 : args.size() - 2) + (got.empty() ? "" : ": " + got));
}

// Reads the handed-over values (a missing key or value is empty) and
// deletes the key, so that none is left for a later install to take.
Error readHandoff(Handoff& out) {
  struct Slot {
    const char* name;
    std::string* value;
  } slots[] = {{"AgentServiceURL", &out.agentServiceURL},
               {"EndpointID", &out.endpointID},
               {"StartType", &out.startType}};
  for (const Slot& slot : slots) {
    auto [text, os] = platform::ReadStringValue(kInstallHandoffKey, slot.name);
    if (os && os.kind != platform::OsError::Kind::kNotFound) {
      return fail(std::string("cannot read the package's value ") + slot.name + " under HKLM\\" +
                  kInstallHandoffKey + ": " + lib::errors::FromOs(os).Message());
    }
    if (!os) *slot.value = text;
  }
  if (platform::OsError os = platform::GetRegistry().DeleteKey(kInstallHandoffKey)) {
    if (os.kind != platform::OsError::Kind::kNotFound) {
      return fail(std::string("cannot delete HKLM\\") + kInstallHandoffKey + ": " + lib::errors::FromOs(os).Message());
    }
  }
  if (!out.startType.empty() && out.startType != "disabled") {
    return fail("unexpected StartType '" + out.startType + "' from the package (only \"disabled\" is kept)");
  }
  return {};
}

// Whether the configuration file is to be made: not when one exists (it is
// the operator's, readable or not, and stays as it is); a first install
// needs both values.
lib::errors::Result<bool> needsConfiguration(const std::string& path, const Handoff& site) {
  const platform::OsError read = platform::ReadFile(path).error();
  if (!read || read.kind != platform::OsError::Kind::kNotFound) {
    logger::Get().Info("main", "Configuration file %s exists: left as it is", path);
    return false;
  }
  if (site.agentServiceURL.empty() || site.endpointID.empty()) {
    return fail("a first install needs AGENTSERVICEURL and ENDPOINTID: there is no configuration file " + path +
                " yet and " +
                (site.agentServiceURL.empty() && site.endpointID.empty() ? std::string("neither was given")
                 : site.agentServiceURL.empty()                         ? std::string("AGENTSERVICEURL was not given")
                                                                        : std::string("ENDPOINTID was not given")));
  }
  return true;
}

Error createConfiguration(const std::string& path, const Handoff& site) {
  InstalledConfig c;
  c.EndPointID = site.endpointID;
  c.AgentServiceURL = site.agentServiceURL;
  const lib::json::serializerJSONImpl serializer;
  auto [text, err] = serializer.WriteByteStream(c);
  if (!err) {
    // Written beside the path and renamed into place: the service never
    // reads a half-written file.
    if (platform::OsError os = platform::ReplaceFile(path, text)) err = lib::errors::FromPath("open", path, os);
  }
  if (err) {
    logger::Get().Error("main", "Config_Error", "Failed to create the configuration file %s. Error: %v", path, err);
    return err;
  }
  logger::Get().Info("main", "Created configuration file %s", path);
  return {};
}

// The service as the package left it: disabled again when it was before an
// upgrade, then locked. The step runs as LocalSystem, which may change the
// start type without the open descriptor the verbs need.
Error protectService(const Handoff& site) {
  auto& log = logger::Get();
  const std::string service = utility::kManagerServiceName;
  if (site.startType == "disabled") {
    auto [scm, connect_error] = lib::errors::FromOs(platform::GetServiceControlManager().Connect());
    if (connect_error) return fail("cannot connect to the service manager: " + connect_error.Message());
    auto [svc, open_error] = lib::errors::FromOs(scm->OpenService(service));
    if (open_error) return fail("cannot open the service " + service + ": " + open_error.Message());
    if (Error err = lib::errors::FromOs(svc->SetStartType(platform::kStartDisabled))) {
      return fail("cannot keep the startup type disabled of " + service + ": " + err.Message());
    }
    log.Info("main", "Startup Type kept for %s service: disabled", service);
  }
  if (Error err = utility::setSDDLString(service, utility::kLockedServiceDescriptor)) {
    return fail("cannot apply the locked security descriptor to " + service + ": " + err.Message());
  }
  log.Info("main", "Locked security descriptor applied to %s service: %s", service,
           utility::kLockedServiceDescriptor);
  return {};
}

}  // namespace

Error InstallConfig(const std::vector<std::string>& args) {
  if (Error err = checkArguments(args)) return err;
  Handoff site;
  if (Error err = readHandoff(site)) return err;
  auto [create, needs_err] = needsConfiguration(args[3], site);
  if (needs_err) return needs_err;
  // The file last: a failed install leaves no configuration behind, which
  // would spare the next first install its site's values.
  if (Error err = protectService(site)) return err;
  return create ? createConfiguration(args[3], site) : Error();
}

}  // namespace entry
