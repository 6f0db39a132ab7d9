// The legacy INI chain, from the registry value (a fake registry) through
// the INI file's lines to the decoded credentials in the configuration, as
// the manager resolves its proxy. No log line ever carries a decoded
// password or a credential piece that failed to decode (the same file with
// another credential logs the same messages); a proxy taken has its
// protocol; the password prints as the mask.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/installable.h"
#include "lib/runtime/logger/logger.h"
#include "platform/file.h"
#include "src/conf/conf.h"
#include "src/utility/utils.h"
#include "tests/fakes/fake_registry.h"
#include "tests/fakes/log_lines.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/scratch.h"

namespace {

namespace logger = lib::runtime::logger;

// The password the input may add, stored as the legacy agent stores it
// (each character's code point and an "H"), and a piece that cannot decode.
constexpr const char* kPassword = "Pz-pass-5Wq";
constexpr const char* kOtherPassword = "another secret";
constexpr const char* kBadPiece = "7Qz9";
constexpr const char* kOtherBadPiece = "x";

std::string Stored(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += std::to_string(c) + "H";
  return out;
}

// Appends ASCII lines in the file's own encoding: UTF-16LE after its mark
// (a dangling byte made a whole unit first), else as they are.
void Append(std::string& ini, const std::string& text) {
  if (ini.rfind("\xFF\xFE", 0) != 0) {
    ini += text;
    return;
  }
  if (ini.size() % 2 != 0) ini += '\0';
  for (char c : text) {
    ini += c;
    ini += '\0';
  }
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


struct Outcome {
  conf::ProxySetting proxy;
  std::vector<std::string> lines;
};

Outcome Resolve(Setup& setup, const std::string& ini) {
  Outcome out;
  if (platform::WriteFile(setup.dir + "QUIBMobile.ini", ini)) return out;
  // A registry per input: the fake keeps every read.
  fakes::FakeRegistry registry;
  registry.Set("SOFTWARE\\RUVEDE", "InstallationPath", setup.dir);
  const base::ScopedOverride scoped(platform::RegistryFacility, registry);
  conf::Config config;
  utility::ConfigureProxySetting("fuzz-tx", config);
  out.proxy = config.ProxySetting;
  out.lines = setup.lines->Take();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  FuzzedDataProvider in(data, size);
  const bool add_proxy = in.ConsumeBool();
  const int add_password = in.ConsumeIntegralInRange<int>(0, 2);
  std::string ini = in.ConsumeRemainingBytesAsString();
  if (add_proxy) Append(ini, "\r\nProxyIP = 127.0.0.9\r\nProxyPort = 3128\r\n");
  // The same file with two different credentials at its end: the log must
  // not tell them apart.
  std::string ini_a = ini;
  std::string ini_b = ini;
  if (add_password == 1) {
    Append(ini_a, "\nProxyPassword = " + Stored(kPassword) + "\n");
    Append(ini_b, "\nProxyPassword = " + Stored(kOtherPassword) + "\n");
  } else if (add_password == 2) {
    Append(ini_a, "\nProxyPassword = 80H" + std::string(kBadPiece) + "H\n");
    Append(ini_b, "\nProxyPassword = 80H" + std::string(kOtherBadPiece) + "H\n");
  }
  const Outcome a = Resolve(setup, ini_a);
  const std::string password = a.proxy.Password.Reveal();
  for (const std::string& line : a.lines) {
    if (line.find(" Password:") != std::string::npos && !password.empty()) {
      FUZZ_CHECK(line.find(" Password:********") != std::string::npos, "the password prints as the mask");
    }
  }
  if (!a.proxy.IP.empty()) {
    FUZZ_CHECK(!a.proxy.Protocol.empty(), "a proxy taken has its protocol");
  }
  if (add_password == 0) return 0;
  if (add_password == 1 && !a.proxy.IP.empty()) {
    // The last pair wins: the added password is the one decoded.
    FUZZ_CHECK(password == kPassword, "the stored password decodes");
  }
  const Outcome b = Resolve(setup, ini_b);
  FUZZ_CHECK(fakes::Messages(a.lines) == fakes::Messages(b.lines),
             "no log line carries a decoded password or a piece that failed to decode");
  return 0;
}
