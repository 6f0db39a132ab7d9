#include "platform/crash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <vector>
#endif

namespace crash_test {
namespace {

// What a death test's child prints of the report, on its standard error.
void PrintReport(const platform::CrashReport& report) {
  std::fprintf(stderr, "REPORT code=%s what=%s address=%s stack=%s\n", report.code, report.what, report.address,
               report.stack);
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
    const char* report;  // a pattern of the report line
  };
  const Case cases[] = {
      // Windows names the exception code, elsewhere the signal.
      {"access violation", AccessViolation, "REPORT code=.* what=.* address=.*\\+0x.* stack=.*\\+0x"},
      {"divide by zero", DivideByZero, "REPORT code=.* what=.* address=.*\\+0x.* stack=.*\\+0x"},
      {"std::terminate", [] { std::terminate(); },
       "REPORT code=terminate what=std::terminate called address= stack=.*\\+0x"},
      {"abort", [] { std::abort(); }, "REPORT code=SIGABRT what=abort called address= stack=.*\\+0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(FaultWithHandler(c.fault), EndedNonZero, c.report);
  }
}

#ifdef _WIN32
// The minidump writer (dbghelp) is mapped only once a fault is handled, and
// the dump is still written.
TEST(LastChanceHandlerDeathTest, TheDumpWriterIsLoadedAtTheFaultOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fixed name: the death test's child runs this body again and must dump
  // where the parent looks.
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "km-crash-dump-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_EXIT(
      {
        platform::InstallLastChanceHandler(dir.string(), "km-crash-test", [](const platform::CrashReport& r) {
          std::fprintf(stderr, "REPORT dump=%s\n", r.dump_path);
          std::fflush(stderr);
        });
        std::fprintf(stderr, "dbghelp mapped at installation: %d\n", GetModuleHandleW(L"dbghelp.dll") != nullptr);
        std::fflush(stderr);
        std::thread(AccessViolation).join();
        std::exit(0);
      },
      EndedNonZero, "dbghelp mapped at installation: 0\nREPORT dump=.*km-crash-test-.*\\.dmp");
  // One dump file. Its content is checked by the end-to-end fault scenarios:
  // written from a death test's child under Wine it stays zeros, whether
  // dbghelp was loaded early or late.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("km-crash-test-", 0), 0u) << names[0];
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace crash_test
