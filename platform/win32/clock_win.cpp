// The system clock's reading on Windows: the precise system time where the
// system has it (Windows 8 and later), the plain one otherwise.
#include <windows.h>

#include "platform/clock_internal.h"
#include "platform/compiler.h"

namespace platform::internal {
namespace {

using GetTimeFunction = VOID(WINAPI*)(LPFILETIME);

GetTimeFunction FindTimeFunction() {
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    if (FARPROC precise = GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime")) {
      // Through void(*)() so that the cast between function types is explicit.
      return reinterpret_cast<GetTimeFunction>(reinterpret_cast<void (*)()>(precise));
    }
  }
  return &GetSystemTimeAsFileTime;
}

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;

}  // namespace

PLATFORM_HOT std::int64_t SystemNowUnixNanos() {
  static const GetTimeFunction get_time = FindTimeFunction();
  FILETIME ft{};
  get_time(&ft);
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (ticks - kUnixEpochInFileTime) * 100;
}

}  // namespace platform::internal
