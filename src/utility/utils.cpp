#include "src/utility/utils.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "lib/fmt/fmt.h"
#include "lib/fmt/secret.h"
#include "lib/runtime/logger/logger.h"

namespace utility {
namespace {

namespace logger = lib::runtime::logger;
namespace procParser = lib::procParser;
using lib::errors::Error;

// Why a decimal text is no 32-bit number, in the words the logs use.
constexpr std::string_view kInvalidSyntax = "invalid syntax";
constexpr std::string_view kOutOfRange = "value out of range";

// Reads an optional sign and at least one decimal digit filling the whole
// text, within the signed 32-bit range. Gives an empty view on success, else
// the kind of failure.
std::string_view parseInt32(std::string_view text, int& out) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return kInvalidSyntax;
  // Accumulate the magnitude; stop counting once past the range, but keep
  // checking that the rest is digits (a non-digit is a syntax error first).
  constexpr std::int64_t kLimit = static_cast<std::int64_t>(std::numeric_limits<int>::max()) + 1;
  std::int64_t magnitude = 0;
  bool too_large = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return kInvalidSyntax;
    if (!too_large) {
      magnitude = magnitude * 10 + (c - '0');
      if (magnitude > kLimit) too_large = true;
    }
  }
  if (too_large || (!negative && magnitude == kLimit)) return kOutOfRange;
  out = static_cast<int>(negative ? -magnitude : magnitude);
  return {};
}

// Appends the UTF-8 form of `code_point`; U+FFFD for a number that is no
// Unicode scalar value.
void appendCodePoint(std::string& out, std::int64_t code_point) {
  if (code_point < 0 || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    code_point = 0xFFFD;
  }
  lib::fmt::AppendRune(out, static_cast<std::uint32_t>(code_point));
}

lib::errors::Result<conf::ProxySetting> readLegacyForProxyValuesImpl(const std::string& transactionID,
                                                                     const std::string& location) {
  if (location.empty()) return lib::errors::New("Ruvede mobile ini file Location not found");

  auto [values, err] = getZorbexValues(transactionID, location);
  if (err) {
    return lib::errors::Errorf("Failed to read QuibMobile INI file %s. Error %v", location, err);
  }
  const auto valueOf = [&values](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  const std::string ip = valueOf("ProxyIP");
  const std::string port_text = valueOf("ProxyPort");
  if (ip.empty() || port_text.empty()) return conf::ProxySetting{};

  int port = 0;
  if (const std::string_view failure = parseInt32(port_text, port); !failure.empty()) {
    const Error parse_err = lib::errors::Errorf("parsing %q: %s", port_text, failure);
    logger::Get().Info(transactionID, "Error Occurred while reading proxy port, err: %v", parse_err);
    return lib::errors::Errorf("Error occurred while converting port, Error : %v", parse_err);
  }

  std::string protocol = valueOf("Protocol");
  if (protocol.empty()) protocol = "http";

  conf::ProxySetting setting;
  setting.IP = ip;
  setting.Port = port;
  setting.UserName = valueOf("ProxyUserName");
  setting.Password = lib::fmt::Secret(valueOf("ProxyPassword"));
  setting.Protocol = protocol;
  return setting;
}

// The keys of the legacy INI file that the proxy resolution reads; the
// file's other pairs are not kept, so that a file of any size is read in
// bounded memory.
constexpr std::array<std::string_view, 5> kLegacyKeys = {"ProxyIP", "ProxyPort", "Protocol", "ProxyUserName",
                                                        "ProxyPassword"};

bool isLegacyKey(std::string_view key) {
  return std::find(kLegacyKeys.begin(), kLegacyKeys.end(), key) != kLegacyKeys.end();
}

lib::errors::Result<std::map<std::string, std::string>> getZorbexValuesImpl(const std::string& transactionID,
                                                                             const std::string& filePath) {
  std::map<std::string, std::string> values;
  std::unique_ptr<procParser::Parser> parser = procParser::ParserFactoryImpl().GetParser();
  lib::env::FactoryEnvImpl environment;
  procParser::Config settings;
  settings.ParserMode = procParser::ModeSeparator;
  settings.IgnoreNewLine = false;
  settings.KeyField = 0;
  settings.Separator = "=";

  // One value: a section header, a key without value, a comment; three or
  // more: a value that holds "=" itself. Neither is a pair.
  auto [summary, err] = getFileData(environment, *parser, settings, filePath, [&values](procParser::Line&& line) {
    if (line.Values.size() == 2 && isLegacyKey(line.Values[0])) {
      values[std::move(line.Values[0])] = std::move(line.Values[1]);
    }
    return Error();
  });
  if (err) return std::move(err);
  if (summary.Skipped.Count > 0) {
    // The lines' text is not shown: it may hold a credential.
    logger::Get().Warn(transactionID, "Skipped %d line(s) longer than %d bytes in %s, the first at line %d",
                       summary.Skipped.Count, procParser::kMaxLineBytes, filePath, summary.Skipped.First);
  }
  if (summary.Lines == 0) return {std::move(values), lib::errors::New("Could not get data from command")};
  return values;
}

lib::errors::Result<procParser::Summary> getFileDataImpl(lib::env::FactoryEnv& envDep, procParser::Parser& parser,
                                                      const procParser::Config& cfg, const std::string& filePath,
                                                      const procParser::LineHandler& onLine) {
  std::shared_ptr<lib::env::Env> environment = envDep.GetEnv();
  auto [stream, err] = environment->GetFileReader(filePath);
  if (err) return {procParser::Summary{}, std::move(err)};
  auto result = parser.ParseEach(cfg, *stream, onLine);
  // The file was only read: what the parse found is the answer.
  base::Ignore(stream->Close());
  return result;
}

std::string decryptCredentialsImpl(const std::string& transactionID, const std::string& input) {
  std::string text;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('H', start);
    if (end == std::string::npos) end = input.size();
    const std::string_view piece = std::string_view(input).substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    int code_point = 0;
    if (const std::string_view failure = parseInt32(piece, code_point); !failure.empty()) {
      // Neither the piece nor the parser's own message (which quotes the
      // piece) may reach the log: the mask and the kind of failure only.
      logger::Get().Error(transactionID, "Decryption_Error",
                          "Error Occurred while decrypting the chr, returning blank,chr : %v & err : %v",
                          lib::fmt::Secret(std::string(piece)), failure);
      return std::string();
    }
    appendCodePoint(text, code_point);
  }
  return text;
}

}  // namespace

std::function<lib::errors::Result<conf::ProxySetting>(const std::string&, const std::string&)>
    readLegacyForProxyValues = readLegacyForProxyValuesImpl;
std::function<lib::errors::Result<std::map<std::string, std::string>>(const std::string&, const std::string&)>
    getZorbexValues = getZorbexValuesImpl;
std::function<lib::errors::Result<procParser::Summary>(lib::env::FactoryEnv&, procParser::Parser&,
                                                    const procParser::Config&, const std::string&,
                                                    const procParser::LineHandler&)>
    getFileData = getFileDataImpl;
std::function<std::string(const std::string&, const std::string&)> decryptCredentials = decryptCredentialsImpl;

ProxyOrigin ConfigureProxySetting(const std::string& transactionID, conf::Config& config) {
  // Every entry goes to the process logger, taken at each use, so that
  // concurrent calls share no logger reference of their own.
  if (!config.ProxySetting.IP.empty()) {
    // A proxy without a scheme is an http proxy, as in the legacy file;
    // without one it would be logged here and then never used.
    if (config.ProxySetting.Protocol.empty()) config.ProxySetting.Protocol = "http";
    logger::Get().Info(transactionID, "Proxy configured for the agent manager through agent config file, config : %+v",
                       config.ProxySetting);
    return ProxyOrigin::kConfigurationFile;
  }

  const std::string location = getRUVEDEInstallationPath();
  auto [values, err] = readLegacyForProxyValues(transactionID, location);
  if (err) {
    logger::Get().Error(transactionID, "Config_Error", "Failed to read QUIBMobile.ini. Error : %v", err);
    return ProxyOrigin::kNone;
  }
  if (values.IP.empty()) return ProxyOrigin::kNone;

  conf::ProxySetting& proxy = config.ProxySetting;
  proxy.IP = values.IP;
  proxy.Port = values.Port;
  proxy.Protocol = values.Protocol;
  proxy.UserName = decryptCredentials(transactionID, values.UserName);
  proxy.Password = lib::fmt::Secret(decryptCredentials(transactionID, values.Password.Reveal()));
  logger::Get().Info(transactionID, "Proxy configured for the agent manager through legacy config file, config : %+v",
                     proxy);
  return ProxyOrigin::kLegacyFile;
}

lib::errors::Result<Configuration> LoadConfiguration(const std::string& transactionID, logger::Log* log,
                                                     OnUnreadable onUnreadable) {
  auto [config, err] = conf::Initialize();
  if (err && log != nullptr) {
    log->Error(transactionID, "Config_Error",
               "Config Initialization failed as unable to read configuration file : %s. Error: %+v",
               conf::ConfigFilePath, err);
  }
  Configuration used{std::move(config)};
  if (err && onUnreadable == OnUnreadable::kStop) return {std::move(used), std::move(err)};
  used.proxy = ConfigureProxySetting(transactionID, used.config);
  return {std::move(used), std::move(err)};
}

}  // namespace utility
