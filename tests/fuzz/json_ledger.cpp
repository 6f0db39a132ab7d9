// The JSON reader into the restart ledger "restart_attempts.json", written
// back by the ledger's own writer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/monitor/monitor_health.h"
#include "tests/fuzz/json_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto write = [](const monitor::Restarts& r) { return monitor::marshalRestarts(r); };
  fuzz::CheckRoundTrip<monitor::Restarts>(text, write);
  // Only a file with a byte-order mark reads differently from its text.
  if (text.substr(0, 3) != "\xEF\xBB\xBF") return 0;
  static const std::string path = fuzz::ScratchFile("restart_attempts.json");
  fuzz::CheckFileAgrees<monitor::Restarts>(text, path, write);
  return 0;
}
