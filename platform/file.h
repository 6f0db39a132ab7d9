// Whole-file reads and writes, appending files and directory upkeep, each
// failure described by an OsError (platform/os_error.h) that tells not-found
// and permission-denied apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/os_error.h"

namespace platform {

// The whole file at `path`.
Result<std::string> ReadFile(const std::string& path);

// A file opened for reading in pieces, for files that may be too large to
// hold whole. Closed when the object goes.
class InputFile {
 public:
  virtual ~InputFile() = default;
  // Reads up to `size` bytes into `buffer`; the number read, 0 without an
  // error at the end of the file.
  virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
};
// Opens `path` for reading (others may still read, write or delete it).
Result<std::unique_ptr<InputFile>> OpenRead(const std::string& path);
// Creates or truncates `path` and writes `data` into it (read and write
// sharing allowed), then closes it.
OsError WriteFile(const std::string& path, std::string_view data);
// Writes `data` to a new file beside `path`, flushes it to the disk and
// renames it over `path`, so that readers see the old or the new bytes,
// never a torn file.
OsError ReplaceFile(const std::string& path, std::string_view data);
// Removes what ReplaceFile(path, ...) leaves beside `path` when the process
// ends before its new file is renamed over the target: the files named like
// its new files. Nothing else is touched, the target least of all. The
// number removed; an error when the folder cannot be listed or a leftover
// cannot be removed (the others are removed still, and counted).
Result<int> RemoveReplaceLeftovers(const std::string& path);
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
Result<std::vector<DirEntry>> ListDirectory(const std::string& path);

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
Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path);

// `path` made absolute against the current directory, with "." and ".."
// components and repeated separators resolved as the system reads paths
// (GetFullPathNameW on Windows; lexically elsewhere, links not followed).
// The file need not exist. Fails when the current directory is needed and
// cannot be told (it was removed, for one).
base::Result<std::string, OsError> AbsolutePath(const std::string& path);

}  // namespace platform
