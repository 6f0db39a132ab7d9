// Random (version 4) UUIDs and their canonical text, for transaction IDs.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

#include "lib/errors/errors.h"

namespace lib::uuid {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // The canonical text: 32 lower-case hexadecimal digits in groups of 8, 4,
  // 4, 4 and 12 joined by '-' (36 characters).
  std::string String() const;

  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// A UUID of 16 bytes from the platform's secure random source, with the
// version set to 4 and the RFC 4122 variant. When the source fails, an error
// whose message is the source's reason.
errors::Result<UUID> NewRandomUUID();

}  // namespace lib::uuid
