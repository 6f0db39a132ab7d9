// The process logger writing to its size-rotating file, side by side with
// spdlog's rotating_file_sink_mt, for lines of the length of a real manager
// Info line, from 1 and 4 threads. spdlog runs twice: flushing every line
// (one write per line, as durable as the logger) and buffered by stdio.
//
// Prints lines per second for each, then the ratios at 4 threads:
//   ratio_vs_spdlog_flush_each_line: X
//   ratio_vs_spdlog_buffered: Y
// A plain timed loop on the steady clock: a benchmark measures real time.
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "lib/runtime/logger/logger.h"
#include "lib/runtime/util/util.h"
#include "platform/random.h"

namespace {

namespace fs = std::filesystem;
namespace logger = lib::runtime::logger;

constexpr int kRepetitions = 3;
constexpr std::int64_t kLinesTotal = 400000;  // per measurement, split over the threads
constexpr int kLargeMegabytes = 1024;         // no rotation during a run
constexpr int kRotateMegabytes = 1;           // rotates every ~7000 lines

const char* const kTxId = "5f0e8c1a-3b7d-4e29-9a61-c2d4f8b0e317";
const char* const kService = "KestrelhausManager.exe";
const char* const kAgent = "Kestrelhaus";

// Runs `body(thread_index, lines)` on `threads` threads started together and
// returns the best lines per second of kRepetitions runs; `reset` runs
// before each repetition, outside the timing.
double Measure(int threads, const std::function<void(int, std::int64_t)>& body, const std::function<void()>& reset) {
  double best = 0;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    reset();
    const std::int64_t per_thread = kLinesTotal / threads;
    std::latch ready(threads + 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        ready.arrive_and_wait();
        body(t, per_thread);
      });
    }
    ready.arrive_and_wait();
    const auto start = std::chrono::steady_clock::now();
    for (std::thread& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(per_thread * threads) / seconds);
  }
  return best;
}

std::uintmax_t DirectoryBytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

void Clear(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
}

// Stands in for the file when a logger's measurement is over.
class NullWriter final : public logger::Writer {
 public:
  lib::errors::Error Write(std::string_view) override { return {}; }
};

std::string RandomHex() {
  std::uint8_t bytes[6] = {};
  // A scratch folder's name only: a failed draw still names one.
  base::Ignore(platform::GetRandom().Fill(bytes, sizeof bytes));
  return base::HexEncode(bytes);
}

struct Result {
  std::string name;
  int threads;
  double lines_per_second;
};

// One result line; `bytes` (when not 0) is what one repetition left on disk.
void Report(const std::string& label, int threads, double rate, std::uintmax_t bytes) {
  std::printf("%-34s threads=%d  lines/s=%10.0f", label.c_str(), threads, rate);
  if (bytes != 0) std::printf("  bytes/line=%.1f", static_cast<double>(bytes) / kLinesTotal);
  std::printf("\n");
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("km-logger-bench-" + RandomHex());
  const std::string host = lib::runtime::util::Hostname("-");
  std::vector<Result> results;
  std::printf("line: the manager's Info header + a message of ~35 bytes; %lld lines per measurement, best of %d\n",
              static_cast<long long>(kLinesTotal), kRepetitions);

  // --- the process logger ---------------------------------------------------
  int logger_count = 0;
  auto ours = [&](const std::string& label, int threads, int max_megabytes) {
    const fs::path dir = root / ("ours-" + std::to_string(++logger_count));
    logger::Log* log = nullptr;
    // Closes the logger's file (waiting for its background compression);
    // the registry keeps loggers for the life of the process.
    auto done = [&] {
      if (log) log->SetWriter(std::make_shared<NullWriter>());
    };
    auto reset = [&] {
      // A fresh logger (and file) per repetition, each under a name of its own.
      done();
      Clear(dir);
      logger::Config config;
      config.Name = "bench-" + std::to_string(++logger_count);
      config.FileName = (dir / "manager.log").string();
      config.ServiceName = kService;
      config.MaxSize = max_megabytes;
      config.MaxBackups = 1000;
      config.LogLevel = logger::kInfo;
      config.Destination = logger::kFile;
      log = logger::Create(config).value();
    };
    const double rate = Measure(
        threads,
        [&](int t, std::int64_t lines) {
          for (std::int64_t i = 0; i < lines; ++i) {
            log->Info(kTxId, "Service :: %s state %d", kAgent, static_cast<int>(i) + t);
          }
        },
        reset);
    done();
    results.push_back({label, threads, rate});
    Report(label, threads, rate, max_megabytes == kLargeMegabytes ? DirectoryBytes(dir) : 0);
  };

  // --- spdlog ---------------------------------------------------------------
  int spdlog_count = 0;
  auto peer = [&](const std::string& label, int threads, bool flush_each_line, std::size_t max_size) {
    const fs::path dir = root / ("spdlog-" + std::to_string(++spdlog_count));
    std::shared_ptr<spdlog::logger> log;
    auto reset = [&] {
      if (log) log->flush();
      log.reset();
      Clear(dir);
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "manager.log").string(), max_size, 5);
      log = std::make_shared<spdlog::logger>("spdlog", sink);
      // The same line as the logger's: UTC time with microseconds, host,
      // service, transaction ID, source location, level, message.
      log->set_pattern("%Y/%m/%d %H:%M:%S.%f %v", spdlog::pattern_time_type::utc);
      log->set_level(spdlog::level::trace);
      if (flush_each_line) log->flush_on(spdlog::level::trace);
    };
    const double rate = Measure(
        threads,
        [&](int t, std::int64_t lines) {
          for (std::int64_t i = 0; i < lines; ++i) {
            log->info("{} {} {} bench/logger_bench.cpp:{}: INFO   Service :: {} state {}", host, kService, kTxId,
                      __LINE__, kAgent, static_cast<int>(i) + t);
          }
        },
        reset);
    log->flush();
    log.reset();
    results.push_back({label, threads, rate});
    Report(label, threads, rate, max_size >= (std::size_t{kLargeMegabytes} << 20) ? DirectoryBytes(dir) : 0);
  };

  const std::size_t large = static_cast<std::size_t>(kLargeMegabytes) << 20;
  const std::size_t small = static_cast<std::size_t>(kRotateMegabytes) << 20;
  for (int threads : {1, 4}) {
    ours("ours (one write per line)", threads, kLargeMegabytes);
    peer("spdlog flush_on(trace)", threads, true, large);
    peer("spdlog buffered", threads, false, large);
  }
  std::printf("-- rotating every %d MB (ours also gzips in the background) --\n", kRotateMegabytes);
  for (int threads : {1, 4}) {
    ours("ours rotating", threads, kRotateMegabytes);
    peer("spdlog flush_on(trace) rotating", threads, true, small);
  }

  auto rate_of = [&](const std::string& name, int threads) {
    for (const Result& r : results) {
      if (r.name == name && r.threads == threads) return r.lines_per_second;
    }
    return 0.0;
  };
  const double ours4 = rate_of("ours (one write per line)", 4);
  std::printf("ratio_vs_spdlog_flush_each_line: %.2f\n", ours4 / rate_of("spdlog flush_on(trace)", 4));
  std::printf("ratio_vs_spdlog_buffered: %.2f\n", ours4 / rate_of("spdlog buffered", 4));

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
