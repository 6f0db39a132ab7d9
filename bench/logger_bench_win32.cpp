// The Windows build of the logger's file writer against the limit there: a
// bare loop of one WriteFile per line of the same bytes on a file opened as
// the writer opens it (CreateFileW with FILE_APPEND_DATA). Meant to run
// under Wine (bench/logger_bench.sh does) or on Windows.
//
// Contenders, taking turns within each round (the first one moves on by one
// each round); each figure is the median over the rounds, the ratio the
// median of the ratios within a round:
//   ours                  the process logger (format, header, RotatingFile)
//   RotatingFile alone    the same line through RotatingFile::Write
//   WriteFile loop        one WriteFile per line, one thread
// all from one thread, and the process logger from 4 threads as well (a bare
// loop from several threads has no counterpart: Wine's appends through one
// handle overwrite each other, which is why the writer serialises its own).
// CPU per line is user + kernel time of the process (GetProcessTimes).
//
//   logger_bench_win32.exe [--lines N] [--rounds R] [--only NAME] [--threads T]
//   ratio_vs_writefile_loop: X
// (--only and --threads run a part of the contenders, as in logger_bench; the
// ratio is printed when both of its contenders ran.)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "bench/logger_bench_line.h"
#include "lib/runtime/logger/logger.h"
#include "lib/runtime/logger/rotating_file.h"
#include "platform/random.h"
#include "tests/fakes/start_gate.h"

namespace {

namespace fs = std::filesystem;
namespace logger = lib::runtime::logger;

constexpr std::int64_t kNoRotation = std::int64_t{1} << 30;
using logger_bench::kAgent;
using logger_bench::kService;
using logger_bench::kTxId;
using logger_bench::CaptureWriter;
using logger_bench::RandomHex;

struct Sample {
  double lines_per_second = 0;
  double cpu_ns = 0;
};

double ProcessCpuNanos() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto nanos = [](const FILETIME& t) {
    return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 100;
  };
  return nanos(kernel) + nanos(user);
}

Sample RunOnce(int threads, std::int64_t lines_total, const std::function<void(int, std::int64_t)>& body) {
  const std::int64_t per_thread = lines_total / threads;
  fakes::StartGate ready(threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ready.ArriveAndWait();
      body(t, per_thread);
    });
  }
  const double cpu_before = ProcessCpuNanos();
  const auto start = std::chrono::steady_clock::now();
  ready.ArriveAndWait();
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto lines = static_cast<double>(per_thread * threads);
  return {lines / seconds, (ProcessCpuNanos() - cpu_before) / lines};
}

void Clear(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
}

struct Contender {
  std::string name;
  int threads = 1;
  std::function<void()> setup;
  std::function<void(int, std::int64_t)> body;
  std::function<void()> finish;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t lines_total = 100000;
  int rounds = 3;
  std::string only;
  int only_threads = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--lines") {
      lines_total = std::atoll(argv[++i]);
    } else if (i + 1 < argc && arg == "--rounds") {
      rounds = std::atoi(argv[++i]);
    } else if (i + 1 < argc && arg == "--only") {
      only = argv[++i];
    } else if (i + 1 < argc && arg == "--threads") {
      only_threads = std::atoi(argv[++i]);
      if (only_threads < 1) {
        lines_total = 0;
        break;
      }
    } else {
      lines_total = 0;
      break;
    }
  }
  if (lines_total < 4 || rounds < 1) {
    std::fprintf(stderr,
                 "usage: logger_bench_win32.exe [--lines N (>= 4)] [--rounds R (>= 1)] [--only NAME] [--threads T]\n");
    return 2;
  }
  const fs::path root = fs::temp_directory_path() / ("km-logger-bench-" + RandomHex());
  int count = 0;

  // The logger's own line, for the writer alone and the bare loop.
  const std::string line = logger_bench::LoggersOwnLine();

  auto ours = [&](const std::string& name, int threads) {
    auto log = std::make_shared<logger::Log*>(nullptr);
    const fs::path dir = root / ("ours-" + std::to_string(++count));
    Contender c;
    c.name = name;
    c.threads = threads;
    c.setup = [&, log, dir] {
      Clear(dir);
      logger::Config config;
      config.Name = "bench-" + std::to_string(++count);
      config.FileName = Utf8(dir / "manager.log");
      config.ServiceName = kService;
      config.MaxSize = static_cast<int>(kNoRotation >> 20);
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

  auto writer_only = [&](const std::string& name) {
    auto file = std::make_shared<std::unique_ptr<logger::RotatingFile>>();
    const fs::path dir = root / ("writer-" + std::to_string(++count));
    Contender c;
    c.name = name;
    c.setup = [file, dir] {
      Clear(dir);
      *file = std::make_unique<logger::RotatingFile>(
          logger::RotatingFileOptions{Utf8(dir / "manager.log"), kNoRotation, 30, 1000});
    };
    c.body = [file, &line](int, std::int64_t lines) {
      for (std::int64_t i = 0; i < lines; ++i) (void)(*file)->Write(line);
    };
    c.finish = [file] { file->reset(); };
    return c;
  };

  auto writefile_loop = [&](const std::string& name) {
    auto handle = std::make_shared<HANDLE>(INVALID_HANDLE_VALUE);
    const fs::path dir = root / ("writefile-" + std::to_string(++count));
    Contender c;
    c.name = name;
    c.setup = [handle, dir] {
      Clear(dir);
      *handle = CreateFileW((dir / "manager.log").wstring().c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
      if (*handle == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "CreateFileW failed: %lu\n", GetLastError());
        std::exit(1);
      }
    };
    c.body = [handle, &line](int, std::int64_t lines) {
      for (std::int64_t i = 0; i < lines; ++i) {
        DWORD written = 0;
        if (!WriteFile(*handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
            written != line.size()) {
          std::fprintf(stderr, "WriteFile failed: %lu\n", GetLastError());
          std::exit(1);
        }
      }
    };
    c.finish = [handle] { CloseHandle(*handle); };
    return c;
  };

  const std::string kOurs = "ours";
  const std::string kLoop = "WriteFile loop";
  std::vector<Contender> contenders = {ours(kOurs, 1), writer_only("ours: RotatingFile alone"),
                                       writefile_loop(kLoop), ours(kOurs, 4)};
  std::erase_if(contenders, [&](const Contender& c) {
    return (only_threads > 0 && c.threads != only_threads) || !logger_bench::NameMatches(c.name, only);
  });
  std::map<std::pair<std::string, int>, std::vector<Sample>> samples;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      Contender& c = contenders[(static_cast<std::size_t>(round) + k) % contenders.size()];
      c.setup();
      samples[{c.name, c.threads}].push_back(RunOnce(c.threads, lines_total, c.body));
      c.finish();
    }
  }

  std::printf("line: %zu bytes; %lld lines per run, median of %d rounds\n", line.size(),
              static_cast<long long>(lines_total), rounds);
  for (const Contender& c : contenders) {
    std::vector<double> rate, cpu;
    for (const Sample& s : samples[{c.name, c.threads}]) {
      rate.push_back(s.lines_per_second);
      cpu.push_back(s.cpu_ns);
    }
    std::printf("%-26s threads=%d lines/s=%8.0f cpu/line=%6.0f ns\n", c.name.c_str(), c.threads, Median(rate),
                Median(cpu));
  }
  std::vector<double> ratios;
  const auto& mine = samples[{kOurs, 1}];
  const auto& loop = samples[{kLoop, 1}];
  if (mine.empty() || loop.empty()) return 0;
  for (std::size_t i = 0; i < mine.size() && i < loop.size(); ++i) {
    ratios.push_back(mine[i].lines_per_second / loop[i].lines_per_second);
  }
  std::printf("ratio_vs_writefile_loop: %.2f\n", Median(ratios));

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
