#include "lib/uuid/uuid.h"

#include "platform/random.h"

namespace lib::uuid {

std::string UUID::String() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

std::optional<UUID> NewRandomUUID(std::string* error) {
  UUID uuid;
  std::string reason;
  if (!platform::GetRandom().Fill(uuid.bytes.data(), uuid.bytes.size(), reason)) {
    if (error != nullptr) *error = reason;
    return std::nullopt;
  }
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);  // version 4
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

}  // namespace lib::uuid
