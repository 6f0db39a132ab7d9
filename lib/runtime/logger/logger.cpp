#include "lib/runtime/logger/logger.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "lib/runtime/logger/rotating_file.h"
#include "lib/runtime/util/util.h"
#include "lib/timeutil/timeutil.h"
#include "platform/compiler.h"
#include "platform/shared_mutex.h"
#include "platform/stack.h"

namespace lib::runtime::logger {

// An entry is written when its level's order is not above the logger's, so at order 0 even FATAL
// (10) is dropped. The third member keeps its JSON quotes because UnmarshalJSON compares it with
// the raw token.
const LogLevel kOff{0, "OFF   ", "\"OFF\""};
const LogLevel kFatal{10, "FATAL ", "\"FATAL\""};
const LogLevel kError{20, "ERROR ", "\"ERROR\""};
const LogLevel kWarn{30, "WARN  ", "\"WARN\""};
const LogLevel kInfo{40, "INFO  ", "\"INFO\""};
const LogLevel kDebug{50, "DEBUG ", "\"DEBUG\""};
const LogLevel kTrace{60, "TRACE ", "\"TRACE\""};

// Equality covers both order and value, so chooseWriter recognises a destination only when both
// members match one of these.
const Destination kFile{1, "\"FILE\""};
const Destination kStdout{2, "\"STDOUT\""};
const Destination kStderr{3, "\"STDERR\""};
const Destination kDiscard{4, "\"DISCARD\""};

namespace {

constexpr int kDefaultCallDepth = 4;
constexpr std::int64_t kMegabyte = 1048576;

// The quotes of a JSON string stay: a raw token "info" with blanks around it becomes "INFO", still
// quoted.
std::string NormalizedToken(std::string_view raw) {
  return base::ToUpperAscii(base::Trim(raw, " \t\r\n"));
}

// Holds a stream that the logger must never close.
class nopCloser final : public WriteCloser {
 public:
  explicit nopCloser(std::shared_ptr<Writer> writer) : Writer_(std::move(writer)) {}
  errors::Error Write(std::string_view data) override { return Writer_->Write(data); }
  errors::Error Close() override { return {}; }

 private:
  std::shared_ptr<Writer> Writer_;
};

class DiscardWriter final : public Writer {
 public:
  errors::Error Write(std::string_view) override { return {}; }
};

// Borrows the stream and never closes it. Flushing on each write makes a line visible at once and
// brings a failed output to light here rather than at some later write.
class StdioWriter final : public Writer {
 public:
  explicit StdioWriter(std::FILE* stream) : stream_(stream) {}
  errors::Error Write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), stream_) != data.size() || std::fflush(stream_) != 0) {
      return errors::New("write to standard stream failed");
    }
    return {};
  }

 private:
  std::FILE* stream_;
};

// For a process named svc, the logger "Audit Log" gets svc-AuditLog.log and the logger svc gets
// svc.log, placed in the invocation directory unless that is ".".
std::string DefaultFileName(const std::string& name) {
  const std::string& process = util::ProcessName();
  std::string file = process;
  if (name != process) {
    std::string trimmed = name;
    trimmed.erase(std::remove(trimmed.begin(), trimmed.end(), ' '), trimmed.end());
    file += "-" + trimmed;
  }
  file += ".log";
  const std::string& dir = util::InvocationPath();
  if (dir == ".") return file;
  // The directory's own style decides: one backslash anywhere in it selects the backslash.
  const char sep = dir.find('\\') != std::string::npos ? '\\' : '/';
  return dir + sep + file;
}

class loggerImpl final : public Log {
 public:
  loggerImpl(Config config, const std::string& host_name)
      : Log(config.LogLevel.name.empty() ? kInfo.order : config.LogLevel.order),
        config_(std::move(config)),
        hostAndService_(host_name + ' ' + config_.ServiceName + ' '),
        callDepth_(config_.CallDepth > 0 ? config_.CallDepth : kDefaultCallDepth) {
    std::unique_lock lock(mutex_);
    chooseWriter();
  }

  // The caller shares ownership, so the object outlives a later SetWriter, though it has been
  // closed by then.
  std::shared_ptr<WriteCloser> GetWriter() override {
    std::shared_lock lock(mutex_);
    return writer_;
  }

  // Uses the same rule as order_, which does the filtering; the two must change together.
  logger::LogLevel LogLevel() const override {
    return config_.LogLevel.name.empty() ? kInfo : config_.LogLevel;
  }

  void SetWriter(std::shared_ptr<Writer> stream) override {
    std::unique_lock lock(mutex_);
    // Entries that hold a kept buffer use the writer without the lock: with
    // every buffer held here, none of them is under way.
    AllLineBuffers buffers(*this);
    // The writer being let go has nowhere to report a failed close.
    if (writer_) base::Ignore(writer_->Close());
    writer_ = std::make_shared<nopCloser>(std::move(stream));
  }

  // Needs no lock: config_ is changed only by chooseWriter, which runs only in the constructor. A
  // later SetWriter therefore does not show in the Destination returned.
  logger::Config GetConfig() const override { return config_; }

 protected:
  PLATFORM_HOT void WriteEntry(const logger::LogLevel& level, const Tx& tx, int calldepth, bool coded,
                               std::string_view error_code, std::string_view format,
                               std::span<const fmt::Arg> args) override {
    // The time of the call, read before anything else is touched.
    const timeutil::Time now = timeutil::Now();
    // The message is formatted straight into the line after the header.
    Line buffer(*this);
    std::string& line = buffer.Text();
    const int depth = callDepth_ + calldepth;
    // Room for the arguments' text beyond the format's own.
    constexpr std::size_t kArgumentsHint = 64;
    line.reserve(96 + hostAndService_.size() + tx.Id().size() + error_code.size() + 1 + format.size() +
                 kArgumentsHint);
    appendHeader(line, now, level, tx, depth);
    const std::size_t header_size = line.size();
    // Every argument is written with its CR and LF escaped, so that no value
    // from outside (a configuration value, a URL, a file's or a peer's text,
    // a system message) can start a line of its own: only what a value marks
    // as its own layout (a stack trace, an exception's lines) keeps its
    // line breaks.
    if (!coded) {
      fmt::AppendfvOneLine(line, format, args);
    } else {
      // The error code and the message format form one format.
      std::string joined;
      joined.reserve(error_code.size() + 1 + format.size());
      joined.append(error_code).append(" ").append(format);
      fmt::AppendfvOneLine(line, joined, args);
    }
    if (line.size() == header_size || line.back() != '\n') line += '\n';
    // The writer stays while this entry holds a kept buffer: it is swapped
    // only by whoever holds every kept buffer (SetWriter). With a buffer of
    // its own the entry takes the shared lock, which SetWriter holds
    // exclusively. Any number of lines may be handed over at once; each is
    // one write call.
    std::shared_lock lock(mutex_, std::defer_lock);
    if (!buffer.Kept()) lock.lock();
    // A line the writer cannot take is lost: the logger has no log of its own.
    if (writer_) base::Ignore(writer_->Write(line));
  }

 private:
  // Buffers for the lines being written, kept from one entry to the next
  // with what they have grown to: most entries then allocate nothing. An
  // entry takes a free one with an atomic exchange, or, when all are taken
  // (more entries at once than there are buffers), one of its own. Holding
  // a kept buffer also holds the writer in place: SetWriter swaps it only
  // once it holds every kept buffer itself (taken with acquire, given back
  // with release, so that an entry's use of the old writer is over before
  // it goes, and the next entry sees the new one). An entry with a buffer of
  // its own takes the shared lock instead, which SetWriter holds exclusively.
  static constexpr int kLineBuffers = 4;
  struct alignas(64) LineBuffer {  // one cache line each: writers on other processors take others
    std::atomic<bool> taken{false};
    std::string text;
  };

  // Index of a buffer now taken, or -1 when none is free.
  int takeLineBuffer() {
    for (int i = 0; i < kLineBuffers; ++i) {
      // Looked at before it is taken: a buffer in use costs no write.
      std::atomic<bool>& taken = lineBuffers_[i].taken;
      if (!taken.load(std::memory_order_relaxed) && !taken.exchange(true, std::memory_order_acquire)) return i;
    }
    return -1;
  }

  // Empties the buffer (a large one is let go) and frees it.
  void giveLineBuffer(int index) {
    // Lines beyond this leave no buffer of their size behind.
    constexpr std::size_t kKeptBytes = 4096;
    LineBuffer& buffer = lineBuffers_[index];
    if (buffer.text.capacity() > kKeptBytes) {
      std::string().swap(buffer.text);
    } else {
      buffer.text.clear();
    }
    buffer.taken.store(false, std::memory_order_release);
  }

  // Every kept buffer, taken as the entries that hold them give them back,
  // and freed at its end: meanwhile no entry with a kept buffer is under way.
  class AllLineBuffers {
   public:
    explicit AllLineBuffers(loggerImpl& log) : log_(log) {
      for (LineBuffer& buffer : log_.lineBuffers_) {
        while (buffer.taken.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
      }
    }
    ~AllLineBuffers() {
      for (LineBuffer& buffer : log_.lineBuffers_) buffer.taken.store(false, std::memory_order_release);
    }
    AllLineBuffers(const AllLineBuffers&) = delete;
    AllLineBuffers& operator=(const AllLineBuffers&) = delete;

   private:
    loggerImpl& log_;
  };

  // The line of one entry, handed back when the entry ends, however it ends.
  class Line {
   public:
    explicit Line(loggerImpl& log) : log_(log), index_(log.takeLineBuffer()) {}
    ~Line() {
      if (index_ >= 0) log_.giveLineBuffer(index_);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    std::string& Text() { return index_ >= 0 ? log_.lineBuffers_[index_].text : own_; }
    bool Kept() const { return index_ >= 0; }

   private:
    loggerImpl& log_;
    const int index_;
    std::string own_;
  };

  // "2025/06/18 17:54:36." is at most this long.
  static constexpr std::size_t kSecondTextMax = 32;

  static char* Put(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
  }

  // "2025/06/18 17:54:36.123456 <host> <service> <tx> <file>:<line>: <LEVEL> ",
  // written in one piece: the line grows once, by as much as the header can
  // take, and is cut back to what it took.
  void appendHeader(std::string& out, const timeutil::Time& now, const logger::LogLevel& level, const Tx& tx,
                    int depth) const {
    Place place;
    placeOf(tx, depth, place);
    const std::size_t start = out.size();
    // The fields at their longest, and the six spaces and colons between them.
    out.resize(start + kSecondTextMax + fmt::kZeroPaddedMax + hostAndService_.size() + tx.Id().size() +
               place.file.size() + fmt::kZeroPaddedMax + level.name.size() + 6);
    char* p = out.data() + start;
    p = writeTime(p, now);
    p = Put(p, hostAndService_);
    p = Put(p, tx.Id());
    *p++ = ' ';
    if (place.file.empty()) {
      p = Put(p, "????:0:");
    } else {
      p = Put(p, place.file);
      *p++ = ':';
      p = fmt::WriteZeroPadded(p, place.line, 0);
      *p++ = ':';
    }
    *p++ = ' ';
    p = Put(p, level.name);
    *p++ = ' ';
    out.resize(static_cast<std::size_t>(p - out.data()));
  }

  // "2025/06/18 17:54:36.123456 ". The text up to the second changes once a
  // second: each thread keeps the last one it wrote (plain bytes, so that
  // nothing is left to destroy when a thread ends).
  static char* writeTime(char* p, const timeutil::Time& now) {
    struct SecondText {
      std::int64_t second = std::numeric_limits<std::int64_t>::min();
      std::size_t size = 0;
      char text[kSecondTextMax] = {};
    };
    static thread_local SecondText last;
    if (now.Unix() != last.second) {
      std::string text;
      timeutil::AppendCivil(text, now.ToCivil(), '/', ' ', ':');
      text += '.';
      last.size = std::min(text.size(), sizeof last.text);
      std::memcpy(last.text, text.data(), last.size);
      last.second = now.Unix();
    }
    p = Put(p, std::string_view(last.text, last.size));
    p = fmt::WriteZeroPadded(p, now.Nanosecond() / 1000, 6);
    *p++ = ' ';
    return p;
  }

  // A source place of a header; `file` is empty when it is unknown. Not
  // copied: `file` may point into `found`.
  struct Place {
    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    std::string_view file;
    std::int64_t line = 0;
    std::string found;  // holds the file name that a stack walk found
  };

  // The place `depth` levels up: 4 is the code that called the logging
  // operation, each further level its caller.
  static void placeOf(const Tx& tx, int depth, Place& place) {
    if (depth < kDefaultCallDepth) {
      // Inside the logger itself.
      constexpr CallSite here = std::source_location::current();
      place.file = here.file;
      place.line = here.line;
    } else if (depth > kDefaultCallDepth) {
      callerOf(tx, depth - kDefaultCallDepth, place);
    } else {
      place.file = tx.Site().file;
      place.line = tx.Site().line;
    }
  }

  // Walks the stack from the frame of the logging call `levels` frames up;
  // leaves `place` unknown when the walk does not get there.
  static void callerOf(const Tx& tx, int levels, Place& place) {
    const platform::StackAddresses stack = platform::CaptureStack(0, 64);
    const std::string_view want = tx.Site().file;
    for (std::size_t i = 0; i < stack.size(); ++i) {
      const platform::Frame f = platform::ResolveFrame(stack[i]);
      if (f.line != static_cast<int>(tx.Site().line) || ShortFile(f.file) != want) continue;
      const std::size_t target = i + static_cast<std::size_t>(levels);
      if (target >= stack.size()) return;
      const platform::Frame up = platform::ResolveFrame(stack[target]);
      if (up.file.empty()) return;
      place.found = std::string(ShortFile(up.file));
      place.file = place.found;
      place.line = up.line;
      return;
    }
  }

  // Chooses the writer from the destination; the caller holds the lock.
  void chooseWriter() {
    // As in SetWriter: the writer being let go has nowhere to report to.
    if (writer_) base::Ignore(writer_->Close());
    writer_.reset();
    const Destination& d = config_.Destination;
    // Written back into config_, so GetConfig reports the destination really used. The three file
    // limits below are treated alike, but only for a file destination.
    if (d.order < 1 || d.order > 4) config_.Destination = kFile;
    if (config_.Destination == kStdout) {
      writer_ = std::make_shared<nopCloser>(std::make_shared<StdioWriter>(stdout));
    } else if (config_.Destination == kStderr) {
      writer_ = std::make_shared<nopCloser>(std::make_shared<StdioWriter>(stderr));
    } else if (config_.Destination == kFile) {
      if (config_.MaxSize < 1) config_.MaxSize = 20;
      if (config_.MaxAge < 1) config_.MaxAge = 30;
      if (config_.MaxBackups < 1) config_.MaxBackups = 5;
      RotatingFileOptions options;
      options.filename = config_.FileName;
      // kMegabyte is 64 bits wide, so the product is too: 20 gives 20971520, and 4096 would
      // already overflow 32 bits.
      options.max_size_bytes = config_.MaxSize * kMegabyte;
      options.max_age_days = config_.MaxAge;
      options.max_backups = config_.MaxBackups;
      options.compress = true;
      // Not wrapped in a nopCloser, unlike the others: the logger owns this file, and SetWriter's
      // Close must reach it.
      writer_ = std::make_shared<RotatingFile>(std::move(options));
    } else {
      writer_ = std::make_shared<nopCloser>(std::make_shared<DiscardWriter>());
    }
  }

  logger::Config config_;
  // What every entry reads, kept together.
  const std::string hostAndService_;  // "<host> <service> " of every header
  const int callDepth_;               // the configured depth (4 when unset)
  mutable platform::SharedMutex mutex_;
  std::shared_ptr<WriteCloser> writer_;
  LineBuffer lineBuffers_[kLineBuffers];
};

// Fills the defaults that do not depend on the destination.
void ApplyDefaults(Config& config) {
  if (config.Name.empty()) config.Name = util::ProcessName();
  // Needs Name filled first, because the default file name is derived from it.
  if (config.FileName.empty()) config.FileName = DefaultFileName(config.Name);
  if (config.ServiceName.empty()) config.ServiceName = util::ProcessName();
  if (config.Filler.empty()) config.Filler = "-";
}

}  // namespace

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<loggerImpl>, std::less<>> nameToLogger;

  // The discarding logger is registered before anything else, so GetViaName finds it without a
  // Create, and a Create under its name reports it as already initialised.
  Registry() {
    Config discard;
    discard.Name = "Discard-Logger";
    discard.Destination = kDiscard;
    ApplyDefaults(discard);
    nameToLogger.emplace(discard.Name, std::make_unique<loggerImpl>(discard, util::Hostname(discard.Filler)));
  }
};

namespace {

// The registry in use: the process's own, or a ScopedRegistry's. Every
// registry lives as long as the process, so that references to its loggers
// stay valid once a scope has put the previous one back.
std::atomic<Registry*> current{nullptr};

Registry& registry() {
  if (Registry* r = current.load(std::memory_order_acquire)) return *r;
  static Registry* const own = new Registry();
  Registry* expected = nullptr;
  current.compare_exchange_strong(expected, own, std::memory_order_acq_rel);
  return *current.load(std::memory_order_acquire);
}

}  // namespace

void LogLevel::UnmarshalJSON(std::string_view raw) {
  const std::string token = NormalizedToken(raw);
  for (const logger::LogLevel* l : {&kOff, &kFatal, &kError, &kWarn, &kInfo, &kDebug, &kTrace}) {
    // The stored values include quotes, so a bare word without them matches nothing and falls to
    // the default.
    if (token == l->value) {
      *this = *l;
      return;
    }
  }
  *this = kInfo;
}

void Destination::UnmarshalJSON(std::string_view raw) {
  const std::string token = NormalizedToken(raw);
  for (const logger::Destination* d : {&kFile, &kStdout, &kStderr, &kDiscard}) {
    if (token == d->value) {
      *this = *d;
      return;
    }
  }
  *this = kFile;
}

errors::Result<Log*> Create(Config config) {
  Registry& r = registry();
  // Filled ahead of ApplyDefaults because the lookup below already needs the final name.
  if (config.Name.empty()) config.Name = util::ProcessName();
  // Held until the logger is registered, so two simultaneous calls for one name cannot both build
  // a logger.
  std::lock_guard<std::mutex> lock(r.mu);
  if (auto it = r.nameToLogger.find(config.Name); it != r.nameToLogger.end()) {
    // Names the file this call asked for, which may differ from the one the registered logger
    // writes to.
    const std::string file = config.FileName.empty() ? DefaultFileName(config.Name) : config.FileName;
    return {it->second.get(),
            errors::Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s", config.Name, file)};
  }
  ApplyDefaults(config);
  const std::string host = util::Hostname(config.Filler);
  auto logger = std::make_unique<loggerImpl>(config, host);
  // Taken before the move; the registry keeps ownership and the caller must not delete it.
  Log* result = logger.get();
  r.nameToLogger.emplace(config.Name, std::move(logger));
  return {result, {}};
}

Log& GetViaName(std::string_view name) {
  const std::string& process = util::ProcessName();
  if (name.empty()) name = process;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (auto it = r.nameToLogger.find(name); it != r.nameToLogger.end()) return *it->second;
  }
  if (name != process) {
    throw std::runtime_error(fmt::Sprintf("logger with Name: %s does not exist", name));
  }
  // Another task may have made it meanwhile: then that one comes back.
  auto [made, taken] = Create(Config{});
  base::Ignore(taken);
  return *made;
}

// Each call takes the registry's mutex and searches the map; frequent users can keep the
// reference.
Log& Get() { return GetViaName(util::ProcessName()); }

ScopedRegistry::ScopedRegistry() : previous_(&registry()) {
  // Kept, and reachable, for the rest of the process: see `current`.
  static auto* const made = new std::vector<std::unique_ptr<Registry>>();
  made->push_back(std::make_unique<Registry>());
  current.store(made->back().get(), std::memory_order_release);
}

ScopedRegistry::~ScopedRegistry() { current.store(previous_, std::memory_order_release); }

}  // namespace lib::runtime::logger
