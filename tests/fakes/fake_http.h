// An HTTP transport for tests: installed as the transport factory for its
// lifetime (the factory it replaced is put back at its end), it records
// every transport built (with its configuration) and every request sent
// (with the configuration of the transport that sent it), and answers as
// scripted: per proxy mode, a queue of answers taken in order, then the
// default answer (200 "200 OK"); or a handler for all.
//
//   fakes::FakeHttp http;
//   http.Script(platform::http::ProxyConfig::Mode::kFixed, {fakes::HttpAnswer::Status(407)});
//   ... code under test sends ...
//   http.Exchanges()[0].request.headers
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/installable.h"
#include "platform/http.h"

namespace fakes {

struct HttpAnswer {
  bool fail = false;
  std::string error;  // the transport error's message when `fail`
  platform::http::Response response;

  // A response with that status; the status line gets the usual reason
  // phrase ("404 Not Found") unless `status` is given.
  static HttpAnswer Status(int code, std::string body = "", std::string status = "");
  // A transport failure with that message.
  static HttpAnswer Failure(std::string message);
};

struct HttpExchange {
  platform::http::TransportConfig config;  // of the transport that sent it
  platform::http::Request request;
};

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string ReasonPhrase(int code);

class FakeHttp {
 public:
  using Mode = platform::http::ProxyConfig::Mode;
  using Handler = std::function<HttpAnswer(const platform::http::TransportConfig&, const platform::http::Request&)>;

  FakeHttp();  // installs itself as the transport factory
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  // Answers for requests through transports of that proxy mode, in order.
  void Script(Mode mode, std::vector<HttpAnswer> answers);
  // The answer when a mode's queue is empty.
  void SetDefault(HttpAnswer answer);
  // Answers every request (queues and default are then unused).
  void SetHandler(Handler handler);

  std::vector<HttpExchange> Exchanges() const;
  std::vector<platform::http::TransportConfig> Transports() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::map<Mode, std::deque<HttpAnswer>> queues;
    HttpAnswer fallback = HttpAnswer::Status(200);
    Handler handler;
    std::vector<HttpExchange> exchanges;
    std::vector<platform::http::TransportConfig> transports;
  };
  class Transport;
  class Factory final : public platform::http::TransportFactory {
   public:
    explicit Factory(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::unique_ptr<platform::http::Transport> New(const platform::http::TransportConfig& config) override;

   private:
    std::shared_ptr<State> state_;
  };
  // Transports keep the state alive: a client built in one test may
  // outlive the fake.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  Factory factory_{state_};
  base::ScopedOverride<base::Installable<platform::http::TransportFactory>> installed_{
      platform::http::TransportFactoryFacility, factory_};
};

}  // namespace fakes
