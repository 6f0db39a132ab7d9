// The JSON reader into the agent core's health record "agent_health.json".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apimodel/agent/health/health.h"
#include "tests/fuzz/json_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::CheckRoundTrip<health::AgentHealth>(text, fuzz::JsonWriter());
  // Only a file with a byte-order mark reads differently from its text.
  if (text.substr(0, 3) != "\xEF\xBB\xBF") return 0;
  static const std::string path = fuzz::ScratchFile("agent_health.json");
  fuzz::CheckFileAgrees<health::AgentHealth>(text, path, fuzz::JsonWriter());
  return 0;
}
