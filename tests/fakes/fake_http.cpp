#include "tests/fakes/fake_http.h"

#include <utility>

namespace fakes {

std::string ReasonPhrase(int code) {
  static const std::map<int, std::string> kPhrases = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {407, "Proxy Authentication Required"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kPhrases.find(code);
  return it == kPhrases.end() ? std::string() : it->second;
}

HttpAnswer HttpAnswer::Status(int code, std::string body, std::string status) {
  HttpAnswer a;
  a.response.status_code = code;
  // Status(404) gives "404 Not Found"; a code outside the table, such as 418, gives "418 " with a
  // trailing space.
  a.response.status = status.empty() ? std::to_string(code) + " " + ReasonPhrase(code) : std::move(status);
  a.response.proto = "HTTP/1.1";
  a.response.body = std::move(body);
  return a;
}

HttpAnswer HttpAnswer::Failure(std::string message) {
  HttpAnswer a;
  a.fail = true;
  a.error = std::move(message);
  return a;
}

class FakeHttp::Transport final : public platform::http::Transport {
 public:
  Transport(std::shared_ptr<State> state, platform::http::TransportConfig config)
      : state_(std::move(state)), config_(std::move(config)) {}

  platform::Result<platform::http::Response> Do(const platform::http::Request& request) override {
    HttpAnswer answer;
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->exchanges.push_back({config_, request});
      handler = state_->handler;
      if (!handler) {
        std::deque<HttpAnswer>& queue = state_->queues[config_.proxy.mode];
        if (queue.empty()) {
          answer = state_->fallback;
        } else {
          answer = queue.front();
          queue.pop_front();
        }
      }
    }
    if (handler) answer = handler(config_, request);  // outside the lock: it may block
    if (answer.fail) return platform::OsError{platform::OsError::Kind::kTransport, 0, answer.error};
    return answer.response;
  }

 private:
  std::shared_ptr<State> state_;
  const platform::http::TransportConfig config_;
};

FakeHttp::FakeHttp() = default;

std::unique_ptr<platform::http::Transport> FakeHttp::Factory::New(const platform::http::TransportConfig& config) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->transports.push_back(config);
  }
  return std::make_unique<Transport>(state_, config);
}

void FakeHttp::Script(Mode mode, std::vector<HttpAnswer> answers) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Appends, so repeated calls for one mode extend its queue: after a 407 and then a 200, the
  // third request gets the fallback.
  for (HttpAnswer& a : answers) state_->queues[mode].push_back(std::move(a));
}

void FakeHttp::SetDefault(HttpAnswer answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->fallback = std::move(answer);
}

void FakeHttp::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->handler = std::move(handler);
}

std::vector<HttpExchange> FakeHttp::Exchanges() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->exchanges;
}

std::vector<platform::http::TransportConfig> FakeHttp::Transports() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->transports;
}

}  // namespace fakes
