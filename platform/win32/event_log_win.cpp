// The Event Log on Windows: each entry opens its source, writes one entry
// and closes the source again, so that no handle is held
// between entries.
#include <windows.h>

#include "platform/event_log.h"
#include "platform/win32/os_error_win.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

WORD entryType(EventType type) {
  switch (type) {
    case EventType::kWarning:
      return EVENTLOG_WARNING_TYPE;
    case EventType::kError:
      return EVENTLOG_ERROR_TYPE;
    case EventType::kInformation:
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

class WindowsEventLog final : public EventLog {
 public:
  OsError Report(const std::string& source, EventType type, std::uint32_t event_id,
                 const std::string& message) override {
    const std::wstring wide_source = win32::Utf8ToWide(source);
    HANDLE handle = RegisterEventSourceW(nullptr, wide_source.c_str());
    if (handle == nullptr) return win32::LastError();
    const std::wstring text = win32::Utf8ToWide(message);
    LPCWSTR strings[1] = {text.c_str()};
    const BOOL written = ReportEventW(handle, entryType(type), 0, event_id, nullptr, 1, 0, strings,
                                      nullptr);
    OsError error;
    if (written == FALSE) error = win32::LastError();
    DeregisterEventSource(handle);
    return error;
  }
};

}  // namespace

EventLog& SystemEventLog() {
  static WindowsEventLog log;
  return log;
}

}  // namespace platform
