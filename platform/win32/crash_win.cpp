// The last-chance handler on Windows: an unhandled-exception filter for
// structured exceptions (access violation, division by zero, ...), a
// terminate handler, and the C runtime's abort signal and invalid-parameter
// handler. Each builds one report in static buffers and hands it to the
// reporter; then a second process, this executable in its dump-writer mode,
// writes the minidump (with the fault's own record and context) and ends
// this one with TerminateProcess, so that nothing else (atexit handlers,
// other threads) runs after the fault. The exit code is the exception code
// (3 for terminate and abort, as the C runtime's abort uses), never 0.
//
// Why a second process: MiniDumpWriteDump suspends every thread of the
// process it dumps but the caller's, and from inside the faulting process a
// deadline thread would be suspended with the rest; a dump that hangs would
// then keep the process alive for ever, and the SCM would never see it die.
// Until the writer runs, a deadline thread here ends the process should the
// report or the writer's start hang (the fault may have struck with the
// log's lock or the heap's held); from then on the writer keeps the same
// deadline.
//
// dbghelp is loaded by the writer only: the faulting process never maps it
// (under Wine that saves start time and private memory in a process that
// never faults).
#include <windows.h>
#include <dbghelp.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/strings.h"
#include "platform/crash.h"
#include "platform/crash_internal.h"
#include "platform/stack.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

using crash_internal::DumpWriterRequest;
using crash_internal::FixedText;
using crash_internal::TimeLeftMs;

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
using SymGetOptionsFn = DWORD(WINAPI*)();
using SymSetOptionsFn = DWORD(WINAPI*)(DWORD);

constexpr UINT kAbortExitCode = 3;
constexpr int kMaxFrames = 48;
constexpr std::size_t kWriterArguments = 160;  // what AppendDumpWriterArguments writes fits
// The dump writer's exit codes: the dump written; not written (failed, or
// the deadline passed); the request refused, nothing done.
constexpr UINT kDumpWritten = 0;
constexpr UINT kDumpNotWritten = 1;
constexpr UINT kDumpRefused = 2;

// Set at installation, read after a fault.
std::atomic<CrashReporter> g_reporter{nullptr};
wchar_t g_dump_stem[MAX_PATH];  // "<directory>\<prefix>-", the time and ".dmp" follow
wchar_t g_executable[MAX_PATH];  // this executable: the dump writer
FixedText<40> g_build;
std::atomic<bool> g_handling{false};

// State of the one fault.
DWORD g_fault_ms = 0;  // GetTickCount() when the handling began
FixedText<32> g_code;
FixedText<MAX_PATH + 32> g_address;
FixedText<kMaxFrames * (MAX_PATH / 4 + 16)> g_stack;
FixedText<MAX_PATH * 3> g_dump_path;
wchar_t g_dump_wide[MAX_PATH + 64];
wchar_t g_writer_command[MAX_PATH + 2 + kWriterArguments];  // "<exe>" and the arguments
HANDLE g_inherited[3];
alignas(8) unsigned char g_attributes[256];  // the writer's attribute list: the handles it inherits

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

// The GUID of the executable's CodeView record (the linker's --build-id).
void FillBuildId() {
  g_build.Clear();
  const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (base == nullptr || dos->e_magic != IMAGE_DOS_SIGNATURE) return;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG) {
    return;
  }
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  if (directory.VirtualAddress == 0) return;
  const auto* entries = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(base + directory.VirtualAddress);
  for (DWORD i = 0; i < directory.Size / sizeof *entries; ++i) {
    const unsigned char* record = base + entries[i].AddressOfRawData;
    if (entries[i].Type == IMAGE_DEBUG_TYPE_CODEVIEW && entries[i].AddressOfRawData != 0 &&
        entries[i].SizeOfData >= 24 && std::memcmp(record, "RSDS", 4) == 0) {
      crash_internal::AppendCodeViewBuildId(g_build, record + 4);
      return;
    }
  }
}

// Creates the dump file "<stem><UTC time>.dmp", its handle inheritable for
// the writer; its path in g_dump_wide and (UTF-8) g_dump_path. None (and
// no path) without a directory, a writer or the file.
HANDLE CreateDumpFile() {
  g_dump_path.Clear();
  g_dump_wide[0] = L'\0';
  if (g_dump_stem[0] == L'\0' || g_executable[0] == L'\0') return INVALID_HANDLE_VALUE;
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
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE file = CreateFileW(g_dump_wide, GENERIC_WRITE, 0, &inheritable, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    g_dump_wide[0] = L'\0';
    return file;
  }
  char narrow[MAX_PATH * 3];
  const int size = WideCharToMultiByte(CP_UTF8, 0, g_dump_wide, static_cast<int>(at), narrow, sizeof narrow - 1,
                                       nullptr, nullptr);
  narrow[size > 0 ? size : 0] = '\0';
  g_dump_path.Append(narrow);
  return file;
}

// Starts the writer on `file` and waits until it has written the dump (it
// sets `done`) or has ended, up to the deadline. The writer inherits exactly
// three handles: this process (to read it, and to end it at the deadline),
// the file and the event. A writer that cannot start leaves no file behind.
void WriteDumpInWriter(HANDLE file, EXCEPTION_POINTERS* pointers, UINT exit_code) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE self = nullptr;
  HANDLE done = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  bool started = false;
  if (done != nullptr &&
      DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                      PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ |
                          PROCESS_TERMINATE | SYNCHRONIZE,
                      TRUE, 0)) {
    DumpWriterRequest request;
    request.process = reinterpret_cast<std::uintptr_t>(self);
    request.file = reinterpret_cast<std::uintptr_t>(file);
    request.done = reinterpret_cast<std::uintptr_t>(done);
    request.thread_id = pointers != nullptr ? GetCurrentThreadId() : 0;
    request.exception = reinterpret_cast<std::uintptr_t>(pointers);
    request.exit_code = exit_code;
    request.time_left_ms = TimeLeftMs(g_fault_ms, GetTickCount());
    FixedText<kWriterArguments> arguments;
    crash_internal::AppendDumpWriterArguments(arguments, request);
    std::size_t at = 0;
    g_writer_command[at++] = L'"';
    for (const wchar_t* p = g_executable; *p != L'\0'; ++p) g_writer_command[at++] = *p;
    g_writer_command[at++] = L'"';
    for (const char* p = arguments.c_str(); *p != '\0'; ++p) g_writer_command[at++] = static_cast<wchar_t>(*p);
    g_writer_command[at] = L'\0';

    g_inherited[0] = self;
    g_inherited[1] = file;
    g_inherited[2] = done;
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(g_attributes);
    SIZE_T size = sizeof g_attributes;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    if (InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, g_inherited, sizeof g_inherited,
                                  nullptr, nullptr) &&
        CreateProcessW(g_executable, g_writer_command, nullptr, nullptr, TRUE,
                       DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                       &info)) {
      started = true;
      CloseHandle(info.hThread);
      const HANDLE ends[] = {done, info.hProcess};
      WaitForMultipleObjects(2, ends, FALSE, TimeLeftMs(g_fault_ms, GetTickCount()));
    }
  }
  if (!started) {
    CloseHandle(file);
    DeleteFileW(g_dump_wide);
  }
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
  Sleep(TimeLeftMs(g_fault_ms, GetTickCount()));
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(reinterpret_cast<std::uintptr_t>(exit_code)));
  return 0;
}

// Reports, has the dump written and ends the process; never returns.
[[noreturn]] void Finish(const char* what, std::uintptr_t address, EXCEPTION_POINTERS* pointers, UINT exit_code) {
  g_fault_ms = GetTickCount();
  if (HANDLE deadline = CreateThread(nullptr, 64 * 1024, EndAtDeadline,
                                     reinterpret_cast<void*>(static_cast<std::uintptr_t>(exit_code)),
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)) {
    CloseHandle(deadline);
  }
  g_address.Clear();
  if (address != 0) AppendFrame(g_address, address);
  FillStack();
  const HANDLE file = CreateDumpFile();
  if (CrashReporter report = g_reporter.load()) {
    report(CrashReport{g_code.c_str(), what, g_address.c_str(), g_stack.c_str(), g_build.c_str(),
                       g_dump_path.c_str()});
  }
  if (file != INVALID_HANDLE_VALUE) WriteDumpInWriter(file, pointers, exit_code);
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

// ---------------------------------------------------------------- the dump writer

// What the writer works on, for its threads and its own fault filter.
HANDLE g_target = nullptr;
UINT g_target_exit_code = kAbortExitCode;
DumpWriterRequest g_request;
std::atomic<HANDLE> g_file{nullptr};
std::atomic<bool> g_written{false};

// The writer lets go of the file before the faulting process ends: once it
// has ended, whoever looks finds the dump closed.
void CloseDumpFile() {
  if (HANDLE file = g_file.exchange(nullptr)) CloseHandle(file);
}

// The request names a process that runs this executable (not this process)
// and an empty file on disk.
bool IsRequestOfThisExecutable(const DumpWriterRequest& request) {
  const HANDLE process = reinterpret_cast<HANDLE>(request.process);
  const DWORD pid = GetProcessId(process);
  if (pid == 0 || pid == GetCurrentProcessId()) return false;
  wchar_t theirs[MAX_PATH];
  wchar_t ours[MAX_PATH];
  DWORD their_length = MAX_PATH;
  DWORD our_length = MAX_PATH;
  if (!QueryFullProcessImageNameW(process, 0, theirs, &their_length) ||
      !QueryFullProcessImageNameW(GetCurrentProcess(), 0, ours, &our_length) ||
      CompareStringOrdinal(theirs, static_cast<int>(their_length), ours, static_cast<int>(our_length), TRUE) !=
          CSTR_EQUAL) {
    return false;
  }
  const HANDLE file = reinterpret_cast<HANDLE>(request.file);
  LARGE_INTEGER size{};
  return GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) && size.QuadPart == 0;
}

DWORD WINAPI WriteRequestedDump(void*) {
  HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll");
  const auto write = dbghelp == nullptr ? nullptr
                                        : reinterpret_cast<MiniDumpWriteDumpFn>(reinterpret_cast<void*>(
                                              GetProcAddress(dbghelp, "MiniDumpWriteDump")));
  if (write == nullptr) return 0;
  // A dump needs no symbols. Wine's dbghelp reads a module's DWARF when it
  // loads the module unless told to keep to public symbols, and its DWARF
  // reader has faulted on some of this executable's debug information (the
  // unstripped end-to-end build), which left no dump; Windows' dbghelp
  // reads no DWARF and writes the same dump either way.
  const auto get_options = reinterpret_cast<SymGetOptionsFn>(
      reinterpret_cast<void*>(GetProcAddress(dbghelp, "SymGetOptions")));
  const auto set_options = reinterpret_cast<SymSetOptionsFn>(
      reinterpret_cast<void*>(GetProcAddress(dbghelp, "SymSetOptions")));
  if (get_options != nullptr && set_options != nullptr) set_options(get_options() | SYMOPT_PUBLICS_ONLY);
  const HANDLE file = g_file.load();
  // The record and context lie in the faulting process: ClientPointers.
  MINIDUMP_EXCEPTION_INFORMATION exception{static_cast<DWORD>(g_request.thread_id),
                                           reinterpret_cast<EXCEPTION_POINTERS*>(g_request.exception), TRUE};
  const BOOL written =
      write(g_target, GetProcessId(g_target), file,
            static_cast<MINIDUMP_TYPE>(MiniDumpWithThreadInfo | MiniDumpWithIndirectlyReferencedMemory),
            g_request.exception != 0 ? &exception : nullptr, nullptr, nullptr);
  CloseDumpFile();
  g_written.store(written != FALSE);
  return 0;
}

// A fault in the writer must not leave the faulting process suspended.
LONG WINAPI EndBothAtFault(EXCEPTION_POINTERS*) {
  CloseDumpFile();
  TerminateProcess(g_target, g_target_exit_code);
  TerminateProcess(GetCurrentProcess(), kDumpNotWritten);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void InstallLastChanceHandler(const std::string& dump_directory, const std::string& dump_prefix,
                              CrashReporter report) {
  const std::wstring stem = win32::Utf8ToWide(base::AppendWindowsPath(dump_directory, dump_prefix + "-"));
  g_dump_stem[0] = L'\0';
  if (stem.size() < MAX_PATH) {
    for (std::size_t i = 0; i <= stem.size(); ++i) g_dump_stem[i] = i < stem.size() ? stem[i] : L'\0';
  }
  const DWORD length = GetModuleFileNameW(nullptr, g_executable, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) g_executable[0] = L'\0';
  FillBuildId();
  g_reporter.store(report);
  SetUnhandledExceptionFilter(OnUnhandledException);
  std::set_terminate(OnTerminate);
  std::signal(SIGABRT, OnAbortSignal);
  _set_invalid_parameter_handler(OnInvalidParameter);
}

void RunDumpWriterIfAsked(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != crash_internal::kDumpWriterMode) return;
  const std::optional<DumpWriterRequest> request = crash_internal::ParseDumpWriterArguments(args);
  if (!request || !IsRequestOfThisExecutable(*request)) {
    TerminateProcess(GetCurrentProcess(), kDumpRefused);
    return;  // not reached
  }
  g_request = *request;
  g_target = reinterpret_cast<HANDLE>(request->process);
  g_target_exit_code = request->exit_code;
  g_file.store(reinterpret_cast<HANDLE>(request->file));
  SetUnhandledExceptionFilter(EndBothAtFault);
  // The deadline holds here, where the dump suspends nothing. Written in
  // time, the dump is handed back and the faulting process ends itself;
  // should it not have ended by the deadline, or the dump not be written by
  // then, it is ended here.
  const DWORD as_if_fault_ms = GetTickCount() - (crash_internal::kDeadlineMs - request->time_left_ms);
  if (HANDLE writer = CreateThread(nullptr, 0, WriteRequestedDump, nullptr, 0, nullptr)) {
    if (WaitForSingleObject(writer, TimeLeftMs(as_if_fault_ms, GetTickCount())) == WAIT_OBJECT_0) {
      SetEvent(reinterpret_cast<HANDLE>(request->done));
      WaitForSingleObject(g_target, TimeLeftMs(as_if_fault_ms, GetTickCount()));
    }
  }
  CloseDumpFile();
  TerminateProcess(g_target, g_target_exit_code);
  // Not through ExitProcess: a writer still inside dbghelp may hold its locks.
  TerminateProcess(GetCurrentProcess(), g_written.load() ? kDumpWritten : kDumpNotWritten);
}

}  // namespace platform
