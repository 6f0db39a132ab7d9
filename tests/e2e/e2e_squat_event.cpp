// A hostile local process for the end-to-end scenarios: it takes the name of
// the stop event before the manager does, as a local user who wants to stop
// the manager, or to keep it from ever being stopped, would. Written straight
// against Win32 since it is test code.
//
//   e2e_squat_event.exe [KIND] NAME STOPFILE
//
// KIND is "event" (the default): an event with a NULL DACL (everyone may use
// it), set every 200 ms; or "mutex", "semaphore", "section": an object of
// that type under the name, which only holds it. Prints "SQUATTING NAME" (or
// "EXISTED NAME" when the name was taken already) once the object exists,
// and ends, closing its handle, once the file STOPFILE exists (after 120 s at
// the latest). A failure prints "ERROR <code> <what>" and exits 1; a usage
// error exits 2.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || (argc != 3 && argc != 4)) {
    std::fputs("usage: e2e_squat_event.exe [event|mutex|semaphore|section] NAME STOPFILE\n", stderr);
    return 2;
  }
  const wchar_t* kind = argc == 4 ? argv[1] : L"event";
  const wchar_t* name = argv[argc - 2];
  const wchar_t* stop_file = argv[argc - 1];
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);  // a NULL DACL: no protection at all
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  const bool is_event = std::wcscmp(kind, L"event") == 0;
  HANDLE object = nullptr;
  if (is_event) {
    object = CreateEventW(&attributes, FALSE, FALSE, name);
  } else if (std::wcscmp(kind, L"mutex") == 0) {
    object = CreateMutexW(&attributes, FALSE, name);
  } else if (std::wcscmp(kind, L"semaphore") == 0) {
    object = CreateSemaphoreW(&attributes, 0, 1, name);
  } else if (std::wcscmp(kind, L"section") == 0) {
    object = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 4096, name);
  } else {
    std::fputs("usage: e2e_squat_event.exe [event|mutex|semaphore|section] NAME STOPFILE\n", stderr);
    return 2;
  }
  if (object == nullptr) {
    std::printf("ERROR %lu create %ls\n", GetLastError(), kind);
    return 1;
  }
  std::printf("%s %ls\n", GetLastError() == ERROR_ALREADY_EXISTS ? "EXISTED" : "SQUATTING", name);
  std::fflush(stdout);
  for (int i = 0; i < 600 && GetFileAttributesW(stop_file) == INVALID_FILE_ATTRIBUTES; ++i) {
    if (is_event) SetEvent(object);
    Sleep(200);
  }
  CloseHandle(object);
  LocalFree(argv);
  return 0;
}
