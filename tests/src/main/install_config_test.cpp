#include "src/main/install_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/installable.h"
#include "lib/json/json.h"
#include "lib/runtime/logger/logger.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/scm.h"
#include "src/conf/conf.h"
#include "src/main/entry.h"
#include "src/utility/utils_windows.h"
#include "tests/fakes/fake_process.h"
#include "tests/fakes/fake_registry.h"
#include "tests/fakes/fake_scm.h"
#include "tests/fakes/scoped_temp_dir.h"

namespace install_config_test {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Runs the entry with "installconfig" and `rest` as the process's arguments,
// in a scratch folder of its own, with the package's registry values, the
// service manager and sc.exe faked.
class InstallConfigTest : public testing::Test {
 protected:
  // The process logger is made once per process. Made here, before the entry
  // runs, the entry's Create leaves it as it is, rather than pointing the
  // process log of every later test into this scratch folder.
  InstallConfigTest() {
    lib::runtime::logger::Get();
    scm_.AddService(utility::kManagerServiceName, platform::kServiceStopped);
  }

  std::string Path(const std::string& name) const { return dir_.Path(name); }

  // What the package writes before the step runs.
  void HandOver(const std::string& url, const std::string& endpoint) {
    registry_.Set(entry::kInstallHandoffKey, "AgentServiceURL", url);
    registry_.Set(entry::kInstallHandoffKey, "EndpointID", endpoint);
  }

  int Run(const Args& rest) {
    Args args = {own_.empty() ? std::string("unit_tests") : own_[0], "installconfig"};
    args.insert(args.end(), rest.begin(), rest.end());
    return entry::Main(args);
  }
  int RunWith(const std::string& config) { return Run({Path("manager.log"), config}); }

  // The file as the service would load it.
  conf::Config Load(const std::string& path) {
    conf::Config c = conf::Defaults();
    lib::json::deserializerJSONImpl reader;
    EXPECT_FALSE(reader.ReadFile(&c, path)) << path;
    return c;
  }

  // The one sc.exe run that locks the service, with the verbs' descriptor.
  static Args LockRun() { return {"sdset", utility::kManagerServiceName, utility::kLockedServiceDescriptor}; }

  Args own_ = platform::ProcessArguments();
  fakes::ScopedTempDir dir_{"km-install-config"};
  fakes::FakeRegistry registry_;
  fakes::FakeProcessRunner runner_;
  fakes::FakeScm scm_;
  base::ScopedOverride<base::Installable<platform::Registry>> registry_installed_{platform::RegistryFacility, registry_};
  base::ScopedOverride<base::Installable<platform::ProcessRunner>> runner_installed_{platform::ProcessRunnerFacility, runner_};
  base::ScopedOverride<base::Installable<platform::ServiceControlManager>> scm_installed_{platform::ServiceControlManagerFacility,
                                                                       scm_};
};

TEST_F(InstallConfigTest, CreatesTheFileWithTheHandedOverValuesAndLocksTheService) {
  struct Case {
    std::string url, endpoint;
  };
  const std::vector<Case> cases = {
      {"https://localhost:8443/agent/v1", "ep-0001"},
      // A trailing backslash once ran into the next quoted argument.
      {"https://localhost/agent/v1\\", "ep-0042"},
      // Quotes, backslashes, blanks and markup stay what they are once read back.
      {"https://localhost/a?b=1&c=\"2\" \\\"", "ep \\<x>\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HandOver(c.url, c.endpoint);
    const std::string path = Path("manager" + std::to_string(n++) + ".json");
    EXPECT_EQ(RunWith(path), 0);
    const conf::Config got = Load(path);
    EXPECT_EQ(got.AgentServiceURL, c.url);
    EXPECT_EQ(got.EndPointID, c.endpoint);
    // Everything else keeps its built-in default.
    EXPECT_EQ(got.TimeoutMinute, conf::Defaults().TimeoutMinute);
    EXPECT_TRUE(got.ProxySetting.IP.empty());
    // Read once and deleted: nothing is left for a later install.
    EXPECT_TRUE(registry_.ReadStringValue(entry::kInstallHandoffKey, "EndpointID").error());
  }
  EXPECT_EQ(registry_.Deletes(), Args(3, entry::kInstallHandoffKey));
  EXPECT_EQ(runner_.ArgVectors(), std::vector<Args>(3, LockRun()));
  // The start type is left as the package installed it.
  EXPECT_EQ(scm_.Service(utility::kManagerServiceName).start_type_writes, 0);
  // Renamed into place: no scratch file is left beside it.
  const auto [entries, list_error] = platform::ListDirectory(dir_.Path());
  ASSERT_FALSE(list_error);
  for (const auto& e : entries) EXPECT_TRUE(e.name.ends_with(".json") || e.name.ends_with(".log")) << e.name;
}

TEST_F(InstallConfigTest, AFirstInstallNeedsBothValues) {
  struct Case {
    std::string url, endpoint;
    bool handed_over;
  };
  const std::vector<Case> cases = {
      {"", "", false}, {"", "", true}, {"https://localhost/agent/v1", "", true}, {"", "ep-1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + "|" + c.endpoint);
    if (c.handed_over) HandOver(c.url, c.endpoint);
    EXPECT_EQ(RunWith(Path("manager.json")), 1);
    EXPECT_FALSE(fs::exists(Path("manager.json")));
  }
  // Never locked: the install fails and is rolled back.
  EXPECT_TRUE(runner_.Runs().empty());
}

TEST_F(InstallConfigTest, AnExistingFileIsKeptAndNeedsNoValues) {
  // Saved by a Windows editor: a byte-order mark and CRLF line ends; and an
  // empty file, an operator's too.
  for (const std::string& operators : {std::string("\xEF\xBB\xBF{\r\n  \"EndpointID\": \"edited\"\r\n}\r\n"),
                                       std::string()}) {
    const std::string path = Path("manager.json");
    ASSERT_FALSE(platform::WriteFile(path, operators));
    EXPECT_EQ(RunWith(path), 0);  // an upgrade: nothing handed over
    HandOver("https://localhost:1/agent/v1", "other");
    EXPECT_EQ(RunWith(path), 0);
    const auto [after, read_error] = platform::ReadFile(path);
    ASSERT_FALSE(read_error);
    EXPECT_EQ(after, operators);
  }
  EXPECT_EQ(runner_.ArgVectors(), std::vector<Args>(4, LockRun()));
}

TEST_F(InstallConfigTest, AnythingButTheTwoPathsFailsBeforeAnythingIsDone) {
  HandOver("https://localhost/agent/v1", "ep-1");
  const std::string conf = Path("manager.json");
  const std::string log = Path("manager.log");
  const std::vector<Args> cases = {
      {},
      {log},
      {log, conf, "https://localhost/agent/v1", "ep-1"},  // the old form
      {log, conf, "extra"},
      {log, ""},
      {"", conf},
      // What a quote run into the next argument leaves.
      {log, conf + "\" ep-1"},
  };
  for (const Args& rest : cases) {
    SCOPED_TRACE(testing::PrintToString(rest));
    EXPECT_EQ(Run(rest), 1);
  }
  EXPECT_FALSE(fs::exists(conf));
  EXPECT_TRUE(registry_.Reads().empty());
  EXPECT_TRUE(registry_.Deletes().empty());
  EXPECT_TRUE(runner_.Runs().empty());
}

TEST_F(InstallConfigTest, ADisabledServiceStaysDisabledAcrossAnUpgrade) {
  ASSERT_FALSE(platform::WriteFile(Path("manager.json"), "{}"));
  registry_.Set(entry::kInstallHandoffKey, "StartType", "disabled");
  EXPECT_EQ(RunWith(Path("manager.json")), 0);
  EXPECT_EQ(scm_.Service(utility::kManagerServiceName).start_type.type, platform::kStartDisabled);
  EXPECT_EQ(runner_.ArgVectors(), std::vector<Args>{LockRun()});

  // Anything else the step does not know fails it.
  registry_.Set(entry::kInstallHandoffKey, "StartType", "auto");
  EXPECT_EQ(RunWith(Path("manager.json")), 1);
  // And a start type that cannot be kept fails the install.
  registry_.Set(entry::kInstallHandoffKey, "StartType", "disabled");
  scm_.Update(utility::kManagerServiceName,
              [](fakes::FakeService& s) { s.set_start_type_results.push_back(fakes::OsFailure(5)); });
  EXPECT_EQ(RunWith(Path("manager.json")), 1);
  EXPECT_EQ(runner_.Runs().size(), 1u);
}

TEST_F(InstallConfigTest, FailuresFailTheInstall) {
  // The lock cannot be applied: no configuration is left behind either.
  HandOver("https://localhost/agent/v1", "ep-1");
  runner_.Script("sdset", {"", 5});
  EXPECT_EQ(RunWith(Path("manager.json")), 1);
  EXPECT_FALSE(fs::exists(Path("manager.json")));
  // The folder of the configuration does not exist.
  HandOver("https://localhost/agent/v1", "ep-1");
  EXPECT_EQ(RunWith(Path("missing/manager.json")), 1);
  EXPECT_FALSE(fs::exists(Path("missing")));
  // The package's key cannot be deleted.
  HandOver("https://localhost/agent/v1", "ep-1");
  registry_.delete_result = fakes::OsFailure(5);
  EXPECT_EQ(RunWith(Path("other.json")), 1);
  EXPECT_FALSE(fs::exists(Path("other.json")));
}

}  // namespace install_config_test
