// The timing probe of the footprint benchmark: starts or stops a service
// through the SCM and times it, polling its status every millisecond.
//
//   footprint_probe.exe start NAME   "START_MS <ms>" once it reports RUNNING
//   footprint_probe.exe stop NAME    "STOP_MS <ms>" once it reports STOPPED
//
// A failure prints "ERROR <code> <what>" and exits 1; a state not reached in
// 60 s exits 1 with "TIMEOUT <state>"; a usage error exits 2.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

double Milliseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

int Fail(const char* what) {
  std::printf("ERROR %lu %s\n", GetLastError(), what);
  return 1;
}

// Polls until the service is in `want`; false after 60 s.
bool WaitFor(SC_HANDLE service, DWORD want, DWORD& last) {
  for (int i = 0; i < 60000; ++i) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
      return false;
    }
    last = status.dwCurrentState;
    if (last == want) return true;
    Sleep(1);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
    std::printf("usage: footprint_probe start|stop NAME\n");
    return 2;
  }
  const bool start = std::strcmp(argv[1], "start") == 0;
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return Fail("OpenSCManagerA");
  SC_HANDLE service = OpenServiceA(scm, argv[2], SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    const int rc = Fail("OpenServiceA");
    CloseServiceHandle(scm);
    return rc;
  }
  int rc = 0;
  DWORD last = 0;
  LARGE_INTEGER t0, t1;
  QueryPerformanceCounter(&t0);
  if (start) {
    if (!StartServiceA(service, 0, nullptr)) {
      rc = Fail("StartServiceA");
    } else if (!WaitFor(service, SERVICE_RUNNING, last)) {
      std::printf("TIMEOUT RUNNING (state %lu)\n", last);
      rc = 1;
    }
  } else {
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
      rc = Fail("ControlService");
    } else if (!WaitFor(service, SERVICE_STOPPED, last)) {
      std::printf("TIMEOUT STOPPED (state %lu)\n", last);
      rc = 1;
    }
  }
  QueryPerformanceCounter(&t1);
  if (rc == 0) std::printf("%s %.3f\n", start ? "START_MS" : "STOP_MS", Milliseconds(t0, t1));
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return rc;
}
