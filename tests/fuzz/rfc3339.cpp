// The RFC 3339 reader: whatever it accepts prints as the canonical UTC text,
// which it reads back as the same instant, and which prints the same again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/timeutil/timeutil.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto [t, err] = lib::timeutil::ParseRFC3339(text);
  if (err) {
    FUZZ_CHECK(!err.Message().empty(), "a refused text comes with a reason");
    return 0;
  }
  // An offset can carry 9999-12-31 past the last year RFC 3339 can write.
  if (t.ToCivil().year > 9999 || t.ToCivil().year < 0) return 0;
  const std::string printed = t.RFC3339();
  const auto again = lib::timeutil::ParseRFC3339(printed);
  FUZZ_CHECK(again.ok(), "the printed form reads back");
  FUZZ_CHECK(again.value() == t, "the printed form is the same instant");
  FUZZ_CHECK(again.value().RFC3339() == printed, "the printed form is canonical");
  FUZZ_CHECK(lib::timeutil::Time::FromCivil(t.ToCivil()) == t, "civil fields give the same instant");
  return 0;
}
