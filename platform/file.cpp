// The file facility's parts that are the same on every system, built on the
// systems' own operations.
#include "platform/file.h"

#include "base/strings.h"
#include "platform/file_internal.h"
#include "platform/host.h"

namespace platform {
namespace internal {
namespace {

// Builds and recognises the names of the new files ReplaceFile makes beside a target, and clears
// away those left over. Builder and check share this infix, and the digit count must stay twice
// the 8 bytes encoded. Cleaning lists the target's folder, tests each name and removes the
// matches.
constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempDigits = 16;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string ReplaceTempName(const std::string& path, std::span<const std::uint8_t, 8> bytes) {
  return path + std::string(kTempInfix) + base::HexEncode(std::span<const std::uint8_t>(bytes));
}

bool IsReplaceTempName(std::string_view name, std::string_view of) {
  // The exact length is settled first, so the cuts below stay in range; `a.txt.tmp-` with 15
  // digits fails here.
  if (name.size() != of.size() + kTempInfix.size() + kTempDigits) return false;
  if (name.substr(0, of.size()) != of || name.substr(of.size(), kTempInfix.size()) != kTempInfix) return false;
  for (const char c : name.substr(of.size() + kTempInfix.size())) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

}  // namespace internal

Result<int> RemoveReplaceLeftovers(const std::string& path) {
  // Windows takes either separator; elsewhere a backslash is part of a name.
  const char sep = PathSeparator();
  const std::size_t last = path.find_last_of(sep == '\\' ? "\\/" : "/");
  const std::string folder = last == std::string::npos ? std::string(".") : path.substr(0, last);
  const std::string name = last == std::string::npos ? path : path.substr(last + 1);
  // For `/a.txt` the folder is empty: the root is listed as `/`, and the join below still gives
  // `/` plus the name.
  auto [entries, list_error] = ListDirectory(folder.empty() ? std::string(1, sep) : folder);
  if (list_error) return list_error;
  int removed = 0;
  OsError first_error;
  for (const DirEntry& entry : entries) {
    if (entry.is_directory || !internal::IsReplaceTempName(entry.name, name)) continue;
    if (OsError error = RemoveFile(folder + sep + entry.name)) {
      // Only the first failure is kept; the loop goes on, so a count and an error can come back
      // together.
      if (!first_error) first_error = std::move(error);
      continue;
    }
    ++removed;
  }
  return {removed, std::move(first_error)};
}

}  // namespace platform
