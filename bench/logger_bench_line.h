// What both logger benchmarks share: the manager's Info line they write, a
// writer that catches one line, a name for a scratch folder, and how --only
// picks contenders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/strings.h"
#include "lib/runtime/logger/logger.h"
#include "platform/random.h"

namespace logger_bench {

inline const char* const kTxId = "5f0e8c1a-3b7d-4e29-9a61-c2d4f8b0e317";
inline const char* const kService = "KestrelhausManager.exe";
inline const char* const kAgent = "Kestrelhaus";

// Stands in for the file when a logger's run is over (closing the file and
// waiting for its background compression); also catches one line.
class CaptureWriter final : public lib::runtime::logger::Writer {
 public:
  lib::errors::Error Write(std::string_view data) override {
    if (last.empty()) last.assign(data);
    return {};
  }
  std::string last;
};

inline std::string RandomHex() {
  std::uint8_t bytes[6] = {};
  // A scratch folder's name only: a failed draw still names one.
  base::Ignore(platform::GetRandom().Fill(bytes, sizeof bytes));
  return base::HexEncode(bytes);
}

// Whether the benchmarks' --only NAME picks a contender: its name contains
// NAME, or is NAME when NAME starts with '=' ("=ours" is "ours" alone, not
// "ours: RotatingFile alone").
inline bool NameMatches(std::string_view name, std::string_view only) {
  if (only.starts_with('=')) return name == only.substr(1);
  return name.find(only) != std::string_view::npos;
}

// The line the benchmarks write, as the process logger formats it.
inline std::string LoggersOwnLine() {
  namespace logger = lib::runtime::logger;
  logger::Config config;
  config.Name = "bench-line";
  config.ServiceName = kService;
  config.LogLevel = logger::kInfo;
  config.Destination = logger::kDiscard;
  logger::Log* log = logger::Create(config).value();
  auto capture = std::make_shared<CaptureWriter>();
  log->SetWriter(capture);
  log->Info(kTxId, "Service :: %s state %d", kAgent, 123456);
  return capture->last;
}

}  // namespace logger_bench
