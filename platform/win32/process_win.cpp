// Running programs on Windows: CreateProcessW with the program's absolute
// path as the application name (so no search path is consulted) and a
// command line quoted by the C runtime's rules; standard output through a
// pipe, standard input and error from the null device.
#include <windows.h>

#include <memory>
#include <mutex>

#include "base/strings.h"
#include "platform/process.h"
#include "platform/win32/os_error_win.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  HANDLE* out() {
    Close();
    return &h_;
  }
  void Close() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// How long Terminate waits for the process to be gone: the system ends it
// asynchronously, and one held in the kernel (a driver's I/O that does not
// complete) cannot be ended at all.
constexpr DWORD kTerminateWaitMs = 5000;

class WindowsRunningProcess final : public RunningProcess {
 public:
  explicit WindowsRunningProcess(HANDLE process) : process_(process) {}

  Result<std::string> ImagePath() override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      DWORD length = static_cast<DWORD>(buffer.size());
      if (QueryFullProcessImageNameW(process_.get(), 0, buffer.data(), &length)) {
        buffer.resize(length);
        return win32::WideToUtf8(buffer);
      }
      const DWORD error = GetLastError();
      if (error != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) return win32::Win32Error(error);
      buffer.resize(buffer.size() * 2);
    }
  }

  OsError Terminate(std::uint32_t exit_code) override {
    if (!TerminateProcess(process_.get(), exit_code)) {
      const DWORD error = GetLastError();
      // A process that has ended refuses to be ended again (access denied).
      if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return win32::Win32Error(error);
      return OsError{};
    }
    switch (WaitForSingleObject(process_.get(), kTerminateWaitMs)) {
      case WAIT_OBJECT_0:
        return OsError{};
      case WAIT_TIMEOUT:
        return win32::Win32Error(WAIT_TIMEOUT);
      default:
        return win32::LastError();
    }
  }

 private:
  Handle process_;
};

// Inheritable handles exist only between their creation and CreateProcessW;
// while one runner holds them, no other may start a process, or that child
// would inherit this one's pipe and keep it open.
std::mutex& InheritanceLock() {
  static std::mutex mu;
  return mu;
}

class WindowsProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> Run(const std::string& program, const std::vector<std::string>& args) override {
    ProcessOutput out;
    if (program.find('"') != std::string::npos) return win32::Win32Error(ERROR_INVALID_NAME);
    const std::wstring application = win32::Utf8ToWide(program);
    std::wstring command_line = win32::Utf8ToWide(WindowsCommandLine(program, args));

    Handle read_end;
    Handle process;
    {
      std::lock_guard<std::mutex> lock(InheritanceLock());
      SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      Handle write_end;
      if (!CreatePipe(read_end.out(), write_end.out(), &inheritable, 0)) return win32::LastError();
      if (!SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) return win32::LastError();
      Handle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr));
      if (null_device.get() == INVALID_HANDLE_VALUE) return win32::LastError();

      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = null_device.get();
      startup.hStdOutput = write_end.get();
      startup.hStdError = null_device.get();
      PROCESS_INFORMATION info{};
      if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &info)) {
        return win32::LastError();
      }
      CloseHandle(info.hThread);
      *process.out() = info.hProcess;
      // The child holds its own copies now; ours must go for the read to end.
    }

    char buffer[4096];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE) break;  // the child closed its end
        return {std::move(out), win32::Win32Error(error)};  // what it wrote stays with the error
      }
      if (got == 0) break;
      out.output.append(buffer, got);
    }
    if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) return {std::move(out), win32::LastError()};
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return {std::move(out), win32::LastError()};
    out.exit_code = code;
    return out;
  }

  Result<std::string> SystemToolPath(const std::string& tool) override {
    wchar_t dir[MAX_PATH + 1];
    const UINT length = GetSystemDirectoryW(dir, MAX_PATH + 1);
    if (length == 0) return win32::LastError();
    if (length > MAX_PATH) return win32::Win32Error(ERROR_INSUFFICIENT_BUFFER);
    std::string path = base::AppendWindowsPath(win32::WideToUtf8(std::wstring_view(dir, length)), tool);
    const DWORD attributes = GetFileAttributesW(win32::Utf8ToWide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return win32::LastError();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return win32::Win32Error(ERROR_FILE_NOT_FOUND);
    return path;
  }

  Result<std::unique_ptr<RunningProcess>> OpenProcess(std::uint32_t pid) override {
    const HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return win32::LastError();
    return std::unique_ptr<RunningProcess>(std::make_unique<WindowsRunningProcess>(process));
  }

  std::uint32_t CurrentProcessId() override { return GetCurrentProcessId(); }
};

}  // namespace

ProcessRunner& SystemProcessRunner() {
  static WindowsProcessRunner runner;
  return runner;
}

}  // namespace platform
