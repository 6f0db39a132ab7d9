// The process logger writing to its size-rotating file, side by side with
// spdlog's rotating_file_sink_mt and with the physical limit: a bare loop of
// one write(2) per line of the same bytes on a file opened the same way
// (O_APPEND). Lines have the length of a real manager Info line; 1 and 4
// threads. spdlog runs twice: flushing every line (one write per line, as
// durable as the logger: a line is with the system when the call returns)
// and buffered by stdio (not as durable: a crash loses up to a buffer). The
// file writer alone (the same line through RotatingFile::Write) shows what
// the writer costs over the bare loop, and so what formatting costs.
//
// The contenders take turns within each round (the first one moves on by
// one each round), so a slow spell of the shared machine hits them alike;
// each figure is the median over the rounds, and each ratio the median of
// the ratios within a round. Printed per contender: lines per second, CPU
// per line (user + system of the whole process over the run), voluntary
// context switches per line (a thread that blocks) and sched_yield calls
// per line (a thread that spins; counted below). Then:
//   ratio_vs_spdlog_flush_each_line: min (threads=1: X, threads=4: Y)
//   ratio_vs_spdlog_buffered: ...
//   ratio_vs_write_loop: ...
//
//   logger_bench [--lines N] [--rounds R] [--only NAME] [--threads T]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "bench/logger_bench_line.h"
#include "lib/runtime/logger/logger.h"
#include "lib/runtime/logger/rotating_file.h"
#include "lib/runtime/util/util.h"
#include "platform/random.h"
#include "tests/fakes/start_gate.h"

// Every sched_yield of the process comes here (the executable's definition
// goes before the C library's, also for calls from the libraries it loads),
// is counted and passed on to the kernel.
namespace {
std::atomic<std::int64_t> g_yields{0};
}  // namespace
extern "C" int sched_yield() noexcept {
  g_yields.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(syscall(SYS_sched_yield));
}

namespace {

namespace fs = std::filesystem;
namespace logger = lib::runtime::logger;

constexpr int kLargeMegabytes = 1024;  // no rotation during a run
constexpr int kRotateMegabytes = 1;    // rotates every ~6500 lines

using logger_bench::kAgent;
using logger_bench::kService;
using logger_bench::kTxId;
using logger_bench::CaptureWriter;
using logger_bench::RandomHex;

struct Options {
  std::int64_t lines = 400000;  // per run, split over the threads
  int rounds = 5;
  std::string only;  // run only the contenders whose name matches this (logger_bench::NameMatches)
  std::vector<int> threads = {1, 4};
};

// What one run costs, per line.
struct Sample {
  double lines_per_second = 0;
  double cpu_ns = 0;  // user + system time of the process
  double voluntary_switches = 0;
  double involuntary_switches = 0;
  double yields = 0;
};

double Nanos(const timespec& t) { return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec); }

// Runs `body(thread_index, lines)` on `threads` threads released together
// and measures from their release to the last one's end.
Sample RunOnce(int threads, std::int64_t lines_total, const std::function<void(int, std::int64_t)>& body) {
  const std::int64_t per_thread = lines_total / threads;
  fakes::StartGate ready(threads + 1);
  // Context switches of the writing threads themselves (a thread's own
  // counts are gone once it has ended).
  std::atomic<long> voluntary{0};
  std::atomic<long> involuntary{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ready.ArriveAndWait();
      rusage before{};
      getrusage(RUSAGE_THREAD, &before);
      body(t, per_thread);
      rusage after{};
      getrusage(RUSAGE_THREAD, &after);
      voluntary += after.ru_nvcsw - before.ru_nvcsw;
      involuntary += after.ru_nivcsw - before.ru_nivcsw;
    });
  }
  timespec cpu_before{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_before);
  const std::int64_t yields_before = g_yields.load();
  const auto start = std::chrono::steady_clock::now();
  ready.ArriveAndWait();
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  timespec cpu_after{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_after);
  const auto lines = static_cast<double>(per_thread * threads);
  Sample s;
  s.lines_per_second = lines / seconds;
  s.cpu_ns = (Nanos(cpu_after) - Nanos(cpu_before)) / lines;
  s.voluntary_switches = static_cast<double>(voluntary.load()) / lines;
  s.involuntary_switches = static_cast<double>(involuntary.load()) / lines;
  s.yields = static_cast<double>(g_yields.load() - yields_before) / lines;
  return s;
}

void Clear(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
}

std::uintmax_t DirectoryBytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// One way of writing the lines: a fresh file before each run (outside the
// timing), the lines, and what ends the run (outside the timing too).
struct Contender {
  std::string name;
  std::function<void()> setup;
  std::function<void(int, std::int64_t)> body;
  std::function<void()> finish;
  fs::path dir;  // what one run left on disk, for bytes per line
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs every contender `rounds` times at `threads`, taking turns; the
// samples by contender, in round order.
std::map<std::string, std::vector<Sample>> Rounds(std::vector<Contender>& contenders, int threads,
                                                  const Options& options) {
  std::map<std::string, std::vector<Sample>> samples;
  const std::size_t n = contenders.size();
  for (int round = 0; round < options.rounds; ++round) {
    for (std::size_t k = 0; k < n; ++k) {
      Contender& c = contenders[(static_cast<std::size_t>(round) + k) % n];
      c.setup();
      samples[c.name].push_back(RunOnce(threads, options.lines, c.body));
      c.finish();
    }
  }
  return samples;
}

void Report(const Contender& c, int threads, const std::vector<Sample>& s, const Options& options) {
  auto median = [&](double Sample::*field) {
    std::vector<double> v;
    for (const Sample& x : s) v.push_back(x.*field);
    return Median(v);
  };
  std::printf("%-31s threads=%d lines/s=%8.0f cpu/line=%5.0f ns switches/line vol=%.3f invol=%.3f yields/line=%.3f",
              c.name.c_str(), threads, median(&Sample::lines_per_second), median(&Sample::cpu_ns),
              median(&Sample::voluntary_switches), median(&Sample::involuntary_switches), median(&Sample::yields));
  if (!c.dir.empty() && fs::exists(c.dir)) {
    std::printf("  bytes/line=%.1f", static_cast<double>(DirectoryBytes(c.dir)) / static_cast<double>(options.lines));
  }
  std::printf("\n");
}

// The median over the rounds of ours ÷ theirs within each round.
double RatioOf(const std::vector<Sample>& ours, const std::vector<Sample>& theirs) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    ratios.push_back(ours[i].lines_per_second / theirs[i].lines_per_second);
  }
  return Median(ratios);
}

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--lines") {
      options.lines = std::atoll(argv[++i]);
    } else if (i + 1 < argc && arg == "--rounds") {
      options.rounds = std::atoi(argv[++i]);
    } else if (i + 1 < argc && arg == "--only") {
      options.only = argv[++i];
    } else if (i + 1 < argc && arg == "--threads") {
      options.threads = {std::atoi(argv[++i])};
      if (options.threads[0] < 1) return false;
    } else {
      return false;
    }
  }
  return options.lines >= 4 && options.rounds >= 1;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "usage: logger_bench [--lines N (>= 4)] [--rounds R (>= 1)] [--only NAME] [--threads T]\n"
                                "  --only NAME: the contenders whose name contains NAME; --only =NAME: the one named NAME\n";
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const fs::path root = fs::temp_directory_path() / ("km-logger-bench-" + RandomHex());
  const std::string host = lib::runtime::util::Hostname("-");
  int logger_count = 0;

  // --- the process logger: a fresh registered logger (and file) per run ---
  auto ours = [&](const std::string& name, int max_megabytes) {
    auto log = std::make_shared<logger::Log*>(nullptr);
    const fs::path dir = root / ("ours-" + std::to_string(++logger_count));
    Contender c;
    c.name = name;
    c.dir = max_megabytes == kLargeMegabytes ? dir : fs::path();
    c.setup = [&, log, dir, max_megabytes] {
      Clear(dir);
      logger::Config config;
      config.Name = "bench-" + std::to_string(++logger_count);
      config.FileName = (dir / "manager.log").string();
      config.ServiceName = kService;
      config.MaxSize = max_megabytes;
      config.MaxBackups = 1000;
      config.LogLevel = logger::kInfo;
      config.Destination = logger::kFile;
      *log = logger::Create(config).value();
    };
    c.body = [log](int t, std::int64_t lines) {
      for (std::int64_t i = 0; i < lines; ++i) {
        (*log)->Info(kTxId, "Service :: %s state %d", kAgent, static_cast<int>(i) + t);
      }
    };
    c.finish = [log] { (*log)->SetWriter(std::make_shared<CaptureWriter>()); };
    return c;
  };

  // --- spdlog, the same line: UTC time with microseconds, host, service,
  // transaction ID, source location, level, message ---
  auto peer = [&](const std::string& name, bool flush_each_line, int max_megabytes) {
    auto log = std::make_shared<std::shared_ptr<spdlog::logger>>();
    const fs::path dir = root / ("spdlog-" + std::to_string(++logger_count));
    Contender c;
    c.name = name;
    c.dir = max_megabytes == kLargeMegabytes ? dir : fs::path();
    c.setup = [log, dir, flush_each_line, max_megabytes] {
      Clear(dir);
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          (dir / "manager.log").string(), static_cast<std::size_t>(max_megabytes) << 20, 5);
      *log = std::make_shared<spdlog::logger>("spdlog", sink);
      (*log)->set_pattern("%Y/%m/%d %H:%M:%S.%f %v", spdlog::pattern_time_type::utc);
      (*log)->set_level(spdlog::level::trace);
      if (flush_each_line) (*log)->flush_on(spdlog::level::trace);
    };
    c.body = [log, &host](int t, std::int64_t lines) {
      for (std::int64_t i = 0; i < lines; ++i) {
        (*log)->info("{} {} {} bench/logger_bench.cpp:{}: INFO   Service :: {} state {}", host, kService, kTxId,
                     __LINE__, kAgent, static_cast<int>(i) + t);
      }
    };
    c.finish = [log] {
      (*log)->flush();
      log->reset();
    };
    return c;
  };

  // --- the limit: the logger's own line, already formatted, one write(2)
  // each on one descriptor shared by the threads ---
  const std::string line = logger_bench::LoggersOwnLine();
  auto write_loop = [&](const std::string& name) {
    auto fd = std::make_shared<int>(-1);
    const fs::path dir = root / ("write-" + std::to_string(++logger_count));
    Contender c;
    c.name = name;
    c.dir = dir;
    c.setup = [fd, dir] {
      Clear(dir);
      *fd = open((dir / "manager.log").c_str(), O_APPEND | O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (*fd < 0) {
        std::perror("open");
        std::exit(1);
      }
    };
    c.body = [fd, &line](int, std::int64_t lines) {
      for (std::int64_t i = 0; i < lines; ++i) {
        if (write(*fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          std::perror("write");
          std::exit(1);
        }
      }
    };
    c.finish = [fd] { close(*fd); };
    return c;
  };

  // --- the writer alone: the same line through RotatingFile::Write ---
  auto writer_only = [&](const std::string& name) {
    auto file = std::make_shared<std::unique_ptr<logger::RotatingFile>>();
    const fs::path dir = root / ("writer-" + std::to_string(++logger_count));
    Contender c;
    c.name = name;
    c.dir = dir;
    c.setup = [file, dir] {
      Clear(dir);
      *file = std::make_unique<logger::RotatingFile>(
          logger::RotatingFileOptions{(dir / "manager.log").string(), std::int64_t{kLargeMegabytes} << 20, 30, 1000});
    };
    c.body = [file, &line](int, std::int64_t lines) {
      for (std::int64_t i = 0; i < lines; ++i) (void)(*file)->Write(line);
    };
    c.finish = [file] { file->reset(); };
    return c;
  };

  const std::string kOurs = "ours";
  const std::string kFlush = "spdlog flush_on(trace)";
  const std::string kBuffered = "spdlog buffered";
  const std::string kLoop = "write(2) loop";
  std::vector<Contender> plain = {ours(kOurs, kLargeMegabytes), peer(kFlush, true, kLargeMegabytes),
                                  peer(kBuffered, false, kLargeMegabytes), write_loop(kLoop),
                                  writer_only("ours: RotatingFile alone")};
  std::vector<Contender> rotating = {ours(kOurs + " rotating", kRotateMegabytes),
                                     peer(kFlush + " rotating", true, kRotateMegabytes)};
  for (std::vector<Contender>* set : {&plain, &rotating}) {
    std::erase_if(*set, [&](const Contender& c) { return !logger_bench::NameMatches(c.name, options.only); });
  }

  std::printf("line: %zu bytes (the manager's Info header + a message of ~35 bytes); %lld lines per run, "
              "median of %d rounds\n",
              line.size(), static_cast<long long>(options.lines), options.rounds);
  std::map<int, std::map<std::string, std::vector<Sample>>> by_threads;
  for (int threads : options.threads) {
    by_threads[threads] = Rounds(plain, threads, options);
    for (const Contender& c : plain) Report(c, threads, by_threads[threads][c.name], options);
  }
  if (!rotating.empty()) {
    std::printf("-- rotating every %d MB (ours also gzips in the background) --\n", kRotateMegabytes);
    for (int threads : options.threads) {
      auto samples = Rounds(rotating, threads, options);
      for (const Contender& c : rotating) Report(c, threads, samples[c.name], options);
    }
  }

  auto ratio = [&](const char* label, const std::string& theirs) {
    double r[2] = {0, 0};
    int i = 0;
    for (int threads : {1, 4}) {
      auto& s = by_threads[threads];
      if (s.count(kOurs) == 0 || s.count(theirs) == 0) return;
      r[i++] = RatioOf(s[kOurs], s[theirs]);
    }
    std::printf("%s: %.2f (threads=1: %.2f, threads=4: %.2f)\n", label, std::min(r[0], r[1]), r[0], r[1]);
  };
  ratio("ratio_vs_spdlog_flush_each_line", kFlush);
  ratio("ratio_vs_spdlog_buffered", kBuffered);
  ratio("ratio_vs_write_loop", kLoop);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
