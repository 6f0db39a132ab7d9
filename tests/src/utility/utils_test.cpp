#include "src/utility/utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/installable.h"
#include "lib/fmt/fmt.h"
#include "lib/procParser/proc_parser.h"
#include "platform/file.h"
#include "platform/host.h"
#include "tests/fakes/capture_log.h"
#include "tests/fakes/fake_registry.h"
#include "tests/fakes/scoped_temp_dir.h"

namespace utility_test {
namespace {

namespace fs = std::filesystem;

// Passed as the transaction id to the calls under test, so that Mine() can pick out their log
// lines.
constexpr const char* kTx = "tx-proxy-7";
constexpr const char* kRegistryKey = "SOFTWARE\\RUVEDE";
constexpr const char* kRegistryValue = "InstallationPath";

// The stored form of a credential: each character's code point and an "H".
std::string Encode(const std::u32string& text) {
  // UTF-32 input gives one number per character whatever its size: U"u1" becomes 117H49H, and é
  // becomes 233H, not one number for each of its two UTF-8 bytes.
  std::string out;
  for (char32_t c : text) out += std::to_string(static_cast<std::uint32_t>(c)) + "H";
  return out;
}

class UtilsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Ends in a separator, so ini_ is a plain join and equals, character for character, the path
    // that the log messages are expected to name.
    dir_ = temp_.Path() + platform::PathSeparator();
    ini_ = dir_ + "QUIBMobile.ini";
  }
  // Goes through char8_t so that the bytes are read as UTF-8; a path built from a plain
  // std::string would be read in the system's code page on Windows.
  static fs::path Path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

  // Writes the legacy INI file and points the registry at its folder.
  void WriteIni(const std::string& text) {
    ASSERT_FALSE(platform::WriteFile(ini_, text));
    registry_.Set(kRegistryKey, kRegistryValue, dir_);
  }

  // Takes the configuration by value because ConfigureProxySetting() changes it in place; the
  // caller's copy stays as it was and can be compared with the result. With no argument it starts
  // from default proxy settings, which sends the lookup to the legacy file.
  conf::Config Resolve(conf::Config config = conf::Config{}) {
    utility::ConfigureProxySetting(kTx, config);
    return config;
  }

  // The captured lines of this test's transaction: the process logger is
  // shared, and a task that another test left behind may still write to it.
  static std::vector<std::string> Mine(fakes::CaptureWriter& capture) {
    return capture.Matching(std::string(" ") + kTx + " ");
  }
  std::vector<std::string> Mine() { return Mine(*log_); }

  // No captured line holds any of `secrets`.
  void ExpectNoneLeaked(const std::vector<std::string>& secrets) {
    for (const std::string& line : log_->Lines()) {
      for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  // Gives the fields with their names. A set password appears as asterisks in this form, so equal
  // text does not prove equal passwords, and tests that care compare Reveal() as well.
  static std::string Printed(const conf::ProxySetting& proxy) { return lib::fmt::Sprintf("%+v", proxy); }

  fakes::CaptureProcessLog log_;
  fakes::FakeRegistry registry_;
  base::ScopedOverride<base::Installable<platform::Registry>> scoped_registry_{platform::RegistryFacility, registry_};
  base::ScopedOverride<std::string> directory_kept_{conf::KestrelhausDirectory};
  // This and the next member guard variables that hold functions. One test assigns its own lambdas
  // to them, and the captured originals must be back before the next test runs.
  base::ScopedOverride<decltype(utility::readLegacyForProxyValues)> read_kept_{utility::readLegacyForProxyValues};
  base::ScopedOverride<decltype(utility::decryptCredentials)> decrypt_kept_{utility::decryptCredentials};
  fakes::ScopedTempDir temp_{"km-utility"};
  std::string dir_;
  std::string ini_;
};

TEST_F(UtilsTest, AProxyOfTheConfigFileWinsAndTheLegacySettingsAreNotTouched) {
  // A legacy file with other values is in place, so an unchanged result shows that it was passed
  // over and not that there was nothing to read.
  WriteIni("ProxyIP=127.0.0.5\nProxyPort=1\n");
  conf::Config config;
  config.ProxySetting = {"127.0.0.1", 3128, "cfg-user", lib::fmt::Secret("cfg-pass-123"), "https"};
  const conf::Config resolved = Resolve(config);

  EXPECT_TRUE(registry_.Reads().empty());
  EXPECT_EQ(Printed(resolved.ProxySetting), Printed(config.ProxySetting));
  EXPECT_EQ(resolved.ProxySetting.Password.Reveal(), "cfg-pass-123");
  const auto lines = Mine();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO   Proxy configured for the agent manager through agent config file, config : "
                          "{IP:127.0.0.1 Port:3128 UserName:cfg-user Password:******** Protocol:https}"),
            std::string::npos)
      << lines[0];
  ExpectNoneLeaked({"cfg-pass-123"});
}

TEST_F(UtilsTest, AProxyOfTheConfigFileWithoutProtocolIsAnHttpProxy) {
  conf::Config config;
  // An empty protocol is filled in as http. An empty password prints as nothing, not as asterisks,
  // so the log shows whether one was set.
  config.ProxySetting = {"127.0.0.1", 3128, "", {}, ""};
  EXPECT_EQ(Resolve(config).ProxySetting.Protocol, "http");
  const auto lines = Mine();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("through agent config file, config : {IP:127.0.0.1 Port:3128 UserName: "
                          "Password: Protocol:http}\n"),
            std::string::npos)
      << lines[0];
}

TEST_F(UtilsTest, IniFilesAsWindowsEditorsSaveThem) {
  const std::u16string text =
      u"[Proxy]\r\n; caf\u00e9 \u4e2d\r\nProxyIP = 127.0.0.1\r\nProxyPort=8080\r\nProtocol=https\r\nProxyUserName=117H\r\n";
  std::string utf16le = "\xFF\xFE";
  // Writes each unit low byte first, as UTF-16LE needs: U+4E2D becomes 2D 4E. ASCII letters bring
  // zero bytes with them, since P becomes 50 00.
  for (char16_t unit : text) {
    utf16le += static_cast<char>(unit & 0xFF);
    utf16le += static_cast<char>(unit >> 8);
  }
  const std::string utf8 =
      "[Proxy]\r\n; caf\xC3\xA9 \xE4\xB8\xAD\r\nProxyIP = 127.0.0.1\r\nProxyPort=8080\r\nProtocol=https\r\nProxyUserName=117H\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each encoding must give the same four settings, with 117H decoded to u. The non-ASCII comment
  // line must not disturb the keys after it.
  const Case cases[] = {
      {"UTF-8", utf8},
      {"UTF-8 with its byte-order mark", "\xEF\xBB\xBF" + utf8},
      {"UTF-16LE with its byte-order mark", utf16le},
      // The mark before the first key would otherwise make it a key of its own.
      {"UTF-8 mark before the first key", "\xEF\xBB\xBFProxyIP=127.0.0.1\nProxyPort=8080\nProtocol=https\n"
                                          "ProxyUserName=117H\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIni(c.bytes);
    const conf::ProxySetting proxy = Resolve().ProxySetting;
    EXPECT_EQ(proxy.IP, "127.0.0.1");
    EXPECT_EQ(proxy.Port, 8080);
    EXPECT_EQ(proxy.Protocol, "https");
    EXPECT_EQ(proxy.UserName, "u");
  }
  for (const std::string& line : Mine()) EXPECT_EQ(line.find(" ERROR  "), std::string::npos) << line;
}

TEST_F(UtilsTest, ABigIniFileIsReadThroughAndItsLongLinesAreSkippedWithOneWarning) {
  // Some megabytes of other sections, three lines over the parser's limit
  // (one of them a credential pasted on one line), then the proxy keys.
  const std::string password = Encode(U"big-file-pw");
  std::string ini = "[Other]\r\n";
  for (int i = 0; i < 60000; ++i) ini += "Key" + std::to_string(i) + " = some value of the legacy agent\r\n";
  const std::size_t first_long = 60002;
  ini += "Blob=" + std::string(lib::procParser::kMaxLineBytes, 'b') + "\r\n";
  // Starts with the real encoded password, so a warning that quoted the skipped line would put the
  // credential into the log; the check at the end of the test looks for exactly that.
  ini += "ProxyPassword=" + password + std::string(lib::procParser::kMaxLineBytes, '9') + "\r\n";
  // Three times the limit but still one line, so the warning must count 3 lines in all and not one
  // for each chunk.
  ini += std::string(3 * lib::procParser::kMaxLineBytes, 'c') + "\r\n";
  ini += "[Proxy]\r\nProxyIP=127.0.0.1\r\nProxyPort=3128\r\nProxyPassword=" + password + "\r\n";
  ASSERT_GT(ini.size(), 2u * 1024 * 1024);
  WriteIni(ini);

  const conf::ProxySetting proxy = Resolve().ProxySetting;
  EXPECT_EQ(proxy.IP, "127.0.0.1");
  EXPECT_EQ(proxy.Port, 3128);
  EXPECT_EQ(proxy.Password.Reveal(), "big-file-pw");

  std::vector<std::string> warnings;
  for (const std::string& line : Mine()) {
    EXPECT_EQ(line.find(" ERROR  "), std::string::npos) << line;
    if (line.find(" WARN   ") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(" WARN   Skipped 3 line(s) longer than 65536 bytes in " + ini_ + ", the first at line " +
                             std::to_string(first_long) + "\n"),
            std::string::npos)
      << warnings[0];
  ExpectNoneLeaked({password, "big-file-pw"});
}

TEST_F(UtilsTest, TheLegacyIniFileFoundThroughTheRegistryFillsTheProxy) {
  const std::string password = "s3cr3t-\xc3\xa9!";  // "é" as UTF-8
  WriteIni("[Proxy]\r\n"
           "; the legacy agent's proxy\r\n"
           "ProxyIP = 127.0.0.1 \r\n"
           "ProxyPort =  8080\r\n"
           "ProxyUserName=" + Encode(U"proxy-user") + "\r\n"
           "ProxyPassword = " + Encode(U"s3cr3t-\u00e9!") + "\r\n");
  const conf::Config resolved = Resolve();

  EXPECT_EQ(registry_.Reads(), (std::vector<std::pair<std::string, std::string>>{{kRegistryKey, kRegistryValue}}));
  const conf::ProxySetting& proxy = resolved.ProxySetting;
  EXPECT_EQ(proxy.IP, "127.0.0.1");
  EXPECT_EQ(proxy.Port, 8080);
  EXPECT_EQ(proxy.Protocol, "http");
  EXPECT_EQ(proxy.UserName, "proxy-user");
  EXPECT_EQ(proxy.Password.Reveal(), password);
  const auto lines = Mine();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO   Proxy configured for the agent manager through legacy config file, config : "
                          "{IP:127.0.0.1 Port:8080 UserName:proxy-user Password:******** Protocol:http}"),
            std::string::npos)
      << lines[0];
  ExpectNoneLeaked({password, Encode(U"s3cr3t-\u00e9!"), "s3cr3t"});
}

TEST_F(UtilsTest, IniContentsThatGiveAProxy) {
  struct Case {
    const char* name;
    std::string ini;
    conf::ProxySetting want;  // password compared in clear below
    std::string password;
  };
  const std::string user = Encode(U"u1");
  // The port is parsed as a signed number: -5 passes and +0 gives 0. A line that splits into three
  // parts at = is no pair of key and value, so 112H=119H leaves the password empty and raises no
  // error. In the row with two sections, port 2 replaces port 1 while the address from the first
  // section stays. 97H98H99 decodes to abc even though it has no last H.
  const Case cases[] = {
      {"protocol given", "ProxyIP=127.0.0.2\nProxyPort=3128\nProtocol = https\n", {"127.0.0.2", 3128, "", {}, "https"}, ""},
      {"protocol empty", "ProxyIP=127.0.0.2\nProxyPort=3128\nProtocol=\n", {"127.0.0.2", 3128, "", {}, "http"}, ""},
      {"port with sign, no range check", "ProxyIP=127.0.0.2\nProxyPort=-5\n", {"127.0.0.2", -5, "", {}, "http"}, ""},
      {"port with plus sign", "ProxyIP=127.0.0.2\nProxyPort=+0\n", {"127.0.0.2", 0, "", {}, "http"}, ""},
      {"a password holding = is left out", "ProxyIP=127.0.0.2\nProxyPort=80\nProxyUserName=" + user +
           "\nProxyPassword=112H=119H\n", {"127.0.0.2", 80, "u1", {}, "http"}, ""},
      {"the later line wins, sections do not matter",
       "[A]\nProxyIP=127.0.0.3\nProxyPort=1\n[B]\nProxyPort=2\nProxyPassword=" + Encode(U"pw") + "\n",
       {"127.0.0.3", 2, "", {}, "http"}, "pw"},
      {"a credential without its last H", "ProxyIP=127.0.0.2\nProxyPort=80\nProxyUserName=97H98H99\n",
       {"127.0.0.2", 80, "abc", {}, "http"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIni(c.ini);
    const conf::ProxySetting got = Resolve().ProxySetting;
    EXPECT_EQ(got.IP, c.want.IP);
    EXPECT_EQ(got.Port, c.want.Port);
    EXPECT_EQ(got.UserName, c.want.UserName);
    EXPECT_EQ(got.Password.Reveal(), c.password);
    EXPECT_EQ(got.Protocol, c.want.Protocol);
  }
  for (const std::string& line : Mine()) EXPECT_EQ(line.find(" ERROR  "), std::string::npos) << line;
}

TEST_F(UtilsTest, WithoutProxyIPOrProxyPortNothingChangesAndNothingIsLogged) {
  // An address without a port, or a port without an address, leaves the settings at their
  // defaults, and an empty value counts like an absent key.
  const char* inis[] = {
      "ProxyPort=3128\n",
      "ProxyIP=\nProxyPort=3128\n",
      "ProxyIP=127.0.0.1\n",
      "ProxyIP=127.0.0.1\nProxyPort =\n",
      "ProxyIP=127.0.0.1=x\nProxyPort=3128\n",   // three values: no pair
      "proxyip=127.0.0.1\nProxyPort=3128\n",     // keys are case-sensitive
      "[Proxy]\n",
  };
  for (const char* ini : inis) {
    SCOPED_TRACE(ini);
    WriteIni(ini);
    const conf::Config resolved = Resolve();
    EXPECT_EQ(Printed(resolved.ProxySetting), Printed(conf::ProxySetting{}));
  }
  EXPECT_TRUE(Mine().empty());
}

TEST_F(UtilsTest, FailuresAreLoggedAsConfigErrorsAndChangeNothing) {
  struct Case {
    const char* name;
    const char* ini;  // nullptr: no file
    std::string error;
    std::string info;  // empty: no Info line
  };
  const std::string failed = "Config_Error Failed to read QUIBMobile.ini. Error : ";
  const std::string port = "Error occurred while converting port, Error : ";
  // 2147483648 is one more than the largest 32-bit signed number, so its syntax is valid but it
  // does not fit. Port failures log twice, an Info line first and then the error; failures to read
  // the file log only the error. The text for the absent file stops before the system's reason,
  // which the test leaves open.
  const Case cases[] = {
      {"missing file", nullptr, failed + "Failed to read QuibMobile INI file " + ini_ + ". Error open " + ini_ + ": ", ""},
      {"empty file", "", failed + "Failed to read QuibMobile INI file " + ini_ + ". Error Could not get data from command", ""},
      {"port not a number", "ProxyIP=127.0.0.1\nProxyPort=80a\n", failed + port + "parsing \"80a\": invalid syntax",
       "Error Occurred while reading proxy port, err: parsing \"80a\": invalid syntax"},
      {"port out of range", "ProxyIP=127.0.0.1\nProxyPort=2147483648\n",
       failed + port + "parsing \"2147483648\": value out of range",
       "Error Occurred while reading proxy port, err: parsing \"2147483648\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each row, so that the line counts below do not add up over the rows.
    fakes::CaptureProcessLog log;
    std::error_code ec;
    fs::remove(Path(ini_), ec);
    if (c.ini) {
      WriteIni(c.ini);
    } else {
      // WriteIni() is what normally points the registry at the folder, so the row without a file
      // has to do it here to reach the open error for ini_.
      registry_.Set(kRegistryKey, kRegistryValue, dir_);
    }
    const conf::Config resolved = Resolve();
    EXPECT_EQ(Printed(resolved.ProxySetting), Printed(conf::ProxySetting{}));
    const auto lines = Mine(*log);
    ASSERT_EQ(lines.size(), c.info.empty() ? 1u : 2u);
    if (!c.info.empty()) {
      EXPECT_NE(lines[0].find(" INFO   " + c.info + "\n"), std::string::npos) << lines[0];
    }
    EXPECT_NE(lines.back().find(" ERROR  " + c.error), std::string::npos) << lines.back();
  }
}

TEST_F(UtilsTest, ACredentialPieceThatIsNoNumberEmptiesThatCredentialOnly) {
  // The pieces are 117, 1x5 and 101. The middle one is no number, so the whole user name becomes
  // empty instead of keeping its good pieces. Address, port and the separately decoded password
  // are unaffected.
  WriteIni("ProxyIP=127.0.0.1\nProxyPort=3128\nProxyUserName=117H1x5H101H\nProxyPassword=" + Encode(U"pw-ok-77") +
           "\n");
  const conf::ProxySetting proxy = Resolve().ProxySetting;
  EXPECT_EQ(proxy.IP, "127.0.0.1");
  EXPECT_EQ(proxy.Port, 3128);
  EXPECT_EQ(proxy.Protocol, "http");
  EXPECT_EQ(proxy.UserName, "");
  EXPECT_EQ(proxy.Password.Reveal(), "pw-ok-77");

  std::vector<std::string> errors;
  for (const std::string& line : Mine()) {
    if (line.find("Decryption_Error") != std::string::npos) errors.push_back(line);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(" ERROR  Decryption_Error Error Occurred while decrypting the chr, returning blank,chr : "
                           "******** & err : invalid syntax\n"),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(log_->Matching("UserName: Password:******** Protocol:http}").size(), 1u);
  ExpectNoneLeaked({"1x5", "117H", "pw-ok-77", Encode(U"pw-ok-77")});
}

TEST_F(UtilsTest, DecryptCredentials) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
    const char* failure;  // nullptr: no log line
  };
  // Numbers that parse but are no Unicode character become U+FFFD, bytes EF BF BD: -1, 55296
  // (D800, the first surrogate) and 1114112 (one past 10FFFF). The pieces before them are kept, as
  // 97H-1H shows. Pieces that do not parse, or exceed 32 bits, empty the whole result and log one
  // error. Larger code points take more bytes: 233 gives two, and 128512, which is 1F600, gives
  // four.
  const Case cases[] = {
      {"with final H", "97H98H99H", "abc", nullptr},
      {"without final H", "97H98H99", "abc", nullptr},
      {"empty", "", "", nullptr},
      {"empty pieces are skipped", "H97HH98HH", "ab", nullptr},
      {"sign", "+97H", "a", nullptr},
      {"two and four UTF-8 bytes", "233H128512H", "\xc3\xa9\xf0\x9f\x98\x80", nullptr},
      {"highest code point", "1114111H", "\xf4\x8f\xbf\xbf", nullptr},
      {"negative", "97H-1H", "a\xef\xbf\xbd", nullptr},
      {"surrogate", "55296H", "\xef\xbf\xbd", nullptr},
      {"beyond Unicode", "1114112H", "\xef\xbf\xbd", nullptr},
      {"a bad piece empties all", "97H98H9z9H", "", "invalid syntax"},
      {"lower-case h separates nothing", "97h98H", "", "invalid syntax"},
      {"blank inside a piece", "97H 98H", "", "invalid syntax"},
      {"out of the 32-bit range", "97H99999999999H", "", "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::CaptureProcessLog log;
    EXPECT_EQ(utility::decryptCredentials(kTx, c.input), c.want);
    const auto lines = Mine(*log);
    if (c.failure == nullptr) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("Decryption_Error Error Occurred while decrypting the chr, returning blank,chr "
                                        ": ******** & err : ") + c.failure + "\n"),
              std::string::npos)
        << lines[0];
    // The error must tell the reason but not the piece, since even a single piece is part of a
    // credential.
    for (const char* piece : {"9z9", "97h98", " 98", "99999999999"}) {
      EXPECT_EQ(lines[0].find(piece), std::string::npos) << lines[0];
    }
  }
}

TEST_F(UtilsTest, TheIniFileIsLookedForThroughTheRegistryOrBesideTheInstallDirectory) {
  struct Case {
    const char* registry;  // nullptr: no value
    const char* install_dir;
    const char* want;
  };
  // The registry value wins and keeps its own slashes, with a backslash added only when it ends in
  // no slash. Otherwise the last part of the install directory is replaced by RUVEDE, so
  // C:\Kestrelhaus gives C:\RUVEDE. On that path forward slashes turn into backslashes and a "."
  // part drops out, and an empty directory leads to ..\RUVEDE.
  const Case cases[] = {
      {"D:\\Legacy\\RUVEDE\\", "C:\\Programs\\Kestrelhaus", "D:\\Legacy\\RUVEDE\\QUIBMobile.ini"},
      {"D:\\Legacy\\RUVEDE", "", "D:\\Legacy\\RUVEDE\\QUIBMobile.ini"},  // no final backslash: still the folder
      {"D:/Legacy/RUVEDE/", "", "D:/Legacy/RUVEDE/QUIBMobile.ini"},
      {nullptr, "C:\\Programs\\Kestrelhaus", "C:\\Programs\\RUVEDE\\QUIBMobile.ini"},
      {nullptr, "C:\\Program Files\\Kestrelhaus\\", "C:\\Program Files\\RUVEDE\\QUIBMobile.ini"},
      {nullptr, "C:/Programs/Kestrelhaus", "C:\\Programs\\RUVEDE\\QUIBMobile.ini"},
      {nullptr, "C:\\Kestrelhaus", "C:\\RUVEDE\\QUIBMobile.ini"},
      {nullptr, "C:\\a\\.\\Kestrelhaus", "C:\\a\\RUVEDE\\QUIBMobile.ini"},
      {nullptr, "\\\\server\\share\\Kestrelhaus", "\\\\server\\share\\RUVEDE\\QUIBMobile.ini"},
      {nullptr, "Kestrelhaus", "RUVEDE\\QUIBMobile.ini"},
      {nullptr, "", "..\\RUVEDE\\QUIBMobile.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // With no value set, the lookup finds nothing and the install directory is used; the registry
    // is asked exactly once in either case.
    fakes::FakeRegistry registry;
    if (c.registry) registry.Set(kRegistryKey, kRegistryValue, c.registry);
    base::ScopedOverride scoped(platform::RegistryFacility, registry);
    conf::KestrelhausDirectory = c.install_dir;
    EXPECT_EQ(utility::getRUVEDEInstallationPath(), c.want);
    EXPECT_EQ(registry.Reads(), (std::vector<std::pair<std::string, std::string>>{{kRegistryKey, kRegistryValue}}));
  }
}

TEST_F(UtilsTest, ConfigureCallsThroughTheReplaceableFunctions) {
  conf::KestrelhausDirectory = "C:\\Programs\\Kestrelhaus";
  std::string asked_location;
  utility::readLegacyForProxyValues = [&](const std::string& tx, const std::string& location) {
    EXPECT_EQ(tx, kTx);
    asked_location = location;
    return lib::errors::Result<conf::ProxySetting>(
        conf::ProxySetting{"127.0.0.9", 1080, "enc-u", lib::fmt::Secret("enc-p"), "socks5"});
  };
  utility::decryptCredentials = [](const std::string&, const std::string& input) { return "dec(" + input + ")"; };
  const conf::ProxySetting proxy = Resolve().ProxySetting;
  EXPECT_EQ(asked_location, "C:\\Programs\\RUVEDE\\QUIBMobile.ini");
  EXPECT_EQ(proxy.IP, "127.0.0.9");
  EXPECT_EQ(proxy.Port, 1080);
  EXPECT_EQ(proxy.Protocol, "socks5");
  EXPECT_EQ(proxy.UserName, "dec(enc-u)");
  EXPECT_EQ(proxy.Password.Reveal(), "dec(enc-p)");
}

// The configuration as used: the load's failure written once, under the
// caller's transaction and to the caller's log, and the proxy settled unless
// the caller stops at an unreadable file.
TEST_F(UtilsTest, LoadConfigurationLogsAFailedReadOnceAndSettlesTheProxyAsAsked) {
  struct Case {
    const char* what;
    bool readable;
    bool fileProxy;
    utility::OnUnreadable onUnreadable;
    bool logged;
    utility::ProxyOrigin origin;
    std::string ip;
  };
  const Case cases[] = {
      {"read, its own proxy", true, true, utility::OnUnreadable::kStop, true,
       utility::ProxyOrigin::kConfigurationFile, "127.0.0.1"},
      {"read, the legacy proxy", true, false, utility::OnUnreadable::kStop, true, utility::ProxyOrigin::kLegacyFile,
       "127.0.0.9"},
      {"unreadable, going on", false, false, utility::OnUnreadable::kGoOn, true, utility::ProxyOrigin::kLegacyFile,
       "127.0.0.9"},
      {"unreadable, stopping", false, false, utility::OnUnreadable::kStop, true, utility::ProxyOrigin::kNone, ""},
      {"unreadable, not logged", false, false, utility::OnUnreadable::kGoOn, false, utility::ProxyOrigin::kLegacyFile,
       "127.0.0.9"},
  };
  const base::ScopedOverride init_kept(conf::Initialize);
  const base::ScopedOverride path_kept(conf::ConfigFilePath, std::string("C:\\conf\\m.json"));
  const lib::errors::Error unreadable = lib::errors::New("JSONFileNotFound");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::CaptureProcessLog caseLog;
    conf::Config file = conf::Defaults();
    if (c.fileProxy) file.ProxySetting = {"127.0.0.1", 3128, "", {}, "http"};
    conf::Initialize = [&] {
      return c.readable ? lib::errors::Result<conf::Config>(file) : lib::errors::Result<conf::Config>(file, unreadable);
    };
    int legacyReads = 0;
    utility::readLegacyForProxyValues = [&](const std::string&, const std::string&) {
      ++legacyReads;
      return lib::errors::Result<conf::ProxySetting>(conf::ProxySetting{"127.0.0.9", 1080, "", {}, "http"});
    };

    auto [used, err] =
        utility::LoadConfiguration(kTx, c.logged ? &lib::runtime::logger::Get() : nullptr, c.onUnreadable);
    EXPECT_EQ(err.Get(), c.readable ? nullptr : unreadable.Get());
    EXPECT_EQ(used.proxy, c.origin);
    EXPECT_EQ(used.config.ProxySetting.IP, c.ip);
    EXPECT_EQ(legacyReads, c.fileProxy || (!c.readable && c.onUnreadable == utility::OnUnreadable::kStop) ? 0 : 1);
    const auto failures = caseLog->Matching("Config_Error Config Initialization failed");
    if (c.readable || !c.logged) {
      EXPECT_TRUE(failures.empty());
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_NE(failures[0].find(std::string(" ") + kTx + " "), std::string::npos) << failures[0];
      EXPECT_NE(failures[0].find("ERROR  Config_Error Config Initialization failed as unable to read configuration "
                                 "file : C:\\conf\\m.json. Error: JSONFileNotFound"),
                std::string::npos)
          << failures[0];
    }
  }
}

}  // namespace
}  // namespace utility_test
