// What the systems' file code shares.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::internal {

// The name of ReplaceFile's new file beside `path` before it is renamed over
// it: `path` + ".tmp-" + 16 lower-case hexadecimal digits of `bytes` (8
// random bytes).
std::string ReplaceTempName(const std::string& path, std::span<const std::uint8_t, 8> bytes);

// Whether `name` is such a name for the file `of` (both without a folder).
bool IsReplaceTempName(std::string_view name, std::string_view of);

}  // namespace platform::internal
