// The last-chance handler on Windows: an unhandled-exception filter for
// structured exceptions (access violation, division by zero, ...), a
// terminate handler, and the C runtime's abort signal and invalid-parameter
// handler. Each builds one report in static buffers, hands it to the
// reporter, writes a minidump with dbghelp's MiniDumpWriteDump (with the
// fault's own record and context) and ends the process with TerminateProcess, so that nothing else (atexit handlers,
// other threads) runs after the fault. The exit code is the exception code
// (3 for terminate and abort, as the C runtime's abort uses), never 0.
//
// dbghelp is loaded only when a fault is handled: a process that never
// faults never maps it (under Wine that saves start time and private
// memory). Should the load hang, the deadline still ends the process; should
// it fail, the report says no minidump was written.
#include <windows.h>
#include <dbghelp.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>

#include "base/strings.h"
#include "platform/crash.h"
#include "platform/crash_internal.h"
#include "platform/stack.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

using crash_internal::FixedText;

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

constexpr UINT kAbortExitCode = 3;
constexpr int kMaxFrames = 48;
constexpr DWORD kDeadlineMs = 30 * 1000;  // for the report and the dump

// Set at installation, read after a fault.
std::atomic<CrashReporter> g_reporter{nullptr};
MiniDumpWriteDumpFn g_write_dump = nullptr;  // loaded by the fault's handling
wchar_t g_dump_stem[MAX_PATH];  // "<directory>\<prefix>-", the time and ".dmp" follow
std::atomic<bool> g_handling{false};

// Buffers of the one report.
FixedText<32> g_code;
FixedText<MAX_PATH + 32> g_address;
FixedText<kMaxFrames * (MAX_PATH / 4 + 16)> g_stack;
FixedText<MAX_PATH * 3> g_dump_path;
wchar_t g_dump_wide[MAX_PATH + 64];

// module+offset of `address`: the module's base name, "+0x", the offset.
template <std::size_t N>
void AppendFrame(FixedText<N>& out, std::uintptr_t address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(address), &module) ||
      module == nullptr) {
    out.Append("?+0x").AppendHex(address);
    return;
  }
  wchar_t wide[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, wide, MAX_PATH);
  char narrow[MAX_PATH * 3];
  int size = 0;
  if (length > 0 && length < MAX_PATH) {
    size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), narrow, sizeof narrow - 1, nullptr,
                               nullptr);
  }
  narrow[size > 0 ? size : 0] = '\0';
  out.Append(size > 0 ? crash_internal::BaseName(narrow) : "?")
      .Append("+0x")
      .AppendHex(address - reinterpret_cast<std::uintptr_t>(module));
}

// The return addresses of this thread as the unwinder sees them from here.
void FillStack() {
  g_stack.Clear();
  std::uintptr_t frames[kMaxFrames];
  const StackAddresses captured = CaptureStack(2, kMaxFrames);  // the handler's own frames left out
  int n = 0;
  for (const std::uintptr_t address : captured) {
    if (n == kMaxFrames) break;
    frames[n++] = address;
  }
  for (int i = 0; i < n; ++i) {
    if (i > 0) g_stack.Append(" < ");
    AppendFrame(g_stack, frames[i]);
  }
}

void LoadDumpWriter() {
  if (g_write_dump != nullptr || g_dump_stem[0] == L'\0') return;
  if (HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll")) {
    g_write_dump =
        reinterpret_cast<MiniDumpWriteDumpFn>(reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
  }
}

// "<stem><UTC time>.dmp", in g_dump_wide and (UTF-8) g_dump_path.
void FillDumpPath() {
  g_dump_path.Clear();
  g_dump_wide[0] = L'\0';
  if (g_write_dump == nullptr || g_dump_stem[0] == L'\0') return;
  SYSTEMTIME now;
  GetSystemTime(&now);
  FixedText<32> time;
  time.AppendDecimal(now.wYear, 4).Append("-").AppendDecimal(now.wMonth, 2).Append("-").AppendDecimal(now.wDay, 2);
  time.Append("T").AppendDecimal(now.wHour, 2).Append("-").AppendDecimal(now.wMinute, 2).Append("-");
  time.AppendDecimal(now.wSecond, 2).Append(".").AppendDecimal(now.wMilliseconds, 3).Append(".dmp");
  std::size_t at = 0;
  for (; g_dump_stem[at] != L'\0' && at < MAX_PATH; ++at) g_dump_wide[at] = g_dump_stem[at];
  for (const char* p = time.c_str(); *p != '\0' && at + 1 < sizeof g_dump_wide / sizeof g_dump_wide[0]; ++p) {
    g_dump_wide[at++] = static_cast<wchar_t>(*p);
  }
  g_dump_wide[at] = L'\0';
  char narrow[MAX_PATH * 3];
  const int size = WideCharToMultiByte(CP_UTF8, 0, g_dump_wide, static_cast<int>(at), narrow, sizeof narrow - 1,
                                       nullptr, nullptr);
  narrow[size > 0 ? size : 0] = '\0';
  g_dump_path.Append(narrow);
}

void WriteDump(EXCEPTION_POINTERS* pointers) {
  if (g_dump_wide[0] == L'\0') return;
  HANDLE file = CreateFileW(g_dump_wide, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  MINIDUMP_EXCEPTION_INFORMATION exception{GetCurrentThreadId(), pointers, FALSE};
  g_write_dump(GetCurrentProcess(), GetCurrentProcessId(), file,
               static_cast<MINIDUMP_TYPE>(MiniDumpWithThreadInfo | MiniDumpWithIndirectlyReferencedMemory),
               pointers != nullptr ? &exception : nullptr, nullptr, nullptr);
  CloseHandle(file);
}

const char* Describe(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer divide by zero";
    case EXCEPTION_INT_OVERFLOW: return "integer overflow";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "datatype misalignment";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "floating-point divide by zero";
    case EXCEPTION_FLT_INVALID_OPERATION: return "floating-point invalid operation";
    case EXCEPTION_BREAKPOINT: return "breakpoint";
    case STATUS_HEAP_CORRUPTION: return "heap corruption";
    case STATUS_STACK_BUFFER_OVERRUN: return "stack buffer overrun";
    default: return "unhandled exception";
  }
}

// The first fault is handled; a second one, inside the handling or on
// another thread meanwhile, ends the process at once.
void EnterOnce(UINT exit_code) {
  if (g_handling.exchange(true)) TerminateProcess(GetCurrentProcess(), exit_code);
}

DWORD WINAPI EndAtDeadline(void* exit_code) {
  Sleep(kDeadlineMs);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(reinterpret_cast<std::uintptr_t>(exit_code)));
  return 0;
}

// Reports, dumps and ends the process; never returns. Should the report
// or the dump hang (the fault may have struck with the log's lock held), the
// process still ends at a deadline.
[[noreturn]] void Finish(const char* what, std::uintptr_t address, EXCEPTION_POINTERS* pointers, UINT exit_code) {
  if (HANDLE deadline = CreateThread(nullptr, 64 * 1024, EndAtDeadline,
                                     reinterpret_cast<void*>(static_cast<std::uintptr_t>(exit_code)),
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)) {
    CloseHandle(deadline);
  }
  g_address.Clear();
  if (address != 0) AppendFrame(g_address, address);
  FillStack();
  LoadDumpWriter();
  FillDumpPath();
  if (CrashReporter report = g_reporter.load()) {
    report(CrashReport{g_code.c_str(), what, g_address.c_str(), g_stack.c_str(), g_dump_path.c_str()});
  }
  WriteDump(pointers);
  TerminateProcess(GetCurrentProcess(), exit_code);
  ExitProcess(exit_code);  // not reached
}

// The fault being handled, kept for the handling that resumes at it.
EXCEPTION_RECORD g_record;
CONTEXT g_context;
UINT g_exit_code = kAbortExitCode;

// Runs on the faulting thread's own stack, as if the faulting instruction
// had called it: the unwinder, which cannot see past the system's exception
// dispatch, walks from here through the faulting code and its callers.
[[noreturn]] void ResumedAtFault() {
  EXCEPTION_POINTERS pointers{&g_record, &g_context};
  Finish(Describe(g_record.ExceptionCode), reinterpret_cast<std::uintptr_t>(g_record.ExceptionAddress), &pointers,
         g_exit_code);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
  const DWORD code = record != nullptr ? record->ExceptionCode : 0;
  const UINT exit_code = code != 0 ? static_cast<UINT>(code) : kAbortExitCode;
  EnterOnce(exit_code);
  g_code.Clear();
  g_code.Append("0x").AppendHex(code, 8);
#if defined(__i386__) || defined(_M_IX86)
  // Not for a stack overflow: there is no stack left to resume on.
  if (record != nullptr && pointers->ContextRecord != nullptr && code != EXCEPTION_STACK_OVERFLOW &&
      (pointers->ContextRecord->ContextFlags & CONTEXT_CONTROL) == CONTEXT_CONTROL) {
    g_record = *record;
    g_context = *pointers->ContextRecord;
    g_exit_code = exit_code;
    // A call from the faulting instruction: its address as the return
    // address, right below the stack pointer of the fault.
    CONTEXT* context = pointers->ContextRecord;
    context->Esp -= sizeof(DWORD);
    *reinterpret_cast<DWORD*>(context->Esp) = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(record->ExceptionAddress));
    context->Eip = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(&ResumedAtFault));
    return EXCEPTION_CONTINUE_EXECUTION;
  }
#endif
  Finish(Describe(code), record != nullptr ? reinterpret_cast<std::uintptr_t>(record->ExceptionAddress) : 0,
         pointers, exit_code);
}

void OnTerminate() {
  EnterOnce(kAbortExitCode);
  g_code.Clear();
  g_code.Append("terminate");
  Finish("std::terminate called", 0, nullptr, kAbortExitCode);
}

void OnAbortSignal(int) {
  EnterOnce(kAbortExitCode);
  g_code.Clear();
  g_code.Append("SIGABRT");
  Finish("abort called", 0, nullptr, kAbortExitCode);
}

void OnInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {
  EnterOnce(kAbortExitCode);
  g_code.Clear();
  g_code.Append("invalid-parameter");
  Finish("invalid parameter passed to the C runtime", 0, nullptr, kAbortExitCode);
}

}  // namespace

void InstallLastChanceHandler(const std::string& dump_directory, const std::string& dump_prefix,
                              CrashReporter report) {
  const std::wstring stem = win32::Utf8ToWide(base::AppendWindowsPath(dump_directory, dump_prefix + "-"));
  g_dump_stem[0] = L'\0';
  if (stem.size() < MAX_PATH) {
    for (std::size_t i = 0; i <= stem.size(); ++i) g_dump_stem[i] = i < stem.size() ? stem[i] : L'\0';
  }
  g_reporter.store(report);
  SetUnhandledExceptionFilter(OnUnhandledException);
  std::set_terminate(OnTerminate);
  std::signal(SIGABRT, OnAbortSignal);
  _set_invalid_parameter_handler(OnInvalidParameter);
}

}  // namespace platform
