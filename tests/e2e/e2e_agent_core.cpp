// A stand-in for the agent core service "Kestrelhaus" in the end-to-end
// scenarios of the agent supervision: a real service under the SCM that
// writes the health file the manager judges, in a way the scenario chooses.
//
//   e2e_agent_core.exe CONTROL
//
// CONTROL is a text file holding one mode word; the stand-in reads it at its
// start and every half second afterwards. Beside CONTROL, in the same folder
// (the install directory's "log" folder in the scenarios), it writes
//   agent_health.json   the health record, and
//   agent_starts.log    one line per event: "start <UTC> pid <P> mode <M>"
//                       for each start (count them to count starts), then
//                       "mode <M>", "stop" (Stop or Shutdown from the SCM),
//                       "stop-ignored" and "exit" lines.
// Modes (a missing or unreadable CONTROL counts as "healthy"):
//   healthy  every second the record with the current UTC time in
//            "timestampUTC" and "recommendedAction":"NoAction", written to a
//            new file and renamed over the old, so a reader never sees a torn
//            record;
//   hang     stops refreshing: the record is written once with a timestamp
//            frozen 20 minutes in the past (the manager calls an agent hung
//            when the timestamp is at least 17 minutes old on the wall clock,
//            which the e2e build does not scale), then left alone;
//   restart  every second a fresh timestamp with "recommendedAction":"Restart";
//   torn     every second the first 30 bytes of a record, written in place
//            (what a reader sees when a writer is caught halfway);
//   exit     once: rewrites CONTROL to "healthy" (so that the start that
//            follows runs normally), reports SERVICE_STOPPED and ends, as an
//            agent core that dies would; the service monitor must start it
//            again;
//   inplace  a healthy record rewritten in place every 20 ms, as agents that
//            truncate and write do: the file is truncated and the record
//            written in two halves 10 ms apart (a writer whose stream flushes
//            in pieces), so a reader finds it empty or torn about half the
//            time and whole the other half;
//   locked   every second: the health file is opened without sharing (share
//            mode 0; other opens fail with error 32) and held for half a
//            second, then closed and a fresh healthy record renamed into
//            place; free for the other half second;
//   ahead    the record written once with a timestamp a year (365 days) ahead
//            of the clock, then left alone: a frozen timestamp ahead;
//   aheadmoving
//            every second a healthy record whose timestamp is a year ahead
//            of the current time: ahead, but changing at every write;
//   lowercase
//            every second a fresh healthy record in RFC 3339 with a lower-case
//            "t" and "z" (2027-01-03t01:02:03.500z), its agentCore.state
//            timestamp the leap second 2016-12-31t23:59:60.500z;
//   badnumber
//            every second a fresh healthy record with "pad":1e999E+1 (not a
//            JSON number) under a key the manager does not know;
//   ignorestop
//            every second a fresh record asking for a restart (as "restart");
//            a Stop from the SCM reports SERVICE_STOP_PENDING, is journaled as
//            "stop-ignored" and then never answered: the control handler
//            blocks for good (a stop that deadlocks), so the stop of whoever
//            sent it stays under way. End the process from outside.
// Stop and Shutdown from the SCM report SERVICE_STOPPED at once (but Stop in
// "ignorestop").
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace {

SERVICE_STATUS_HANDLE g_status_handle = nullptr;
HANDLE g_stop = nullptr;
std::wstring g_control;
std::wstring g_folder;
// Set while the mode is "ignorestop": the control handler then ignores Stop.
std::atomic<bool> g_ignore_stop{false};

constexpr int kYearMinutes = 365 * 24 * 60;

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

void Report(DWORD state, DWORD accepts) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepts;
  SetServiceStatus(g_status_handle, &status);
}

// Writes `data` to `path` whole: creates or truncates it.
bool WriteInPlace(const std::wstring& path, const std::string& data, bool flush) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
            written == data.size();
  if (ok && flush) ok = FlushFileBuffers(file);
  CloseHandle(file);
  return ok;
}

// Truncates `path` and writes `data` into it in two halves `pause_ms` apart,
// through one handle, as a writer whose stream flushes in pieces does.
bool WriteInPlaceInHalves(const std::wstring& path, const std::string& data, DWORD pause_ms) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::size_t half = data.size() / 2;
  DWORD written = 0;
  bool ok = WriteFile(file, data.data(), static_cast<DWORD>(half), &written, nullptr) && written == half;
  if (ok) {
    WaitForSingleObject(g_stop, pause_ms);
    const std::size_t rest = data.size() - half;
    ok = WriteFile(file, data.data() + half, static_cast<DWORD>(rest), &written, nullptr) && written == rest;
  }
  CloseHandle(file);
  return ok;
}

// Opens `path` without sharing: every other open fails with error 32 until
// the handle is closed. The manager may hold it for a moment (it reads with
// full sharing, which share mode 0 refuses too), so a refused open is tried
// again for up to a quarter of a second.
HANDLE OpenUnshared(const std::wstring& path) {
  for (int attempt = 0; attempt < 25; ++attempt) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    Sleep(10);
  }
  return INVALID_HANDLE_VALUE;
}

// Writes `data` beside `path` and renames it over `path`. A reader may hold
// the old file open (the manager reads with delete sharing), so a refused
// rename is tried again a few times.
bool WriteWhole(const std::wstring& path, const std::string& data) {
  const std::wstring temp = path + L".tmp";
  if (!WriteInPlace(temp, data, true)) return false;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    Sleep(10);
  }
  DeleteFileW(temp.c_str());
  return false;
}

void Journal(const std::string& line) {
  const HANDLE file = CreateFileW((g_folder + L"agent_starts.log").c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// The current UTC time, moved by `offset_minutes`, as RFC 3339 with
// milliseconds; with `lower`, "t" and "z" in lower case.
std::string UtcText(int offset_minutes, bool lower = false) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER ticks{};
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  ticks.QuadPart += static_cast<ULONGLONG>(static_cast<LONGLONG>(offset_minutes) * 60LL * 10000000LL);
  FILETIME moved{ticks.LowPart, ticks.HighPart};
  SYSTEMTIME t{};
  FileTimeToSystemTime(&moved, &t);
  char text[40];
  std::snprintf(text, sizeof text, lower ? "%04u-%02u-%02ut%02u:%02u:%02u.%03uz" : "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ",
                t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return text;
}

// The health record; `state_timestamp` (when given) for agentCore.state, and
// `extra` (members with their leading comma) after the known keys.
std::string Record(const std::string& timestamp, const char* action, const std::string& state_timestamp = "",
                   const std::string& extra = "") {
  return "{\"timestampUTC\":\"" + timestamp +
         "\",\"agentCore\":{\"timestampUTC\":\"" + timestamp +
         "\",\"state\":{\"timestampUTC\":\"" + (state_timestamp.empty() ? timestamp : state_timestamp) +
         "\",\"online\":true,\"activeBroker\":true,\"activeHeartbeat\":true}},"
         "\"serviceDetail\":{\"timestampUTC\":\"" + timestamp + "\",\"numberOfServiceRestarts\":0},"
         "\"recommendedAction\":\"" + action + "\"" + extra + "}";
}

std::string ReadMode() {
  const HANDLE file = CreateFileW(g_control.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "healthy";
  char buffer[64];
  DWORD read = 0;
  const BOOL ok = ::ReadFile(file, buffer, sizeof buffer, &read, nullptr);
  CloseHandle(file);
  if (!ok) return "healthy";
  std::string mode(buffer, read);
  const std::size_t end = mode.find_first_of(" \t\r\n");
  if (end != std::string::npos) mode.resize(end);
  return mode.empty() ? "healthy" : mode;
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      if (g_ignore_stop.load()) {
        // As an agent whose stop deadlocks: it says it is stopping, then
        // never gets there, and never answers whoever sent the Stop.
        Report(SERVICE_STOP_PENDING, 0);
        Journal("stop-ignored");
        for (;;) Sleep(INFINITE);
      }
      SetEvent(g_stop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      SetEvent(g_stop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  g_status_handle = RegisterServiceCtrlHandlerExW(L"Kestrelhaus", Handler, nullptr);
  if (g_status_handle == nullptr) return;
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);

  const std::wstring health = g_folder + L"agent_health.json";
  std::string mode = ReadMode();
  Journal("start " + UtcText(0) + " pid " + std::to_string(GetCurrentProcessId()) + " mode " + mode);
  std::string acted;           // the mode whose one-time action is done
  ULONGLONG last_write = 0;    // GetTickCount64 of the last periodic write
  ULONGLONG last_read = GetTickCount64();  // of the last read of CONTROL
  for (;;) {
    const bool first = mode != acted;
    if (first) Journal("mode " + mode);
    g_ignore_stop.store(mode == "ignorestop");
    const ULONGLONG now = GetTickCount64();
    const bool due = first || now - last_write >= 1000;
    DWORD wait = 500;  // until the next step
    if (mode == "exit") {
      WriteInPlace(g_control, "healthy\n", true);
      Journal("exit");
      Report(SERVICE_STOPPED, 0);
      return;
    }
    if (mode == "hang") {
      if (first) WriteWhole(health, Record(UtcText(-20), "NoAction"));
    } else if (mode == "ahead") {
      if (first) WriteWhole(health, Record(UtcText(kYearMinutes), "NoAction"));
    } else if (mode == "inplace") {
      WriteInPlaceInHalves(health, Record(UtcText(0), "NoAction"), 10);
      wait = 10;
    } else if (mode == "locked") {
      // Held for half a second, then a fresh record while it is free.
      const HANDLE held = OpenUnshared(health);
      const bool stopping = WaitForSingleObject(g_stop, 500) == WAIT_OBJECT_0;
      if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
      if (stopping) break;
      WriteWhole(health, Record(UtcText(0), "NoAction"));
    } else if (due) {
      if (mode == "restart" || mode == "ignorestop") {
        WriteWhole(health, Record(UtcText(0), "Restart"));
      } else if (mode == "torn") {
        WriteInPlace(health, Record(UtcText(0), "NoAction").substr(0, 30), false);
      } else if (mode == "aheadmoving") {
        WriteWhole(health, Record(UtcText(kYearMinutes), "NoAction"));
      } else if (mode == "lowercase") {
        WriteWhole(health, Record(UtcText(0, true), "NoAction", "2016-12-31t23:59:60.500z"));
      } else if (mode == "badnumber") {
        WriteWhole(health, Record(UtcText(0), "NoAction", "", ",\"pad\":1e999E+1"));
      } else {
        WriteWhole(health, Record(UtcText(0), "NoAction"));
      }
      last_write = now;
    }
    acted = mode;
    if (WaitForSingleObject(g_stop, wait) == WAIT_OBJECT_0) break;
    if (GetTickCount64() - last_read >= 500) {
      mode = ReadMode();
      last_read = GetTickCount64();
    }
  }
  Journal("stop");
  Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr || count < 2) {
    std::fputs("usage: e2e_agent_core.exe CONTROL\n", stderr);
    return 2;
  }
  g_control = argv[1];
  LocalFree(argv);
  const std::size_t slash = g_control.find_last_of(L"\\/");
  g_folder = slash == std::wstring::npos ? std::wstring() : g_control.substr(0, slash + 1);

  wchar_t name[] = L"Kestrelhaus";
  const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "e2e_agent_core: StartServiceCtrlDispatcherW failed with %lu (%s)\n", GetLastError(),
                 Utf8(g_control).c_str());
    return 1;
  }
  return 0;
}
