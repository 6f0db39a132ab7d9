// Files on Windows: CreateFileW with UTF-16 paths, FlushFileBuffers +
// MoveFileExW for the crash-safe replace, FILE_APPEND_DATA for appending
// files.
#include "platform/win32/os_error_win.h"  // first: it undoes <windows.h>'s ReplaceFile

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "platform/compiler.h"
#include "platform/file.h"
#include "platform/file_internal.h"
#include "platform/random.h"
#include "platform/shared_mutex.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

using win32::LastError;
using win32::Utf8ToWide;
using win32::WideToUtf8;
using win32::Win32Error;

constexpr DWORD kMaxChunk = 1u << 30;

DWORD Chunk(std::size_t left) {
  return static_cast<DWORD>(left < kMaxChunk ? left : kMaxChunk);
}

// Writes all of `data` with one WriteFile per chunk of up to 1 GiB.
OsError WriteAll(HANDLE file, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    DWORD written = 0;
    if (!::WriteFile(file, p, Chunk(left), &written, nullptr)) return LastError();
    p += written;
    left -= written;
  }
  return {};
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Drops trailing separators, but keeps a root such as "\" or "C:\".
std::wstring StripTrailingSeparators(std::wstring path) {
  while (path.size() > 1 && IsSeparator(path.back()) && !(path.size() == 3 && path[1] == L':')) {
    path.pop_back();
  }
  return path;
}

OsError MakeDirectory(const std::wstring& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && IsDirectory(path)) return {};
  return Win32Error(code);
}

OsError CreateDirectoriesFrom(const std::wstring& path) {
  OsError error = MakeDirectory(path);
  const bool missing_parent = error.code == static_cast<int>(ERROR_PATH_NOT_FOUND) ||
                              error.code == static_cast<int>(ERROR_FILE_NOT_FOUND);
  if (!error || !missing_parent) return error;
  // A parent is missing: make it, then try again.
  const std::size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return error;
  const std::wstring parent = StripTrailingSeparators(path.substr(0, slash + 1));
  if (parent == path || parent.empty()) return error;
  if (OsError parent_error = CreateDirectoriesFrom(parent)) return parent_error;
  return MakeDirectory(path);
}

class Win32AppendFile final : public AppendFile {
 public:
  Win32AppendFile(HANDLE file, std::int64_t size) : file_(file), size_(size) {}
  ~Win32AppendFile() override { CloseHandle(file_); }
  Win32AppendFile(const Win32AppendFile&) = delete;
  Win32AppendFile& operator=(const Win32AppendFile&) = delete;

  PLATFORM_HOT OsError Write(std::string_view data) override {
    // One WriteFile for the whole text; only a partial write is continued.
    // Windows serialises the writes made through one synchronous handle;
    // Wine does not (concurrent appends there overwrite each other), so the
    // writes of this object take turns themselves (on an SRW lock, which
    // waits without a round trip to the Wine server when writers meet).
    std::unique_lock<SharedMutex> lock(mutex_);
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      DWORD written = 0;
      if (!::WriteFile(file_, p, Chunk(left), &written, nullptr)) return LastError();
      size_.fetch_add(written, std::memory_order_relaxed);
      p += written;
      left -= written;
    }
    return {};
  }

  PLATFORM_HOT std::int64_t Size() const override { return size_.load(std::memory_order_relaxed); }

 private:
  const HANDLE file_;
  SharedMutex mutex_;
  std::atomic<std::int64_t> size_;
};

class Win32InputFile final : public InputFile {
 public:
  explicit Win32InputFile(HANDLE file) : file_(file) {}
  ~Win32InputFile() override { CloseHandle(file_); }
  Win32InputFile(const Win32InputFile&) = delete;
  Win32InputFile& operator=(const Win32InputFile&) = delete;

  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    DWORD n = 0;
    if (!::ReadFile(file_, buffer, Chunk(size), &n, nullptr)) return LastError();
    return static_cast<std::size_t>(n);
  }

 private:
  const HANDLE file_;
};

}  // namespace

Result<std::unique_ptr<InputFile>> OpenRead(const std::string& path) {
  const HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  return std::unique_ptr<InputFile>(std::make_unique<Win32InputFile>(file));
}

Result<std::string> ReadFile(const std::string& path) {
  const HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  std::string data;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 &&
      static_cast<std::uint64_t>(size.QuadPart) < std::numeric_limits<std::size_t>::max()) {
    data.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      OsError error = LastError();
      CloseHandle(file);
      return error;
    }
    if (n == 0) break;
    data.append(buffer, n);
  }
  CloseHandle(file);
  return data;
}

OsError WriteFile(const std::string& path, std::string_view data) {
  const HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  OsError error = WriteAll(file, data);
  if (!CloseHandle(file) && !error) error = LastError();
  return error;
}

OsError ReplaceFile(const std::string& path, std::string_view data) {
  // A new file beside the target, under a name no one else uses.
  std::wstring temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 8 && file == INVALID_HANDLE_VALUE; ++attempt) {
    std::uint8_t bytes[8];
    if (OsError random_error = SystemRandom().Fill(bytes, sizeof bytes)) return random_error;
    temp = Utf8ToWide(internal::ReplaceTempName(path, bytes));
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return LastError();
  }
  if (file == INVALID_HANDLE_VALUE) return Win32Error(ERROR_FILE_EXISTS);

  OsError error = WriteAll(file, data);
  if (!error && !FlushFileBuffers(file)) error = LastError();
  if (!CloseHandle(file) && !error) error = LastError();
  if (!error && !MoveFileExW(temp.c_str(), Utf8ToWide(path).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = LastError();
  }
  if (error) DeleteFileW(temp.c_str());
  return error;
}

OsError RenameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return LastError();
  }
  return {};
}

OsError RemoveFile(const std::string& path) {
  if (!DeleteFileW(Utf8ToWide(path).c_str())) return LastError();
  return {};
}

OsError CreateDirectories(const std::string& path) {
  return CreateDirectoriesFrom(StripTrailingSeparators(Utf8ToWide(path)));
}

Result<std::vector<DirEntry>> ListDirectory(const std::string& path) {
  std::wstring pattern = Utf8ToWide(path);
  if (!pattern.empty() && !IsSeparator(pattern.back())) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  const HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                       nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> entries;
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A drive's root has no "." or "..": when it is empty nothing matches.
    if (code == ERROR_FILE_NOT_FOUND && IsDirectory(Utf8ToWide(path))) return entries;
    return Win32Error(code);
  }
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(DirEntry{WideToUtf8(name), (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(find, &found));
  const DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return Win32Error(code);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: on Windows every write goes to
  // the end of the file, whoever else writes to it. (Wine finds the end and
  // writes there in two steps, so writers through different handles can
  // overwrite each other there.) FILE_SHARE_DELETE lets the file be renamed
  // while it is open.
  const HANDLE file =
      CreateFileW(Utf8ToWide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    OsError error = LastError();
    CloseHandle(file);
    return error;
  }
  return std::unique_ptr<AppendFile>(std::make_unique<Win32AppendFile>(file, size.QuadPart));
}

base::Result<std::string, OsError> AbsolutePath(const std::string& path) {
  const std::wstring wide = Utf8ToWide(path.empty() ? std::string(".") : path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return LastError();
    if (n < full.size()) {  // the length without the terminating NUL
      full.resize(n);
      return WideToUtf8(full);
    }
    full.resize(n);  // too small: n is the size needed, NUL included
  }
}

}  // namespace platform
