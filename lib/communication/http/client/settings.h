// The settings of the HTTP clients, as the manager's configuration holds
// them: the pool and the time-outs (Settings, in the configuration's own
// units, minutes and seconds) and the named proxy (ProxySetting). Settings
// is handed whole from the configuration to the client factory and on to
// the one conversion into a transport's settings (client.h, `transport`);
// a new setting is one field here, its entry in the configuration's field
// table (src/conf/conf.h) and its use in that conversion.
#pragma once

#include <string>
#include <tuple>

#include "lib/fmt/secret.h"
#include "lib/record/record.h"

namespace lib::communication::http::client {

// A named proxy: IP empty names none. The configuration file's record
// (keys "IP", "Port", "UserName", "Password", "Protocol").
struct ProxySetting {
  std::string IP;  // host name or address
  int Port = 0;
  std::string UserName;
  fmt::Secret Password;  // prints as a mask, never in clear
  std::string Protocol;  // the proxy URL's scheme

  static constexpr auto Fields() {
    using record::Field;
    return std::make_tuple(Field("IP", "IP", &ProxySetting::IP), Field("Port", "Port", &ProxySetting::Port),
                           Field("UserName", "UserName", &ProxySetting::UserName),
                           Field("Password", "Password", &ProxySetting::Password),
                           Field("Protocol", "Protocol", &ProxySetting::Protocol));
  }
};

// The pool and the time-outs. No field table of its own: the configuration
// (conf::Config) derives from it, and its table gives these fields their
// keys in the file and their place in the printed configuration.
struct Settings {
  int IdleConnTimeoutMinute = 0;        // 0 = never closed for idleness
  int MaxIdleConns = 0;                 // over all hosts; 0 = no limit
  int MaxIdleConnsPerHost = 0;          // 0 = 2
  int TimeoutMinute = 0;                // whole request; 0 = none
  int DialKeepAliveSecond = 0;          // 0 = TCP keep-alive off
  int DialTimeoutSecond = 0;            // 0 = none of its own
  int ExpectContinueTimeoutSecond = 0;  // 0 = send the body at once
  int TLSHandshakeTimeoutSecond = 0;    // 0 = none
};

}  // namespace lib::communication::http::client
