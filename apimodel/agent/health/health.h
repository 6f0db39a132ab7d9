// The agent core's health record, as it writes it to "agent_health.json" in
// the "log" folder of the install directory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "lib/record/record.h"
#include "lib/timeutil/timeutil.h"

namespace health {

using lib::record::Field;
using lib::timeutil::Time;

using Action = std::string;
// Action is a plain std::string, so the compiler does not hold a RecommendedAction to these two
// values. Comparisons go by exact text, letter case included.
inline const Action restartAction = "Restart";
inline const Action noAction = "NoAction";

// Bare name parts, not a path: the install directory has to go in front of the folder, with
// separators between the parts.
inline constexpr const char* baseFolder = "log";
inline constexpr const char* agentHealthFile = "agent_health.json";

using PluginName = std::string;

// The flags start false, so a State that nobody filled reads as offline, without an active broker
// or heartbeat.
struct State {
  Time TimestampUTC;
  bool Online = false;
  bool ActiveBroker = false;
  bool ActiveHeartbeat = false;
  // Each Field ties a member's name and its JSON key to a pointer to the member. The list is
  // written by hand, so a new member needs its own entry here, or code that works from Fields()
  // will not see it.
  static constexpr auto Fields() {
    return std::make_tuple(Field("TimestampUTC", "timestampUTC", &State::TimestampUTC),
                           Field("Online", "online", &State::Online),
                           Field("ActiveBroker", "activeBroker", &State::ActiveBroker),
                           Field("ActiveHeartbeat", "activeHeartbeat", &State::ActiveHeartbeat));
  }
};

// The counters are separate numbers: nothing here makes Success, NetworkFailure and OtherFailure
// add up to TotalAttempts.
struct HeartbeatStatus {
  Time TimestampUTC;
  std::int64_t TotalAttempts = 0;
  std::int64_t Success = 0;
  std::int64_t NetworkFailure = 0;
  std::int64_t OtherFailure = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("TimestampUTC", "timestampUTC", &HeartbeatStatus::TimestampUTC),
                           Field("TotalAttempts", "totalAttempts", &HeartbeatStatus::TotalAttempts),
                           Field("Success", "success", &HeartbeatStatus::Success),
                           Field("NetworkFailure", "networkFailure", &HeartbeatStatus::NetworkFailure),
                           Field("OtherFailure", "otherFailure", &HeartbeatStatus::OtherFailure));
  }
};

struct PendingMailboxMessages {
  Time TimestampUTC;
  std::int64_t Count = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("TimestampUTC", "timestampUTC", &PendingMailboxMessages::TimestampUTC),
                           Field("Count", "count", &PendingMailboxMessages::Count));
  }
};

// Has the members and keys of PendingMailboxMessages but is a type of its own, so the two cannot
// be assigned to each other by mistake.
struct OfflineMessages {
  Time TimestampUTC;
  std::int64_t Count = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("TimestampUTC", "timestampUTC", &OfflineMessages::TimestampUTC),
                           Field("Count", "count", &OfflineMessages::Count));
  }
};

// The nested records carry their own TimestampUTC beside the one here. Nothing in the types keeps
// these times in step, so the age of one part does not follow from another's.
struct AgentCore {
  Time TimestampUTC;
  // The member shares its type's name, so the type is written with health::. A plain "State State"
  // would change what State means within the struct, which the language does not allow.
  health::State State;
  health::HeartbeatStatus HeartbeatStatus;
  health::PendingMailboxMessages PendingMailboxMessages;
  health::OfflineMessages OfflineMessages;
  static constexpr auto Fields() {
    return std::make_tuple(Field("TimestampUTC", "timestampUTC", &AgentCore::TimestampUTC),
                           Field("State", "state", &AgentCore::State),
                           Field("HeartbeatStatus", "heartbeatStatus", &AgentCore::HeartbeatStatus),
                           Field("PendingMailboxMessages", "pendingMailboxMessages",
                                 &AgentCore::PendingMailboxMessages),
                           Field("OfflineMessages", "offlineMessages", &AgentCore::OfflineMessages));
  }
};

// Holds neither the plugin's name nor a time; the name is the key of the map in AgentHealth.
struct ShortRunningPlugin {
  std::int64_t TotalInvocation = 0;
  std::int64_t SuccessfulInvocation = 0;
  std::int64_t FailedInvocation = 0;
  std::int64_t OtherFailures = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("TotalInvocation", "totalInvocation", &ShortRunningPlugin::TotalInvocation),
                           Field("SuccessfulInvocation", "successfulInvocation",
                                 &ShortRunningPlugin::SuccessfulInvocation),
                           Field("FailedInvocation", "failedInvocation", &ShortRunningPlugin::FailedInvocation),
                           Field("OtherFailures", "otherFailures", &ShortRunningPlugin::OtherFailures));
  }
};

// Has no fields, so its list is an empty tuple and the plugin's presence as a key in the map is
// all that is recorded.
struct LongRunningPlugin {
  static constexpr auto Fields() { return std::make_tuple(); }
};

struct ServiceDetail {
  Time TimestampUTC;
  std::int64_t NumberOfServiceRestarts = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("TimestampUTC", "timestampUTC", &ServiceDetail::TimestampUTC),
                           Field("NumberOfServiceRestarts", "numberOfServiceRestarts",
                                 &ServiceDetail::NumberOfServiceRestarts));
  }
};

struct AgentHealth {
  Time TimestampUTC;
  health::AgentCore AgentCore;
  // std::map keeps one entry per name, sorted by name. Indexing with [] adds a zeroed entry for an
  // unknown name, so use find for a mere lookup.
  std::map<PluginName, ShortRunningPlugin> ShortRunningPlugins;
  std::map<PluginName, LongRunningPlugin> LongRunningPlugins;
  health::ServiceDetail ServiceDetail;
  // Starts as an empty string, which equals neither restartAction nor noAction.
  Action RecommendedAction;
  static constexpr auto Fields() {
    return std::make_tuple(Field("TimestampUTC", "timestampUTC", &AgentHealth::TimestampUTC),
                           Field("AgentCore", "agentCore", &AgentHealth::AgentCore),
                           Field("ShortRunningPlugins", "shortRunningPlugins", &AgentHealth::ShortRunningPlugins),
                           Field("LongRunningPlugins", "longRunningPlugins", &AgentHealth::LongRunningPlugins),
                           Field("ServiceDetail", "serviceDetail", &AgentHealth::ServiceDetail),
                           Field("RecommendedAction", "recommendedAction", &AgentHealth::RecommendedAction));
  }
};

}  // namespace health
