// The Event Log on Windows: each entry opens its source, writes one
// information entry and closes the source again, so that no handle is held
// between entries.
#include <windows.h>

#include "platform/event_log.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

class WindowsEventLog final : public EventLog {
 public:
  bool ReportInfo(const std::string& source, std::uint32_t event_id, const std::string& message) override {
    const std::wstring wide_source = win32::Utf8ToWide(source);
    HANDLE handle = RegisterEventSourceW(nullptr, wide_source.c_str());
    if (handle == nullptr) return false;
    const std::wstring text = win32::Utf8ToWide(message);
    LPCWSTR strings[1] = {text.c_str()};
    const BOOL written = ReportEventW(handle, EVENTLOG_INFORMATION_TYPE, 0, event_id, nullptr, 1, 0, strings,
                                      nullptr);
    DeregisterEventSource(handle);
    return written != FALSE;
  }
};

}  // namespace

EventLog& SystemEventLog() {
  static WindowsEventLog log;
  return log;
}

}  // namespace platform
