// Whole-file reads and writes, appending files and directory upkeep, each
// failure described by an OsError that tells not-found and permission-denied
// apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

struct OsError {
  enum class Kind { kNone, kNotFound, kPermissionDenied, kOther };
  Kind kind = Kind::kNone;
  // The system's own code: GetLastError() on Windows (2, 3, 53 mean not
  // found, 5 access denied), errno elsewhere.
  int code = 0;
  // The system's description of `code`.
  std::string message;

  explicit operator bool() const { return kind != Kind::kNone; }
};

// Reads the whole file at `path` into `out`.
OsError ReadFile(const std::string& path, std::string& out);

// A file opened for reading in pieces, for files that may be too large to
// hold whole. Closed when the object goes.
class InputFile {
 public:
  virtual ~InputFile() = default;
  // Reads up to `size` bytes into `buffer` and sets `read` to their number;
  // 0 bytes without an error at the end of the file.
  virtual OsError Read(char* buffer, std::size_t size, std::size_t& read) = 0;
};
// Opens `path` for reading (others may still read, write or delete it).
OsError OpenRead(const std::string& path, std::unique_ptr<InputFile>& out);
// Creates or truncates `path` and writes `data` into it (read and write
// sharing allowed), then closes it.
OsError WriteFile(const std::string& path, std::string_view data);
// Writes `data` to a new file beside `path`, flushes it to the disk and
// renames it over `path`, so that readers see the old or the new bytes,
// never a torn file.
OsError ReplaceFile(const std::string& path, std::string_view data);
// Renames `from` to `to`, replacing `to` when it exists.
OsError RenameFile(const std::string& from, const std::string& to);
OsError RemoveFile(const std::string& path);
// Creates `path` and its missing parents.
OsError CreateDirectories(const std::string& path);

struct DirEntry {
  std::string name;  // the entry's name without its directory
  bool is_directory = false;
};
// The entries of the directory `path` ("." and ".." left out), sorted by
// name.
OsError ListDirectory(const std::string& path, std::vector<DirEntry>& out);

// A file opened for appending: each Write is one system write call, so that
// lines written by one Write never interleave with other writers' lines.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual OsError Write(std::string_view data) = 0;
  // Size of the file when it was opened plus what was written since.
  virtual std::int64_t Size() const = 0;
};
// Opens `path` for appending, creating it (not its directories) when missing.
OsError OpenAppend(const std::string& path, std::unique_ptr<AppendFile>& out);

// `path` made absolute against the current directory, with "." and ".."
// components and repeated separators resolved as the system reads paths
// (GetFullPathNameW on Windows; lexically elsewhere, links not followed).
// The file need not exist. Fails when the current directory is needed and
// cannot be told (it was removed, for one).
base::Result<std::string, OsError> AbsolutePath(const std::string& path);

}  // namespace platform
