/*
 * Formats 16 bytes as canonical UUID text and makes new UUIDs by filling the bytes at random, then
 * overwriting the version and variant bits.
 */
#include "lib/uuid/uuid.h"

#include "base/strings.h"
#include "platform/random.h"

namespace lib::uuid {

std::string UUID::String() const {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string text;
  text.reserve(36);
  base::AppendHex(text, raw.substr(0, 4));
  for (const std::size_t group : {4, 6, 8}) {
    text += '-';
    base::AppendHex(text, raw.substr(group, 2));
  }
  text += '-';
  base::AppendHex(text, raw.substr(10));
  return text;
}

errors::Result<UUID> NewRandomUUID() {
  UUID uuid;
  if (platform::OsError os = platform::GetRandom().Fill(uuid.bytes.data(), uuid.bytes.size())) {
    return errors::FromOs(std::move(os));
  }
  // Must follow the fill, which would overwrite these bits. A random 0xff becomes 0x4f here and
  // 0xbf in byte 8.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);  // version 4
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

}  // namespace lib::uuid
