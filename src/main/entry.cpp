#include "src/main/entry.h"

#include "lib/runtime/logger/logger.h"
#include "platform/host.h"
#include "src/main/install_config.h"
#include "src/service/service_windows.h"

namespace entry {
namespace {

namespace logger = lib::runtime::logger;

constexpr const char* kServiceVerb = "Kestrelhaus";

}  // namespace

logger::Config ProcessLoggerConfig(const std::vector<std::string>& args) {
  logger::Config config;
  config.FileName = args.size() >= 3 ? args[2] : std::string();
  config.MaxSize = 10;
  config.MaxAge = 0;
  config.MaxBackups = 5;
  config.ServiceName = "KestrelhausManager";
  config.LogLevel = logger::kInfo;
  return config;
}

lib::errors::Error Execute(const std::vector<std::string>&) {
  const std::vector<std::string> process_args = platform::ProcessArguments();
  if (process_args.size() < 2) return {};
  service::serviceImpl svc;
  const std::string& verb = process_args[1];
  // The verbs log their own failures; their errors stop here.
  if (verb == kServiceVerb) {
    svc.RunService(verb);
  } else if (verb == "stopservice") {
    svc.SetNamedEvent();
  } else if (verb == "enableservice") {
    svc.SetServiceStartupType(false);
  } else if (verb == "disableservice") {
    svc.SetServiceStartupType(true);
  } else if (verb == kInstallConfigVerb) {
    return InstallConfig(process_args);
  }
  return {};
}

int Main(const std::vector<std::string>& args) {
  // A logger of that name already registered is used as it is.
  logger::Create(ProcessLoggerConfig(args));
  if (lib::errors::Error err = Execute(args)) {
    logger::Get().Error("main", "Application_Error", "Unable to process Request %+v", err);
  }
  return 0;
}

}  // namespace entry
