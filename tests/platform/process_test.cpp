#include "platform/process.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/host.h"

namespace process_test {
namespace {

constexpr const char* kEchoFlag = "--km-echo-args";

// Started with kEchoFlag, this test executable is the other end of the round
// trip: before GoogleTest runs it prints every argument after the flag,
// hex-encoded, one a line, and exits; with "--exit N" first it exits with N.
const bool kEchoHelper = [] {
  const std::vector<std::string> args = platform::ProcessArguments();
  if (args.size() < 2 || args[1] != kEchoFlag) return false;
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

TEST(ProcessRunner, AMissingSystemToolIsNotFound) {
  const auto [path, err] = platform::SystemProcessRunner().SystemToolPath("km-no-such-tool.exe");
  EXPECT_EQ(err.kind, platform::OsError::Kind::kNotFound);
  EXPECT_TRUE(path.empty());
}

}  // namespace
}  // namespace process_test
