// The SCM on Windows, through advapi32. Every SCM handle is owned by one
// object and closed when that object goes, on every way out.
//
// The service runner: StartServiceCtrlDispatcherW runs the dispatcher on the
// calling thread; the SCM calls ServiceMain on a thread of its own, which
// registers the control handler and runs the handler's Execute there. The
// control handler (on the dispatcher thread) only queues each request and
// returns at once, so the SCM is never kept waiting by the service.
#include <windows.h>
// <windows.h> renames OpenService to OpenServiceW; the interface keeps its
// own name.
#undef OpenService

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/scm.h"
#include "platform/thread.h"
#include "platform/win32/os_error_win.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

// One open SCM handle (manager or service).
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;

  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

class WindowsService final : public ScmService {
 public:
  WindowsService(SC_HANDLE handle, std::string name) : handle_(handle), name_(std::move(name)) {}

  Result<std::uint32_t> QueryState() override {
    auto [status, err] = QueryProcessStatus();
    if (err) return err;
    return status.state;
  }

  OsError Start() override {
    if (!StartServiceW(handle_.get(), 0, nullptr)) return win32::LastError();
    return OsError{};
  }

  OsError Stop() override {
    SERVICE_STATUS status{};
    if (!ControlService(handle_.get(), SERVICE_CONTROL_STOP, &status)) return win32::LastError();
    return OsError{};
  }

  Result<FailureActions> QueryFailureActions() override {
    // The record is followed by its strings and actions in the same buffer:
    // ask for the size, then read; ask again should it have grown between.
    std::vector<std::uint64_t> buffer;  // 8-byte aligned storage
    for (;;) {
      const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
      DWORD needed = 0;
      if (QueryServiceConfig2W(handle_.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                               reinterpret_cast<BYTE*>(buffer.data()), size, &needed)) {
        if (size < sizeof(SERVICE_FAILURE_ACTIONSW)) return win32::Win32Error(ERROR_INSUFFICIENT_BUFFER);
        break;
      }
      const DWORD error = GetLastError();
      if (error != ERROR_INSUFFICIENT_BUFFER || needed <= size) return win32::Win32Error(error);
      buffer.resize((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    }
    const auto* record = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    FailureActions out;
    out.reset_period_seconds = record->dwResetPeriod;
    if (record->lpsaActions != nullptr) {
      for (DWORD i = 0; i < record->cActions; ++i) {
        out.actions.push_back(FailureAction{static_cast<std::uint32_t>(record->lpsaActions[i].Type),
                                            record->lpsaActions[i].Delay});
      }
    }
    return out;
  }

  OsError SetFailureActions(const FailureActions& actions) override {
    std::vector<SC_ACTION> list;
    for (const FailureAction& action : actions.actions) {
      list.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(action.type), action.delay_ms});
    }
    // No action list at all would leave the present actions as they are;
    // an empty list (a list pointer with no entries) removes them.
    SC_ACTION none{};
    SERVICE_FAILURE_ACTIONSW record{};
    record.dwResetPeriod = actions.reset_period_seconds;
    record.lpRebootMsg = nullptr;  // unchanged
    record.lpCommand = nullptr;    // unchanged
    record.cActions = static_cast<DWORD>(list.size());
    record.lpsaActions = list.empty() ? &none : list.data();
    if (!ChangeServiceConfig2W(handle_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &record)) {
      return win32::LastError();
    }
    return OsError{};
  }

  OsError SetStartType(std::uint32_t start_type) override {
    if (!ChangeServiceConfigW(handle_.get(), SERVICE_NO_CHANGE, start_type, SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr)) {
      return win32::LastError();
    }
    return OsError{};
  }

  Result<std::string> QueryCommandLine() override {
    auto [buffer, err] = queryConfig();
    if (err) return err;
    const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (config->lpBinaryPathName == nullptr) return std::string();
    return win32::WideToUtf8(config->lpBinaryPathName);
  }

  Result<ProcessStatus> QueryProcessStatus() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
      return win32::LastError();
    }
    return ProcessStatus{static_cast<std::uint32_t>(status.dwCurrentState),
                         static_cast<std::uint32_t>(status.dwProcessId),
                         (status.dwServiceType & SERVICE_WIN32_SHARE_PROCESS) != 0};
  }

  Result<StartType> QueryStartType() override {
    auto [buffer, err] = queryConfig();
    if (err) return err;
    StartType out;
    const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
    out.type = static_cast<std::uint32_t>(config->dwStartType);
    if (out.type != kStartAuto) return out;
    SERVICE_DELAYED_AUTO_START_INFO info{};
    DWORD needed = 0;
    if (QueryServiceConfig2W(handle_.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&info),
                             sizeof info, &needed)) {
      out.delayed = info.fDelayedAutostart != FALSE;
      return out;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INVALID_LEVEL) return win32::Win32Error(error);
    // An SCM without that level (Wine's) keeps the flag where Windows does,
    // in the service's key; no value there is no delay.
    const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + win32::Utf8ToWide(name_);
    DWORD delayed = 0;
    DWORD size = sizeof delayed;
    const LSTATUS read = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DelayedAutostart", RRF_RT_REG_DWORD,
                                      nullptr, &delayed, &size);
    if (read == ERROR_SUCCESS) {
      out.delayed = delayed != 0;
    } else if (read != ERROR_FILE_NOT_FOUND) {
      return win32::Win32Error(static_cast<DWORD>(read));
    }
    return out;
  }

 private:
  // The service's configuration record, followed by its strings in the same
  // buffer: ask for the size, then read; ask again should it have grown
  // between.
  Result<std::vector<std::uint64_t>> queryConfig() {
    std::vector<std::uint64_t> buffer;  // 8-byte aligned storage
    for (;;) {
      const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
      DWORD needed = 0;
      if (QueryServiceConfigW(handle_.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()), size,
                              &needed)) {
        if (size < sizeof(QUERY_SERVICE_CONFIGW)) return win32::Win32Error(ERROR_INSUFFICIENT_BUFFER);
        return buffer;
      }
      const DWORD error = GetLastError();
      if (error != ERROR_INSUFFICIENT_BUFFER || needed <= size) return win32::Win32Error(error);
      buffer.resize((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    }
  }

  ScHandle handle_;
  std::string name_;  // the service's key in the registry
};

class WindowsConnection final : public ScmConnection {
 public:
  WindowsConnection(SC_HANDLE handle, DWORD service_access) : handle_(handle), service_access_(service_access) {}

  Result<std::unique_ptr<ScmService>> OpenService(const std::string& name) override {
    const std::wstring wide = win32::Utf8ToWide(name);
    SC_HANDLE service = ::OpenServiceW(handle_.get(), wide.c_str(), service_access_);
    if (service == nullptr) return win32::LastError();
    return std::unique_ptr<ScmService>(std::make_unique<WindowsService>(service, name));
  }

 private:
  ScHandle handle_;
  DWORD service_access_;
};

class WindowsScm final : public ServiceControlManager {
 public:
  Result<std::unique_ptr<ScmConnection>> Connect() override {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return win32::LastError();
    return std::unique_ptr<ScmConnection>(std::make_unique<WindowsConnection>(manager, SERVICE_ALL_ACCESS));
  }

  Result<std::unique_ptr<ScmConnection>> ConnectToQuery() override {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return win32::LastError();
    return std::unique_ptr<ScmConnection>(
        std::make_unique<WindowsConnection>(manager, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  }
};

// ---- The service runner ----

class RequestQueue final : public ControlRequests {
 public:
  void Post(const ControlRequest& request) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(request);
    }
    ready_.notify_one();
  }

  ControlRequest Next() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty(); });
    ControlRequest request = queue_.front();
    queue_.pop_front();
    return request;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ControlRequest> queue_;
};

// What the dispatcher thread, ServiceMain and the control handler share for
// one run of the dispatcher. It lives in RunAsService's frame: the control
// handler runs on the dispatcher's thread, and ServiceMain touches it no
// more once it has reported the stopped state.
struct RunnerState {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  OsError error;  // a failure inside ServiceMain
  RequestQueue requests;
  std::mutex status_mutex;
  ServiceStatus current;  // the status last reported
};

std::atomic<RunnerState*> g_runner{nullptr};

SERVICE_STATUS ToServiceStatus(const ServiceStatus& status) {
  SERVICE_STATUS out{};
  out.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  out.dwCurrentState = status.state;
  out.dwControlsAccepted = status.accepts;
  out.dwWin32ExitCode = NO_ERROR;
  out.dwServiceSpecificExitCode = 0;
  out.dwCheckPoint = status.check_point;
  out.dwWaitHint = status.wait_hint_ms;
  return out;
}

class StatusReporter final : public StatusReports {
 public:
  explicit StatusReporter(RunnerState& state) : state_(state) {}

  void Report(const ServiceStatus& status) override {
    std::lock_guard<std::mutex> order(report_mutex_);  // reports reach the SCM in the order made
    {
      std::lock_guard<std::mutex> lock(state_.status_mutex);
      state_.current = status;
    }
    SERVICE_STATUS out = ToServiceStatus(status);
    SetServiceStatus(state_.status_handle, &out);  // a failure leaves nothing to be done
  }

 private:
  RunnerState& state_;
  std::mutex report_mutex_;
};

DWORD WINAPI ControlHandler(DWORD control, DWORD event_type, void* event_data, void* context) {
  auto* state = static_cast<RunnerState*>(context);
  ControlRequest request;
  request.control = control;
  request.event_type = event_type;
  request.event_data = reinterpret_cast<std::uintptr_t>(event_data);
  {
    std::lock_guard<std::mutex> lock(state->status_mutex);
    request.current = state->current;
  }
  state->requests.Post(request);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  ReleaseUnusedStack();  // a thread the SCM made, waiting here for the service's life
  RunnerState* state = g_runner.load(std::memory_order_acquire);
  if (state == nullptr) return;

  // The first argument is the service name, the start arguments follow.
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win32::WideToUtf8(argv[i]));

  state->status_handle = RegisterServiceCtrlHandlerExW(state->name.c_str(), &ControlHandler, state);
  if (state->status_handle == nullptr) {
    state->error = win32::LastError();
    return;
  }
  const SERVICE_STATUS_HANDLE status_handle = state->status_handle;

  ServiceHandler::Exit exit;
  {
    StatusReporter reports(*state);
    exit = state->handler->Execute(args, state->requests, reports);
  }

  SERVICE_STATUS stopped = ToServiceStatus(ServiceStatus{kServiceStopped, 0, 0, 0});
  if (exit.service_specific) {
    stopped.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    stopped.dwServiceSpecificExitCode = exit.code;
  } else {
    stopped.dwWin32ExitCode = exit.code;
  }
  {
    std::lock_guard<std::mutex> lock(state->status_mutex);
    state->current = ServiceStatus{kServiceStopped, 0, 0, 0};
  }
  // From here on the dispatcher may return and `state` go: only locals.
  SetServiceStatus(status_handle, &stopped);
}

}  // namespace

ServiceControlManager& SystemServiceControlManager() {
  static WindowsScm scm;
  return scm;
}

OsError SystemRunAsService(const std::string& name, ServiceHandler& handler) {
  RunnerState state;
  state.name = win32::Utf8ToWide(name);
  state.handler = &handler;

  std::wstring table_name = state.name;  // the table wants a writable text
  SERVICE_TABLE_ENTRYW table[2] = {{table_name.data(), &ServiceMain}, {nullptr, nullptr}};

  g_runner.store(&state, std::memory_order_release);
  const BOOL dispatched = StartServiceCtrlDispatcherW(table);
  const DWORD error = dispatched ? NO_ERROR : GetLastError();
  g_runner.store(nullptr, std::memory_order_release);
  if (!dispatched) return win32::Win32Error(error);
  return std::move(state.error);
}

}  // namespace platform
