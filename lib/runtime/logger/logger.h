// Named loggers kept in a process-wide registry. Each writes one text line
// per entry, with a fixed header (UTC time, host, service name, transaction
// ID, source location, level), to a size-rotated file, standard output,
// standard error or nowhere. Nothing here ends the process: Fatal is only a
// level.
//
//   logger::Get().Info(txID, "Monitoring Service :: %s ", name);
//   logger::Get().Error(txID, "Config_Error", "Config Initialization failed ... %+v", err);
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <source_location>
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

// The transaction ID of an entry, together with the place of the call that
// logs it (taken implicitly at the call site).
class Tx {
 public:
  Tx(const char* id, std::source_location loc = std::source_location::current()) : id_(id), loc_(loc) {}
  Tx(const std::string& id, std::source_location loc = std::source_location::current())
      : id_(id), loc_(loc) {}
  Tx(std::string_view id, std::source_location loc = std::source_location::current()) : id_(id), loc_(loc) {}
  std::string_view Id() const { return id_; }
  const std::source_location& Location() const { return loc_; }

 private:
  std::string_view id_;
  std::source_location loc_;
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
  // Rank of the effective level; entries of a higher rank are dropped
  // before anything is formatted.
  virtual int EffectiveOrder() const = 0;
  // Starts an entry's line in `line`: room for a message of about
  // `message_hint` bytes, then the header (time, host, service name,
  // transaction ID, source location, level).
  virtual void AppendHeader(std::string& line, const logger::LogLevel& level, const Tx& tx, int calldepth,
                            std::size_t message_hint) = 0;
  // Ends the line whose message follows the first `header_size` bytes with a
  // line feed (unless the message has one) and writes it.
  virtual void WriteLine(std::string& line, std::size_t header_size) = 0;

 private:
  // Buffers for the lines being written, kept from one entry to the next
  // with what they have grown to: most entries then allocate nothing. An
  // entry takes a free one with an atomic exchange, or, when all are taken
  // (more entries at once than there are buffers), one of its own.
  static constexpr int kLineBuffers = 4;
  struct alignas(64) LineBuffer {  // one cache line each: writers on other processors take others
    std::atomic<bool> taken{false};
    std::string text;
  };
  // Index of a buffer now taken, or -1 when none is free.
  int TakeLineBuffer();
  // Empties the buffer (a large one is let go) and frees it.
  void GiveLineBuffer(int index);
  // The line of one entry, handed back when the entry ends, however it ends.
  class Line {
   public:
    explicit Line(Log& log) : log_(log), index_(log.TakeLineBuffer()) {}
    ~Line() {
      if (index_ >= 0) log_.GiveLineBuffer(index_);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    std::string& Text() { return index_ >= 0 ? log_.lineBuffers_[index_].text : own_; }

   private:
    Log& log_;
    const int index_;
    std::string own_;
  };
  LineBuffer lineBuffers_[kLineBuffers];

  template <class... A>
  void Entry(const logger::LogLevel& level, const Tx& tx, int calldepth, bool coded,
             std::string_view error_code, std::string_view format, const A&... args) {
    if (EffectiveOrder() < level.order) return;
    // The message is formatted straight into the line after the header.
    Line buffer(*this);
    std::string& line = buffer.Text();
    AppendHeader(line, level, tx, calldepth, format.size() + error_code.size() + 1);
    const std::size_t header_size = line.size();
    if (!coded) {
      fmt::Appendf(line, format, args...);
    } else {
      // The error code and the message format form one format.
      std::string joined;
      joined.reserve(error_code.size() + 1 + format.size());
      joined.append(error_code).append(" ").append(format);
      fmt::Appendf(line, joined, args...);
    }
    WriteLine(line, header_size);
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
// Takes the logger of that name out of the registry, so that the next Create
// of the name makes a fresh one: a test that creates named loggers starts
// from here, and a repeated run passes. The logger itself lives on for the
// rest of the process (references handed out stay valid, and it goes on
// writing where it wrote). An unknown name is no error.
void Drop(std::string_view name);

}  // namespace lib::runtime::logger
