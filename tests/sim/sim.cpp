// How the simulation runs, and why so.
//
// One thread, one schedule. The real healthMonitorImpl::Track runs on the
// calling thread with the simulation's clock installed; every wait it makes
// (the start delay, the 17-minute period, the read retries, the adapter's
// settle and poll waits) is a step: the world advances virtual time to the
// wait's end, applying its events in time order on the way (the agent core
// writes its file, changes its behaviour, a scanner holds a file, the clock
// is stepped, the manager is killed or stopped). Nothing races, so a seed
// gives the same run byte for byte.
//
// The service monitor runs as its real per-check code (serviceMonitorImpl::
// track: status, claim, start) at the cadence of its loop (3 minutes while
// the agent core is fine, doubling while it is not), called by the world in
// between the health monitor's waits; its own waits (the adapter's start
// attempts) are nested steps. A start by the service monitor that is under
// way when a health verdict comes is modelled by the world holding the
// in-progress claim for the service monitor for a few seconds around the
// verdict. Running its Track on a second thread under a baton would give the
// same interleavings at the cost of a thread hand-over per wait, which is
// slower than the whole of the rest of a simulated day.
//
// A kill of the manager is a value thrown out of a wait (only out of the
// outermost one, and never while unwinding): Track unwinds, the monitor is
// destroyed, and a new one starts from what is on disk, as the service's
// recovery would start a new process. The in-progress flag of the process
// is cleared then, as a new process has it clear.
//
// Files: the health file lives in memory (the agent writes it by rename or in
// place; a read during an in-place write sees the part written); reads of it
// and of the ledger go through the monitor's JSON reader, which decodes with
// the real decoder and answers refusals as the real reader does. The ledger
// itself is a real file in a scratch install directory (on /dev/shm when
// there is one), written by the real crash-safe replace; a refused write is
// the ledger's folder gone for the duration of the write.
#include "tests/sim/sim.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "apimodel/agent/err/err.h"
#include "base/installable.h"
#include "lib/json/json.h"
#include "lib/runtime/logger/logger.h"
#include "lib/timeutil/timeutil.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/file_internal.h"
#include "src/conf/conf.h"
#include "src/monitor/monitor_health.h"
#include "src/monitor/monitor_service.h"
#include "src/service/manager/manager_windows.h"
#include "tests/fakes/fake_event_log.h"
#include "tests/fakes/fake_process.h"
#include "tests/fakes/fake_scm.h"
#include "tests/fakes/flaky_reader.h"

namespace sim {
namespace {

using lib::timeutil::Time;

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kSec = 1000 * kMs;
constexpr std::int64_t kMin = 60 * kSec;
constexpr std::int64_t kHour = 60 * kMin;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kPeriod = 17 * kMin;
constexpr std::int64_t kWallStart = 1704067200LL * kSec;  // 2024-01-01T00:00:00Z

constexpr const char* kAgent = "Kestrelhaus";
constexpr const char* kAgentExe = "C:\\Program Files\\Kestrelhaus\\bin\\agent.exe";
constexpr const char* kInProgressPrefix = "Restart already in progress : ";
constexpr std::size_t kTraceSize = 50;

// Thrown out of a wait: the manager's process ends there.
struct ManagerKilled {};
// Thrown out of a wait at the end of the scheduled days.
struct RunOver {};

// splitmix64: small, fast, and the same on every system.
class Prng {
 public:
  explicit Prng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  bool Chance(double p) { return Unit() < p; }
  // Uniform in [lo, hi].
  std::int64_t Between(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  // Exponentially distributed with this mean, at least 1 ns.
  std::int64_t Exp(std::int64_t mean) {
    const double u = 1.0 - Unit();
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(-std::log(u) * static_cast<double>(mean)));
  }

 private:
  std::uint64_t s_;
};

enum class Ev {
  kAgentWrite,
  kAgentMode,
  kClockJump,
  kServiceCheck,
  kServiceClaim,
  kServiceRelease,
  kHealthFault,
  kSenderMode,
  kDayEnd,
  kKill,
  kStop,
};

struct Event {
  std::int64_t at;  // monotonic virtual time
  std::uint64_t seq;
  Ev kind;
  std::int64_t arg = 0;
  bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

// What the agent core does with its time.
enum class Mode {
  kHealthy,
  kHung,
  kIgnoresStop,
  kAsksRestart,
  kExits,
  kSlowStop,
  kSlowStart,
  kStuckPending,
  kDisabled,
  kDeleted
};
const char* ModeName(Mode m) {
  static constexpr const char* kNames[] = {"healthy",   "hung",       "hung-ignores-stop", "asks-restart", "exits",
                                           "slow-stop", "slow-start", "stuck-pending",     "disabled",     "deleted"};
  return kNames[static_cast<int>(m)];
}

// A window of time during which a file is refused with a system code.
struct Refusal {
  std::int64_t until = -1;
  int code = 0;
};

// One verdict of the health monitor, from its first read of the health file
// to its next period wait (or the kill or stop that cut it).
struct Verdict {
  std::int64_t id = 0;
  std::int64_t first_read = 0;
  // The world's own view at the first read: a read within the retry window
  // will find the file whole, fresh and without a recommendation, and no
  // clock step, write or fault came meanwhile (`disturbed`).
  bool expect_healthy = false;
  bool disturbed = false;
  // The first whole read: the file's write time (monotonic).
  bool read_whole = false;
  std::int64_t file_written = 0;
  bool hang_visible = false;
  bool agent_hung = false;
  bool budget_left = false;
  bool claim_free = true;
  bool restarted = false;
  bool agent_stuck = false;  // at the stop, it would not stop
  bool ended = false;        // its process ended during the verdict (ended, or exited)
  int ordinal = 0;
  std::int64_t window_at_stop = 0;
  int fourth_reports = 0;
};

class World;
World* g_world = nullptr;

// The clock of the whole simulated process (platform::ClockFacility).
class SimClock final : public platform::Clock {
 public:
  std::int64_t NowUnixNanos() override;
  void Sleep(std::int64_t nanos) override;
  bool Wait(std::int64_t nanos, const std::stop_token& stop) override;
};

// The health monitor's JSON reader: the health file from memory, the ledger
// from disk, each with the world's refusals.
class SimReader final : public lib::json::DeserializerJSON {
 public:
  lib::errors::Error ReadFile(lib::json::Decodable target, const std::string& path) const override;
  lib::errors::Error ReadString(lib::json::Decodable target, std::string_view data) const override {
    return real_.ReadString(target, data);
  }
  lib::json::deserializerJSONImpl real_;
};

// The agent service as the monitors' senders reach it.
class SimSender final : public communication::Service {
 public:
  explicit SimSender(bool health) : health_(health) {}
  lib::errors::Error Send(const std::string& tx, const communication::Payload& payload) override;

 private:
  bool health_;
};

// The log's lines go into the trace.
class TraceWriter final : public lib::runtime::logger::Writer {
 public:
  lib::errors::Error Write(std::string_view data) override;
};
class DiscardWriter final : public lib::runtime::logger::Writer {
 public:
  lib::errors::Error Write(std::string_view) override { return {}; }
};

class World {
 public:
  explicit World(const Options& o) : options_(o), rng_(o.seed) {}

  Result Run();

  // The clock's side.
  std::int64_t Wall() const { return kWallStart + mono_ + offset_; }
  std::int64_t OnNow() {
    if (ledger_away_) RestoreLedgerFolder();
    return Wall();
  }
  void Advance(std::int64_t nanos, const std::stop_token* stop);

  // The reader's side.
  lib::errors::Error Read(lib::json::Decodable target, const std::string& path) {
    return path == health_path_ ? ReadHealth(target, path) : ReadLedger(target, path);
  }
  lib::errors::Error ReadHealth(lib::json::Decodable target, const std::string& path);
  lib::errors::Error ReadLedger(lib::json::Decodable target, const std::string& path);
  // The sender's side.
  lib::errors::Error Send(bool health, const communication::Payload& payload);
  void Trace(std::string_view line);
  // Before the ledger's bytes are written.
  void BeforeLedgerWrite();
  void RestoreLedgerFolder();

 private:
  // ---- the world's events
  void Schedule(std::int64_t at, Ev kind, std::int64_t arg = 0) { queue_.push(Event{at, seq_++, kind, arg}); }
  void Handle(const Event& e);
  void Count(const std::string& what, std::int64_t n = 1) { result_.counts[what] += n; }
  void Note(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // ---- the agent core
  void SetUpAgent();
  void AgentWrite(bool in_place);
  void NewMode(Mode m);
  bool Writes() const {
    return alive_ && (mode_ == Mode::kHealthy || mode_ == Mode::kAsksRestart || mode_ == Mode::kSlowStop);
  }
  void OnStop(fakes::FakeService& s);
  void RecordRestart();
  void OnStart(fakes::FakeService& s);
  void OnQuery(fakes::FakeService& s);
  void OnTerminate(std::uint32_t pid);
  void ProcessGone(fakes::FakeService& s);

  // ---- the manager
  void RunManager();
  void Downtime(std::int64_t nanos);
  void ServiceCheck();
  void CloseVerdict(const char* cut);
  bool PredictHealthy(std::int64_t t0);

  // ---- invariants
  void CheckLedger(const char* where, bool full = false);
  void Violation(const std::string& invariant, const std::string& detail);

  const Options options_;
  Prng rng_;
  Result result_;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> queue_;
  std::uint64_t seq_ = 0;
  std::int64_t mono_ = 0;
  std::int64_t offset_ = 0;
  std::int64_t end_ = 0;
  std::int64_t step_ = 0;
  int depth_ = 0;

  // The trace of the last events and log lines.
  std::array<std::string, kTraceSize> trace_;
  std::size_t trace_next_ = 0;
  std::size_t trace_count_ = 0;

  // Facilities.
  SimClock clock_;
  fakes::FakeScm scm_;
  fakes::FakeProcessRunner processes_;
  fakes::FakeEventLog events_;
  std::shared_ptr<SimReader> reader_ = std::make_shared<SimReader>();
  std::shared_ptr<SimSender> health_sender_ = std::make_shared<SimSender>(true);
  std::shared_ptr<SimSender> service_sender_ = std::make_shared<SimSender>(false);
  std::string health_path_;
  std::string ledger_path_;
  std::string log_dir_;

  // The agent core.
  Mode mode_ = Mode::kHealthy;
  Mode next_start_mode_ = Mode::kHealthy;
  bool alive_ = false;
  std::uint32_t pid_ = 0;
  std::uint32_t next_pid_ = 1000;
  bool stop_pending_ = false;        // a stop was taken and is under way
  std::int64_t stop_done_at_ = -1;   // a slow stop ends then
  std::int64_t start_done_at_ = -1;  // a slow start ends then
  std::int64_t ended_at_ = -1;       // its process was ended...
  std::int64_t ended_seen_at_ = -1;  // ... and the SCM sees it then
  std::int64_t disabled_until_ = -1;
  int disabled_code_ = 1058;  // 1058 disabled, 1060 deleted
  bool sticky_ = false;       // a bad mode that comes back after each restart
  std::int64_t write_gen_ = 0;
  // The health file.
  bool health_exists_ = false;
  std::string health_text_;
  std::int64_t health_written_ = 0;  // monotonic time of its last whole write
  std::int64_t health_ts_ = 0;       // its timestamp (wall)
  bool health_restart_ = false;
  std::string torn_text_;
  std::int64_t torn_until_ = -1;
  Refusal health_refusal_;
  Refusal ledger_refusal_;

  // The manager's process, and which one it is.
  bool up_ = false;
  std::int64_t life_ = 0;
  // Each process has an adapter of its own, whose flag starts clear.
  std::unique_ptr<manager::Manager> adapter_;
  std::unique_ptr<monitor::healthMonitorImpl> health_;
  std::unique_ptr<monitor::serviceMonitorImpl> service_;
  std::optional<std::stop_source> stop_source_;
  std::optional<manager::InProgressClaim> service_claim_;
  bool first_wait_ = false;
  int service_wait_ = 1;
  int sender_mode_ = 0;  // 0 reachable, 1 refusing, 2 hanging
  bool ledger_away_ = false;
  bool ledger_refuse_next_write_ = false;

  // The checker's records.
  std::optional<Verdict> verdict_;
  std::int64_t verdicts_ = 0;
  std::optional<std::int64_t> prev_ts_;  // the running monitor's previous verdict's timestamp
  int hang_misses_ = 0;
  bool ledger_dirty_ = false;
  struct LedgerSeen {
    bool exists = false;
    std::int64_t window = 0;
    std::int32_t count = 0;
  } ledger_seen_;
  std::optional<std::int64_t> mem_window_;
  std::set<std::int64_t> legit_windows_;
  std::map<std::int64_t, int> restarts_in_window_;
  std::map<std::int64_t, int> unrecorded_in_window_;  // restarts a kill took before the ledger had them
  std::map<std::int64_t, int> fourth_reports_in_window_;
  // The window of a fourth restart whose report a manager's end (a kill or
  // a stop during that restart) left due, and the life of that manager: the
  // next manager sends it at its start.
  std::optional<std::int64_t> report_due_window_;
  std::int64_t report_due_life_ = 0;
};

// ------------------------------------------------------------------ facilities

std::int64_t SimClock::NowUnixNanos() { return g_world->OnNow(); }
void SimClock::Sleep(std::int64_t nanos) { g_world->Advance(nanos, nullptr); }
bool SimClock::Wait(std::int64_t nanos, const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  g_world->Advance(nanos, &stop);
  return !stop.stop_requested();
}

lib::errors::Error SimReader::ReadFile(lib::json::Decodable target, const std::string& path) const {
  return g_world->Read(target, path);
}

lib::errors::Error SimSender::Send(const std::string&, const communication::Payload& payload) {
  return g_world->Send(health_, payload);
}

lib::errors::Error TraceWriter::Write(std::string_view data) {
  g_world->Trace(data);
  return {};
}

// ------------------------------------------------------------------ world

void World::Note(const char* format, ...) {
  char buffer[512];
  const int day = static_cast<int>(mono_ / kDay);
  const int n = std::snprintf(buffer, sizeof buffer, "[step %lld day %d +%02lld:%02lld:%02lld.%03lld] ",
                              static_cast<long long>(step_), day, static_cast<long long>(mono_ % kDay / kHour),
                              static_cast<long long>(mono_ % kHour / kMin), static_cast<long long>(mono_ % kMin / kSec),
                              static_cast<long long>(mono_ % kSec / kMs));
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer + n, sizeof buffer - static_cast<std::size_t>(n), format, args);
  va_end(args);
  Trace(buffer);
}

void World::Trace(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (options_.verbose) std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
  trace_[trace_next_].assign(line);
  trace_next_ = (trace_next_ + 1) % kTraceSize;
  trace_count_ = std::min(trace_count_ + 1, kTraceSize);
}

void World::Violation(const std::string& invariant, const std::string& detail) {
  if (!result_.ok) return;  // the first one is the one to replay
  result_.ok = false;
  std::string text;
  char head[256];
  std::snprintf(head, sizeof head, "VIOLATION at step %lld (day %lld, %lld s into it), seed %llu\n",
                static_cast<long long>(step_), static_cast<long long>(mono_ / kDay),
                static_cast<long long>(mono_ % kDay / kSec), static_cast<unsigned long long>(options_.seed));
  text += head;
  text += "invariant: " + invariant + "\n";
  text += "detail: " + detail + "\n";
  text += "last events:\n";
  for (std::size_t i = 0; i < trace_count_; ++i) {
    text += "  " + trace_[(trace_next_ + kTraceSize - trace_count_ + i) % kTraceSize] + "\n";
  }
  text += "replay: " + options_.replay_program +
          " --seed " + std::to_string(options_.seed) + " --days " + std::to_string(options_.days) + " --verbose\n";
  result_.violation = text;
  throw RunOver{};
}

void World::Advance(std::int64_t nanos, const std::stop_token* stop) {
  ++step_;
  ++depth_;
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  const bool outer = depth_ == 1 && up_;
  if (outer) {
    CheckLedger("wait");
    if (nanos == kPeriod && verdict_) CloseVerdict(nullptr);
    if (first_wait_) {
      // What a killed manager left of a ledger write is gone before its
      // first wait.
      first_wait_ = false;
      auto [entries, err] = platform::ListDirectory(log_dir_);
      for (const platform::DirEntry& e : entries) {
        if (platform::internal::IsReplaceTempName(e.name, monitor::restartAttemptsFile)) {
          Violation("no leftover of a ledger write survives the manager's start", "found " + e.name);
        }
      }
    }
  }
  std::int64_t target = mono_ + std::max<std::int64_t>(nanos, 0);
  if (outer) {
    // Faults aimed at the moment a verdict reads.
    if (nanos == kPeriod && rng_.Chance(0.12)) Schedule(target - rng_.Between(0, 300 * kMs), Ev::kHealthFault);
    if (nanos == kPeriod && rng_.Chance(0.03)) Schedule(target - rng_.Between(0, 10 * kSec), Ev::kServiceClaim);
    // A kill or a stop at any step, at a moment within its wait.
    if (rng_.Chance(0.004)) Schedule(mono_ + rng_.Between(0, std::max<std::int64_t>(nanos, 0)), Ev::kKill);
    if (rng_.Chance(0.0008)) Schedule(mono_ + rng_.Between(0, std::max<std::int64_t>(nanos, 0)), Ev::kStop);
  }
  std::vector<Event> deferred;
  while (!queue_.empty() && queue_.top().at <= target) {
    const Event e = queue_.top();
    queue_.pop();
    const bool manager_event = e.kind == Ev::kKill || e.kind == Ev::kStop || e.kind == Ev::kServiceCheck ||
                               e.kind == Ev::kServiceClaim || e.kind == Ev::kServiceRelease;
    if (manager_event && depth_ > 1) {
      // Inside the service monitor's own waits: after them.
      deferred.push_back(Event{target, e.seq, e.kind, e.arg});
      continue;
    }
    mono_ = std::max(mono_, e.at);
    Handle(e);
    if (stop != nullptr && stop->stop_requested()) break;  // the wait ends at the stop
  }
  for (const Event& e : deferred) queue_.push(e);
  // A service check's own waits ran inside this one and made it longer,
  // which the concurrent monitors would not: a verdict whose read retries
  // were stretched so judges nothing the checker can hold it to.
  if (outer && mono_ > target && verdict_ && mono_ < verdict_->first_read + 3 * kSec) verdict_->disturbed = true;
  if (stop == nullptr || !stop->stop_requested()) mono_ = std::max(mono_, target);
  if (outer && mono_ >= end_) throw RunOver{};
}

void World::Handle(const Event& e) {
  switch (e.kind) {
    case Ev::kAgentWrite:
      if (e.arg != write_gen_ || !Writes()) return;
      AgentWrite(rng_.Chance(0.5));
      Schedule(mono_ + rng_.Between(20 * kSec, 9 * kMin), Ev::kAgentWrite, write_gen_);
      return;
    case Ev::kAgentMode: {
      const double r = rng_.Unit();
      Mode m = r < 0.34   ? Mode::kHealthy
               : r < 0.52 ? Mode::kHung
               : r < 0.62 ? Mode::kIgnoresStop
               : r < 0.72 ? Mode::kAsksRestart
               : r < 0.80 ? Mode::kExits
               : r < 0.85 ? Mode::kSlowStop
               : r < 0.88 ? Mode::kSlowStart
               : r < 0.91 ? Mode::kStuckPending
               : r < 0.96 ? Mode::kDisabled
                          : Mode::kDeleted;
      sticky_ = m != Mode::kHealthy && rng_.Chance(0.35);
      // An agent in the middle of a stop finishes it (or stays stuck in it)
      // as it began.
      if (!stop_pending_ && (alive_ || m == Mode::kDisabled || m == Mode::kDeleted)) NewMode(m);
      Schedule(mono_ + rng_.Exp(7 * kHour), Ev::kAgentMode);
      return;
    }
    case Ev::kClockJump: {
      static constexpr std::int64_t kSteps[] = {2 * kMin, 30 * kMin, kHour, 5 * kHour, kDay, 2 * kDay + 7 * kHour};
      const std::int64_t by = kSteps[rng_.Between(0, 5)] * (rng_.Chance(0.5) ? 1 : -1);
      offset_ += by;
      Count("fault clock-step");
      if (verdict_ && mono_ < verdict_->first_read + 3 * kSec) verdict_->disturbed = true;
      Note("clock stepped by %+lld min", static_cast<long long>(by / kMin));
      Schedule(mono_ + rng_.Exp(2 * kDay), Ev::kClockJump);
      return;
    }
    case Ev::kServiceCheck:
      if (e.arg != life_ || !up_) return;  // a check of a manager gone
      ServiceCheck();
      return;
    case Ev::kServiceClaim: {
      if (!up_ || service_claim_) return;
      manager::InProgressClaim claim =
          adapter_->ClaimInProgress(static_cast<const monitor::Monitor*>(service_.get()));
      if (!claim) return;
      service_claim_ = std::move(claim);
      Count("fault service-start-under-way");
      Note("service monitor holds the in-progress claim");
      Schedule(mono_ + rng_.Between(5 * kSec, 15 * kSec), Ev::kServiceRelease);
      return;
    }
    case Ev::kServiceRelease:
      if (service_claim_) {
        service_claim_.reset();
        Note("service monitor releases the claim");
      }
      return;
    case Ev::kHealthFault: {
      const double r = rng_.Unit();
      // Mostly short enough for the retries to outlast; some longer.
      const std::int64_t d = rng_.Chance(0.8) ? rng_.Between(1 * kMs, 1800 * kMs) : rng_.Between(2100 * kMs, 6 * kSec);
      if (r < 0.5) {
        if (!Writes()) return;
        AgentWrite(true);
        torn_until_ = mono_ + d;
        Count("fault torn-read");
        Note("agent core rewrites its health file in place: torn for %lld ms", static_cast<long long>(d / kMs));
      } else {
        health_refusal_ = Refusal{mono_ + d, r < 0.8 ? 32 : 5};
        Count(r < 0.8 ? "fault health-held" : "fault health-denied");
        Note("health file refused (%d) for %lld ms", health_refusal_.code, static_cast<long long>(d / kMs));
      }
      if (verdict_ && mono_ < verdict_->first_read + 3 * kSec) verdict_->disturbed = true;
      return;
    }
    case Ev::kSenderMode: {
      const double r = rng_.Unit();
      sender_mode_ = r < 0.6 ? 0 : r < 0.85 ? 1 : 2;
      if (sender_mode_ != 0) Count(sender_mode_ == 1 ? "fault agent-service-refusing" : "fault agent-service-hanging");
      Schedule(mono_ + rng_.Exp(kDay), Ev::kSenderMode);
      return;
    }
    case Ev::kDayEnd:
      ++result_.days;
      if (up_) CheckLedger("day end", true);
      Schedule(mono_ + kDay, Ev::kDayEnd);
      return;
    case Ev::kKill:
      if (!up_) return;
      Count("fault kill");
      if (rng_.Chance(0.3)) {
        // Killed in the middle of a ledger write: its new file stays.
        std::array<std::uint8_t, 8> bytes{};
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng_.Next());
        const std::string temp = platform::internal::ReplaceTempName(ledger_path_, bytes);
        (void)platform::WriteFile(temp, "{\n \"timestampUTC\": \"20");
        Count("fault replace-cut-halfway");
      }
      Note("manager killed");
      throw ManagerKilled{};
    case Ev::kStop:
      if (!up_ || !stop_source_) return;
      Count("fault manager-stop");
      Note("manager asked to stop");
      stop_source_->request_stop();
      return;
  }
}

// ------------------------------------------------------------------ agent core

void World::SetUpAgent() {
  auto& s = scm_.AddService(kAgent, platform::kServiceStopped);
  s.command_line = std::string("\"") + kAgentExe + "\" -service";
  s.on_stop = [this](fakes::FakeService& svc) { OnStop(svc); };
  s.on_start = [this](fakes::FakeService& svc) { OnStart(svc); };
  s.on_query = [this](fakes::FakeService& svc) { OnQuery(svc); };
  // Started once before the manager comes.
  scm_.Update(kAgent, [this](fakes::FakeService& svc) {
    svc.state = platform::kServiceRunning;
    OnStart(svc);
  });
}

void World::AgentWrite(bool in_place) {
  health_ts_ = Wall();
  health_restart_ = mode_ == Mode::kAsksRestart;
  health_text_ = "{\"timestampUTC\": \"" + Time::FromUnixNanos(health_ts_).RFC3339() + "\", \"recommendedAction\": \"" +
                 (health_restart_ ? "Restart" : "NoAction") + "\"}";
  health_exists_ = true;
  health_written_ = mono_;
  if (in_place) {
    // Rewritten in place: for a moment a reader finds part of it.
    torn_text_ = health_text_.substr(
        0, static_cast<std::size_t>(rng_.Between(0, static_cast<std::int64_t>(health_text_.size()) - 2)));
    torn_until_ = mono_ + rng_.Between(1 * kMs, 40 * kMs);
  }
  if (verdict_ && mono_ < verdict_->first_read + 3 * kSec) verdict_->disturbed = true;
}

void World::NewMode(Mode m) {
  Count(std::string("agent ") + ModeName(m));
  Note("agent core turns %s%s", ModeName(m), sticky_ ? " (again after each restart)" : "");
  if (m == Mode::kDisabled || m == Mode::kDeleted) {
    disabled_until_ = mono_ + rng_.Between(10 * kMin, 6 * kHour);
    disabled_code_ = m == Mode::kDisabled ? 1058 : 1060;
    m = Mode::kExits;
  }
  if (m == Mode::kExits && alive_) {
    // Gone by itself: a stop under way has nothing left to end.
    if (verdict_) verdict_->ended = true;
    alive_ = false;
    ended_at_ = mono_;
    ended_seen_at_ = mono_ + rng_.Between(0, 30 * kSec);
  }
  const Mode at_next_start = m;
  if (m == Mode::kStuckPending) m = Mode::kIgnoresStop;  // running, it will not stop either
  if (m == Mode::kSlowStart) m = Mode::kHealthy;         // slow at its next start
  mode_ = m;
  if (Writes()) Schedule(mono_ + rng_.Between(1 * kSec, 2 * kMin), Ev::kAgentWrite, ++write_gen_);
  next_start_mode_ = sticky_ || at_next_start == Mode::kSlowStart || at_next_start == Mode::kStuckPending
                         ? at_next_start
                         : Mode::kHealthy;
}

void World::ProcessGone(fakes::FakeService& s) {
  s.state = platform::kServiceStopped;
  s.process_id = 0;
  alive_ = false;
  stop_pending_ = false;
  stop_done_at_ = -1;
  ended_at_ = -1;
  ended_seen_at_ = -1;
}

void World::RecordRestart() {
  // Only the health monitor stops the agent core: its first stop in a
  // verdict is that verdict's restart.
  if (!verdict_ || verdict_->restarted || !health_) return;
  CheckLedger("restart");
  Verdict& v = *verdict_;
  v.restarted = true;
  v.agent_stuck = alive_ && mode_ == Mode::kIgnoresStop;
  v.window_at_stop = health_->Attempts().TimestampUTC.UnixNanos();
  Count("restarts");
  const int made = ++restarts_in_window_[v.window_at_stop];
  const int unrecorded = unrecorded_in_window_[v.window_at_stop];
  // Which restart of the window this is, as the ledger counts them.
  v.ordinal = made - unrecorded;
  Note("restart %d of the window of %s (%s)", made, Time::FromUnixNanos(v.window_at_stop).RFC3339().c_str(),
       ModeName(mode_));
  if (made > monitor::kDailyRestartLimit && made <= monitor::kDailyRestartLimit + unrecorded) {
    Count("restarts over 5 in a window after a refused ledger write and a manager's end");
  }
  if (made > monitor::kDailyRestartLimit + unrecorded) {
    Violation("never more than 5 health restarts in any 24-hour window of the ledger, across kills",
              "restart " + std::to_string(made) + " in the window of " +
                  Time::FromUnixNanos(v.window_at_stop).RFC3339() + " (" + std::to_string(unrecorded) +
                  " of them taken by kills before a refused ledger write was made good)");
  }
}

void World::OnStop(fakes::FakeService& s) {
  RecordRestart();
  if (s.state == platform::kServiceStopped) return;
  if (s.state == platform::kServiceStartPending || (stop_pending_ && mode_ == Mode::kIgnoresStop) ||
      (stop_pending_ && stop_done_at_ >= 0)) {
    s.stop_results.push_back(fakes::OsFailure(1061));
    return;
  }
  if (ended_at_ >= 0) {
    s.stop_results.push_back(fakes::OsFailure(1061));
    return;
  }
  if (mode_ == Mode::kIgnoresStop) {
    s.after_stop = platform::kServiceStopPending;
    stop_pending_ = true;
    return;
  }
  if (mode_ == Mode::kSlowStop) {
    s.after_stop = platform::kServiceStopPending;
    stop_pending_ = true;
    stop_done_at_ = mono_ + rng_.Between(1 * kSec, 40 * kSec);
    return;
  }
  s.after_stop = platform::kServiceStopped;
  s.process_id = 0;
  alive_ = false;
}

void World::OnStart(fakes::FakeService& s) {
  // Process ids come round again, never the manager's own.
  if (++next_pid_ > 60000) next_pid_ = 1000;
  if (next_pid_ == fakes::FakeProcessRunner::kOwnPid) ++next_pid_;
  pid_ = next_pid_;
  fakes::FakeProcess p;
  p.image = kAgentExe;
  const std::uint32_t pid = pid_;
  p.on_terminate = [this, pid] { OnTerminate(pid); };
  processes_.AddProcess(pid, std::move(p));
  s.process_id = pid;
  s.after_stop = platform::kServiceStopped;
  alive_ = true;
  stop_pending_ = false;
  stop_done_at_ = -1;
  ended_at_ = -1;
  ended_seen_at_ = -1;
  mode_ = next_start_mode_;
  if (mode_ == Mode::kStuckPending) {
    s.state = platform::kServiceStartPending;
    mode_ = Mode::kIgnoresStop;
  } else if (mode_ == Mode::kSlowStart) {
    // Start Pending for a while (sometimes longer than the adapter waits),
    // then running and healthy.
    s.state = platform::kServiceStartPending;
    start_done_at_ = mono_ + rng_.Between(1 * kSec, 25 * kSec);
    mode_ = Mode::kHealthy;
  } else if (mode_ == Mode::kExits) {
    mode_ = Mode::kHealthy;
  }
  if (Writes()) Schedule(mono_ + rng_.Between(1 * kSec, 40 * kSec), Ev::kAgentWrite, ++write_gen_);
  Note("agent core started as process %u (%s)", pid, ModeName(mode_));
}

void World::OnQuery(fakes::FakeService& s) {
  if (start_done_at_ >= 0 && mono_ >= start_done_at_) {
    start_done_at_ = -1;
    if (alive_ && s.state == platform::kServiceStartPending) s.state = platform::kServiceRunning;
  }
  if (stop_done_at_ >= 0 && mono_ >= stop_done_at_) ProcessGone(s);
  if (ended_seen_at_ >= 0 && mono_ >= ended_seen_at_) ProcessGone(s);
  if (!alive_ && ended_at_ < 0 && s.state != platform::kServiceStopped) ProcessGone(s);
  if (mono_ < disabled_until_) {
    if (s.start_results.empty()) s.start_results.push_back(fakes::OsFailure(disabled_code_));
  } else {
    s.start_results.clear();
  }
}

void World::OnTerminate(std::uint32_t pid) {
  if (pid != pid_) return;
  Count("ended processes");
  if (verdict_) verdict_->ended = true;
  alive_ = false;
  ended_at_ = mono_;
  // The SCM sees a dead service process late: sometimes later than the
  // adapter waits.
  ended_seen_at_ = mono_ + (rng_.Chance(0.85) ? rng_.Between(0, 50 * kSec) : rng_.Between(61 * kSec, 3 * kMin));
  Note("agent core process %u ended", pid);
}

// ------------------------------------------------------------------ files

bool World::PredictHealthy(std::int64_t t0) {
  // The reads come at t0, t0 + 100 ms, ..., t0 + 2 s; the first one that
  // finds the file whole is judged.
  if (!health_exists_ || health_restart_) return false;
  for (int k = 0; k <= 20; ++k) {
    const std::int64_t t = t0 + k * 100 * kMs;
    if (t < torn_until_ || t < health_refusal_.until) continue;
    const std::int64_t age = kWallStart + t + offset_ - health_ts_;
    if (age >= 17 * kMin) return false;
    if (age < -1 * kMin && prev_ts_ == health_ts_) return false;
    return true;
  }
  return false;
}

lib::errors::Error World::ReadHealth(lib::json::Decodable target, const std::string& path) {
  if (ledger_away_) RestoreLedgerFolder();
  if (!verdict_) {
    if (report_due_window_ && report_due_life_ < life_) {
      Violation("the report a manager's end left due is sent at the next start",
                "the report of the fourth restart in the window of " + Time::FromUnixNanos(*report_due_window_).RFC3339() +
                    " was not sent before this manager's first verdict");
      report_due_window_.reset();
    }
    verdict_ = Verdict{};
    verdict_->id = ++verdicts_;
    verdict_->first_read = mono_;
    verdict_->expect_healthy = PredictHealthy(mono_);
    verdict_->agent_hung = alive_ && (mode_ == Mode::kHung || mode_ == Mode::kIgnoresStop);
    verdict_->budget_left =
        health_ && health_->AttemptsKnown() && health_->Attempts().NumberOfRestarts < monitor::kDailyRestartLimit;
    verdict_->claim_free = !service_claim_;
    Count("verdicts");
  }
  if (mono_ < health_refusal_.until) return fakes::RefusedRead(path, health_refusal_.code);
  if (!health_exists_) return fakes::RefusedRead(path, 2);
  if (mono_ < torn_until_) return reader_->real_.ReadString(target, torn_text_);
  if (!verdict_->read_whole) {
    verdict_->read_whole = true;
    verdict_->file_written = health_written_;
    // What the verdict can see of a hang: a file old by the clock too, or
    // one ahead of it that has not changed since the previous verdict; and
    // the previous verdict recent enough to judge by (a clock stepped
    // forward during the wait makes it look long ago).
    const std::int64_t age = Wall() - health_ts_;
    const bool recent = Wall() - health_->LastRun().UnixNanos() < 19 * kMin;
    verdict_->hang_visible = recent && (age >= 17 * kMin || (age < -1 * kMin && prev_ts_ == health_ts_));
    prev_ts_ = health_ts_;
  }
  return reader_->real_.ReadString(target, health_text_);
}

lib::errors::Error World::ReadLedger(lib::json::Decodable target, const std::string& path) {
  if (ledger_away_) RestoreLedgerFolder();
  if (mono_ < ledger_refusal_.until) return fakes::RefusedRead(path, ledger_refusal_.code);
  return reader_->real_.ReadFile(target, path);
}

void World::BeforeLedgerWrite() {
  if (!rng_.Chance(0.03)) return;
  // The write is refused: its folder is gone until the next reading of the
  // clock (the failure's log line).
  if (std::rename(log_dir_.c_str(), (log_dir_ + "-away").c_str()) == 0) {
    ledger_away_ = true;
    Count("fault ledger-write-refused");
  }
}

void World::RestoreLedgerFolder() {
  ledger_away_ = false;
  std::rename((log_dir_ + "-away").c_str(), log_dir_.c_str());
}

lib::errors::Error World::Send(bool health, const communication::Payload& payload) {
  if (health && payload.PathSuffix == "/agentStartupFailure") {
    lib::json::deserializerJSONImpl json;
    err::StartupFailure report;
    (void)json.ReadString(&report, payload.Body);
    const bool in_progress = report.AgentFailRemark.rfind(kInProgressPrefix, 0) == 0;
    Count(in_progress ? "reports (restart in progress)" : "reports");
    Note("report sent: %s", report.AgentFailRemark.c_str());
    if (!in_progress && health_) {
      std::int64_t window = health_->Attempts().TimestampUTC.UnixNanos();
      if (report_due_window_ && !verdict_) {
        // Sent at a manager's start: the report a cut-short restart left.
        window = *report_due_window_;
        report_due_window_.reset();
        Count("reports due sent at the next start");
      }
      if (verdict_) ++verdict_->fourth_reports;
      // A window whose count a refused write kept from the ledger, and a
      // manager's end then lost, counts its fourth restart again.
      if (++fourth_reports_in_window_[window] > 1 && unrecorded_in_window_[window] > 0) {
        Count("reports repeated after a refused ledger write and a manager's end");
      } else if (fourth_reports_in_window_[window] > 1) {
        Violation("exactly one start-up failure report per window",
                  "a second report for the window of " + Time::FromUnixNanos(window).RFC3339());
      }
    }
  }
  if (sender_mode_ == 1) return lib::errors::New("ErrClientOffline");
  if (sender_mode_ == 2) {
    platform::GetClock().Sleep(30 * kSec);
    return lib::errors::New("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  }
  return {};
}

// ------------------------------------------------------------------ checks

bool WindowOverAt(std::int64_t window, std::int64_t at) {
  const std::int64_t age = at - window;
  return age > 1440 * kMin || age < -1 * kMin;
}

void World::CheckLedger(const char* where, bool full) {
  // The running monitor's own window: one that follows another only when
  // that one was over at its start. A refused write keeps it from the disk
  // for a while, so the disk may skip it.
  if (health_ && health_->AttemptsKnown()) {
    const std::int64_t w = health_->Attempts().TimestampUTC.UnixNanos();
    if (mem_window_ && *mem_window_ != w && WindowOverAt(*mem_window_, w)) legit_windows_.insert(w);
    mem_window_ = w;
  }
  // Every write of the ledger passes the writer's seam; the disk is read
  // again after one, and once a day whatever happened.
  if (!ledger_dirty_ && !full) return;
  ledger_dirty_ = false;
  auto [text, err] = platform::ReadFile(ledger_path_);
  if (err) {
    if (ledger_seen_.exists) Violation("the ledger on disk always parses", std::string("it is gone at ") + where);
    return;
  }
  monitor::Restarts r;
  if (lib::json::Deserialize(&r, text)) Violation("the ledger on disk always parses", "it holds: " + text);
  const std::int64_t window = r.TimestampUTC.UnixNanos();
  if (r.NumberOfRestarts < 0 || r.NumberOfRestarts > monitor::kDailyRestartLimit) {
    Violation("never more than 5 health restarts in a window of the ledger", "the ledger holds " + text);
  }
  if (ledger_seen_.exists && window == ledger_seen_.window && r.NumberOfRestarts < ledger_seen_.count) {
    Violation("the ledger's count never goes down within a window",
              std::to_string(ledger_seen_.count) + " became " + std::to_string(r.NumberOfRestarts));
  }
  if (ledger_seen_.exists && window != ledger_seen_.window) {
    // A window ends only when it began more than 1440 minutes ago or more
    // than a minute ahead of the clock: the new one began at such a moment
    // (its write may come later, when the first one was refused).
    if (!WindowOverAt(ledger_seen_.window, window) && legit_windows_.count(window) == 0) {
      Violation("a window of the ledger is replaced only when it is over",
                "the window of " + Time::FromUnixNanos(ledger_seen_.window).RFC3339() + " with " +
                    std::to_string(ledger_seen_.count) + " restarts was replaced at " +
                    Time::FromUnixNanos(Wall()).RFC3339() + " by one begun within it: " + text);
    }
    Count("windows");
  }
  ledger_seen_ = LedgerSeen{true, window, r.NumberOfRestarts};
}

void World::CloseVerdict(const char* cut) {
  Verdict v = *verdict_;
  verdict_.reset();
  if (v.restarted && v.ordinal == monitor::kDailyRestartLimit - 1 && v.fourth_reports == 0) {
    // A manager ended (killed or stopped) during that restart leaves the
    // report due on disk: the next manager sends it at its start.
    if (cut != nullptr) {
      report_due_window_ = v.window_at_stop != 0 ? v.window_at_stop : mem_window_.value_or(0);
      report_due_life_ = life_;
      Count("reports left due by a manager's end");
      Note("the fourth restart's report is left due");
    } else {
      Violation("exactly one start-up failure report at the fourth restart",
                "verdict " + std::to_string(v.id) + " made the fourth restart and sent no report");
    }
  }
  if (cut != nullptr) return;  // a verdict cut short judges nothing
  if (v.expect_healthy && !v.disturbed && v.restarted) {
    Violation("a healthy agent is never restarted",
              "verdict " + std::to_string(v.id) + ": the file was whole, fresh and NoAction within the retry window");
  }
  if (v.restarted && v.agent_stuck && !v.ended) {
    Violation("an agent that ignores Stop is ended before it is started",
              "verdict " + std::to_string(v.id) + " restarted an agent stuck in its stop without ending its process");
  }
  const bool saw_hang = v.agent_hung && v.read_whole && v.first_read - v.file_written >= 17 * kMin && v.hang_visible &&
                        v.budget_left && v.claim_free;
  if (v.restarted || !v.agent_hung) {
    hang_misses_ = 0;
  } else if (saw_hang && ++hang_misses_ >= 2) {
    Violation("a hung agent is restarted within two verdicts while the budget allows",
              "verdict " + std::to_string(v.id) + " is the second in a row that saw the hang and did not restart");
  }
}

// ------------------------------------------------------------------ manager

void World::ServiceCheck() {
  const int r = service_->track("tx-sm", kAgent);
  // The service monitor's cadence (its loop's waits).
  if (r == 1) {
    service_wait_ = 3;
  } else {
    if (service_wait_ == 1440) service_wait_ = 1;
    service_wait_ *= 2;
    if (service_wait_ >= 64) service_wait_ = 1440;
  }
  Schedule(mono_ + service_wait_ * kMin, Ev::kServiceCheck, life_);
}

void World::Downtime(std::int64_t nanos) {
  up_ = false;
  Advance(nanos, nullptr);
}

void World::RunManager() {
  adapter_ = manager::GetManager();
  manager::Manager& m = *adapter_;
  lib::runtime::logger::Log& log = lib::runtime::logger::Get();
  health_ = std::make_unique<monitor::healthMonitorImpl>(m, health_sender_, reader_, log);
  service_ = std::make_unique<monitor::serviceMonitorImpl>(m, service_sender_, log);
  stop_source_.emplace();
  prev_ts_.reset();
  mem_window_.reset();
  hang_misses_ = 0;
  up_ = true;
  first_wait_ = true;
  service_wait_ = 1;
  ++life_;
  Schedule(mono_ + 180 * kSec + kMin, Ev::kServiceCheck, life_);
  if (rng_.Chance(0.08)) {
    // A backup tool or a scanner has the ledger as the manager starts.
    ledger_refusal_ =
        Refusal{mono_ + (rng_.Chance(0.5) ? rng_.Between(1 * kSec, 10 * kMin) : rng_.Between(10 * kMin, 3 * kHour)),
                rng_.Chance(0.7) ? 32 : 5};
    Count(ledger_refusal_.code == 32 ? "fault ledger-held" : "fault ledger-denied");
    Note("ledger refused (%d) for %lld s", ledger_refusal_.code,
         static_cast<long long>((ledger_refusal_.until - mono_) / kSec));
  }
  Note("manager starts");
  const char* how = nullptr;
  try {
    health_->Track("tx-hm", kAgent, stop_source_->get_token());
    how = "stop";
  } catch (const ManagerKilled&) {
    how = "kill";
  }
  up_ = false;
  // The process ends with what the ledger did not get (a refused write):
  // those restarts are not in the budget the next manager reads.
  if (health_->AttemptsKnown()) {
    CheckLedger("manager end", true);
    const std::int64_t window = health_->Attempts().TimestampUTC.UnixNanos();
    const int on_disk = ledger_seen_.window == window ? ledger_seen_.count : 0;
    if (health_->Attempts().NumberOfRestarts > on_disk) {
      unrecorded_in_window_[window] += health_->Attempts().NumberOfRestarts - on_disk;
    }
    // The window on disk may be another one, which this manager replaced in
    // memory only (its write refused): what was made in it beyond the count
    // on disk is lost too.
    if (ledger_seen_.exists && ledger_seen_.window != window) {
      int& lost = unrecorded_in_window_[ledger_seen_.window];
      lost = std::max(lost, restarts_in_window_[ledger_seen_.window] - ledger_seen_.count);
    }
  }
  if (verdict_) CloseVerdict(how);
  service_claim_.reset();
  if (std::string(how) == "stop") {
    // Nothing of the process outlives its stop: no SCM handle, no claim.
    if (scm_.OpenHandles() != 0) {
      Violation("no handle of the manager outlives a stop", std::to_string(scm_.OpenHandles()) + " SCM handles open");
    }
    if (m.GetInProgressStatus()) Violation("no claim outlives a stop", "the in-progress flag is still set");
  }
  health_.reset();
  service_.reset();
  adapter_.reset();  // the next process makes its own
  stop_source_.reset();
  Note("manager %s", std::string(how) == "kill" ? "gone (killed)" : "stopped");
}

Result World::Run() {
  g_world = this;
  // The scratch install directory: its paths are relative, so that the log
  // lines (and with them the run's output) are the same in every run.
  const char* shm = "/dev/shm";
  std::error_code ec;
  const std::filesystem::path base =
      std::filesystem::is_directory(shm, ec) ? std::filesystem::path(shm) : std::filesystem::temp_directory_path(ec);
  char name[64];
  std::snprintf(name, sizeof name, "km-sim-%d-%llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(options_.seed));
  const std::filesystem::path dir = base / name;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir / "log", ec);
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  std::filesystem::current_path(dir, ec);

  base::ScopedOverride<std::string> directory(conf::KestrelhausDirectory, std::string("."));
  base::ScopedOverride clock(platform::ClockFacility, static_cast<platform::Clock&>(clock_));
  base::ScopedOverride scm(platform::ServiceControlManagerFacility,
                           static_cast<platform::ServiceControlManager&>(scm_));
  base::ScopedOverride processes(platform::ProcessRunnerFacility, static_cast<platform::ProcessRunner&>(processes_));
  base::ScopedOverride events(platform::EventLogFacility, static_cast<platform::EventLog&>(events_));
  auto writer = std::make_shared<TraceWriter>();
  lib::runtime::logger::Get().SetWriter(writer);
  const auto serializer_kept = monitor::serializer;
  monitor::serializer = [this](const monitor::Restarts& r) {
    auto out = monitor::marshalRestarts(r);
    ledger_dirty_ = true;
    BeforeLedgerWrite();
    return out;
  };
  health_path_ = monitor::agentHealthPath();
  ledger_path_ = monitor::restartAttemptsPath();
  log_dir_ = "./log";

  end_ = options_.days * kDay;
  SetUpAgent();
  Schedule(rng_.Exp(7 * kHour), Ev::kAgentMode);
  Schedule(rng_.Exp(2 * kDay), Ev::kClockJump);
  Schedule(rng_.Exp(kDay), Ev::kSenderMode);
  Schedule(kDay, Ev::kDayEnd);
  try {
    for (;;) {
      RunManager();
      Downtime(rng_.Chance(0.5) ? rng_.Between(1 * kSec, 2 * kMin) : rng_.Between(2 * kMin, 90 * kMin));
    }
  } catch (const RunOver&) {
  }
  up_ = false;
  health_.reset();
  service_.reset();
  service_claim_.reset();
  adapter_.reset();
  monitor::serializer = serializer_kept;
  if (ledger_away_) RestoreLedgerFolder();
  lib::runtime::logger::Get().SetWriter(std::make_shared<DiscardWriter>());
  std::filesystem::current_path(cwd, ec);
  std::filesystem::remove_all(dir, ec);
  result_.days = std::min<std::int64_t>(result_.days, options_.days);
  g_world = nullptr;
  return result_;
}

}  // namespace

Result Run(const Options& options) {
  World world(options);
  return world.Run();
}

}  // namespace sim
