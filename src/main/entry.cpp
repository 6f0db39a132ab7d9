#include "src/main/entry.h"

#include <cstdio>

#include "lib/runtime/logger/logger.h"
#include "lib/runtime/util/util.h"
#include "platform/crash.h"
#include "platform/host.h"
#include "src/main/install_config.h"
#include "src/main/resources/version.h"
#include "src/service/service_windows.h"
#include "src/status/status.h"
#include "src/utility/utils_windows.h"

namespace entry {
namespace {

namespace logger = lib::runtime::logger;

constexpr const char* kServiceVerb = "Kestrelhaus";
constexpr const char* kStatusVerb = "status";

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

namespace {

// The one line that a fault nothing caught leaves in the process log. It
// names the version and the build: scripts/symbolize resolves the stack
// only with the debug information of that very build.
void reportFault(const platform::CrashReport& fault) {
  logger::Get().Fatal("main", "Unhandled_Fault",
                      "%s (%s) at %s: the process ends. Version %s, build %s. Minidump: %s. Stack Trace :: %s",
                      fault.what, fault.code, *fault.address != '\0' ? fault.address : "-", KM_VERSION_TEXT,
                      *fault.build != '\0' ? fault.build : "none", *fault.dump_path != '\0' ? fault.dump_path : "none",
                      lib::fmt::Lines(fault.stack));
}

}  // namespace

void InstallLastChanceHandler(const std::vector<std::string>& args) {
  // Beside the log: the folder of the log file, or the executable's, where
  // the default log file is.
  const std::string& logFile = args.size() >= 3 ? args[2] : std::string();
  const std::string directory =
      logFile.empty() ? lib::runtime::util::InvocationPath() : lib::runtime::util::DirName(logFile);
  platform::InstallLastChanceHandler(directory, "KestrelhausManager", reportFault);
}

lib::errors::Error Execute() {
  const std::vector<std::string> process_args = platform::ProcessArguments();
  if (process_args.size() < 2) return {};
  service::serviceImpl svc;
  const std::string& verb = process_args[1];
  // The verbs log their own failures; their errors stop here.
  if (verb == kServiceVerb) {
    // The service's first line: which program, which version.
    logger::Get().Info("main", "KestrelhausManager %s starting", KM_VERSION_TEXT);
    svc.RunService(verb);
  } else if (verb == "stopservice") {
    // Another's event under the stop event's name was left alone: nothing
    // was stopped, and the caller is told so.
    if (lib::errors::Error err = svc.SetNamedEvent(); err.As<utility::ForeignStopEventError>() != nullptr) {
      std::fprintf(stderr, "stopservice: %s: nothing was signalled, the service was not stopped\n",
                   err.Message().c_str());
      return err;
    }
  } else if (verb == "enableservice") {
    base::Ignore(svc.SetServiceStartupType(false));
  } else if (verb == "disableservice") {
    base::Ignore(svc.SetServiceStartupType(true));
  } else if (verb == kInstallConfigVerb) {
    return InstallConfig(process_args);
  }
  return {};
}

int Main(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == kStatusVerb) {
    // The status verb only reads: it writes no log, and its exit status
    // tells whether the agent core runs and is healthy.
    logger::Config quiet = ProcessLoggerConfig({});
    quiet.Destination = logger::kDiscard;
    // Already registered (a test's): that logger discards or logs as it was made to.
    base::Ignore(logger::Create(quiet));
    return status::Run(args);
  }
  // A logger of that name already registered is used as it is.
  base::Ignore(logger::Create(ProcessLoggerConfig(args)));
  if (lib::errors::Error err = Execute()) {
    logger::Get().Error("main", "Application_Error", "Unable to process Request %+v", err);
    // Only the install step returns an error (the package then fails
    // rather than leave a service without its configuration), and a stop
    // that found another's event under the stop event's name.
    return 1;
  }
  return 0;
}

}  // namespace entry
