// The manager's entries in the Windows Event Log: every event ID with its
// type, and the one way for a module to write an entry beside its log line.
// The entries go through the process's Event Log facility
// (platform/event_log.h), so a test that installs a fake there sees them.
// An entry that cannot be written is dropped: the log file has its line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/version.h"
#include "lib/runtime/logger/logger.h"

namespace eventlog {

// The source of the supervision entries: the manager's own name.
inline constexpr const char* kSource = KM_PRODUCT_NAME;

// The service host's own entries.
inline constexpr std::uint32_t kServiceInitializing = 101;  // Information
inline constexpr std::uint32_t kServiceStarted = 102;       // Information
inline constexpr std::uint32_t kServiceFailed = 103;        // Error: failed to start, or crashed
inline constexpr std::uint32_t kServiceStopped = 110;       // Information
// Supervision; each entry's text is its log line's message.
inline constexpr std::uint32_t kAgentRestarted = 120;        // Information
inline constexpr std::uint32_t kRestartFailed = 121;         // Warning
inline constexpr std::uint32_t kBudgetSpent = 122;           // Warning, once per window
inline constexpr std::uint32_t kStartupFailureReport = 123;  // Error: reported, and the day's pause
inline constexpr std::uint32_t kStopEventRefused = 124;      // Error
inline constexpr std::uint32_t kReportFailed = 125;          // Warning: every route failed
inline constexpr std::uint32_t kVerbCarriedOut = 126;        // Information, by the verb's process
inline constexpr std::uint32_t kAgentProcessEnded = 127;     // Warning: a stop did not take

// Writes entry `id`, of the type its ID has, under `source`.
void RaiseUnder(const std::string& source, std::uint32_t id, const std::string& message);
// The same under kSource.
void Raise(std::uint32_t id, const std::string& message);

// A log line and its entry with the same message. For an Error line the
// entry's text begins with the code, as the line's message does.
void Info(lib::runtime::logger::Log& log, lib::runtime::logger::Tx tx, std::uint32_t id, const std::string& message);
void Warn(lib::runtime::logger::Log& log, lib::runtime::logger::Tx tx, std::uint32_t id, const std::string& message);
void Error(lib::runtime::logger::Log& log, lib::runtime::logger::Tx tx, std::uint32_t id, std::string_view code,
           const std::string& message);

}  // namespace eventlog
