// Named loggers kept in a process-wide registry. Each writes one text line
// per entry, with a fixed header (UTC time, host, service name, transaction
// ID, source location, level), to a size-rotated file, standard output,
// standard error or nowhere. Nothing here ends the process: Fatal is only a
// level.
//
//   logger::Get().Info(txID, "Monitoring Service :: %s ", name);
//   logger::Get().Error(txID, "Config_Error", "Config Initialization failed ... %+v", err);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/errors/errors.h"
#include "lib/fmt/fmt.h"
#include "lib/record/record.h"
#include "lib/runtime/logger/writer.h"

namespace lib::runtime::logger {

// A log level: its rank, the 6-character name printed in lines, and its
// JSON form.
struct LogLevel {
  int order = 0;
  std::string name;
  std::string value;

  bool operator==(const LogLevel&) const = default;
  std::string MarshalJSON() const { return value; }
  // Reads a raw JSON token; an unknown one gives INFO. Never fails.
  void UnmarshalJSON(std::string_view raw);
  static constexpr auto Fields() {
    return std::make_tuple(record::Field("order", "-", &LogLevel::order),
                           record::Field("name", "-", &LogLevel::name),
                           record::Field("value", "-", &LogLevel::value));
  }
};

extern const LogLevel kOff;
extern const LogLevel kFatal;
extern const LogLevel kError;
extern const LogLevel kWarn;
extern const LogLevel kInfo;
extern const LogLevel kDebug;
extern const LogLevel kTrace;

// Where a logger's lines go.
struct Destination {
  int order = 0;
  std::string value;

  bool operator==(const Destination&) const = default;
  std::string MarshalJSON() const { return value; }
  // Reads a raw JSON token; an unknown one gives FILE. Never fails.
  void UnmarshalJSON(std::string_view raw);
  static constexpr auto Fields() {
    return std::make_tuple(record::Field("order", "-", &Destination::order),
                           record::Field("value", "-", &Destination::value));
  }
};

extern const Destination kFile;
extern const Destination kStdout;
extern const Destination kStderr;
extern const Destination kDiscard;

// A logger's configuration. Empty or out-of-range fields take their
// defaults when the logger is created (and are written back into the
// logger's own copy).
struct Config {
  std::string Name;         // registry name; default the process name
  std::string FileName;     // default: <exe dir>/<process name>[-<name>].log
  int MaxSize = 0;          // megabytes; 20 when below 1
  int MaxAge = 0;           // days; 30 when below 1
  int MaxBackups = 0;       // 5 when below 1
  std::string ServiceName;  // default the process name
  std::string Filler;       // host field when the host name is unknown; "-"
  logger::LogLevel LogLevel;        // INFO when its name is empty
  logger::Destination Destination;  // FILE when its order is not 1 to 4
  int CallDepth = 0;                // 4 when 0 or less

  static constexpr auto Fields() {
    return std::make_tuple(record::Field("Name", "name", &Config::Name),
                           record::Field("FileName", "filename", &Config::FileName),
                           record::Field("MaxSize", "maxsize", &Config::MaxSize),
                           record::Field("MaxAge", "maxage", &Config::MaxAge),
                           record::Field("MaxBackups", "maxbackups", &Config::MaxBackups),
                           record::Field("ServiceName", "servicename", &Config::ServiceName),
                           record::Field("Filler", "filler", &Config::Filler),
                           record::Field("LogLevel", "logLevel", &Config::LogLevel),
                           record::Field("Destination", "destination", &Config::Destination),
                           record::Field("CallDepth", "CallDepth", &Config::CallDepth));
  }
};

// "dir/file.cpp" from a full path; a path with fewer than two '/' stays whole.
constexpr std::string_view ShortFile(std::string_view path) {
  const std::size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  const std::size_t prev = path.rfind('/', last - 1);
  if (prev == std::string_view::npos) return path;
  return path.substr(prev + 1);
}

// The place of a logging call as its header shows it: the file shortened by
// the compiler, so that an entry does not look for it at run time.
struct CallSite {
  consteval CallSite(std::source_location loc)  // NOLINT: converts implicitly, at the caller's place
      : file(ShortFile(loc.file_name())), line(loc.line()) {}
  std::string_view file;
  std::uint_least32_t line;
};

// The transaction ID of an entry, together with the place of the call that
// logs it (taken implicitly at the call site).
class Tx {
 public:
  Tx(const char* id, CallSite site = std::source_location::current()) : id_(id), site_(site) {}
  Tx(const std::string& id, CallSite site = std::source_location::current()) : id_(id), site_(site) {}
  Tx(std::string_view id, CallSite site = std::source_location::current()) : id_(id), site_(site) {}
  std::string_view Id() const { return id_; }
  const CallSite& Site() const { return site_; }

 private:
  std::string_view id_;
  CallSite site_;
};

class Log {
 public:
  virtual ~Log() = default;

  template <class... A>
  void Debug(Tx tx, std::string_view format, const A&... args) {
    Entry(kDebug, tx, 0, false, {}, format, args...);
  }
  template <class... A>
  void DebugWithLevel(Tx tx, int calldepth, std::string_view format, const A&... args) {
    Entry(kDebug, tx, calldepth, false, {}, format, args...);
  }
  template <class... A>
  void Error(Tx tx, std::string_view error_code, std::string_view format, const A&... args) {
    Entry(kError, tx, 0, true, error_code, format, args...);
  }
  template <class... A>
  void ErrorWithLevel(Tx tx, int calldepth, std::string_view error_code, std::string_view format,
                      const A&... args) {
    Entry(kError, tx, calldepth, true, error_code, format, args...);
  }
  template <class... A>
  void Fatal(Tx tx, std::string_view error_code, std::string_view format, const A&... args) {
    Entry(kFatal, tx, 0, true, error_code, format, args...);
  }
  template <class... A>
  void FatalWithLevel(Tx tx, int calldepth, std::string_view error_code, std::string_view format,
                      const A&... args) {
    Entry(kFatal, tx, calldepth, true, error_code, format, args...);
  }
  template <class... A>
  void Info(Tx tx, std::string_view format, const A&... args) {
    Entry(kInfo, tx, 0, false, {}, format, args...);
  }
  template <class... A>
  void InfoWithLevel(Tx tx, int calldepth, std::string_view format, const A&... args) {
    Entry(kInfo, tx, calldepth, false, {}, format, args...);
  }
  template <class... A>
  void Trace(Tx tx, std::string_view format, const A&... args) {
    Entry(kTrace, tx, 0, false, {}, format, args...);
  }
  template <class... A>
  void TraceWithLevel(Tx tx, int calldepth, std::string_view format, const A&... args) {
    Entry(kTrace, tx, calldepth, false, {}, format, args...);
  }
  template <class... A>
  void Warn(Tx tx, std::string_view format, const A&... args) {
    Entry(kWarn, tx, 0, false, {}, format, args...);
  }
  template <class... A>
  void WarnWithLevel(Tx tx, int calldepth, std::string_view format, const A&... args) {
    Entry(kWarn, tx, calldepth, false, {}, format, args...);
  }

  // The current destination.
  virtual std::shared_ptr<WriteCloser> GetWriter() = 0;
  // The effective level: the configured one, or INFO when its name is empty.
  virtual logger::LogLevel LogLevel() const = 0;
  // Closes the current destination and writes to `stream` from now on
  // (`stream` itself is never closed by the logger). The logger holds only
  // a shared lock while it writes, so entries of several tasks reach
  // `stream` at the same time, one whole line per Write: its Write must be
  // safe to call concurrently (the logger's own destinations are).
  virtual void SetWriter(std::shared_ptr<Writer> stream) = 0;
  // The logger's own copy of its configuration, defaults filled in.
  virtual logger::Config GetConfig() const = 0;

 protected:
  // `order` is the rank of the effective level: entries of a higher rank are
  // dropped before anything is formatted.
  explicit Log(int order) : order_(order) {}
  // Writes one entry whose level is on: the header (time, host, service
  // name, transaction ID, source location, level), then the message of
  // `format` and `args` (with `error_code` and a space in front when
  // `coded`), ended by a line feed unless the message has one.
  virtual void WriteEntry(const logger::LogLevel& level, const Tx& tx, int calldepth, bool coded,
                          std::string_view error_code, std::string_view format, std::span<const fmt::Arg> args) = 0;

 private:
  const int order_;

  template <class... A>
  void Entry(const logger::LogLevel& level, const Tx& tx, int calldepth, bool coded,
             std::string_view error_code, std::string_view format, const A&... args) {
    if (order_ < level.order) return;
    WriteEntry(level, tx, calldepth, coded, error_code, format, fmt::EraseArgs(args...));
  }
};

// Creates, configures and registers a logger. When the name is taken, the
// registered logger comes back with the error
// "LoggerAlreadyInitialized for name :: %s and File :: %s".
errors::Result<Log*> Create(Config config);
// The registered logger of that name (empty: the process name). An unknown
// process-name logger is created with all defaults; any other unknown name
// is a fault: throws std::runtime_error "logger with Name: %s does not exist".
Log& GetViaName(std::string_view name);
// The process logger.
Log& Get();
// Gives what runs during its life a registry of its own, which holds only
// the "Discard-Logger" at first (the process logger is made again on first
// use), and puts the previous registry back at its end: a test that creates
// named loggers starts from here, and a repeated run passes. The loggers of
// every registry live as long as the process (references handed out stay
// valid, and they go on writing where they wrote). Like a facility's
// install, it is meant for code that runs while no task logs.
struct Registry;

class [[nodiscard]] ScopedRegistry {
 public:
  ScopedRegistry();
  ~ScopedRegistry();
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;

 private:
  Registry* previous_;  // put back at the end
};

}  // namespace lib::runtime::logger
