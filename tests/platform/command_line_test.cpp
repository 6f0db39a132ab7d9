#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/win32/wide.h"
#endif

namespace platform {
namespace {

struct Case {
  const char* line;
  std::vector<std::string> args;
};

const Case kCases[] = {
    {"prog", {"prog"}},
    {"prog a b", {"prog", "a", "b"}},
    {"prog \t a\t\tb \t", {"prog", "a", "b"}},
    {" prog a", {"", "prog", "a"}},
    // The program name: quoted or up to a blank, never unescaped.
    {R"("C:\Program Files\Kestrelhaus\KestrelhausManager.exe" run)",
     {R"(C:\Program Files\Kestrelhaus\KestrelhausManager.exe)", "run"}},
    {R"(C:\dir\"x" a)", {R"(C:\dir\"x")", "a"}},
    {R"("a b"c d)", {"a b", "c", "d"}},
    {R"("unterminated program)", {"unterminated program"}},
    {R"("" a)", {"", "a"}},
    // Backslashes are literal unless a quote follows.
    {R"(p a\\b c\ C:\logs\)", {"p", R"(a\\b)", R"(c\)", R"(C:\logs\)"}},
    {R"(p \"a)", {"p", R"("a)"}},
    {R"(p \\"a b")", {"p", R"(\a b)"}},
    {R"(p \\\"a)", {"p", R"(\"a)"}},
    {R"(p a\\\\"b c")", {"p", R"(a\\b c)"}},
    {R"(p "C:\Program Files\Kestrelhaus\\" next)", {"p", R"(C:\Program Files\Kestrelhaus\)", "next"}},
    // Quoted parts, and runs of quotes.
    {R"(p "a b" "c\"d" a"b c"d)", {"p", "a b", R"(c"d)", "ab cd"}},
    {R"(p "")", {"p", ""}},
    {R"(p "" "")", {"p", "", ""}},
    {R"(p ")", {"p", ""}},
    {R"(p "a""b")", {"p", R"(a"b)"}},
    {R"(p "a""b c")", {"p", R"(a"b)", "c"}},
    {R"(p """)", {"p", R"(")"}},
    {R"(p """")", {"p", R"(")"}},
    {R"(p """""" x)", {"p", R"("")", "x"}},
    {R"(p \""" x)", {"p", R"(")", "x"}},
    // Multi-byte characters pass through.
    {"p m\xC3\xBC \"\xE2\x82\xAC x\"", {"p", "m\xC3\xBC", "\xE2\x82\xAC x"}},
};

TEST(CommandLineTest, SplitsAsTheSystemDoes) {
  for (const Case& c : kCases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
  }
  EXPECT_TRUE(SplitCommandLine("").empty());
}

// A service's binary path with a blank and no quotes: the system's splitter
// cuts it at the blank; the process's own path puts it together again.
TEST(CommandLineTest, OwnLineTakesTheUnquotedPathOfTheExecutableWhole) {
  const std::string self = R"(C:\Program Files\Kestrelhaus\bin\KestrelhausManager.exe)";
  struct Own {
    std::string line, executable;
    std::vector<std::string> args;
  };
  const Own cases[] = {
      {self + R"( Kestrelhaus C:\logs\m.log "C:\conf\my conf.json")", self,
       {self, "Kestrelhaus", R"(C:\logs\m.log)", R"(C:\conf\my conf.json)"}},
      {self, self, {self}},
      {self + " \t", self, {self}},
      {R"(c:\program files\KESTRELHAUS\bin\kestrelhausmanager.exe status)", self,
       {R"(c:\program files\KESTRELHAUS\bin\kestrelhausmanager.exe)", "status"}},
      {R"(C:\Program Files\Kestrelhaus\bin\KestrelhausManager status)", self,
       {R"(C:\Program Files\Kestrelhaus\bin\KestrelhausManager)", "status"}},
      // Anything else splits as the system does.
      {"\"" + self + "\" status", self, {self, "status"}},
      {"KestrelhausManager.exe status", self, {"KestrelhausManager.exe", "status"}},
      {self + "x status", self, {R"(C:\Program)", R"(Files\Kestrelhaus\bin\KestrelhausManager.exex)", "status"}},
      {R"(C:\Program Files\Kestrelhaus\bin\KestrelhausManager.ex status)", self,
       {R"(C:\Program)", R"(Files\Kestrelhaus\bin\KestrelhausManager.ex)", "status"}},
      {self + " status", "", {R"(C:\Program)", R"(Files\Kestrelhaus\bin\KestrelhausManager.exe)", "status"}},
      {R"(C:\Kestrelhaus\m.exe run)", R"(C:\Kestrelhaus\m.exe)", {R"(C:\Kestrelhaus\m.exe)", "run"}},
      {"", self, {}},
  };
  for (const Own& c : cases) EXPECT_EQ(SplitOwnCommandLine(c.line, c.executable), c.args) << c.line;
}

TEST(CommandLineTest, ServiceLineRunsItsProgramAsTheSystemReadsIt) {
  const std::string agent = R"(C:\Program Files\Kestrelhaus\bin\agent.exe)";
  struct Runs {
    std::string line;
    std::string image;
    bool runs;
  };
  const Runs cases[] = {
      {"\"" + agent + "\" -service", agent, true},
      {"\"" + agent + "\"", agent, true},
      {"\"" + agent, agent, true},  // no closing quote: the rest of the line
      {agent + " -service", agent, true},
      {agent, agent, true},
      {R"("C:\PROGRAM FILES\kestrelhaus\BIN\Agent.EXE" -service)", agent, true},
      {R"("C:\Program Files\Kestrelhaus\bin\agent" -service)", agent, true},   // the system adds ".exe"
      {R"(C:\Program Files\Kestrelhaus\bin\agent -service)", agent, true},
      {R"(C:\Program Files\Kestrelhaus\bin\agent.exe -x)", R"(C:\Program.exe)", true},  // the unquoted trap
      {R"(C:\Program Files\Kestrelhaus\bin\agent.exe -x)", R"(C:\Program Files\Kestrelhaus\bin\agent.exe -x)",
       true},
      // Not the program the line runs.
      {"\"" + agent + "\" -service", agent + ".old", false},
      {"\"" + agent + ".old\"", agent, false},
      {"\"" + agent + "\"", R"(C:\Program Files\Kestrelhaus\bin\agent.exe.exe)", false},
      {R"("C:\Program Files\Kestrelhaus\bin\agent.v2" -service)", R"(C:\Program Files\Kestrelhaus\bin\agent.v2.exe)",
       false},
      {agent + "x -service", agent, false},
      {"\"" + agent + "\" -service", R"(C:\Program Files\Kestrelhaus\bin\other.exe)", false},
      {R"(C:\Windows\system32\svchost.exe -k agent)", agent, false},
      {" " + agent, agent, false},
      {"", agent, false},
      {"\"\"", ".exe", false},
      {"\"" + agent + "\"", "", false},
  };
  for (const Runs& c : cases) EXPECT_EQ(CommandLineRuns(c.line, c.image), c.runs) << c.line << " / " << c.image;
}

#ifdef _WIN32
// The same table through the system's own splitter.
TEST(CommandLineTest, TableMatchesCommandLineToArgvW) {
  for (const Case& c : kCases) {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(win32::Utf8ToWide(c.line).c_str(), &count);
    ASSERT_NE(argv, nullptr) << c.line;
    std::vector<std::string> system;
    for (int i = 0; i < count; ++i) system.push_back(win32::WideToUtf8(argv[i]));
    LocalFree(argv);
    EXPECT_EQ(system, c.args) << c.line;
  }
}
#endif

}  // namespace
}  // namespace platform
