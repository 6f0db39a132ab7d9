#include "src/main/install_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "lib/runtime/logger/logger.h"
#include "platform/file.h"
#include "platform/host.h"
#include "src/conf/conf.h"
#include "src/main/entry.h"
#include "tests/fakes/scoped_temp_dir.h"

namespace install_config_test {

namespace fs = std::filesystem;

// Runs the entry with "installconfig" and `rest` as the process's arguments,
// in a scratch folder of its own.
class InstallConfigTest : public testing::Test {
 protected:
  // The process logger is made once per process. Made here, before the entry
  // runs, the entry's Create leaves it as it is, rather than pointing the
  // process log of every later test into this scratch folder.
  InstallConfigTest() { lib::runtime::logger::Get(); }
  ~InstallConfigTest() override { platform::SetProcessArguments(saved_); }

  std::string Path(const std::string& name) const { return dir_.Path(name); }

  int Run(std::vector<std::string> rest) {
    std::vector<std::string> args = {saved_.empty() ? std::string("unit_tests") : saved_[0], "installconfig",
                                     Path("manager.log")};
    args.insert(args.end(), rest.begin(), rest.end());
    platform::SetProcessArguments(args);
    return entry::Main(args);
  }

  // The file as the service would load it.
  conf::Config Load(const std::string& path) {
    conf::Config c = conf::Defaults();
    lib::json::deserializerJSONImpl reader;
    EXPECT_FALSE(reader.ReadFile(&c, path)) << path;
    return c;
  }

  std::vector<std::string> saved_ = platform::ProcessArguments();
  fakes::ScopedTempDir dir_{"km-install-config"};
};

TEST_F(InstallConfigTest, CreatesTheFileWithTheSiteValues) {
  struct Case {
    std::string url, endpoint, want_url;
  };
  const std::vector<Case> cases = {
      {"https://localhost:8443/agent/v1", "ep-0001", "https://localhost:8443/agent/v1"},
      // Quotes, backslashes and markup stay what they are once read back.
      {"https://localhost/a?b=1&c=\"2\"", "ep\\<x>", "https://localhost/a?b=1&c=\"2\""},
      // No URL given: the built-in default, never an empty URL.
      {"", "", conf::Defaults().AgentServiceURL},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = Path("manager" + std::to_string(n++) + ".json");
    EXPECT_EQ(Run({path, c.url, c.endpoint}), 0);
    const conf::Config got = Load(path);
    EXPECT_EQ(got.AgentServiceURL, c.want_url);
    EXPECT_EQ(got.EndPointID, c.endpoint);
    // Everything else keeps its built-in default.
    EXPECT_EQ(got.TimeoutMinute, conf::Defaults().TimeoutMinute);
    EXPECT_TRUE(got.ProxySetting.IP.empty());
  }
  // Renamed into place: no scratch file is left beside it.
  const auto [entries, list_error] = platform::ListDirectory(dir_.Path());
  ASSERT_FALSE(list_error);
  for (const auto& e : entries) EXPECT_TRUE(e.name.ends_with(".json") || e.name.ends_with(".log")) << e.name;
}

TEST_F(InstallConfigTest, AnExistingFileIsNeverReplaced) {
  // Saved by a Windows editor: a byte-order mark and CRLF line ends.
  const std::string operators = "\xEF\xBB\xBF{\r\n  \"EndpointID\": \"edited\"\r\n}\r\n";
  const std::string path = Path("manager.json");
  ASSERT_FALSE(platform::WriteFile(path, operators));
  EXPECT_EQ(Run({path, "https://localhost:1/agent/v1", "other"}), 0);
  const auto [after, read_error] = platform::ReadFile(path);
  ASSERT_FALSE(read_error);
  EXPECT_EQ(after, operators);
  // An empty file is an operator's file too.
  const std::string empty = Path("empty.json");
  ASSERT_FALSE(platform::WriteFile(empty, ""));
  EXPECT_EQ(Run({empty, "https://localhost:1/agent/v1", "other"}), 0);
  const auto [after_empty, empty_error] = platform::ReadFile(empty);
  ASSERT_FALSE(empty_error);
  EXPECT_EQ(after_empty, "");
}

TEST_F(InstallConfigTest, NothingIsWrittenWithoutAUsablePath) {
  // No path at all, and a path whose folder does not exist: the step fails
  // (exit status 1), so the package does not report an install without its
  // configuration as done.
  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(Run({Path("missing/manager.json"), "https://localhost/agent/v1", "ep"}), 1);
  EXPECT_FALSE(fs::exists(Path("missing")));
  EXPECT_TRUE(entry::InstallConfig({"x", "installconfig", "", ""}));
  EXPECT_TRUE(entry::InstallConfig({"x", "installconfig", "", Path("missing/manager.json")}));
}

}  // namespace install_config_test
