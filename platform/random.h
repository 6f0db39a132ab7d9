// Cryptographically secure random bytes from the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` with `size` secure random bytes; false (and `error` set to
  // the system's reason) when the source fails.
  virtual bool Fill(std::uint8_t* out, std::size_t size, std::string& error) = 0;
};

// The process-wide source: the system's unless a test installed another.
Random& GetRandom();
void SetRandom(Random* random);  // not owned; nullptr restores the system source
// The system's source itself.
Random& SystemRandom();

}  // namespace platform
