// The legacy INI chain, from the registry value (a fake registry) through
// the INI file's lines to the decoded credentials in the configuration, as
// the manager resolves its proxy. No log line ever carries a decoded
// password or a credential piece that failed to decode; a proxy taken has
// its protocol; the password prints as the mask.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/runtime/logger/logger.h"
#include "platform/file.h"
#include "src/conf/conf.h"
#include "src/utility/utils.h"
#include "tests/fakes/fake_registry.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/json_round_trip.h"

namespace {

namespace logger = lib::runtime::logger;

// The password the input may add, stored as the legacy agent stores it
// (each character's code point and an "H"), and a piece that cannot decode.
constexpr const char* kPassword = "Pz-pass-5Wq";
constexpr const char* kBadPiece = "7Qz9";

std::string Stored(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += std::to_string(c) + "H";
  return out;
}

class Lines final : public logger::Writer {
 public:
  lib::errors::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(data);
    return {};
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(lines_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Setup {
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::string dir = fuzz::ScratchDir();
  Setup() {
    logger::Config config;
    config.LogLevel = logger::kTrace;
    config.Destination = logger::kDiscard;
    auto [log, err] = logger::Create(config);
    FUZZ_CHECK(log != nullptr, "the process logger is made");
    log->SetWriter(lines);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  FuzzedDataProvider in(data, size);
  const bool add_proxy = in.ConsumeBool();
  const int add_password = in.ConsumeIntegralInRange<int>(0, 2);
  std::string ini = in.ConsumeRemainingBytesAsString();
  if (add_proxy) ini += "\r\nProxyIP = 127.0.0.9\r\nProxyPort = 3128\r\n";
  if (add_password == 1) ini += "\nProxyPassword = " + Stored(kPassword) + "\n";
  if (add_password == 2) ini += "\nProxyPassword = 80H" + std::string(kBadPiece) + "H\n";
  if (platform::WriteFile(setup.dir + "QUIBMobile.ini", ini)) return 0;

  // A registry per input: the fake keeps every read.
  fakes::FakeRegistry registry;
  registry.Set("SOFTWARE\\RUVEDE", "InstallationPath", setup.dir);
  const fakes::ScopedRegistry scoped(registry);
  conf::Config config;
  utility::ConfigureProxySetting("fuzz-tx", config);
  const std::vector<std::string> lines = setup.lines->Take();

  const std::string password = config.ProxySetting.Password.Reveal();
  for (const std::string& line : lines) {
    FUZZ_CHECK(line.find(kPassword) == std::string::npos, "no log line carries the decoded password");
    FUZZ_CHECK(line.find(kBadPiece) == std::string::npos, "no log line carries a piece that failed to decode");
    if (line.find(" Password:") != std::string::npos && !password.empty()) {
      FUZZ_CHECK(line.find(" Password:********") != std::string::npos, "the password prints as the mask");
    }
  }
  if (add_password == 1 && !config.ProxySetting.IP.empty() && ini.find("\xFF\xFE") != 0) {
    // The last pair wins: the added password is the one decoded.
    FUZZ_CHECK(password == kPassword, "the stored password decodes");
  }
  if (!config.ProxySetting.IP.empty()) {
    FUZZ_CHECK(!config.ProxySetting.Protocol.empty(), "a proxy taken has its protocol");
  }
  return 0;
}
