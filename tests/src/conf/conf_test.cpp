#include "src/conf/conf.h"

#include <gtest/gtest.h>

#include "base/installable.h"
#include "lib/exception/exception.h"
#include "lib/fmt/fmt.h"
#include "platform/file.h"
#include "tests/fakes/scoped_temp_dir.h"

namespace conf_test {

class ConfTest : public testing::Test {
 protected:
  // Loads `text` as the configuration file.
  lib::errors::Result<conf::Config> Load(const std::string& text) {
    conf::ConfigFilePath = temp_.Path("conf_test.json");
    EXPECT_FALSE(platform::WriteFile(conf::ConfigFilePath, text));
    return conf::Initialize();
  }

  // Saves the path before a test changes it, so that it is put back at the end and later tests
  // don't see a file from a deleted directory.
  base::ScopedOverride<std::string> config_path_kept_{conf::ConfigFilePath};
  fakes::ScopedTempDir temp_{"km-conf"};
};

// Compares the printed forms, which covers the printed fields at once. A password prints masked,
// so its value has to be checked through Reveal instead.
void ExpectDefaults(const conf::Config& c) {
  const conf::Config d = conf::Defaults();
  EXPECT_EQ(lib::fmt::Sprintf("%+v", c), lib::fmt::Sprintf("%+v", d));
}

TEST_F(ConfTest, DefaultsAreTheBuiltInOnes) {
  const conf::Config d = conf::Defaults();
  // rfind with start 0 can match only at the beginning, which makes this a prefix test. The next
  // check takes the last 9 characters, the length of "/agent/v1"; the host between them is left
  // open.
  EXPECT_EQ(d.AgentServiceURL.rfind("https://", 0), 0u);
  EXPECT_EQ(d.AgentServiceURL.substr(d.AgentServiceURL.size() - 9), "/agent/v1");
  EXPECT_EQ(d.IdleConnTimeoutMinute, 3);
  EXPECT_EQ(d.MaxIdleConns, 20);
  EXPECT_EQ(d.MaxIdleConnsPerHost, 20);
  EXPECT_EQ(d.TimeoutMinute, 3);
  EXPECT_EQ(d.DialKeepAliveSecond, 30);
  EXPECT_EQ(d.DialTimeoutSecond, 100);
  EXPECT_EQ(d.ExpectContinueTimeoutSecond, 1);
  EXPECT_EQ(d.TLSHandshakeTimeoutSecond, 30);
  EXPECT_EQ(d.ProxySetting.IP, "");
  EXPECT_EQ(d.ProxySetting.Port, 0);
}

TEST_F(ConfTest, FailedReadsLeaveTheDefaults) {
  struct Case {
    const char* name;
    std::string path;        // empty: write `text` to a temp file
    const char* text;
    const char* code;
  };
  // In the last case two complete keys come before the missing brace, yet neither may land: a
  // syntax error leaves all defaults, unlike a value of the wrong type.
  const Case cases[] = {
      {"empty path", "", nullptr, "JSONEmptyFilePath"},
      {"missing file", testing::TempDir() + "no-such-conf.json", nullptr, "JSONFileNotFound"},
      {"empty file", "", "", "JSONInvalidStream"},
      {"blanks only", "", " \r\n\t ", "JSONInvalidStream"},
      {"malformed", "", "{\"EndpointID\": ", "JSONFailedToDeserialize"},
      {"syntax error in the last line", "", "{\n\"EndpointID\": \"ep-1\",\n\"TimeoutMinute\": 9\n", "JSONFailedToDeserialize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The choice rests on text, not on path: null uses path as it is, even empty, while "" writes
    // a file of zero length. That keeps the empty path and the empty file apart.
    if (c.text) {
      auto [config, err] = Load(c.text);
      EXPECT_EQ(lib::exception::CodeOf(err), c.code);
      ExpectDefaults(config);
    } else {
      conf::ConfigFilePath = c.path;
      auto [config, err] = conf::Initialize();
      EXPECT_EQ(lib::exception::CodeOf(err), c.code);
      ExpectDefaults(config);
    }
  }
}

// Also shows that an unknown key is ignored without an error and that a key left out keeps its
// default, here TimeoutMinute at 3.
TEST_F(ConfTest, KeysLandInAnyLetterCase) {
  auto [config, err] = Load(R"({"endpointid": "ep-1", "DCREGID": "dc-9", "ProxySetting": {"ip": "127.0.0.1",
      "PORT": 3128, "username": "u", "password": "pw", "protocol": "http"}, "Unknown": true})");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(config.EndPointID, "ep-1");
  EXPECT_EQ(config.DCRegID, "dc-9");
  EXPECT_EQ(config.ProxySetting.IP, "127.0.0.1");
  EXPECT_EQ(config.ProxySetting.Port, 3128);
  EXPECT_EQ(config.ProxySetting.UserName, "u");
  EXPECT_EQ(config.ProxySetting.Password.Reveal(), "pw");
  EXPECT_EQ(config.ProxySetting.Protocol, "http");
  EXPECT_EQ(config.TimeoutMinute, 3);

  auto [exact, exact_err] = Load(R"({"EndpointID": "ep-2"})");
  EXPECT_FALSE(exact_err);
  EXPECT_EQ(exact.EndPointID, "ep-2");
  auto [named, named_err] = Load(R"({"EndPointID": "ep-3"})");
  EXPECT_FALSE(named_err);
  EXPECT_EQ(named.EndPointID, "ep-3");
}

// Every key of the file lands in its field (the HTTP clients' settings at
// the top level of the file, as ever), and the record prints flat, in the
// order of the file's keys.
TEST_F(ConfTest, EveryKeyOfTheFileLandsAndTheRecordPrintsFlat) {
  auto [config, err] = Load(R"({"EndpointID": "ep-1", "DCRegID": "dc-2", "AgentServiceURL": "https://localhost:9/agent/v1",
      "IdleConnTimeoutMinute": 11, "MaxIdleConns": 12, "MaxIdleConnsPerHost": 13, "TimeoutMinute": 14,
      "DialKeepAliveSecond": 15, "DialTimeoutSecond": 16, "ExpectContinueTimeoutSecond": 17,
      "TLSHandshakeTimeoutSecond": 18, "ProxySetting": {"IP": "127.0.0.1", "Port": 3128, "UserName": "u",
      "Password": "pw", "Protocol": "http"}})");
  ASSERT_FALSE(err) << err.Message();
  const lib::communication::http::client::Settings& settings = config;  // what the clients are given
  EXPECT_EQ(settings.IdleConnTimeoutMinute, 11);
  EXPECT_EQ(settings.MaxIdleConns, 12);
  EXPECT_EQ(settings.MaxIdleConnsPerHost, 13);
  EXPECT_EQ(settings.TimeoutMinute, 14);
  EXPECT_EQ(settings.DialKeepAliveSecond, 15);
  EXPECT_EQ(settings.DialTimeoutSecond, 16);
  EXPECT_EQ(settings.ExpectContinueTimeoutSecond, 17);
  EXPECT_EQ(settings.TLSHandshakeTimeoutSecond, 18);
  EXPECT_EQ(config.ProxySetting.Password.Reveal(), "pw");
  EXPECT_EQ(lib::fmt::Sprintf("%+v", config),
            "{EndPointID:ep-1 DCRegID:dc-2 AgentServiceURL:https://localhost:9/agent/v1 IdleConnTimeoutMinute:11 "
            "MaxIdleConns:12 MaxIdleConnsPerHost:13 TimeoutMinute:14 DialKeepAliveSecond:15 DialTimeoutSecond:16 "
            "ExpectContinueTimeoutSecond:17 TLSHandshakeTimeoutSecond:18 ProxySetting:{IP:127.0.0.1 Port:3128 "
            "UserName:u Password:******** Protocol:http}}");
}

TEST_F(ConfTest, OnlyTheServiceUrlKeepsEverythingElse) {
  auto [config, err] = Load(R"({"AgentServiceURL": "https://localhost:8443/agent/v1"})");
  EXPECT_FALSE(err);
  conf::Config want = conf::Defaults();
  want.AgentServiceURL = "https://localhost:8443/agent/v1";
  EXPECT_EQ(lib::fmt::Sprintf("%+v", config), lib::fmt::Sprintf("%+v", want));
}

// The quoted "9" is not converted. The load reports an error, but MaxIdleConns, which comes after
// the bad value, is still taken over, so a caller may hold a partly filled configuration along
// with the error.
TEST_F(ConfTest, WrongTypeKeepsThatDefaultAndTheRestLands) {
  auto [config, err] = Load(R"({"EndpointID": "ep-1", "TimeoutMinute": "9", "MaxIdleConns": 7})");
  EXPECT_EQ(lib::exception::CodeOf(err), "JSONFailedToDeserialize");
  EXPECT_EQ(config.TimeoutMinute, 3);
  EXPECT_EQ(config.EndPointID, "ep-1");
  EXPECT_EQ(config.MaxIdleConns, 7);
}

TEST_F(ConfTest, EachLoadIsFreshAndBecomesCurrent) {
  auto [first, err1] = Load(R"({"EndpointID": "one"})");
  // Holds on to the first record. The second load has to install a new one instead of changing
  // this one in place, or the reader would see "two" here.
  const std::shared_ptr<const conf::Config> held = conf::GetConfig();
  EXPECT_EQ(held->EndPointID, "one");
  auto [second, err2] = Load(R"({"EndpointID": "two"})");
  EXPECT_EQ(second.EndPointID, "two");
  EXPECT_EQ(conf::GetConfig()->EndPointID, "two");
  EXPECT_EQ(held->EndPointID, "one");  // a reader keeps its record
  EXPECT_EQ(first.EndPointID, "one");
}

TEST_F(ConfTest, PrintedConfigurationMasksThePassword) {
  auto [config, err] = Load(R"({"ProxySetting": {"IP": "127.0.0.1", "Port": 3128, "UserName": "proxyuser",
      "Password": "S3ntinel-Pw", "Protocol": "http"}})");
  ASSERT_FALSE(err);
  const std::string text = lib::fmt::Sprintf("Using Configuration : %+v", config);
  EXPECT_EQ(text.find("S3ntinel-Pw"), std::string::npos);
  // The mask is eight asterisks for a password of eleven characters, so it doesn't give away the
  // length either.
  EXPECT_NE(text.find("ProxySetting:{IP:127.0.0.1 Port:3128 UserName:proxyuser Password:******** Protocol:http}"),
            std::string::npos)
      << text;
}

TEST(InstallPath, WalksUpToTheNearestKestrelhausDirectory) {
  struct Case {
    const char* exe;
    const char* want;
  };
  const Case cases[] = {
      {R"(C:\Program Files\Kestrelhaus\bin\KestrelhausManager.exe)", R"(C:\Program Files\Kestrelhaus)"},
      {R"(C:\Program Files\Kestrelhaus\KestrelhausManager.exe)", R"(C:\Program Files\Kestrelhaus)"},
      {R"(C:\Kestrelhaus\a\Kestrelhaus\b\c\m.exe)", R"(C:\Kestrelhaus\a\Kestrelhaus)"},
      {R"(C:\Program Files\kestrelhaus\bin\m.exe)", ""},
      {R"(C:\Program Files\Agent\bin\m.exe)", ""},
      {R"(C:\m.exe)", ""},
      {R"(m.exe)", ""},
      {R"(Kestrelhaus\bin\m.exe)", "Kestrelhaus"},
      {"", ""},
      // Paths as installers and scripts write them, read as Windows does.
      {R"(C:\Program Files\Kestrelhaus\\bin\KestrelhausManager.exe)", R"(C:\Program Files\Kestrelhaus)"},
      {R"(C:\\Program Files\\\Kestrelhaus\bin\\\m.exe)", R"(C:\Program Files\Kestrelhaus)"},
      {"C:/Program Files/Kestrelhaus/bin/m.exe", R"(C:\Program Files\Kestrelhaus)"},
      {R"(C:\Program Files/Kestrelhaus\bin/m.exe)", R"(C:\Program Files\Kestrelhaus)"},
      {R"(C:\Program Files\Kestrelhaus\.\bin\.\m.exe)", R"(C:\Program Files\Kestrelhaus)"},
      {R"(C:\Program Files\Kestrelhaus\bin\..\m.exe)", R"(C:\Program Files\Kestrelhaus)"},
      {R"(C:\Program Files\Other\..\Kestrelhaus\bin\m.exe)", R"(C:\Program Files\Kestrelhaus)"},
      {R"(C:\Program Files\Kestrelhaus\..\Agent\bin\m.exe)", ""},  // ".." leaves the directory
      {R"(C:\..\..\Kestrelhaus\bin\m.exe)", R"(C:\Kestrelhaus)"},       // never above the root
      {R"(\\server\share\Kestrelhaus\\bin\m.exe)", R"(\\server\share\Kestrelhaus)"},
      {"//server/share/Kestrelhaus/bin/m.exe", R"(\\server\share\Kestrelhaus)"},
      // A share is a directory; the server is not.
      {R"(\\server\Kestrelhaus\bin\m.exe)", R"(\\server\Kestrelhaus)"},
      {R"(\\server\Kestrelhaus\m.exe)", R"(\\server\Kestrelhaus)"},
      {"//server/Kestrelhaus//bin/m.exe", R"(\\server\Kestrelhaus)"},
      {R"(\\server\Kestrelhaus\..\bin\m.exe)", R"(\\server\Kestrelhaus)"},  // ".." stops at the share
      {R"(\\server\kestrelhaus\bin\m.exe)", ""},
      {R"(\\Kestrelhaus\share\bin\m.exe)", ""},
      {R"(\\?\UNC\server\Kestrelhaus\bin\m.exe)", R"(\\?\UNC\server\Kestrelhaus)"},
      {R"(\\?\C:\Program Files\Kestrelhaus\bin\m.exe)", R"(\\?\C:\Program Files\Kestrelhaus)"},
      {R"(C:\Kestrelhaus\m.exe)", R"(C:\Kestrelhaus)"},
      {R"(D:Kestrelhaus\bin\m.exe)", "D:Kestrelhaus"},
      {R"(.\Kestrelhaus\bin\m.exe)", "Kestrelhaus"},
      {R"(..\Kestrelhaus\bin\m.exe)", R"(..\Kestrelhaus)"},
      {R"(C:\Program Files\KESTRELHAUS\\bin\m.exe)", ""},
      {R"(C:\Program Files\Kestrelhaus\)", R"(C:\Program Files\Kestrelhaus)"},
  };
  for (const Case& c : cases) EXPECT_EQ(conf::setupKestrelhausPath(c.exe), c.want) << c.exe;
}

TEST(InstallPath, SetupPathsTakesArgumentThree) {
  const base::ScopedOverride config_path_kept(conf::ConfigFilePath);
  const base::ScopedOverride directory_kept(conf::KestrelhausDirectory);
  const std::string self = R"(C:\Program Files\Kestrelhaus\bin\m.exe)";
  conf::SetupPaths({self, "Kestrelhaus", "log.txt", "conf.json", "extra"}, self);
  EXPECT_EQ(conf::ConfigFilePath, "conf.json");
  EXPECT_EQ(conf::KestrelhausDirectory, R"(C:\Program Files\Kestrelhaus)");
  conf::SetupPaths({R"(C:\x\m.exe)", "Kestrelhaus", "log.txt"}, R"(C:\x\m.exe)");
  EXPECT_EQ(conf::ConfigFilePath, "");
  EXPECT_EQ(conf::KestrelhausDirectory, "");
}

// Argument 0 as Windows hands it over (a name typed in bin\, a service's
// unquoted binary path cut at its blank) against the system's path of the
// running executable.
TEST(InstallPath, ExecutablePathFromTheSystemUnlessArgumentZeroIsAFullPathToIt) {
  const std::string installed = R"(C:\Program Files\Kestrelhaus\bin\KestrelhausManager.exe)";
  struct Case {
    std::string argument0, system, want_path, want_directory;
  };
  const Case cases[] = {
      // Taken from the system.
      {"KestrelhausManager.exe", installed, installed, R"(C:\Program Files\Kestrelhaus)"},
      {"KestrelhausManager", installed, installed, R"(C:\Program Files\Kestrelhaus)"},
      {R"(C:\Program)", installed, installed, R"(C:\Program Files\Kestrelhaus)"},
      {R"(bin\KestrelhausManager.exe)", installed, installed, R"(C:\Program Files\Kestrelhaus)"},
      {R"(.\KestrelhausManager.exe)", installed, installed, R"(C:\Program Files\Kestrelhaus)"},
      {"C:KestrelhausManager.exe", installed, installed, R"(C:\Program Files\Kestrelhaus)"},
      {R"(C:\Program Files\Kestrelhaus\bin\Other.exe)", installed, installed, R"(C:\Program Files\Kestrelhaus)"},
      {"", installed, installed, R"(C:\Program Files\Kestrelhaus)"},
      {"KestrelhausManager.exe", "/opt/Kestrelhaus/bin/KestrelhausManager.exe", "/opt/Kestrelhaus/bin/KestrelhausManager.exe",
       R"(\opt\Kestrelhaus)"},
      // Argument 0 kept: a full path that names this executable.
      {installed, installed, installed, R"(C:\Program Files\Kestrelhaus)"},
      {R"(c:\program files\Kestrelhaus\BIN\kestrelhausmanager.EXE)", installed,
       R"(c:\program files\Kestrelhaus\BIN\kestrelhausmanager.EXE)", R"(c:\program files\Kestrelhaus)"},
      {R"(C:\Program Files\Kestrelhaus\bin\KestrelhausManager)", installed,
       R"(C:\Program Files\Kestrelhaus\bin\KestrelhausManager)", R"(C:\Program Files\Kestrelhaus)"},
      {R"(D:\Links\Kestrelhaus\bin\KestrelhausManager.exe)", installed,
       R"(D:\Links\Kestrelhaus\bin\KestrelhausManager.exe)", R"(D:\Links\Kestrelhaus)"},
      {R"(\\server\Kestrelhaus\bin\KestrelhausManager.exe)", installed,
       R"(\\server\Kestrelhaus\bin\KestrelhausManager.exe)", R"(\\server\Kestrelhaus)"},
      {"/opt/Kestrelhaus/bin/KestrelhausManager", "/opt/Kestrelhaus/bin/KestrelhausManager",
       "/opt/Kestrelhaus/bin/KestrelhausManager", R"(\opt\Kestrelhaus)"},
      // The system could not tell: argument 0 is all there is.
      {"KestrelhausManager.exe", "", "KestrelhausManager.exe", ""},
      {R"(C:\Program Files\Kestrelhaus\bin\m.exe)", "", R"(C:\Program Files\Kestrelhaus\bin\m.exe)",
       R"(C:\Program Files\Kestrelhaus)"},
  };
  const base::ScopedOverride config_path_kept(conf::ConfigFilePath);
  const base::ScopedOverride directory_kept(conf::KestrelhausDirectory);
  for (const Case& c : cases) {
    EXPECT_EQ(conf::executablePath(c.argument0, c.system), c.want_path) << c.argument0 << " / " << c.system;
    conf::SetupPaths({c.argument0, "status"}, c.system);
    EXPECT_EQ(conf::KestrelhausDirectory, c.want_directory) << c.argument0 << " / " << c.system;
  }
}

}  // namespace conf_test
