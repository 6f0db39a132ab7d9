#include "platform/process.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/host.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace process_test {
namespace {

constexpr const char* kEchoFlag = "--km-echo-args";

// Started with kEchoFlag, this test executable is the other end of the round
// trip: before GoogleTest runs it prints every argument after the flag,
// hex-encoded, one a line, and exits; with "--exit N" first it exits with N;
// with "--linger" alone it waits for a minute, for a test to end it.
const bool kEchoHelper = [] {
  const std::vector<std::string> args = platform::ProcessArguments();
  if (args.size() < 2 || args[1] != kEchoFlag) return false;
  if (args.size() == 3 && args[2] == "--linger") {
#ifdef _WIN32
    Sleep(60000);
#else
    sleep(60);
#endif
    std::_Exit(0);
  }
  int status = 0;
  std::size_t first = 2;
  if (args.size() >= 4 && args[2] == "--exit") {
    status = std::atoi(args[3].c_str());
    first = 4;
  }
  for (std::size_t i = first; i < args.size(); ++i) std::printf("%s\n", base::HexEncode(args[i]).c_str());
  std::fflush(stdout);
  std::_Exit(status);
  return true;
}();

TEST(ProcessQuoting, FollowsTheCRuntimeRules) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {"stop", "stop"},
      {"", "\"\""},
      {"start=", "start="},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir\\file", "C:\\dir\\file"},           // backslashes alone are literal
      {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},  // doubled before the closing quote
      {"a\\\\b c", "\"a\\\\b c\""},                 // not before a quote: as they are
      {"a\\\"b", "\"a\\\\\\\"b\""},                 // n backslashes + quote: 2n+1 and the quote
      {"\\\\\"", "\"\\\\\\\\\\\"\""},
      {"D:P(A;;CCLCSWLOCRRC;;;IU)S:(AU;FA;CC;;;WD)", "D:P(A;;CCLCSWLOCRRC;;;IU)S:(AU;FA;CC;;;WD)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::QuoteWindowsArgument(c.arg), c.quoted) << c.arg;
  }
  EXPECT_EQ(platform::WindowsCommandLine("C:\\Windows\\system32\\sc.exe",
                                         {"config", "KestrelhausManager", "start=", "delayed-auto"}),
            "C:\\Windows\\system32\\sc.exe config KestrelhausManager start= delayed-auto");
  EXPECT_EQ(platform::WindowsCommandLine("C:\\Program Files\\Kestrelhaus\\bin\\x.exe", {"a b", ""}),
            "\"C:\\Program Files\\Kestrelhaus\\bin\\x.exe\" \"a b\" \"\"");
}

TEST(ProcessRunner, ArgumentsArriveExactlyAsGiven) {
  const std::string self = platform::ExecutablePath();
  ASSERT_FALSE(self.empty());
  const std::vector<std::string> sent{
      "plain",  "",          "two words", "tab\there",        "say \"hi\"",         "trailing\\",
      "C:\\Program Files\\Kestrelhaus\\", "a\\\\\"b", "\\\\server\\share", "\"", "start=",
      "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)", "m\xC3\xBCller",
  };
  std::vector<std::string> args{kEchoFlag};
  args.insert(args.end(), sent.begin(), sent.end());

  const auto [out, err] = platform::SystemProcessRunner().Run(self, args);

  ASSERT_FALSE(err) << err.message;
  EXPECT_EQ(out.exit_code, 0u);
  std::string expected;
  for (const std::string& arg : sent) expected += base::HexEncode(arg) + "\n";
  std::string got = out.output;
  std::erase(got, '\r');
  EXPECT_EQ(got, expected);
}

TEST(ProcessRunner, TheExitStatusComesBackAndIsNoError) {
  const auto [out, err] =
      platform::SystemProcessRunner().Run(platform::ExecutablePath(), {kEchoFlag, "--exit", "87", "x"});
  ASSERT_FALSE(err) << err.message;
  EXPECT_EQ(out.exit_code, 87u);
  std::string got = out.output;
  std::erase(got, '\r');
  EXPECT_EQ(got, "78\n");
}

TEST(ProcessRunner, AProgramThatDoesNotExistIsAnError) {
  const std::string missing = platform::ExecutablePath() + ".missing";
  const platform::OsError err = platform::SystemProcessRunner().Run(missing, {"x"}).error();
  EXPECT_TRUE(err);
  EXPECT_EQ(err.kind, platform::OsError::Kind::kNotFound) << err.code << " " << err.message;
}

TEST(ProcessRunner, ScIsRunFromTheSystemDirectory) {
  const auto [sc, find_err] = platform::SystemProcessRunner().SystemToolPath("sc.exe");
  if (find_err) GTEST_SKIP() << "no sc.exe on this system";
  ASSERT_GT(sc.size(), 2u);
  EXPECT_EQ(sc[1], ':') << sc;  // an absolute path, never a bare name
  const std::string lower = base::ToLowerAscii(sc);
  EXPECT_EQ(lower.substr(lower.size() - std::string("\\system32\\sc.exe").size()), "\\system32\\sc.exe") << sc;

  // Plug and Play runs from the start, on Windows and in a Wine prefix.
  const auto [out, err] = platform::SystemProcessRunner().Run(sc, {"query", "PlugPlay"});
  ASSERT_FALSE(err) << err.message;
  EXPECT_EQ(out.exit_code, 0u);
  EXPECT_NE(out.output.find("SERVICE_NAME: PlugPlay"), std::string::npos) << out.output;
  // Early in a fresh prefix it may still be starting.
  EXPECT_TRUE(out.output.find("RUNNING") != std::string::npos ||
              out.output.find("START_PENDING") != std::string::npos)
      << out.output;

  // A failing run: its exit status, no error of the runner.
  const auto [unknown_out, unknown] = platform::SystemProcessRunner().Run(sc, {"query", "KmNoSuchService"});
  ASSERT_FALSE(unknown) << unknown.message;
  EXPECT_NE(unknown_out.exit_code, 0u);
}

// A child of this executable that lingers; ended by the test.
class Lingering {
 public:
  Lingering() {
    const std::string self = platform::ExecutablePath();
#ifdef _WIN32
    std::wstring command = L"\"" + Wide(self) + L"\" " + Wide(kEchoFlag) + L" --linger";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(Wide(self).c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &info)) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
      pid = info.dwProcessId;
    }
#else
    std::string flag = kEchoFlag;
    std::string linger = "--linger";
    char* argv[] = {const_cast<char*>(self.c_str()), flag.data(), linger.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ) == 0) pid = static_cast<std::uint32_t>(child);
#endif
  }
  ~Lingering() {
#ifdef _WIN32
    if (process_ != nullptr) {
      TerminateProcess(process_, 1);
      CloseHandle(process_);
    }
#else
    if (pid != 0 && !reaped_) {
      kill(static_cast<pid_t>(pid), SIGKILL);
      waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
#endif
  }
  Lingering(const Lingering&) = delete;
  Lingering& operator=(const Lingering&) = delete;

  // Whether it has ended, and how: its exit code (Windows) or the signal
  // that ended it (POSIX).
  bool Ended(std::uint32_t& how) {
#ifdef _WIN32
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    how = code;
    return true;
#else
    int status = 0;
    if (waitpid(static_cast<pid_t>(pid), &status, WNOHANG) != static_cast<pid_t>(pid)) return false;
    reaped_ = true;
    how = WIFSIGNALED(status) ? static_cast<std::uint32_t>(WTERMSIG(status)) : 0;
    return true;
#endif
  }

  std::uint32_t pid = 0;

 private:
#ifdef _WIN32
  static std::wstring Wide(const std::string& text) { return platform::win32::Utf8ToWide(text); }
  HANDLE process_ = nullptr;
#else
  bool reaped_ = false;
#endif
};

TEST(RunningProcess, IsToldByItsImageAndEnded) {
  Lingering child;
  ASSERT_NE(child.pid, 0u);
  auto [process, open_err] = platform::SystemProcessRunner().OpenProcess(child.pid);
  ASSERT_FALSE(open_err) << open_err.code << " " << open_err.message;

  const auto [image, image_err] = process->ImagePath();
  ASSERT_FALSE(image_err) << image_err.message;
  EXPECT_TRUE(base::EqualFoldAscii(image, platform::ExecutablePath())) << image;

  EXPECT_FALSE(process->Terminate(7));  // returns once it has ended
  std::uint32_t how = 0;
  ASSERT_TRUE(child.Ended(how));
#ifdef _WIN32
  EXPECT_EQ(how, 7u);
#else
  EXPECT_EQ(how, static_cast<std::uint32_t>(SIGKILL));
#endif
  EXPECT_FALSE(process->Terminate(7));  // ended already: no error
}

TEST(RunningProcess, NoProcessOfThatIdIsAnErrorAndOwnIdIsTold) {
  // Ids are multiples of 4 on Windows; this one is above any Linux pid_max.
  const platform::OsError err = platform::SystemProcessRunner().OpenProcess(0x7FFFFFF0u).error();
  EXPECT_TRUE(err);
#ifdef _WIN32
  EXPECT_EQ(platform::SystemProcessRunner().CurrentProcessId(), GetCurrentProcessId());
#else
  EXPECT_EQ(platform::SystemProcessRunner().CurrentProcessId(), static_cast<std::uint32_t>(getpid()));
#endif
}

TEST(ProcessRunner, AMissingSystemToolIsNotFound) {
  const auto [path, err] = platform::SystemProcessRunner().SystemToolPath("km-no-such-tool.exe");
  EXPECT_EQ(err.kind, platform::OsError::Kind::kNotFound);
  EXPECT_TRUE(path.empty());
}

}  // namespace
}  // namespace process_test
