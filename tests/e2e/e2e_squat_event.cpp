// A hostile local process for the end-to-end scenarios: it takes the name of
// an event before the manager does, with a NULL DACL (everyone may use it),
// and keeps signalling it, as a local user who wants to stop the manager
// would. Written straight against Win32 since it is test code.
//
//   e2e_squat_event.exe NAME STOPFILE
//
// Prints "SQUATTING NAME" (or "EXISTED NAME" when the name was taken
// already) once the event exists, sets it every 200 ms, and ends, closing
// its handle, once the file STOPFILE exists (after 120 s at the latest).
// A failure prints "ERROR <code> <what>" and exits 1; a usage error exits 2.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 3) {
    std::fputs("usage: e2e_squat_event.exe NAME STOPFILE\n", stderr);
    return 2;
  }
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);  // a NULL DACL: no protection at all
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  HANDLE event = CreateEventW(&attributes, FALSE, FALSE, argv[1]);
  if (event == nullptr) {
    std::printf("ERROR %lu CreateEventW\n", GetLastError());
    return 1;
  }
  std::printf("%s %ls\n", GetLastError() == ERROR_ALREADY_EXISTS ? "EXISTED" : "SQUATTING", argv[1]);
  std::fflush(stdout);
  for (int i = 0; i < 600 && GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i) {
    SetEvent(event);
    Sleep(200);
  }
  CloseHandle(event);
  LocalFree(argv);
  return 0;
}
