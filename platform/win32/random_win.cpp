// The system's random source on Windows: BCryptGenRandom with the system's
// preferred generator.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <limits>

#include "platform/random.h"

namespace platform {
namespace {

class BCryptSource final : public Random {
 public:
  OsError Fill(std::uint8_t* out, std::size_t size) override {
    while (size > 0) {
      // The length parameter is a 32-bit ULONG, so a larger request goes in pieces: 5 GiB takes
      // 4294967295 bytes, then 1073741825. A size of 0 succeeds without any call.
      const ULONG chunk = static_cast<ULONG>(
          size < std::numeric_limits<ULONG>::max() ? size : std::numeric_limits<ULONG>::max());
      const NTSTATUS status = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      // NTSTATUS is signed and errors have the top bit set, so 0xC000000D is reported as code
      // -1073741811. Pieces filled earlier stay in the caller's buffer.
      if (status < 0) {
        char text[64];
        std::snprintf(text, sizeof text, "BCryptGenRandom failed with status 0x%08lX",
                      static_cast<unsigned long>(status));
        return OsError{OsError::Kind::kOther, static_cast<int>(status), text};
      }
      out += chunk;
      size -= chunk;
    }
    return {};
  }
};

}  // namespace

Random& SystemRandom() {
  static BCryptSource source;
  return source;
}

}  // namespace platform
