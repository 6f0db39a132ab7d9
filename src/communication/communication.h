// The agent service sender: the one road by which the manager talks to the
// agent service. A caller hands over a message (a path under the endpoint's
// URL, a method and a JSON body); the sender loads the configuration
// afresh, settles the proxy, and tries up to three routes in order — the
// configured proxy (when there is one), a direct connection, and the
// current user's Internet proxy settings. Only status 200 is success.
//
//   std::shared_ptr<communication::Service> sender = communication::GetService();
//   lib::errors::Error err = sender->Send(txID, {"/agentStartupFailure", "POST", body});
//
// Every sender of the process shares the same three HTTP clients, built
// once at the first send from that send's configuration.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "lib/errors/errors.h"
#include "lib/record/record.h"

namespace communication {

struct Payload {
  std::string PathSuffix;  // after the endpoint ID; begins with "/"
  std::string Method;      // "POST"
  std::string Body;        // the whole body, sent complete on every attempt

  // Printed field by field, the body as its text.
  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("PathSuffix", "PathSuffix", &Payload::PathSuffix),
                           Field("Method", "Method", &Payload::Method), Field("Body", "Body", &Payload::Body));
  }
};

class Service {
 public:
  virtual ~Service() = default;
  // Sends the message; none when the final answer was 200. The transaction
  // ID only goes into the log lines. Safe to call from several tasks at once.
  virtual lib::errors::Error Send(const std::string& transactionID, const Payload& payload) = 0;
};

// A new sender with the standard client factory and the process logger.
std::shared_ptr<Service> GetService();

}  // namespace communication
