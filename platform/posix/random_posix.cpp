// The system's random source on POSIX: getrandom(2) from the kernel's pool.
#include <errno.h>
#include <sys/random.h>

#include "platform/posix/os_error_posix.h"
#include "platform/random.h"

namespace platform {
namespace {

class GetrandomSource final : public Random {
 public:
  OsError Fill(std::uint8_t* out, std::size_t size) override {
    // A read may return fewer bytes than asked (large requests, signals).
    while (size > 0) {
      const ssize_t n = getrandom(out, size, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        return OsError{OsError::Kind::kOther, err, "getrandom: " + posix::ErrnoMessage(err)};
      }
      out += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
};

}  // namespace

Random& SystemRandom() {
  static GetrandomSource source;
  return source;
}

}  // namespace platform
