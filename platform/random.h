// Cryptographically secure random bytes from the operating system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os_error.h"

namespace platform {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` with `size` secure random bytes; an error (kind other, its
  // message the system's reason) when the source fails.
  virtual OsError Fill(std::uint8_t* out, std::size_t size) = 0;
};

// The process-wide source: the system's unless a test installed another.
Random& GetRandom();
void SetRandom(Random* random);  // not owned; nullptr restores the system source
// The system's source itself.
Random& SystemRandom();

}  // namespace platform
