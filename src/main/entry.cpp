#include "src/main/entry.h"

#include <cstdio>

#include "base/version.h"
#include "lib/fmt/fmt.h"
#include "lib/runtime/logger/logger.h"
#include "lib/runtime/util/util.h"
#include "platform/crash.h"
#include "platform/host.h"
#include "src/main/install_config.h"
#include "src/service/service_windows.h"
#include "src/status/status.h"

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
  config.ServiceName = KM_PRODUCT_NAME;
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
  platform::InstallLastChanceHandler(directory, KM_PRODUCT_NAME, reportFault);
}

namespace {

// How the process ends (status has its own rule for 0 and 1).
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotReported = 3;

// An administrative verb's result as its exit status, with the line that
// says what went wrong on standard error.
int verbExit(const std::string& verb, const lib::errors::Error& err) {
  if (!err) return kExitDone;
  logger::Get().Error("main", "Application_Error", "Unable to process Request %+v", err);
  const auto* failure = err.As<service::VerbError>();
  const std::string line = failure != nullptr ? failure->Line() : err.Message();
  std::fprintf(stderr, "%s: %s\n", verb.c_str(), line.c_str());
  return failure != nullptr && failure->Outcome() == service::VerbOutcome::kNotReported ? kExitNotReported
                                                                                         : kExitFailed;
}

int showHelp(const std::vector<std::string>&) {
  const std::string text = Usage();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return kExitDone;
}

// How a verb takes its arguments.
enum class Takes {
  kPaths,     // [<log file> [<config file>]]: an option among them is a usage error
  kAsGiven,   // its own arguments, checked by the verb (or by no one: the SCM's and the installer's)
};

// The command line: one entry per verb, compared with argument 1 exactly,
// with what the verb runs; a new verb is one entry. The usage text is made
// from the entries with a summary; those without are no operator's verbs
// (the installer's step) or another name of one that is listed.
struct Verb {
  const char* name;
  const char* arguments;  // as the usage shows them
  const char* summary;    // nullptr: not in the usage
  Takes takes;
  bool processLog;  // writes the process log (argument 2, else the default file)
  int (*run)(const std::vector<std::string>& args);
};

constexpr const char* kPathArguments = "[<log file> [<config file>]]";

using Args = std::vector<std::string>;

constexpr Verb kVerbs[] = {
    {"stopservice", kPathArguments, "signal the service's stop event: the service stops itself", Takes::kPaths, true,
     [](const Args& args) { return verbExit(args[1], service::serviceImpl(args).SetNamedEvent()); }},
    {"enableservice", kPathArguments, "startup type automatic (delayed start)", Takes::kPaths, true,
     [](const Args& args) { return verbExit(args[1], service::serviceImpl(args).SetServiceStartupType(false)); }},
    {"disableservice", kPathArguments, "startup type disabled (a running service runs on)", Takes::kPaths, true,
     [](const Args& args) { return verbExit(args[1], service::serviceImpl(args).SetServiceStartupType(true)); }},
    {"status", "[--json]", "the manager, the agent core, the health file and the restart budget", Takes::kAsGiven,
     false,
     [](const Args& args) {
       // The status verb only reads: it writes no log. A logger already
       // registered (a test's) discards or logs as it was made to.
       logger::Config quiet = ProcessLoggerConfig({});
       quiet.Destination = logger::kDiscard;
       base::Ignore(logger::Create(quiet));
       return status::Run(args);
     }},
    {"help", "", "this text (also --help, -h and /?)", Takes::kAsGiven, false, showHelp},
    {"--help", "", nullptr, Takes::kAsGiven, false, showHelp},
    {"-h", "", nullptr, Takes::kAsGiven, false, showHelp},
    {"/?", "", nullptr, Takes::kAsGiven, false, showHelp},
    {kServiceVerb, "<log file> <config file>", "run as the service (the Service Control Manager starts it so)",
     Takes::kAsGiven, true,
     [](const Args& args) {
       service::serviceImpl svc(args);
       // The service's first line: which program, which version.
       logger::Get().Info("main", KM_PRODUCT_NAME " %s starting", KM_VERSION_TEXT);
       svc.RunService(args[1]);
       return kExitDone;
     }},
    {kInstallConfigVerb, "", nullptr, Takes::kAsGiven, true,
     [](const Args& args) {
       // The package then fails rather than leave a service without its
       // configuration.
       if (lib::errors::Error err = InstallConfig(args)) {
         logger::Get().Error("main", "Application_Error", "Unable to process Request %+v", err);
         return kExitFailed;
       }
       return kExitDone;
     }},
};

const Verb* findVerb(const std::string& name) {
  for (const Verb& verb : kVerbs) {
    if (name == verb.name) return &verb;
  }
  return nullptr;
}

int usageError() {
  const std::string text = Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  return kExitUsage;
}

}  // namespace

std::string Usage() {
  std::string text = "Usage: " KM_PRODUCT_EXE " <verb> [<arguments>]\n\n";
  for (const Verb& verb : kVerbs) {
    if (verb.summary == nullptr) continue;
    const std::string call = *verb.arguments != '\0' ? std::string(verb.name) + " " + verb.arguments : verb.name;
    text += lib::fmt::Sprintf("  %-44s %s\n", call, verb.summary);
  }
  text +=
      "\nThe administrative verbs need an elevated administrator and report each action to the agent service.\n"
      "Without a configuration file they take the one on the manager service's registered command line;\n"
      "without a log file they log to " KM_PRODUCT_EXE ".log beside this executable.\n"
      "\nExit status: 0 done and reported (status: the manager service and the agent core run, and it is healthy);\n"
      "1 failed (status: anything else); 2 usage error; 3 done, but its report to the agent service failed.\n";
  return text;
}

int Main(const std::vector<std::string>& args) {
  const Verb* verb = args.size() >= 2 ? findVerb(args[1]) : nullptr;
  if (verb == nullptr) return usageError();
  if (verb->takes == Takes::kPaths) {
    // A help form after the verb asks for the usage (and must not act); any
    // other option is no path.
    for (std::size_t i = 2; i < args.size(); ++i) {
      const Verb* asked = findVerb(args[i]);
      if (asked != nullptr && asked->run == showHelp) return showHelp(args);
      if (args[i].starts_with("-")) return usageError();
    }
  }
  // A logger of that name already registered is used as it is.
  if (verb->processLog) base::Ignore(logger::Create(ProcessLoggerConfig(args)));
  return verb->run(args);
}

}  // namespace entry
