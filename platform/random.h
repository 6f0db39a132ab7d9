// Cryptographically secure random bytes from the operating system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os_error.h"

#include "base/installable.h"

namespace platform {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` with `size` secure random bytes; an error (kind other, its
  // message the system's reason) when the source fails.
  virtual OsError Fill(std::uint8_t* out, std::size_t size) = 0;
};

// The system's source itself.
Random& SystemRandom();
// The process-wide source: the system's own unless another is installed
// (base/installable.h says what its readers may rely on).
inline constinit base::Installable<Random> RandomFacility{SystemRandom};
inline Random& GetRandom() { return RandomFacility.Get(); }

}  // namespace platform
