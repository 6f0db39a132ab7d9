#include "tests/live/live_peers.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "platform/http_env_proxy.h"

namespace live {

std::string Peer(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::vector<nlohmann::json> ReadRecords(const std::string& file) {
  std::vector<nlohmann::json> records;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) records.push_back(std::move(value));
  }
  return records;
}

std::vector<nlohmann::json> AgentRecords(const std::string& marker) {
  std::vector<nlohmann::json> out;
  for (auto& record : ReadRecords(Peer("KM_PEER_RECORD_FILE"))) {
    if (record.value("path", std::string()).find(marker) != std::string::npos) out.push_back(std::move(record));
  }
  return out;
}

std::vector<nlohmann::json> ProxyRecords() { return ReadRecords(Peer("KM_PEER_PROXY_RECORD_FILE")); }

void WriteControl(const std::string& name, const nlohmann::json& control) {
  const std::string dir = Peer("KM_PEER_CONTROL");
  if (dir.empty()) return;
  const std::string path = dir + "/" + name;
  const bool proxy = name == "proxy.json";
  if (!proxy && (control.is_null() || control.empty())) {
    std::remove(path.c_str());
    return;
  }
  // The scripted proxy closes its open tunnels when the generation changes,
  // so that no kept connection slips past the new script.
  nlohmann::json content = control.is_object() ? control : nlohmann::json::object();
  const std::string generation = UniqueMarker("generation");
  if (proxy) content["generation"] = generation;
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content.dump();
  }
  std::remove(path.c_str());
  std::rename(tmp.c_str(), path.c_str());
  if (!proxy || Peer("KM_PEER_PROXY_RECORD_FILE").empty()) return;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    for (const auto& record : ProxyRecords()) {
      const auto it = record.find("generation");
      if (record.value("kind", "") == "generation" && it != record.end() && it->is_string() && *it == generation) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::set<int> ScriptedTunnelPorts() {
  std::set<int> ports;
  for (const auto& record : ProxyRecords()) {
    if (record.value("kind", "") == "connect" && record.contains("upstream_port")) ports.insert(record["upstream_port"].get<int>());
  }
  return ports;
}

bool CameThroughScriptedProxy(const nlohmann::json& agent_record) {
  return ScriptedTunnelPorts().count(agent_record.value("client_port", -1)) > 0;
}

std::string UniqueMarker(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::ostringstream out;
  out << prefix << "-" << std::chrono::duration_cast<std::chrono::microseconds>(now).count() << "-" << ++counter;
  return out.str();
}

std::optional<std::string> RecordHeader(const nlohmann::json& record, const std::string& name) {
  auto lower = [](const std::string& text) { return base::ToLowerAscii(text); };
  const auto it = record.find("headers");
  if (it == record.end() || !it->is_array()) return std::nullopt;
  for (const auto& pair : *it) {
    if (pair.is_array() && pair.size() == 2 && lower(pair[0].get<std::string>()) == lower(name)) {
      return pair[1].get<std::string>();
    }
  }
  return std::nullopt;
}

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(platform::http::ProxyVariable(name_)) {
  platform::http::SetProxyVariable(name_, value);
}

ScopedVariable::~ScopedVariable() { platform::http::SetProxyVariable(name_, old_); }

bool HasOfflineWord(const std::string& message) {
  for (const char* word : {"timeout", " connection refused", " connection was aborted", " no such host",
                           " connection was forcibly closed"}) {
    if (message.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace live
