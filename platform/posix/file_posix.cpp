// Files on POSIX: open/read/write with O_CLOEXEC, fsync + rename for the
// crash-safe replace, O_APPEND for appending files.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/compiler.h"
#include "platform/file.h"
#include "platform/file_internal.h"
#include "platform/posix/os_error_posix.h"
#include "platform/random.h"

namespace platform {
namespace {

using posix::ErrnoError;

// Writes all of `data`, continuing after partial writes and signals; the
// count of bytes written comes with an error too.
Result<std::size_t> WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  // Each pass moves p and left by what write took, so a short write resumes at the first unwritten
  // byte. Empty data skips the loop and succeeds with 0.
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The count is what went out before the failure: with 10 bytes given and 6 still left, the
      // result carries 4 beside the error.
      return {data.size() - left, ErrnoError(errno)};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return data.size();
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as one.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir for `path`, where an existing directory counts as success.
OsError MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return {};
  // Saved first, because the stat inside IsDirectory can overwrite errno.
  const int err = errno;
  // EEXIST is also what mkdir gives when a plain file holds the name; that case stays an error.
  if (err == EEXIST && IsDirectory(path)) return {};
  return ErrnoError(err);
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Tries the deepest directory first and climbs only on ENOENT. For "a/b/c" with only "a" present,
// "a/b/c" fails, "a/b" is made by the recursive call, then "a/b/c" is tried again.
OsError CreateDirectoriesFrom(const std::string& path) {
  OsError error = MakeDirectory(path);
  if (!error || error.code != ENOENT) return error;
  // A parent is missing: make it, then try again.
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return error;
  // Repeated slashes are stripped from the parent too: "a//b" is cut to "a/" and then to "a". A
  // slash at index 0 means that the parent is the root.
  const std::string parent = slash == 0 ? std::string("/") : StripTrailingSlashes(path.substr(0, slash));
  // The root is its own parent, so the recursion has to stop here.
  if (parent == path) return error;
  if (OsError parent_error = CreateDirectoriesFrom(parent)) return parent_error;
  // If another process has made the directory in the meantime, MakeDirectory still reports
  // success.
  return MakeDirectory(path);
}

// Owns the descriptor and closes it on destruction; copying is deleted so that it is not closed
// twice.
class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  ~PosixAppendFile() override { close(fd_); }
  PosixAppendFile(const PosixAppendFile&) = delete;
  PosixAppendFile& operator=(const PosixAppendFile&) = delete;

  PLATFORM_HOT OsError Write(std::string_view data) override {
    // One write(2) for the whole text; only a partial write is continued.
    auto [written, error] = WriteAll(fd_, data);
    // Counted even when the write failed, since the bytes before the failure are in the file.
    // Relaxed order is enough because the counter guards no other data.
    size_.fetch_add(static_cast<std::int64_t>(written), std::memory_order_relaxed);
    return error;
  }

  PLATFORM_HOT std::int64_t Size() const override { return size_.load(std::memory_order_relaxed); }

 private:
  const int fd_;
  std::atomic<std::int64_t> size_;
};

class PosixInputFile final : public InputFile {
 public:
  explicit PosixInputFile(int fd) : fd_(fd) {}
  ~PosixInputFile() override { close(fd_); }
  PosixInputFile(const PosixInputFile&) = delete;
  PosixInputFile& operator=(const PosixInputFile&) = delete;

  // May return fewer bytes than asked for; 0 for a non-zero size means end of file. Only a read
  // interrupted by a signal is repeated.
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return ErrnoError(errno);
    }
  }

 private:
  const int fd_;
};

}  // namespace

Result<std::unique_ptr<InputFile>> OpenRead(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno);
  return std::unique_ptr<InputFile>(std::make_unique<PosixInputFile>(fd));
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno);
  std::string data;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is only a hint to save reallocations. The loop below reads until end of file, so a
    // file that grows, or reports size 0, is still read to its end.
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close can change errno, so the read's error is kept before it.
      const int err = errno;
      close(fd);
      return ErrnoError(err);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return data;
}

OsError WriteFile(const std::string& path, std::string_view data) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError(errno);
  OsError error = WriteAll(fd, data).error();
  // close can report a write error that had been held back; an earlier error takes precedence.
  if (close(fd) != 0 && !error) error = ErrnoError(errno);
  return error;
}

OsError ReplaceFile(const std::string& path, std::string_view data) {
  // A new file beside the target, under a name no one else uses.
  std::string temp;
  int fd = -1;
  // Only a name already taken (EEXIST) leads to another attempt with fresh random bytes; any other
  // failure returns at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    std::uint8_t bytes[8];
    if (OsError random_error = SystemRandom().Fill(bytes, sizeof bytes)) return random_error;
    temp = internal::ReplaceTempName(path, bytes);
    // O_EXCL makes open fail on an existing name, so no other file is truncated or written through
    // a link.
    fd = open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return ErrnoError(errno);
  }
  if (fd < 0) return ErrnoError(EEXIST);

  OsError error = WriteAll(fd, data).error();
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (!error && fsync(fd) != 0) error = ErrnoError(errno);
  if (close(fd) != 0 && !error) error = ErrnoError(errno);
  // rename swaps the name in one step, so a reader opening the path gets either the old content or
  // the new. Any earlier error skips it and leaves the target untouched.
  if (!error && rename(temp.c_str(), path.c_str()) != 0) error = ErrnoError(errno);
  if (error) unlink(temp.c_str());
  return error;
}

OsError RenameFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return ErrnoError(errno);
  return {};
}

OsError RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return ErrnoError(errno);
  return {};
}

OsError CreateDirectories(const std::string& path) {
  return CreateDirectoriesFrom(StripTrailingSlashes(path));
}

Result<std::vector<DirEntry>> ListDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return ErrnoError(errno);
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      closedir(dir);
      if (err != 0) return ErrnoError(err);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      // The entry does not say: ask the file system (following a link).
      struct stat st {};
      // With flags 0 a link is followed: one to a directory is listed as a directory, a dangling
      // one as not a directory.
      is_directory = fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{name, is_directory});
  }
  // readdir promises no order; sorting by name makes the result repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path) {
  const int fd = open(path.c_str(), O_APPEND | O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError(errno);
  struct stat st {};
  // The size found here is where the counter starts, so Size() includes content from before the
  // open.
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return ErrnoError(err);
  }
  return std::unique_ptr<AppendFile>(std::make_unique<PosixAppendFile>(fd, static_cast<std::int64_t>(st.st_size)));
}

// Works on the text alone: the path need not exist and links are not resolved. From "/srv/app",
// "../x/./y" becomes "/srv/x/y".
base::Result<std::string, OsError> AbsolutePath(const std::string& path) {
  std::string joined;
  if (path.empty() || path.front() != '/') {
    std::string cwd(256, '\0');
    // ERANGE means that the buffer is too small, so it doubles from 256 to 512 and on until the
    // directory fits.
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return ErrnoError(errno);
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(cwd.find('\0'));
    joined = cwd + "/";
  }
  joined += path;
  // Component by component: "." and empty ones go, ".." takes the one
  // before it (never above the root).
  std::vector<std::string_view> parts;
  // The parts are views into joined, which must stay unchanged until out is built.
  std::string_view rest(joined);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string_view part : parts) {
    out += '/';
    out += part;
  }
  // No parts remain for inputs such as "/" or "/..", which both give the root.
  if (out.empty()) out.push_back('/');  // (not = "/": GCC 12 warns of a false overlap there)
  return out;
}

}  // namespace platform
