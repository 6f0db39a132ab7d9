// The start-up failure report of both monitors: the body of POST
// "/agentStartupFailure", one line of compact JSON in member order.
#pragma once

#include <array>
#include <string>
#include <tuple>

#include "lib/record/record.h"
#include "lib/timeutil/timeutil.h"

namespace err {

struct StartupFailure {
  lib::timeutil::Time AgentFailTSUTC;  // the time of the report, UTC
  std::string AgentFailRemark;
  std::string FailureSource;
  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("AgentFailTSUTC", "agentFailTsUTC", &StartupFailure::AgentFailTSUTC),
                           Field("AgentFailRemark", "agentFailRemark", &StartupFailure::AgentFailRemark),
                           Field("FailureSource", "failureSource", &StartupFailure::FailureSource));
  }
};

// The sources the monitors name in "failureSource".
inline constexpr const char* kMonitorService = "Monitor_Service";
inline constexpr const char* kMonitorHealth = "Monitor_Health";

// Known failure sources and types of the shared model (not consulted by the
// manager).
inline constexpr std::array<const char*, 2> kKnownFailureSources = {"Agent-Core-Recovery", "Pyxa-Manager-Reporting"};
inline constexpr std::array<const char*, 2> kKnownFailureTypes = {"Recovery", "Reporting"};

}  // namespace err
