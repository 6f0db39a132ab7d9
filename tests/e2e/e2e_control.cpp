// What the end-to-end scenarios need of Windows beyond sc.exe (Wine's sc has
// no "interrogate" and prints no resources), written straight against Win32
// since it is test code:
//
//   e2e_control.exe state NAME          "STATE RUNNING" (the state's name) and
//                                       "EXIT <win32 code> <service-specific code>"
//   e2e_control.exe interrogate NAME    sends Interrogate: "INTERROGATE OK"
//   e2e_control.exe message FILE ID TEXT
//                                       message ID of FILE's message table with
//                                       TEXT as %1, as an Event Log viewer shows it
//                                       (without the line break that ends it)
//   e2e_control.exe version FILE        "ProductName ...", "FileDescription ...",
//                                       "OriginalFilename ...", "FileVersion ..."
//   e2e_control.exe manifest FILE       the application manifest embedded in FILE
//   e2e_control.exe hold FILE SECONDS   opens FILE (it must exist) for reading
//                                       without sharing (share mode 0: every
//                                       other open fails with error 32), prints
//                                       "HELD", keeps it open SECONDS, closes it
//                                       and prints "RELEASED"
//
// A failure prints "ERROR <code> <what>" and exits 1; a usage error exits 2.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Converts in two calls, the first only measuring. Passing the length keeps a terminator out of
// the result, and the early return is needed because the API rejects a length of zero.
std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputs("\n", stdout);
}

// Returns the exit code 1 so that callers can report and leave in one statement. Errors go to
// stdout, like the results.
int Fail(DWORD code, const std::string& what) {
  Print("ERROR " + std::to_string(code) + " " + what);
  return 1;
}

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

// Opens the service NAME with `access`, runs `body`, closes both handles.
template <typename Body>
int WithService(const std::wstring& name, DWORD access, Body body) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return Fail(GetLastError(), "OpenSCManagerW");
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), access);
  if (service == nullptr) {
    // Saved first because closing the manager handle may overwrite the thread's last error.
    const DWORD error = GetLastError();
    CloseServiceHandle(manager);
    return Fail(error, "OpenServiceW");
  }
  // The body's return value becomes the exit code. A body that fails must call Fail itself, while
  // the last error is still that of its own call, before the handles are closed here.
  const int rc = body(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return rc;
}

int State(const std::wstring& name) {
  // Asks for the query right only, so the check needs no permission to control the service.
  return WithService(name, SERVICE_QUERY_STATUS, [](SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
      return Fail(GetLastError(), "QueryServiceStatusEx");
    }
    Print(std::string("STATE ") + StateName(status.dwCurrentState));
    // The second number has meaning only when the first is ERROR_SERVICE_SPECIFIC_ERROR.
    Print("EXIT " + std::to_string(status.dwWin32ExitCode) + " " + std::to_string(status.dwServiceSpecificExitCode));
    return 0;
  });
}

int Interrogate(const std::wstring& name) {
  return WithService(name, SERVICE_INTERROGATE, [](SC_HANDLE service) {
    SERVICE_STATUS status{};
    // The control goes through to the service's own handler, so this fails for a service that is
    // stopped, unlike the state query.
    if (!ControlService(service, SERVICE_CONTROL_INTERROGATE, &status)) {
      return Fail(GetLastError(), "ControlService(INTERROGATE)");
    }
    Print("INTERROGATE OK");
    return 0;
  });
}

int Message(const std::wstring& file, DWORD id, const std::wstring& text) {
  // Mapped as data: no code of FILE runs, and its dependencies are not loaded.
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return Fail(GetLastError(), "LoadLibraryExW");
  // With FORMAT_MESSAGE_ARGUMENT_ARRAY the inserts are an array of pointer-sized values, not a
  // real va_list, hence the casts below. The array holds one entry, so a message that refers to %2
  // must not be asked for.
  const DWORD_PTR inserts[1] = {reinterpret_cast<DWORD_PTR>(text.c_str())};
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
  // buffer, which is why the address of the pointer is passed. LocalFree must release it.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER, module, id,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), reinterpret_cast<wchar_t*>(&buffer), 0,
      reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(inserts)));
  // Read before FreeLibrary, which could replace it; it is used only if the length is zero.
  const DWORD error = GetLastError();
  FreeLibrary(module);
  if (length == 0) return Fail(error, "FormatMessageW");
  std::wstring message(buffer, length);
  LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
  Print("MESSAGE " + Utf8(message));
  return 0;
}

int Version(const std::wstring& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return Fail(GetLastError(), "GetFileVersionInfoSizeW");
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return Fail(GetLastError(), "GetFileVersionInfoW");
  for (const wchar_t* key : {L"ProductName", L"FileDescription", L"OriginalFilename", L"FileVersion"}) {
    // Looks in this one string table only. A file that keeps its strings under another language or
    // code page prints no lines, yet the result is still 0.
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    wchar_t* value = nullptr;
    UINT length = 0;
    // The value points into data and is not freed separately. A missing key is skipped, so a
    // scenario sees the absence of its line rather than an error.
    if (VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) && value != nullptr) {
      Print(Utf8(key) + " " + Utf8(value));
    }
  }
  return 0;
}

int Manifest(const std::wstring& file) {
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return Fail(GetLastError(), "LoadLibraryExW");
  int rc = 0;
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  // LoadResource is skipped when the lookup found nothing, so the last error reported below is
  // still that of FindResourceW.
  HGLOBAL loaded = resource != nullptr ? LoadResource(module, resource) : nullptr;
  if (loaded == nullptr) {
    rc = Fail(GetLastError(), "FindResourceW(RT_MANIFEST, 1)");
  } else {
    const char* bytes = static_cast<const char*>(LockResource(loaded));
    // Resource data carries no terminator, so its length comes from SizeofResource. The bytes
    // belong to the mapped module and must be written before FreeLibrary.
    std::fwrite(bytes, 1, SizeofResource(module, resource), stdout);
    std::fputs("\n", stdout);
  }
  FreeLibrary(module);
  return rc;
}

int Hold(const std::wstring& file, DWORD seconds) {
  const HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
  if (held == INVALID_HANDLE_VALUE) return Fail(GetLastError(), "CreateFileW");
  // Flushed at once: the scenario waits for this line to know the file is held.
  Print("HELD");
  std::fflush(stdout);
  Sleep(seconds * 1000);
  CloseHandle(held);
  Print("RELEASED");
  return 0;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  LocalFree(argv);
  if (args.size() < 3) return 2;
  const std::wstring& verb = args[1];
  int rc = 2;
  if (verb == L"state") {
    rc = State(args[2]);
  } else if (verb == L"interrogate") {
    rc = Interrogate(args[2]);
  } else if (verb == L"message" && args.size() >= 5) {
    rc = Message(args[2], static_cast<DWORD>(std::wcstoul(args[3].c_str(), nullptr, 10)), args[4]);
  } else if (verb == L"version") {
    rc = Version(args[2]);
  } else if (verb == L"manifest") {
    rc = Manifest(args[2]);
  } else if (verb == L"hold" && args.size() >= 4) {
    rc = Hold(args[2], static_cast<DWORD>(std::wcstoul(args[3].c_str(), nullptr, 10)));
  }
  std::fflush(stdout);
  return rc;
}
