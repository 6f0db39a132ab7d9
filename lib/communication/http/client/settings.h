// The settings of the HTTP clients, as the manager's configuration holds
// them: the pool and the time-outs (Settings, in the configuration's own
// units, minutes and seconds) and the named proxy (ProxySetting). Settings
// is handed whole from the configuration to the client factory and on to
// the one conversion into a transport's settings (client.h, `transport`);
// a new setting is one field here, its entry in the field table here and
// its use in that conversion.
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

// The pool and the time-outs, under the configuration file's keys (top
// level keys of the file: the configuration's table takes this one whole).
struct Settings {
  int IdleConnTimeoutMinute = 0;        // 0 = never closed for idleness
  int MaxIdleConns = 0;                 // over all hosts; 0 = no limit
  int MaxIdleConnsPerHost = 0;          // 0 = 2
  int TimeoutMinute = 0;                // whole request; 0 = none
  int DialKeepAliveSecond = 0;          // 0 = TCP keep-alive off
  int DialTimeoutSecond = 0;            // 0 = none of its own
  int ExpectContinueTimeoutSecond = 0;  // 0 = send the body at once
  int TLSHandshakeTimeoutSecond = 0;    // 0 = none

  static constexpr auto Fields() {
    using record::Field;
    return std::make_tuple(
        Field("IdleConnTimeoutMinute", "IdleConnTimeoutMinute", &Settings::IdleConnTimeoutMinute),
        Field("MaxIdleConns", "MaxIdleConns", &Settings::MaxIdleConns),
        Field("MaxIdleConnsPerHost", "MaxIdleConnsPerHost", &Settings::MaxIdleConnsPerHost),
        Field("TimeoutMinute", "TimeoutMinute", &Settings::TimeoutMinute),
        Field("DialKeepAliveSecond", "DialKeepAliveSecond", &Settings::DialKeepAliveSecond),
        Field("DialTimeoutSecond", "DialTimeoutSecond", &Settings::DialTimeoutSecond),
        Field("ExpectContinueTimeoutSecond", "ExpectContinueTimeoutSecond", &Settings::ExpectContinueTimeoutSecond),
        Field("TLSHandshakeTimeoutSecond", "TLSHandshakeTimeoutSecond", &Settings::TLSHandshakeTimeoutSecond));
  }
};

}  // namespace lib::communication::http::client
