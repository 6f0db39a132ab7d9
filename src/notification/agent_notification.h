// Tamper-action notifications: every administrative action on the manager
// service (a stop through the stop event, a change of its startup type) is
// reported to the agent service with the Windows account that carried it
// out, as a JSON POST to "/agentTamperProtection".
//
//   auto svc = notification::GetAgentNotificationService();
//   lib::errors::Error err = svc->SendATPNotification("main", "Stop", config.EndPointID);
//
// Failures are logged here (code "ErrFailedToProcess") and returned; there is
// one attempt per action, no retry and no queue.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "lib/errors/errors.h"
#include "lib/fmt/fmt.h"
#include "lib/json/json.h"
#include "lib/record/record.h"
#include "lib/runtime/logger/logger.h"
#include "lib/timeutil/timeutil.h"
#include "src/communication/communication.h"
#include "src/conf/conf.h"

namespace notification {

inline constexpr const char* kTamperProtectionPath = "/agentTamperProtection";

// The acting user.
struct CurrentUser {
  std::string UserName;  // DOMAIN\name
  std::string Uid;       // the SID in text form
  std::string Name;      // the display (full) name

  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("UserName", "username", &CurrentUser::UserName),
                           Field("Uid", "uid", &CurrentUser::Uid), Field("Name", "name", &CurrentUser::Name));
  }
};

struct AgentTamperActionPayload {
  std::string ActionType;  // "Stop", "Enable" or "Disable"
  std::string Entity;      // the manager's service name
  std::string EntityType;  // "Service"
  CurrentUser User;

  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("ActionType", "actionType", &AgentTamperActionPayload::ActionType),
                           Field("Entity", "entity", &AgentTamperActionPayload::Entity),
                           Field("EntityType", "entityType", &AgentTamperActionPayload::EntityType),
                           Field("User", "user", &AgentTamperActionPayload::User));
  }
};

// Any record as the action of a notification: written as a nested JSON
// object, printed as the record itself. Empty, it writes null.
class ActionPayloadInterface {
 public:
  ActionPayloadInterface() = default;
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, ActionPayloadInterface>)
      ActionPayloadInterface(T value)  // NOLINT: any record converts
      : held_(std::make_shared<const Held<T>>(std::move(value))) {}

  // The record as one JSON value; an empty text (not JSON, so the writer
  // fails) when it cannot be written.
  std::string MarshalJSON() const { return held_ ? held_->Json() : "null"; }
  void Format(lib::fmt::State& s) const {
    if (held_) {
      held_->Print(s);
    } else {
      lib::fmt::FormatValue(s, nullptr);
    }
  }
  // The record when it is a T, else nullptr.
  template <class T>
  const T* As() const {
    auto held = dynamic_cast<const Held<T>*>(held_.get());
    return held != nullptr ? &held->value : nullptr;
  }

 private:
  struct Holder {
    virtual ~Holder() = default;
    virtual std::string Json() const = 0;
    virtual void Print(lib::fmt::State& s) const = 0;
  };
  template <class T>
  struct Held final : Holder {
    explicit Held(T v) : value(std::move(v)) {}
    std::string Json() const override {
      auto [text, err] = lib::json::Marshal(value);
      return err ? std::string() : text;
    }
    void Print(lib::fmt::State& s) const override { lib::fmt::FormatValue(s, value); }
    T value;
  };
  std::shared_ptr<const Holder> held_;
};

// The document sent.
struct AgentNotificationPayload {
  std::string EndpointID;
  std::string LegacyRegID;
  lib::timeutil::Time InvocationTime;  // UTC
  std::string Action;                  // "AgentTamperProtection"
  ActionPayloadInterface ActionPayload;

  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("EndpointID", "endpointID", &AgentNotificationPayload::EndpointID),
                           Field("LegacyRegID", "legacyRegID", &AgentNotificationPayload::LegacyRegID),
                           Field("InvocationTime", "invocationTimeUTC", &AgentNotificationPayload::InvocationTime),
                           Field("Action", "action", &AgentNotificationPayload::Action),
                           Field("ActionPayload", "actionPayload", &AgentNotificationPayload::ActionPayload));
  }
};

class AgentNotificationService {
 public:
  virtual ~AgentNotificationService() = default;
  // Builds one report of `actionType` by the process's own account and
  // sends it; none when the sender reported success.
  virtual lib::errors::Error SendATPNotification(const std::string& transactionID, const std::string& actionType,
                                                 const std::string& endpointID) = 0;
};

class anImpl final : public AgentNotificationService {
 public:
  anImpl(std::shared_ptr<communication::Service> sender, lib::runtime::logger::Log* logger,
         std::shared_ptr<const conf::Config> shared)
      : comSvc(std::move(sender)), log(logger), config(std::move(shared)) {}

  lib::errors::Error SendATPNotification(const std::string& transactionID, const std::string& actionType,
                                         const std::string& endpointID) override;
  // Logs, serializes and hands the payload to the sender under `actionPath`.
  lib::errors::Error sendAgentNotification(const std::string& transactionID, const std::string& actionPath,
                                           const AgentNotificationPayload& payload);

  const std::shared_ptr<communication::Service> comSvc;
  lib::runtime::logger::Log* const log;
  const std::shared_ptr<const conf::Config> config;
};

// A service over a new sender, the process logger and the shared
// configuration record (the one the caller loaded last).
std::shared_ptr<AgentNotificationService> GetAgentNotificationService();

// The JSON writer of the reports; replaceable as a whole.
extern std::function<std::shared_ptr<const lib::json::SerializerJSON>()> serializer;
// The sender factory of GetAgentNotificationService: a sender over a client
// set of its own (communication::GetService).
extern std::function<std::shared_ptr<communication::Service>()> newSender;

}  // namespace notification
