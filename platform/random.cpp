// The process-wide random source; the system's source is in posix/ or win32/.
#include "platform/random.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<Random*> g_random{nullptr};

}  // namespace

Random& GetRandom() {
  Random* random = g_random.load(std::memory_order_acquire);
  return random != nullptr ? *random : SystemRandom();
}

void SetRandom(Random* random) { g_random.store(random, std::memory_order_release); }

}  // namespace platform
