// The named proxy of an HTTP client: a plain record, also held as it is by
// the configuration that the clients are built from.
#pragma once

#include <string>
#include <tuple>

#include "lib/fmt/secret.h"
#include "lib/record/record.h"

namespace lib::webClient {

struct ProxySetting {
  std::string IP;  // host name or address; empty: no named proxy
  int Port = 0;
  std::string UserName;
  fmt::Secret Password;  // prints as a mask, never in clear
  std::string Protocol;

  static constexpr auto Fields() {
    using record::Field;
    return std::make_tuple(Field("IP", "IP", &ProxySetting::IP), Field("Port", "Port", &ProxySetting::Port),
                           Field("UserName", "UserName", &ProxySetting::UserName),
                           Field("Password", "Password", &ProxySetting::Password),
                           Field("Protocol", "Protocol", &ProxySetting::Protocol));
  }
};

}  // namespace lib::webClient
