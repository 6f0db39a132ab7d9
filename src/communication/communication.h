// The agent service sender: the one road by which the manager talks to the
// agent service. A caller hands over a message (a path under the endpoint's
// URL, a method and a JSON body); the sender loads the configuration
// afresh, settles the proxy, and tries up to three routes in order — the
// configured proxy (when there is one), a direct connection, and the
// current user's Internet proxy settings. Only status 200 is success.
//
//   std::shared_ptr<communication::Clients> clients = communication::NewClients();
//   std::shared_ptr<communication::Service> sender = communication::GetService(clients);
//   lib::errors::Error err = sender->Send(txID, {"/agentStartupFailure", "POST", body});
//
// The three HTTP clients belong to a client set that the senders share:
// built once, at the first send of any sender over the set, from that
// send's configuration. Its owner makes the set and hands it to every
// sender that is to share the clients' connections (the service host one
// set per run for all its senders; a verb process one of its own).
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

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

// The HTTP clients that the senders over it share, with the circuit
// breakers they run under (communication_impl.h has its parts).
struct Clients;

// A new set, nothing built yet.
std::shared_ptr<Clients> NewClients();

// A new sender over `clients`, with the standard client factory (under the
// set's breakers) and the process logger.
std::shared_ptr<Service> GetService(std::shared_ptr<Clients> clients);

// The stop of every send of the process: once `stop` is requested, a send
// under way is cut short (its transport gives up at once), no further route
// is tried, and a send that begins afterwards sends nothing. The service
// host gives its supervisor's token when it starts; without one (the
// verbs) a send runs to its routes' own time limits.
void SetStopToken(std::stop_token stop);

// `text` as one segment of a URL path: every byte but the unreserved
// letters, digits and "-._~" percent-encoded (upper-case hex), and a
// segment of dots alone ("." or "..") with its dots encoded too, so that
// nothing in it can move the path, begin a query or a fragment, or be
// decoded into a separator by the server.
std::string PathSegment(std::string_view text);

}  // namespace communication
