// The small text and path helpers every layer shares, the platform layer
// included: hexadecimal and Base64 encoding, ASCII letter case, trimming, and
// Windows paths handled as plain text. Nothing here looks at the locale or
// calls the operating system, so each build treats the same text the same way.
//
//   base::HexEncode("\x01\xab")                       // "01ab"
//   base::Base64Encode("user:pass")                   // "dXNlcjpwYXNz"
//   base::EqualFoldAscii("Content-Type", "content-type")  // true
//   base::CleanWindowsPath("C:\\Program Files\\Kestrelhaus\\\\bin\\..\\log")  // "C:\Program Files\Kestrelhaus\log"
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// --- Hexadecimal ---

enum class HexCase { kLower, kUpper };

// The hexadecimal digit of `nibble` (0 to 15).
char HexDigit(unsigned nibble, HexCase letters = HexCase::kLower);

// Appends two digits per byte to `out`, `separator` between bytes.
void AppendHex(std::string& out, std::string_view bytes, HexCase letters = HexCase::kLower,
               std::string_view separator = {});

// Two digits per byte, `separator` between bytes.
std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower, std::string_view separator = {});
std::string HexEncode(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::kLower,
                      std::string_view separator = {});

// --- Base64 (RFC 4648, standard alphabet, padded with "=") ---

std::string Base64Encode(std::string_view bytes);

// --- ASCII letter case (other bytes, UTF-8 included, pass unchanged) ---

char ToLowerAscii(char c);
char ToUpperAscii(char c);
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);
// True when `a` and `b` differ at most in the case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// --- Trimming ---

// The ASCII white space: space, tab, line feed, vertical tab, form feed,
// carriage return.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";

// `text` without the leading and trailing bytes found in `blanks`.
std::string Trim(std::string_view text, std::string_view blanks = kAsciiWhitespace);

// --- Windows paths as text ---
// Either separator, repeated separators, "." and "..", a drive ("C:") or UNC
// ("\\host\share") root, the way Windows itself reads a path.

// Length of the volume at the start of `path` ("C:", "\\host\share"), 0 when
// it has none. `path` uses backslashes only.
std::size_t WindowsVolumeLength(std::string_view path);

// The shortest equivalent path: "/" becomes "\", repeated separators and "."
// go, ".." takes away the element before it (never the root of a rooted
// path). An empty result is ".".
std::string CleanWindowsPath(std::string path);

// `dir` and `relative` joined as path elements and cleaned. An empty `dir`
// leaves `relative` alone; a bare drive ("C:") is not followed by a separator.
std::string JoinWindowsPath(std::string_view dir, std::string_view relative);

// `dir`, a backslash unless `dir` is empty or already ends in a separator,
// then `name`; nothing else is changed (for a path that must stay as stored).
std::string AppendWindowsPath(std::string_view dir, std::string_view name);

}  // namespace base
