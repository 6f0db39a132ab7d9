// The system's random source on POSIX: getrandom(2) from the kernel's pool.
#include <errno.h>
#include <sys/random.h>

#include "platform/posix/os_error_posix.h"
#include "platform/random.h"

namespace platform {
namespace {

class GetrandomSource final : public Random {
 public:
  bool Fill(std::uint8_t* out, std::size_t size, std::string& error) override {
    // A read may return fewer bytes than asked (large requests, signals).
    while (size > 0) {
      const ssize_t n = getrandom(out, size, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = "getrandom: " + posix::ErrnoMessage(errno);
        return false;
      }
      out += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
};

}  // namespace

Random& SystemRandom() {
  static GetrandomSource source;
  return source;
}

}  // namespace platform
