// The user's Internet proxy settings, decided (see http_system_proxy.h).
#include "platform/http_system_proxy.h"

#include <algorithm>

namespace platform::http::internal {
namespace {

bool IsListSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsListSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsListSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

bool BypassEntryMatches(std::string_view raw, const UrlParts& target) {
  std::string item = Lower(Trim(raw));
  if (item.empty()) return false;
  if (item == "<local>") return target.host.find('.') == std::string::npos && target.host.find(':') == std::string::npos;
  if (const std::size_t scheme = item.find("://"); scheme != std::string::npos) {
    if (item.substr(0, scheme) != target.scheme) return false;
    item.erase(0, scheme + 3);
  }
  std::string port;
  if (const std::size_t colon = item.rfind(':'); colon != std::string::npos && item.find(']') == std::string::npos &&
                                                   std::count(item.begin(), item.end(), ':') == 1) {
    port = item.substr(colon + 1);
    item.erase(colon);
  }
  if (!port.empty() && port != "*" && port != std::to_string(target.port)) return false;
  if (item.size() > 2 && item.front() == '[' && item.back() == ']') item = item.substr(1, item.size() - 2);
  return GlobMatch(item, target.host);
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == text[t] || pattern[p] == '?')) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool BypassMatches(std::string_view list, const UrlParts& target) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(";, \t\r\n", start);
    if (end == std::string_view::npos) end = list.size();
    if (BypassEntryMatches(list.substr(start, end - start), target)) return true;
    start = end + 1;
  }
  return false;
}

std::string PickProxyEntry(std::string_view list, std::string_view scheme) {
  std::string general;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of("; ", start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view item = Trim(list.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (general.empty()) general = std::string(item);
    } else if (Lower(item.substr(0, eq)) == scheme) {
      return std::string(item.substr(eq + 1));
    }
  }
  return general;
}

ProxyPlan NamedPlan(std::string entry) {
  ProxyPlan plan;
  plan.direct = false;
  if (entry.find("://") == std::string::npos) entry = "http://" + entry;
  const UrlParts parts = SplitUrl(entry);
  if (!parts.ok) {
    plan.error = "invalid proxy address \"" + entry + "\"";
    return plan;
  }
  if (parts.scheme != "http") {
    plan.error = "proxyconnect tcp: WinHTTP reaches http proxies only, not " + parts.scheme + "://" +
                 HostPort(parts.host, parts.port);
    return plan;
  }
  plan.host = parts.host;
  plan.port = parts.explicit_port ? parts.port : 80;
  plan.server = HostPort(plan.host, plan.port);
  plan.has_user = parts.has_user;
  plan.user = parts.user;
  plan.password = parts.password;
  return plan;
}

ProxyPlan ListPlan(std::string_view list, std::string_view bypass, const UrlParts& target) {
  if (Trim(list).empty() || BypassMatches(bypass, target)) return ProxyPlan();
  const std::string entry = PickProxyEntry(list, target.scheme);
  if (entry.empty()) return ProxyPlan();
  return NamedPlan(entry);
}

}  // namespace platform::http::internal
