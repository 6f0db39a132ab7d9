// The proxy choice from the environment variables, the same on every system;
// reading and setting the variables is in posix/ and win32/.
#include "platform/http_env_proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

#include "base/strings.h"
#include "platform/http_internal.h"

namespace platform::http {
namespace {

std::string FirstSet(const char* upper, const char* lower) {
  if (auto value = ProxyVariable(upper); value && !value->empty()) return *value;
  if (auto value = ProxyVariable(lower); value && !value->empty()) return *value;
  return std::string();
}

bool ParseDecimal(std::string_view text, unsigned max, unsigned& out) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return false;
  out = value;
  return true;
}

// An IP address as 16 bytes (IPv4 mapped into ::ffff:0:0/96).
using Ip = std::array<std::uint8_t, 16>;

bool ParseIpv4(std::string_view text, std::uint8_t out[4]) {
  int part = 0;
  std::size_t start = 0;
  while (part < 4) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    unsigned value = 0;
    if (piece.size() > 3 || !ParseDecimal(piece, 255, value)) return false;
    out[part++] = static_cast<std::uint8_t>(value);
    // The fourth number ends the text: "10.0.0.1.example" is a name.
    if (dot == std::string_view::npos) return part == 4;
    start = dot + 1;
  }
  return false;
}

bool ParseIpv6(std::string_view text, Ip& out) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  bool compressed = false;
  const std::size_t gap = text.find("::");
  std::string_view first = text;
  std::string_view second;
  if (gap != std::string_view::npos) {
    compressed = true;
    first = text.substr(0, gap);
    second = text.substr(gap + 2);
    if (second.find("::") != std::string_view::npos) return false;
  }
  // Fills `groups` from "a:b:c" (the last piece may be an IPv4 address).
  auto parse_groups = [](std::string_view part, std::vector<std::uint16_t>& groups) {
    if (part.empty()) return true;
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = part.find(':', start);
      const std::string_view piece = part.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      if (colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
        std::uint8_t v4[4];
        if (!ParseIpv4(piece, v4)) return false;
        groups.push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
        groups.push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
        return true;
      }
      if (piece.empty() || piece.size() > 4) return false;
      unsigned value = 0;
      for (char c : piece) {
        const int digit = std::isxdigit(static_cast<unsigned char>(c))
                              ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10))
                              : -1;
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned>(digit);
      }
      groups.push_back(static_cast<std::uint16_t>(value));
      if (colon == std::string_view::npos) return true;
      start = colon + 1;
    }
  };
  if (!parse_groups(first, head) || !parse_groups(second, tail)) return false;
  const std::size_t total = head.size() + tail.size();
  if (compressed ? total > 7 : total != 8) return false;
  std::vector<std::uint16_t> groups = head;
  groups.resize(8 - tail.size(), 0);
  groups.insert(groups.end(), tail.begin(), tail.end());
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return true;
}

bool ParseIp(std::string_view text, Ip& out) {
  std::uint8_t v4[4];
  if (ParseIpv4(text, v4)) {
    out.fill(0);
    out[10] = 0xff;
    out[11] = 0xff;
    for (int i = 0; i < 4; ++i) out[12 + i] = v4[i];
    return true;
  }
  if (text.find(':') == std::string_view::npos) return false;
  return ParseIpv6(text, out);
}

bool IsV4(std::string_view text) {
  std::uint8_t v4[4];
  return ParseIpv4(text, v4);
}

// "10.0.0.0/8", "fd00::/8".
bool CidrContains(std::string_view cidr, const Ip& ip, bool& is_cidr) {
  is_cidr = false;
  const std::size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view address = cidr.substr(0, slash);
  Ip net;
  unsigned bits = 0;
  const bool v4 = IsV4(address);
  if (!ParseIp(address, net) || !ParseDecimal(cidr.substr(slash + 1), v4 ? 32 : 128, bits)) return false;
  is_cidr = true;
  if (v4) bits += 96;
  for (unsigned i = 0; i < 128; ++i) {
    if (i >= bits) break;
    const unsigned byte = i / 8;
    const unsigned mask = 0x80u >> (i % 8);
    if ((net[byte] & mask) != (ip[byte] & mask)) return false;
  }
  return true;
}

bool HasSuffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool IsLoopbackIp(const Ip& ip) {
  const bool v4_mapped = std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                         ip[10] == 0xff && ip[11] == 0xff;
  if (v4_mapped) return ip[12] == 127;
  return std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) && ip[15] == 1;
}

// The variable's value for an error text: a password in its user info
// shows as a mask ("http://user:********@proxy:3128"). Everything up to the
// last '@' counts as user info, so that nothing of a password can show.
std::string WithoutPassword(const std::string& value) {
  const std::size_t at = value.rfind('@');
  if (at == std::string::npos) return value;
  const std::size_t scheme_end = value.find("://");
  const std::size_t start = scheme_end == std::string::npos || scheme_end > at ? 0 : scheme_end + 3;
  const std::size_t colon = value.find(':', start);
  if (colon == std::string::npos || colon > at) return value;
  return value.substr(0, colon + 1) + "********" + value.substr(at);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  Ip ip;
  return ParseIp(host, ip) && IsLoopbackIp(ip);
}

ProxyEnvironment ReadProxyEnvironment() {
  ProxyEnvironment env;
  env.https_proxy = FirstSet("HTTPS_PROXY", "https_proxy");
  env.http_proxy = FirstSet("HTTP_PROXY", "http_proxy");
  env.no_proxy = FirstSet("NO_PROXY", "no_proxy");
  return env;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port) {
  const std::string list = base::Trim(no_proxy);
  if (list == "*") return true;
  Ip host_ip;
  const bool host_is_ip = ParseIp(host, host_ip);
  const std::string port_text = std::to_string(port);
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    std::string entry = base::ToLowerAscii(base::Trim(std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    bool is_cidr = false;
    if (host_is_ip && CidrContains(entry, host_ip, is_cidr)) return true;
    if (is_cidr || entry.find('/') != std::string::npos) continue;

    // Split off a port: "host:port", "[v6]:port"; a bare IPv6 has no port.
    std::string entry_host = entry;
    std::string entry_port;
    if (entry.front() == '[') {
      const std::size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      entry_host = entry.substr(1, close - 1);
      if (close + 1 < entry.size()) {
        if (entry[close + 1] != ':') continue;
        entry_port = entry.substr(close + 2);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const std::size_t colon = entry.find(':');
      entry_host = entry.substr(0, colon);
      entry_port = entry.substr(colon + 1);
    }
    if (entry_host.empty()) continue;
    const bool port_ok = entry_port.empty() || entry_port == port_text;

    Ip entry_ip;
    if (ParseIp(entry_host, entry_ip)) {
      if (host_is_ip && entry_ip == host_ip && port_ok) return true;
      continue;
    }
    // Domains: "example.com" covers itself and its subdomains; ".example.com"
    // and "*.example.com" only the subdomains.
    if (entry_host.rfind("*.", 0) == 0) entry_host.erase(0, 1);
    const bool match_self = entry_host.front() != '.';
    const std::string suffix = match_self ? "." + entry_host : entry_host;
    if ((HasSuffix(host, suffix) || (match_self && host == entry_host)) && port_ok) return true;
  }
  return false;
}

EnvProxyChoice ChooseEnvironmentProxy(const ProxyEnvironment& env, std::string_view request_url,
                                      bool loopback_direct) {
  EnvProxyChoice choice;
  const internal::UrlParts target = internal::SplitUrl(request_url);
  if (!target.ok) return choice;
  std::string value;
  if (target.scheme == "https") {
    value = base::Trim(env.https_proxy);
  } else if (target.scheme == "http") {
    value = base::Trim(env.http_proxy);
  }
  if (value.empty()) return choice;
  // This machine is out of a proxy's reach: a loopback target goes direct.
  if (loopback_direct && IsLoopbackHost(target.host)) return choice;
  if (NoProxyMatches(env.no_proxy, target.host, target.port)) return choice;

  std::string with_scheme = value;
  if (value.find("://") == std::string::npos) with_scheme = "http://" + value;
  internal::UrlParts proxy = internal::SplitUrl(with_scheme);
  choice.direct = false;
  if (!proxy.ok) {
    choice.error = "invalid proxy address \"" + WithoutPassword(value) + "\"";
    return choice;
  }
  if (proxy.scheme != "http" && proxy.scheme != "https" && proxy.scheme != "socks5" && proxy.scheme != "socks5h") {
    choice.error = "invalid proxy address \"" + WithoutPassword(value) + "\": unsupported scheme \"" + proxy.scheme + "\"";
    return choice;
  }
  if (!proxy.explicit_port) {
    proxy.port = proxy.scheme == "https" ? 443 : (proxy.scheme == "http" ? 80 : 1080);
  }
  choice.scheme = proxy.scheme;
  choice.host = proxy.host;
  choice.port = proxy.port;
  choice.url = proxy.scheme + "://" + internal::HostPort(proxy.host, proxy.port);
  choice.has_user = proxy.has_user;
  choice.user = proxy.user;
  choice.password = proxy.password;
  return choice;
}

}  // namespace platform::http
