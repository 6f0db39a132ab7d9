// The JSON reader into the manager's configuration record, read over the
// built-in defaults as the manager reads its configuration file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/conf/conf.h"
#include "tests/fuzz/json_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::CheckRoundTrip<conf::Config>(text, fuzz::JsonWriter());
  // Only a file with a byte-order mark reads differently from its text.
  if (text.substr(0, 3) != "\xEF\xBB\xBF") return 0;
  static const std::string path = fuzz::ScratchFile("manager.json");
  fuzz::CheckFileAgrees<conf::Config>(text, path, fuzz::JsonWriter());
  return 0;
}
