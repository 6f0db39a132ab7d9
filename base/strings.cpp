/*
 * Turns bytes into hexadecimal or Base64 text, folds ASCII case, trims, and rewrites Windows paths
 * without touching the file system. The hex encoders all end in one appending loop, and the
 * text-wide case functions apply the single-character ones. Path cleaning first splits off the
 * volume, then rebuilds the rest from its elements; joining builds a raw string and leaves the
 * tidying to cleaning. The functions share no state beyond constant tables.
 */
#include "base/strings.h"

#include <vector>

namespace base {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsWindowsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

char HexDigit(unsigned nibble, HexCase letters) {
  // The mask keeps the index inside the 16 digits even for a larger argument: 0x1A gives the digit
  // for 0xA.
  return (letters == HexCase::kUpper ? kHexUpper : kHexLower)[nibble & 0xF];
}

void AppendHex(std::string& out, std::string_view bytes, HexCase letters, std::string_view separator) {
  // Counts a separator for each byte, one more than is written: 3 bytes with ":" reserve 9
  // characters and use 8.
  out.reserve(out.size() + bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out += HexDigit(byte >> 4, letters);
    out += HexDigit(byte & 0xF, letters);
  }
}

std::string HexEncode(std::string_view bytes, HexCase letters, std::string_view separator) {
  std::string out;
  AppendHex(out, bytes, letters, separator);
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> bytes, HexCase letters, std::string_view separator) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), letters, separator);
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  // The cast matters where char is signed: a byte such as 0xFF would otherwise widen to all ones
  // and spoil the other bytes of the group.
  const auto at = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kBase64Alphabet[n >> 18 & 63];
    out += kBase64Alphabet[n >> 12 & 63];
    out += kBase64Alphabet[n >> 6 & 63];
    out += kBase64Alphabet[n & 63];
  }
  // One or two bytes are left over; missing ones count as zero bits and "=" fills the group. "M"
  // gives "TQ==", "Ma" gives "TWE=".
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const std::uint32_t n = at(i) << 16 | (two ? at(i + 1) << 8 : 0);
    out += kBase64Alphabet[n >> 18 & 63];
    out += kBase64Alphabet[n >> 12 & 63];
    out += two ? kBase64Alphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToUpperAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

std::string Trim(std::string_view text, std::string_view blanks) {
  const std::size_t begin = text.find_first_not_of(blanks);
  // Empty or all-blank text ends here; substr would throw if begin were npos.
  if (begin == std::string_view::npos) return std::string();
  const std::size_t end = text.find_last_not_of(blanks);
  return std::string(text.substr(begin, end - begin + 1));
}

std::size_t WindowsVolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  if (path.size() >= 3 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\') {
    const std::size_t host_end = path.find('\\', 2);
    // Both host and share must be non-empty, so "\\host" and "\\host\" have no volume. For
    // "\\host\share\dir" host_end is 6 and the result is 12.
    if (host_end == std::string_view::npos || host_end + 1 >= path.size() || path[host_end + 1] == '\\') return 0;
    const std::size_t share_end = path.find('\\', host_end + 1);
    return share_end == std::string_view::npos ? path.size() : share_end;
  }
  return 0;
}

std::string CleanWindowsPath(std::string path) {
  // Has to come before the volume is measured, since WindowsVolumeLength looks for backslashes
  // only.
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  const std::size_t volume = WindowsVolumeLength(path);
  // This view and the elements cut from it point into path, so path must not change until out is
  // built.
  const std::string_view rest = std::string_view(path).substr(volume);
  // Tells "C:\a" from "C:a", which is relative to the drive's current directory.
  const bool rooted = !rest.empty() && rest.front() == '\\';

  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('\\', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view element = rest.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." removes a real element but never another "..". With nothing to remove it is dropped
      // under a root and kept otherwise: "C:\..\b" becomes "C:\b", while "a\..\..\b" becomes
      // "..\b".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }

  std::string out = path.substr(0, volume);
  if (rooted) out += '\\';
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '\\';
    out += elements[i];
  }
  if (out.empty()) return std::string(".");
  return out;
}

std::string JoinWindowsPath(std::string_view dir, std::string_view relative) {
  // Without this, the separator added below would turn a relative path into a rooted one.
  if (dir.empty()) return CleanWindowsPath(std::string(relative));
  std::string joined(dir);
  // A separator after "C:" would turn the drive-relative "C:log" into "C:\log".
  if (!(dir.size() == 2 && WindowsVolumeLength(dir) == 2)) joined += '\\';
  joined += relative;
  return CleanWindowsPath(std::move(joined));
}

// Unlike JoinWindowsPath it puts a backslash after a bare drive too: "C:" and "log" give "C:\log".
std::string AppendWindowsPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !IsWindowsSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

}  // namespace base
