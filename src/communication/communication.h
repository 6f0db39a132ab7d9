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

#include "lib/errors/errors.h"
#include "lib/fmt/fmt.h"

namespace communication {

struct Payload {
  std::string PathSuffix;  // after the endpoint ID; begins with "/"
  std::string Method;      // "POST"
  std::string Body;        // the whole body, sent complete on every attempt

  // Prints "{/path POST body}", under %+v "{PathSuffix:/path Method:POST
  // Body:body}"; the body as its text, with line breaks, tabs and other
  // control characters written as \n, \r, \t, \xNN so that the log entry
  // stays one line.
  void Format(lib::fmt::State& state) const;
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
