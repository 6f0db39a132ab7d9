// The loopback peers of the live HTTP tests, as tests/peers/start_peers.sh
// describes them in environment variables (KM_PEER_*; see tests/live/README).
// A test that needs a peer whose variable is unset skips.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace live {

// The variable's value; empty when unset.
std::string Peer(const char* name);

// Records of a peer (one JSON object per line of its record file).
std::vector<nlohmann::json> ReadRecords(const std::string& file);
// The stand-in's records of requests whose path contains `marker`.
std::vector<nlohmann::json> AgentRecords(const std::string& marker);
// The scripted proxy's records.
std::vector<nlohmann::json> ProxyRecords();

// Writes KM_PEER_CONTROL/<name> (agent.json or proxy.json); an empty object
// removes agent.json. proxy.json gets a new "generation", and the call
// returns once the scripted proxy has closed the tunnels opened before.
void WriteControl(const std::string& name, const nlohmann::json& control);

// The local ports of the scripted proxy's tunnels to their targets.
std::set<int> ScriptedTunnelPorts();
// True when the stand-in's record is of a request that came through a tunnel
// of the scripted proxy.
bool CameThroughScriptedProxy(const nlohmann::json& agent_record);

// A text unique in this run, for marking requests.
std::string UniqueMarker(const std::string& prefix);

// The value of a header in a record's "headers" list (case-insensitive),
// nullopt when absent.
std::optional<std::string> RecordHeader(const nlohmann::json& record, const std::string& name);

// Sets (or with nullopt removes) a process environment variable for the
// lifetime of the object, then restores the earlier value.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The words by which callers recognise an unreachable server.
bool HasOfflineWord(const std::string& message);

}  // namespace live
