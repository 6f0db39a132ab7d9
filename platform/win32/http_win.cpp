// The Windows HTTP transport: WinHTTP in synchronous mode.
//
// Sessions: WinHTTP takes its proxy when a session is opened (Wine ignores
// WINHTTP_OPTION_PROXY on sessions and requests), so a transport keeps one
// session per proxy it has used ("" for direct), at most eight, each with
// WinHTTP's own connection pool. The proxy is chosen per request:
//   none         the direct session;
//   fixed        the session of that proxy, its credentials through
//                WINHTTP_OPTION_PROXY_USERNAME/PASSWORD and, on a 407,
//                WinHttpSetCredentials(proxy, Basic) and the request once more;
//                for https never as a Proxy-Authorization request header (Wine
//                copies request headers onto the CONNECT and into the tunnel);
//                for plain http, where the proxy reads the request itself,
//                as that header (Wine sends no credentials before a 407);
//   environment  HTTPS_PROXY / HTTP_PROXY / NO_PROXY through the matcher the
//                host uses too (platform/http_env_proxy.h);
//   system       WinHttpGetIEProxyConfigForCurrentUser at every request: with
//                auto-detect or a PAC URL, WinHttpGetProxyForUrl decides;
//                when that fails (or neither is set), the static proxy with
//                its bypass list; the lists are read by the portable rules
//                of platform/http_system_proxy.h; else direct.
// Redirects: followed here, not by WinHTTP (Wine keeps a POST's body length
// when a 302 turns it into a GET), hop by hop as RedirectRequest makes them
// (platform/http.h), and each hop chooses its proxy anew.
// After max_redirects the next redirect is the error.
// A stop: a request with a stop token runs on a thread of its own, and Do
// returns "context canceled" as soon as the stop is announced; the call left
// behind gives up at its next step or ends with its own time limits.
// Time limits: resolve and connect take the dial time-out; the overall
// limit is a deadline: before every blocking call the remaining time becomes
// that call's time-out, and the deadline is checked between calls.
//
// What cannot take effect exactly here:
//   - max_idle_conns, max_idle_conns_per_host and idle_conn_timeout_ms:
//     WinHTTP keeps its pool by its own rules;
//   - tls_handshake_timeout_ms: the handshake runs within the connect
//     time-out; tls_session_cache: Schannel keeps its own session cache;
//   - keep_alive_ms: WINHTTP_OPTION_TCP_KEEPALIVE is asked for (Windows 10
//     2004 and later); elsewhere (Wine) the system's keep-alive applies;
//   - expect_continue_timeout_ms: WinHTTP never waits for 100 Continue;
//     an Expect header is dropped and the body is sent at once;
//   - the overall time limit is checked between blocking calls, each of
//     which gets the time left as its time-outs; WinHttpSendRequest resolves,
//     connects and sends, each step with the time left, so it can overrun
//     the limit (at most by twice the limit);
//   - only http proxies: an https or socks proxy is an error.
//
// Error texts (the OsError's message is `<Method> "<url>": <detail>`, then
// WinHTTP's code and text in parentheses; "proxyconnect tcp: " goes before
// the dial texts when a proxy was used):
//   12007 NAME_NOT_RESOLVED        dial tcp: lookup <host or proxy>: no such host
//   12029 CANNOT_CONNECT           dial tcp <host:port>: connect: connection refused
//   12002 TIMEOUT                  past the deadline: context deadline exceeded (Client.Timeout
//                                    exceeded while awaiting headers) i/o timeout, or ... (Client.Timeout
//                                    or context cancellation while reading body) i/o timeout;
//                                  while connecting: dial tcp <host:port>: i/o timeout;
//                                  else: read tcp <host:port>: i/o timeout
//   12030 CONNECTION_ERROR, 10054  read tcp <host:port>: wsarecv: An existing connection was forcibly
//                                    closed by the remote host.
//   10053 WSAECONNABORTED          read tcp <host:port>: wsarecv: An established connection was aborted
//                                    by the software in your host machine.
//   10061, 10060                   as 12029 and 12002
//   12152 INVALID_SERVER_RESPONSE  EOF
//   12175 SECURE_FAILURE, 12045, 12038, 12037, 12169, 12170, 12057, 12179
//                                  tls: failed to verify certificate: x509: certificate signed by
//                                    unknown authority | certificate is not valid for <host> |
//                                    certificate has expired or is not yet valid | certificate is not valid
//   12157 SECURE_CHANNEL_ERROR     (what Wine gives for an untrusted certificate, and for a CONNECT that
//                                    the proxy refuses) tls: failed to verify certificate: x509: the
//                                    secure channel could not be set up; through a proxy:
//                                    proxyconnect tcp: the proxy refused the tunnel or the TLS set-up failed
//   a redirect past max_redirects  stopped after <max_redirects> redirects (the URL shown is the Location)
//   12156 REDIRECT_FAILED          the same
//   12005, 12006                   invalid URL / unsupported protocol scheme
//   anything else                  WinHTTP's text
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "platform/http.h"
#include "platform/http_env_proxy.h"
#include "platform/http_internal.h"
#include "platform/http_system_proxy.h"
#include "platform/thread.h"
#include "platform/win32/stop_wait_win.h"
#include "platform/win32/wide.h"

namespace platform::http {
namespace {

using internal::HeaderTrim;
using internal::NamedPlan;
using internal::ProxyPlan;
using win32::Utf8ToWide;
using win32::WideToUtf8;
using Clock = std::chrono::steady_clock;

// Socket errors that WinHTTP (Wine's in particular) passes on as they are.
constexpr DWORD kWsaConnectionAborted = 10053;  // WSAECONNABORTED
constexpr DWORD kWsaConnectionReset = 10054;    // WSAECONNRESET
constexpr DWORD kWsaTimedOut = 10060;           // WSAETIMEDOUT
constexpr DWORD kWsaConnectionRefused = 10061;  // WSAECONNREFUSED

// WINHTTP_OPTION_TCP_KEEPALIVE and its value (mstcpip.h's tcp_keepalive).
constexpr DWORD kOptionTcpKeepAlive = 152;
struct TcpKeepAlive {
  ULONG onoff;
  ULONG keepalivetime;
  ULONG keepaliveinterval;
};

struct HandleCloser {
  void operator()(void* handle) const {
    if (handle != nullptr) WinHttpCloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// WinHTTP's own text for `code` (its messages live in winhttp.dll).
std::string WinHttpMessage(DWORD code) {
  HMODULE module = GetModuleHandleW(L"winhttp.dll");
  for (DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), static_cast<DWORD>(0)}) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   module, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n != 0 && text != nullptr) {
      std::string message = WideToUtf8(std::wstring_view(text, n));
      LocalFree(text);
      while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' ')) message.pop_back();
      return message;
    }
  }
  // Wine's winhttp.dll has no message texts: Windows' own for the usual ones.
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server response could not be parsed";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "An error occurred in the secure channel support";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "The certificate authority is invalid or incorrect";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "The redirection failed";
    default: return "error " + std::to_string(code);
  }
}

std::string QueryString(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::string();
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::string();
  }
  return WideToUtf8(std::wstring_view(buffer.data(), size / sizeof(wchar_t)));
}

DWORD QueryNumber(HINTERNET request, DWORD what) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (!WinHttpQueryHeaders(request, what | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &value, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return value;
}

enum class Phase { kConnecting, kAwaitingHeaders, kBody };

// What one request learnt on the way (the status callback fills in the
// certificate failure).
struct Attempt {
  DWORD secure_flags = 0;
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr && length >= sizeof(DWORD)) {
    reinterpret_cast<Attempt*>(context)->secure_flags |= *static_cast<DWORD*>(info);
  }
}

// What a transport does, shared with the exchanges it has under way (an
// exchange given up for its stop may still be finishing).
class Exchanger {
 public:
  explicit Exchanger(const TransportConfig& config) : config_(config) {}

  Result<Response> Do(const Request& request) {
    const bool has_deadline = config_.timeout_ms > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(0, config_.timeout_ms));

    // Redirects are followed here, not by WinHTTP (Wine keeps the body's
    // length on a POST turned into a GET); each hop chooses its proxy anew.
    if (OsError invalid = CheckRequest(request)) {
      return internal::RequestFailure(OsError::Kind::kInvalidRequest, request, {}, invalid.message);
    }
    Request hop = request;
    if (hop.method.empty()) hop.method = "GET";
    const int limit = std::max(0, config_.max_redirects);
    for (int redirects = 0;; ++redirects) {
      Response response;
      const std::string failure = Exchange(hop, has_deadline, deadline, response);
      if (!failure.empty()) return Fail(request, failure, hop.url);
      std::optional<Request> next = RedirectRequest(hop, response);
      if (!next) return response;
      if (request.stop.stop_requested()) return Fail(request, std::string(kCanceled), hop.url);
      if (redirects >= limit) {
        return Fail(request, "stopped after " + std::to_string(limit) + " redirects", HeaderValue(response.headers, "Location"));
      }
      hop = std::move(*next);
    }
  }

 private:
  // One request and its answer (body read to its end). Empty, or the detail
  // of the failure.
  std::string Exchange(const Request& request, bool has_deadline, Clock::time_point deadline, Response& response) {
    const internal::UrlParts target = internal::SplitUrl(request.url);
    if (!target.ok) return "invalid URL";
    if (target.scheme != "http" && target.scheme != "https") {
      return "unsupported protocol scheme \"" + target.scheme + "\"";
    }
    const ProxyPlan plan = Plan(request.url, target);
    if (!plan.error.empty()) return plan.error;

    DWORD code = 0;
    const std::shared_ptr<void> session = Session(plan.direct ? std::string() : plan.server, code);
    if (!session) return "WinHTTP session: " + WinHttpMessage(code) + Own(code);

    Handle connect(WinHttpConnect(session.get(), Utf8ToWide(target.host).c_str(), static_cast<INTERNET_PORT>(target.port), 0));
    if (!connect) return Describe(GetLastError(), Phase::kConnecting, target, plan, Attempt(), false);

    // Outlives the request handle, which the status callback writes into.
    Attempt attempt;
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (target.scheme == "https") flags |= WINHTTP_FLAG_SECURE;
    Handle handle(WinHttpOpenRequest(connect.get(), Utf8ToWide(request.method).c_str(), Utf8ToWide(target.path).c_str(),
                                     nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!handle) return Describe(GetLastError(), Phase::kConnecting, target, plan, Attempt(), false);
    HINTERNET req = handle.get();
    SetOptions(req, plan, attempt);
    const std::wstring headers = HeaderBlock(request, target, plan);
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(req, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      const DWORD error = GetLastError();
      return "invalid header: " + WinHttpMessage(error) + Own(error);
    }

    // Send, answer a proxy's 407 once with the credentials, and follow
    // WinHTTP's requests to send again.
    bool credentials_given = false;
    for (int round = 0;; ++round) {
      if (request.stop.stop_requested()) return std::string(kCanceled);
      if (!Budget(req, has_deadline, deadline)) return TimeoutText(Phase::kConnecting, target, plan, true);
      void* body = request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data());
      const DWORD length = static_cast<DWORD>(request.body.size());
      if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, length, length, 0)) {
        const DWORD error = GetLastError();
        if (error == ERROR_WINHTTP_RESEND_REQUEST && round < 4) continue;
        return Describe(error, Phase::kConnecting, target, plan, attempt, Past(has_deadline, deadline));
      }
      if (!Budget(req, has_deadline, deadline)) return TimeoutText(Phase::kAwaitingHeaders, target, plan, true);
      if (!WinHttpReceiveResponse(req, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_WINHTTP_RESEND_REQUEST && round < 4) continue;
        return Describe(error, Phase::kAwaitingHeaders, target, plan, attempt, Past(has_deadline, deadline));
      }
      const DWORD status = QueryNumber(req, WINHTTP_QUERY_STATUS_CODE);
      if (status == HTTP_STATUS_PROXY_AUTH_REQ && !credentials_given && !plan.direct && plan.has_user) {
        credentials_given = true;
        const std::wstring user = Utf8ToWide(plan.user);
        const std::wstring password = Utf8ToWide(plan.password);
        if (WinHttpSetCredentials(req, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, user.c_str(), password.c_str(),
                                  nullptr)) {
          continue;
        }
      }
      break;
    }

    response.status_code = static_cast<int>(QueryNumber(req, WINHTTP_QUERY_STATUS_CODE));
    const std::string reason = QueryString(req, WINHTTP_QUERY_STATUS_TEXT);
    response.status = std::to_string(response.status_code) + (reason.empty() ? "" : " " + reason);
    response.proto = QueryString(req, WINHTTP_QUERY_VERSION);
    if (response.proto.empty()) response.proto = "HTTP/1.1";
    response.headers = ParseHeaders(QueryString(req, WINHTTP_QUERY_RAW_HEADERS_CRLF));

    std::vector<char> buffer(64 * 1024);
    for (;;) {
      if (request.stop.stop_requested()) return std::string(kCanceled);
      if (!Budget(req, has_deadline, deadline)) return TimeoutText(Phase::kBody, target, plan, true);
      DWORD read = 0;
      if (!WinHttpReadData(req, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
        return Describe(GetLastError(), Phase::kBody, target, plan, attempt, Past(has_deadline, deadline));
      }
      if (read == 0) break;
      response.body.append(buffer.data(), read);
    }
    return std::string();
  }

  static OsError Fail(const Request& request, const std::string& detail, const std::string& url) {
    return internal::RequestFailure(OsError::Kind::kTransport, request, url, detail);
  }

  static std::string Own(DWORD code) { return " (WinHTTP " + std::to_string(code) + ": " + WinHttpMessage(code) + ")"; }

  static bool Past(bool has_deadline, Clock::time_point deadline) {
    return has_deadline && Clock::now() + std::chrono::milliseconds(20) >= deadline;
  }

  // Gives the next blocking call the time that is left; false when none is.
  bool Budget(HINTERNET req, bool has_deadline, Clock::time_point deadline) const {
    int remaining = -1;  // WinHTTP: wait without end
    if (has_deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      remaining = static_cast<int>(std::min<long long>(left, INT32_MAX));
    }
    int dial = remaining;
    if (config_.dial_timeout_ms > 0) {
      const int own = static_cast<int>(std::min<std::int64_t>(config_.dial_timeout_ms, INT32_MAX));
      dial = remaining < 0 ? own : std::min(own, remaining);
    }
    WinHttpSetTimeouts(req, dial, dial, remaining, remaining);
    // The wait for the response head has a time-out of its own.
    DWORD head = remaining < 0 ? INFINITE : static_cast<DWORD>(remaining);
    WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
    return true;
  }

  std::string TimeoutText(Phase phase, const internal::UrlParts& target, const ProxyPlan& plan, bool past_deadline) const {
    const std::string via = plan.direct ? "" : "proxyconnect tcp: ";
    const std::string peer = plan.direct ? internal::HostPort(target.host, target.port) : plan.server;
    if (past_deadline) {
      if (phase == Phase::kBody) {
        return "context deadline exceeded (Client.Timeout or context cancellation while reading body) i/o timeout";
      }
      return "context deadline exceeded (Client.Timeout exceeded while awaiting headers) i/o timeout";
    }
    if (phase == Phase::kConnecting) return via + "dial tcp " + peer + ": i/o timeout";
    return "read tcp " + internal::HostPort(target.host, target.port) + ": i/o timeout";
  }

  std::string Describe(DWORD code, Phase phase, const internal::UrlParts& target, const ProxyPlan& plan, const Attempt& attempt,
                       bool past_deadline) const {
    const std::string own = Own(code);
    const std::string via = plan.direct ? "" : "proxyconnect tcp: ";
    const std::string peer = plan.direct ? internal::HostPort(target.host, target.port) : plan.server;
    const std::string x509 = "tls: failed to verify certificate: x509: ";
    switch (code) {
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return via + "dial tcp: lookup " + (plan.direct ? target.host : plan.host) + ": no such host" + own;
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return via + "dial tcp " + peer + ": connect: connection refused" + own;
      case ERROR_WINHTTP_TIMEOUT:
        return TimeoutText(phase, target, plan, past_deadline) + own;
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return "read tcp " + internal::HostPort(target.host, target.port) +
               ": wsarecv: An existing connection was forcibly closed by the remote host." + own;
      case kWsaConnectionReset:
        return "read tcp " + internal::HostPort(target.host, target.port) +
               ": wsarecv: An existing connection was forcibly closed by the remote host." + own;
      case kWsaConnectionAborted:
        return "read tcp " + internal::HostPort(target.host, target.port) +
               ": wsarecv: An established connection was aborted by the software in your host machine." + own;
      case kWsaConnectionRefused:
        return via + "dial tcp " + peer + ": connect: connection refused" + own;
      case kWsaTimedOut:
        return TimeoutText(phase, target, plan, past_deadline) + own;
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "EOF" + own;
      case ERROR_WINHTTP_SECURE_INVALID_CA:
        return x509 + "certificate signed by unknown authority" + own;
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        return x509 + "certificate is not valid for " + target.host + own;
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        return x509 + "certificate has expired or is not yet valid" + own;
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
      case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        return x509 + "certificate is not valid" + own;
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: {
        const DWORD f = attempt.secure_flags;
        if (f & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return x509 + "certificate signed by unknown authority" + own;
        if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return x509 + "certificate is not valid for " + target.host + own;
        if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return x509 + "certificate has expired or is not yet valid" + own;
        if (f & (WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT | WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED |
                 WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED | WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE)) {
          return x509 + "certificate is not valid" + own;
        }
        if (code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR && !plan.direct) {
          return "proxyconnect tcp: the proxy refused the tunnel or the TLS set-up failed" + own;
        }
        return x509 + "the secure channel could not be set up" + own;
      }
      case ERROR_WINHTTP_REDIRECT_FAILED:
        return "stopped after " + std::to_string(std::max(0, config_.max_redirects)) + " redirects" + own;
      case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        return "unsupported protocol scheme" + own;
      case ERROR_WINHTTP_INVALID_URL:
        return "invalid URL" + own;
      default:
        return WinHttpMessage(code) + " (WinHTTP " + std::to_string(code) + ")";
    }
  }

  void SetOptions(HINTERNET req, const ProxyPlan& plan, Attempt& attempt) const {
    if (!config_.verify_tls) {
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                    SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
      WinHttpSetOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;  // followed in Do
    WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // No cookies: every request stands alone.
    DWORD disable = WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    if (config_.keep_alive_ms > 0) {
      const ULONG period = static_cast<ULONG>(std::min<std::int64_t>(config_.keep_alive_ms, 0x7fffffff));
      TcpKeepAlive keep_alive{1, period, period};
      WinHttpSetOption(req, kOptionTcpKeepAlive, &keep_alive, sizeof keep_alive);  // not known everywhere: ignored
    }
    if (!plan.direct && plan.has_user) {
      const std::wstring user = Utf8ToWide(plan.user);
      const std::wstring password = Utf8ToWide(plan.password);
      WinHttpSetOption(req, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()), static_cast<DWORD>(user.size()));
      WinHttpSetOption(req, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(password.c_str()),
                       static_cast<DWORD>(password.size()));
    }
    WinHttpSetStatusCallback(req, &OnStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&attempt);
    WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  }

  // The request's headers for WinHTTP. Proxy-Authorization stays only where
  // the proxy is the peer (plain http through a proxy); Content-Length is
  // WinHTTP's; Expect is dropped (WinHTTP does not wait for 100 Continue).
  static std::wstring HeaderBlock(const Request& request, const internal::UrlParts& target, const ProxyPlan& plan) {
    std::string block;
    const bool proxy_is_peer = !plan.direct && target.scheme == "http";
    bool has_proxy_authorization = false;
    for (const auto& [name, value] : request.headers) {
      if (base::EqualFoldAscii(name, "Proxy-Authorization")) {
        if (!proxy_is_peer) continue;
        has_proxy_authorization = true;
      }
      if (base::EqualFoldAscii(name, "Expect") || base::EqualFoldAscii(name, "Content-Length") ||
          base::EqualFoldAscii(name, "Transfer-Encoding")) {
        continue;
      }
      block += name + ": " + value + "\r\n";
    }
    // Plain http through a proxy: the proxy reads the request itself, and
    // its Basic credentials go with it at once (Wine sends none before a
    // 407, and a proxy that closes after its 407 cuts a long body short).
    if (proxy_is_peer && plan.has_user && !has_proxy_authorization) {
      block += "Proxy-Authorization: Basic " + base::Base64Encode(plan.user + ":" + plan.password) + "\r\n";
    }
    return Utf8ToWide(block);
  }

  static Headers ParseHeaders(const std::string& raw) {
    Headers headers;
    std::size_t start = raw.find("\r\n");  // after the status line
    while (start != std::string::npos && start + 2 < raw.size()) {
      start += 2;
      const std::size_t end = raw.find("\r\n", start);
      const std::string line = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
      start = end;
      if (line.empty()) continue;
      if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        headers.back().second += " " + HeaderTrim(line);
        continue;
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      headers.emplace_back(HeaderTrim(std::string_view(line).substr(0, colon)), HeaderTrim(std::string_view(line).substr(colon + 1)));
    }
    return headers;
  }

  ProxyPlan Plan(const std::string& url, const internal::UrlParts& target) {
    switch (config_.proxy.mode) {
      case ProxyConfig::Mode::kNone:
        return ProxyPlan();
      case ProxyConfig::Mode::kFixed: {
        ProxyPlan plan = NamedPlan(config_.proxy.url);
        if (!config_.proxy.user.empty()) {
          plan.has_user = true;
          plan.user = config_.proxy.user;
          plan.password = config_.proxy.password;
        }
        return plan;
      }
      case ProxyConfig::Mode::kEnvironment: {
        const EnvProxyChoice choice = ChooseEnvironmentProxy(ReadProxyEnvironment(), url);
        ProxyPlan plan;
        if (!choice.error.empty()) {
          plan.error = choice.error;
          return plan;
        }
        if (choice.direct) return plan;
        return WithUser(NamedPlan(choice.url), choice);
      }
      case ProxyConfig::Mode::kSystem:
        return SystemPlan(url, target);
    }
    return ProxyPlan();
  }

  static ProxyPlan WithUser(ProxyPlan plan, const EnvProxyChoice& choice) {
    plan.has_user = choice.has_user;
    plan.user = choice.user;
    plan.password = choice.password;
    return plan;
  }

  ProxyPlan SystemPlan(const std::string& url, const internal::UrlParts& target) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie = {};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
      ie = {};
      ie.fAutoDetect = TRUE;  // no settings at all: look for them on the network
    }
    auto take = [](LPWSTR text) {
      std::string out = text != nullptr ? WideToUtf8(text) : std::string();
      if (text != nullptr) GlobalFree(text);
      return out;
    };
    const std::string pac = take(ie.lpszAutoConfigUrl);
    const std::string static_proxy = take(ie.lpszProxy);
    const std::string bypass = take(ie.lpszProxyBypass);

    if (ie.fAutoDetect || !pac.empty()) {
      DWORD code = 0;
      const std::shared_ptr<void> session = Session(std::string(), code);
      if (session) {
        const std::wstring wide_url = Utf8ToWide(url);
        const std::wstring wide_pac = Utf8ToWide(pac);
        WINHTTP_AUTOPROXY_OPTIONS options = {};
        options.fAutoLogonIfChallenged = TRUE;
        if (ie.fAutoDetect) {
          options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
          options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        if (!pac.empty()) {
          options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
          options.lpszAutoConfigUrl = wide_pac.c_str();
        }
        WINHTTP_PROXY_INFO info = {};
        if (WinHttpGetProxyForUrl(session.get(), wide_url.c_str(), &options, &info)) {
          const std::string list = take(info.lpszProxy);
          const std::string info_bypass = take(info.lpszProxyBypass);
          if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return ProxyPlan();
          return internal::ListPlan(list, info_bypass, target);
        }
      }
    }
    return internal::ListPlan(static_proxy, bypass, target);
  }

  // The session for `proxy` ("" = direct), opened at first use.
  std::shared_ptr<void> Session(const std::string& proxy, DWORD& code) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, session] : sessions_) {
      if (name == proxy) return session;
    }
    const std::wstring wide = Utf8ToWide(proxy);
    HINTERNET raw = proxy.empty() ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                                  : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, wide.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
    if (raw == nullptr) {
      code = GetLastError();
      return nullptr;
    }
    std::shared_ptr<void> session(raw, HandleCloser());
    if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
    sessions_.emplace_back(proxy, session);
    return session;
  }

  static constexpr std::size_t kMaxSessions = 8;

  const TransportConfig config_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<void>>> sessions_;  // oldest first
};

// A request that can be stopped runs on a thread of its own, and Do waits
// for it or for the stop's announcement: a synchronous WinHTTP call cannot
// be woken (under Wine closing its handles from another thread does not end
// it either). Given up, the exchange finishes on its thread within its own
// time limits, holding what it uses, or ends with the process.
struct StoppableCall {
  Request request;
  std::shared_ptr<Exchanger> exchanger;
  HANDLE done = nullptr;  // set when `outcome` is there
  Result<Response> outcome;
  ~StoppableCall() {
    if (done != nullptr) CloseHandle(done);
  }
};

DWORD WINAPI RunCall(void* parameter) {
  ReleaseUnusedStack();
  std::shared_ptr<StoppableCall> call = std::move(*static_cast<std::shared_ptr<StoppableCall>*>(parameter));
  delete static_cast<std::shared_ptr<StoppableCall>*>(parameter);
  call->outcome = call->exchanger->Do(call->request);
  SetEvent(call->done);
  return 0;
}

// The stack a call's thread reserves: an exchange needs far less (its body
// buffer is on the heap).
constexpr SIZE_T kCallStackBytes = 256 * 1024;

class WinHttpTransport final : public Transport {
 public:
  explicit WinHttpTransport(const TransportConfig& config) : exchanger_(std::make_shared<Exchanger>(config)) {}

  Result<Response> Do(const Request& request) override {
    if (!request.stop.stop_possible()) return exchanger_->Do(request);
    if (request.stop.stop_requested()) return Canceled(request);
    auto call = std::make_shared<StoppableCall>();
    call->request = request;
    call->exchanger = exchanger_;
    call->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (call->done == nullptr) return exchanger_->Do(request);
    auto* handed = new std::shared_ptr<StoppableCall>(call);
    HANDLE thread =
        CreateThread(nullptr, kCallStackBytes, &RunCall, handed, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
      delete handed;
      return exchanger_->Do(request);  // no thread: the call runs here, to its own limits
    }
    CloseHandle(thread);  // it ends on its own
    auto [finished, error] = platform::internal::WaitForHandleOrStop(call->done, request.stop);
    if (finished) return std::move(call->outcome);
    if (error) {
      // The wait failed: the call is waited for without the stop.
      WaitForSingleObject(call->done, INFINITE);
      return std::move(call->outcome);
    }
    return Canceled(request);
  }

 private:
  static OsError Canceled(const Request& request) {
    return internal::RequestFailure(OsError::Kind::kTransport, request, {}, kCanceled);
  }

  const std::shared_ptr<Exchanger> exchanger_;
};

}  // namespace

namespace internal {

std::unique_ptr<Transport> NewPlatformTransport(const TransportConfig& config) {
  return std::make_unique<WinHttpTransport>(config);
}

}  // namespace internal
}  // namespace platform::http
