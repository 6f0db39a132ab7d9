#include "platform/crash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash_internal.h"
#include "platform/host.h"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <fstream>
#endif

namespace crash_test {
namespace {

namespace internal = platform::crash_internal;

// unit_tests is the dump writer of its own death tests' children, as the
// product exe is of itself: the mode is taken before GoogleTest's main.
[[maybe_unused]] const bool kRanAsDumpWriter = [] {
  platform::RunDumpWriterIfAsked(platform::ProcessArguments());
  return false;
}();

// What a death test's child prints of the report, on its standard error.
void PrintReport(const platform::CrashReport& report) {
  std::fprintf(stderr, "REPORT code=%s what=%s address=%s stack=%s build=%s\n", report.code, report.what,
               report.address, report.stack, report.build);
  std::fflush(stderr);
}

// Faults the sanitizers would otherwise report first.
__attribute__((no_sanitize("undefined"))) void AccessViolation() {
  volatile int* volatile nowhere = nullptr;  // a volatile store: never left out
  *nowhere = 1;
}
__attribute__((no_sanitize("undefined"))) void DivideByZero() {
  volatile int one = 1;  // both volatile: GCC turns 1 / x into a comparison
  volatile int zero = 0;
  volatile int quotient = one / zero;
  (void)quotient;
}

// Installs the handler, faults in a thread of its own, and would exit 0 if
// the handler let the process go on.
void FaultWithHandler(const std::function<void()>& fault) {
  // No directory of that name: a minidump, where one is written, fails quietly.
  platform::InstallLastChanceHandler(testing::TempDir() + "km-crash-test-none", "km-crash-test", PrintReport);
  std::thread(fault).join();
  std::exit(0);
}

bool EndedNonZero(int status) { return status != 0; }

TEST(LastChanceHandlerDeathTest, EachFaultIsReportedOnceAndEndsTheProcessNonZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void()> fault;
    std::string report;  // a pattern of the report line
  };
  // The build identity: a CodeView GUID (Windows) or a GNU build-id note, at
  // least 32 hex digits (GoogleTest's regex on Windows has no classes).
  std::string build = " build=";
  for (int i = 0; i < 32; ++i) build += "\\w";
  const Case cases[] = {
      // Windows names the exception code, elsewhere the signal.
      {"access violation", AccessViolation, "REPORT code=.* what=.* address=.*\\+0x.* stack=.*\\+0x.*" + build},
      {"divide by zero", DivideByZero, "REPORT code=.* what=.* address=.*\\+0x.* stack=.*\\+0x.*" + build},
      {"std::terminate", [] { std::terminate(); },
       "REPORT code=terminate what=std::terminate called address= stack=.*\\+0x.*" + build},
      {"abort", [] { std::abort(); }, "REPORT code=SIGABRT what=abort called address= stack=.*\\+0x.*" + build},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(FaultWithHandler(c.fault), EndedNonZero, c.report);
  }
}

// The writer's command line, as the handler writes it and the writer reads
// it back: what goes in comes out, and nothing else passes.
TEST(DumpWriterArguments, WhatTheHandlerWritesTheWriterReadsAndNothingElse) {
  internal::DumpWriterRequest sent;
  sent.process = 0x1F4;
  sent.file = 0x2A8;
  sent.done = 0x2AC;
  sent.thread_id = 0xBEEF;
  sent.exception = 0x12FF40;
  sent.exit_code = 0xC0000005;
  sent.time_left_ms = 29'250;
  internal::FixedText<160> line;
  internal::AppendDumpWriterArguments(line, sent);
  EXPECT_STREQ(line.c_str(), " --kestrelhaus-minidump-writer 1F4 2A8 2AC BEEF 12FF40 C0000005 7242");
  std::vector<std::string> args{"KestrelhausManager.exe"};
  for (std::string rest = line.c_str(); !rest.empty();) {
    rest.erase(0, 1);
    const std::size_t blank = rest.find(' ');
    args.push_back(rest.substr(0, blank));
    rest = blank == std::string::npos ? std::string() : rest.substr(blank);
  }
  const std::optional<internal::DumpWriterRequest> read = internal::ParseDumpWriterArguments(args);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->process, sent.process);
  EXPECT_EQ(read->file, sent.file);
  EXPECT_EQ(read->done, sent.done);
  EXPECT_EQ(read->thread_id, sent.thread_id);
  EXPECT_EQ(read->exception, sent.exception);
  EXPECT_EQ(read->exit_code, sent.exit_code);
  EXPECT_EQ(read->time_left_ms, sent.time_left_ms);

  // In order: process, file, event, thread, exception record, exit code, time left.
  const auto with = [](std::vector<std::string> numbers) {
    numbers.insert(numbers.begin(), {"m.exe", internal::kDumpWriterMode});
    return numbers;
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case refused[] = {
      {"no mode", {"m.exe", "Kestrelhaus", "1", "2", "3", "4", "5", "6", "7"}},
      {"a number short", with({"1", "2", "3", "4", "5", "6"})},
      {"a number too many", with({"1", "2", "3", "4", "5", "6", "7", "8"})},
      {"lower-case hex", with({"1f4", "2", "3", "4", "5", "6", "7"})},
      {"a sign", with({"+1", "2", "3", "4", "5", "6", "7"})},
      {"0x", with({"0x1", "2", "3", "4", "5", "6", "7"})},
      {"empty", with({"", "2", "3", "4", "5", "6", "7"})},
      {"wider than a pointer", with({std::string(2 * sizeof(std::uintptr_t) + 1, '1'), "2", "3", "4", "5", "6", "7"})},
      {"no process", with({"0", "2", "3", "4", "5", "6", "7"})},
      {"no file", with({"1", "0", "3", "4", "5", "6", "7"})},
      {"no event", with({"1", "2", "0", "4", "5", "6", "7"})},
      {"exit code 0", with({"1", "2", "3", "4", "5", "0", "7"})},
      {"a thread without an exception record", with({"1", "2", "3", "4", "0", "6", "7"})},
      {"an exception record without a thread", with({"1", "2", "3", "0", "5", "6", "7"})},
  };
  for (const Case& c : refused) EXPECT_FALSE(internal::ParseDumpWriterArguments(c.args).has_value()) << c.what;
  // No exception record (terminate, abort): neither thread nor record.
  EXPECT_TRUE(internal::ParseDumpWriterArguments(with({"1", "2", "3", "0", "0", "3", "0"})).has_value());
}

// The writer never holds a process longer than the handler's own deadline,
// whatever its command line says; the handler gives it what is left.
TEST(DumpWriterArguments, TheDeadlineIsWhatIsLeftOfThirtySecondsFromTheFault) {
  const auto time_left = [](const char* asked) {
    return internal::ParseDumpWriterArguments({"m.exe", internal::kDumpWriterMode, "1", "2", "3", "0", "0", "3", asked})
        ->time_left_ms;
  };
  EXPECT_EQ(time_left("FFFFFFFF"), internal::kDeadlineMs);
  EXPECT_EQ(time_left("7531"), internal::kDeadlineMs);  // 30001
  EXPECT_EQ(time_left("7242"), 29'250u);
  EXPECT_EQ(time_left("0"), 0u);
  struct Case {
    std::uint32_t fault_ms, now_ms, left_ms;
  };
  const Case cases[] = {
      {1000, 1000, 30'000},                // at the fault
      {1000, 13'500, 17'500},              // on the way
      {1000, 31'000, 0},                   // at the deadline
      {1000, 900'000, 0},                  // long past
      {0xFFFFF000u, 0x00000770u, 24'000},  // across the wrap of the tick count, 6 s on
  };
  for (const Case& c : cases) EXPECT_EQ(internal::TimeLeftMs(c.fault_ms, c.now_ms), c.left_ms) << c.now_ms;
}

// The build identity of a PE image is the GUID of its CodeView record in the
// text binutils prints for it: the bytes below lie in an image whose
// `objdump -p` says "(format RSDS signature 1569dd9600c88658ae29c942783beaf6
// age 1 pdb (none))".
TEST(BuildIdentity, ACodeViewGuidReadsAsObjdumpPrintsIt) {
  const unsigned char guid[16] = {0x96, 0xdd, 0x69, 0x15, 0xc8, 0x00, 0x58, 0x86,
                                  0xae, 0x29, 0xc9, 0x42, 0x78, 0x3b, 0xea, 0xf6};
  internal::FixedText<40> text;
  internal::AppendCodeViewBuildId(text, guid);
  EXPECT_STREQ(text.c_str(), "1569dd9600c88658ae29c942783beaf6");
}

#ifdef _WIN32
bool EndedWith(DWORD code, int status) { return static_cast<DWORD>(status) == code; }

// The faulting process never maps dbghelp: a second process, this
// executable, writes the dump, and the faulting one ends with the
// exception's code.
TEST(LastChanceHandlerDeathTest, ASecondProcessWritesTheDumpAndTheFaultingOneEndsWithTheCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fixed name: the death test's child runs this body again and must dump
  // where the parent looks.
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "km-crash-dump-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_EXIT(
      {
        platform::InstallLastChanceHandler(dir.string(), "km-crash-test", [](const platform::CrashReport& r) {
          std::fprintf(stderr, "REPORT dump=%s dbghelp=%d\n", r.dump_path, GetModuleHandleW(L"dbghelp.dll") != nullptr);
          std::fflush(stderr);
        });
        std::thread(AccessViolation).join();
        std::exit(0);
      },
      [](int status) { return EndedWith(EXCEPTION_ACCESS_VIOLATION, status); },
      "REPORT dump=.*km-crash-test-.*\\.dmp dbghelp=0");
  // One dump file, closed by the writer before the faulting process ended.
  // Its content is checked by the end-to-end fault scenarios: Wine's dbghelp
  // faults in the DWARF of this test executable (the writer then still ends
  // the faulting process, with its code, as it must).
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("km-crash-test-", 0), 0u) << names[0];
  std::filesystem::remove_all(dir);
}

// The dump writer started by hand: it acts on inherited handles only, and
// only on a process of this executable with an empty file.
class DumpWriterByHand : public testing::Test {
 protected:
  void TearDown() override {
    for (HANDLE process : started_) {
      TerminateProcess(process, 1);
      CloseHandle(process);
    }
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    CloseHandle(done_);
    std::filesystem::remove(path_);
  }

  static std::wstring Executable(const wchar_t* system_tool) {
    wchar_t path[MAX_PATH];
    if (system_tool == nullptr) {
      GetModuleFileNameW(nullptr, path, MAX_PATH);
      return path;
    }
    GetSystemDirectoryW(path, MAX_PATH);
    return std::wstring(path) + L"\\" + system_tool;
  }

  // A process of `exe` that never runs a line of its own; its handle inheritable.
  HANDLE Suspended(const std::wstring& exe) {
    std::wstring command = L"\"" + exe + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &info)) {
      ADD_FAILURE() << "CreateProcessW: " << GetLastError();
      return nullptr;
    }
    CloseHandle(info.hThread);
    SetHandleInformation(info.hProcess, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    started_.push_back(info.hProcess);
    return info.hProcess;
  }

  // The dump file, inheritable; with `content` when given.
  HANDLE File(const char* content) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    file_ = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (content != nullptr) WriteFile(file_, content, static_cast<DWORD>(std::strlen(content)), &written, nullptr);
    return file_;
  }

  // Runs the writer on `process` and `file` and returns its exit code.
  DWORD RunWriter(HANDLE process, HANDLE file, std::uint32_t exit_code,
                  std::uint32_t time_left_ms = internal::kDeadlineMs) {
    internal::DumpWriterRequest request;
    request.process = reinterpret_cast<std::uintptr_t>(process);
    request.file = reinterpret_cast<std::uintptr_t>(file);
    request.done = reinterpret_cast<std::uintptr_t>(done_);
    request.exit_code = exit_code;
    request.time_left_ms = time_left_ms;
    internal::FixedText<160> arguments;
    internal::AppendDumpWriterArguments(arguments, request);
    return Run(std::string(arguments.c_str()));
  }

  DWORD Run(const std::string& arguments) {
    const std::wstring exe = Executable(nullptr);
    std::wstring command = L"\"" + exe + L"\"" + std::wstring(arguments.begin(), arguments.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      ADD_FAILURE() << "CreateProcessW: " << GetLastError();
      return 0xFFFFFFFF;
    }
    CloseHandle(info.hThread);
    DWORD code = 0xFFFFFFFF;
    if (WaitForSingleObject(info.hProcess, 60'000) == WAIT_OBJECT_0) GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return code;
  }

  static bool Alive(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

  std::wstring path_ = (std::filesystem::path(testing::TempDir()) / "km-dump-writer-test.dmp").wstring();
  HANDLE file_ = INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES inheritable_{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE done_ = CreateEventW(&inheritable_, TRUE, FALSE, nullptr);
  std::vector<HANDLE> started_;
};

TEST_F(DumpWriterByHand, RefusesAnotherExecutableAndAFileWithContent) {
  HANDLE other = Suspended(Executable(L"cmd.exe"));
  HANDLE same = Suspended(Executable(nullptr));
  ASSERT_NE(other, nullptr);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(RunWriter(other, File(nullptr), 0x1234), 2u);
  EXPECT_TRUE(Alive(other));
  CloseHandle(file_);
  EXPECT_EQ(RunWriter(same, File("kept"), 0x1234), 2u);
  EXPECT_TRUE(Alive(same));
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  EXPECT_EQ(std::filesystem::file_size(path_), 4u);
  // Numbers that name no handle of the writer's, and a malformed line: the
  // mode refuses rather than runs this executable's ordinary main.
  EXPECT_EQ(Run(std::string(" ") + internal::kDumpWriterMode + " 7FFC 7FF8 7FF4 0 0 1234 10"), 2u);
  EXPECT_EQ(Run(std::string(" ") + internal::kDumpWriterMode + " --gtest_list_tests"), 2u);
  EXPECT_TRUE(Alive(same));
}

// A process that does not end itself once its dump is handed back is ended
// at the deadline, with its exit code.
TEST_F(DumpWriterByHand, EndsAProcessOfThisExecutableAtTheDeadlineWithItsExitCode) {
  HANDLE same = Suspended(Executable(nullptr));
  ASSERT_NE(same, nullptr);
  const DWORD writer = RunWriter(same, File(nullptr), 0x1234, 2'000);
  EXPECT_NE(writer, 2u);  // a dump of a process that never started may fail
  if (writer == 0) {
    EXPECT_EQ(WaitForSingleObject(done_, 0), WAIT_OBJECT_0) << "written, but not handed back";
  }
  ASSERT_EQ(WaitForSingleObject(same, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(same, &code);
  EXPECT_EQ(code, 0x1234u);
}
#endif

}  // namespace
}  // namespace crash_test
