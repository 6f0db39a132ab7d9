#include "src/notification/agent_notification.h"

#include "platform/security.h"
#include "src/utility/utils_windows.h"

namespace notification {
namespace {

using lib::errors::Error;

constexpr const char* kProcessCode = "ErrFailedToProcess";

// One writer, built on the first call and shared by later ones; the language guards that first
// call against concurrent threads.
std::shared_ptr<const lib::json::SerializerJSON> defaultSerializer() {
  static const auto writer = std::make_shared<const lib::json::serializerJSONImpl>();
  return writer;
}

}  // namespace

std::function<std::shared_ptr<const lib::json::SerializerJSON>()> serializer = defaultSerializer;
// A verb process sends once: the sender has a client set of its own.
std::function<std::shared_ptr<communication::Service>()> newSender = [] {
  return communication::GetService(communication::NewClients());
};

std::shared_ptr<AgentNotificationService> GetAgentNotificationService() {
  return std::make_shared<anImpl>(newSender(), &lib::runtime::logger::Get(), conf::GetConfig());
}

Error anImpl::SendATPNotification(const std::string& transactionID, const std::string& actionType,
                                  const std::string& endpointID) {
  // The action has been taken already: an account that cannot be read in
  // full is reported with what is known of it (its SID, say), never dropped.
  // On a failure the account keeps what was read before it (the SID).
  auto [account, account_err] = lib::errors::FromOs(platform::GetSecurity().CurrentAccount());
  if (Error err = account_err) {
    log->Error(transactionID, kProcessCode, "Failed to get current user, error is %+v", err);
  }

  AgentTamperActionPayload action;
  action.ActionType = actionType;
  action.Entity = utility::kManagerServiceName;
  action.EntityType = "Service";
  action.User = CurrentUser{account.qualified_name, account.sid, account.display_name};

  AgentNotificationPayload payload;
  payload.EndpointID = endpointID;
  payload.LegacyRegID = config ? config->DCRegID : std::string();
  payload.InvocationTime = lib::timeutil::Now();  // always UTC
  payload.Action = "AgentTamperProtection";
  payload.ActionPayload = std::move(action);

  if (Error err = sendAgentNotification(transactionID, kTamperProtectionPath, payload)) {
    log->Error(transactionID, kProcessCode, "Failed to send agent notification for stop service, error is %+v", err);
    return err;
  }
  return Error();
}

Error anImpl::sendAgentNotification(const std::string& transactionID, const std::string& actionPath,
                                    const AgentNotificationPayload& payload) {
  log->Info(transactionID, "Agent Notification : Sending AgentNotification message for endpoint %s",
            payload.EndpointID);
  log->Info(transactionID, "Request Payload => %v", payload);
  auto [body, err] = serializer()->WriteByteStream(payload);
  // A payload that cannot be written is not sent at all, unlike the monitors' start-up failure
  // reports, which go out with an empty body.
  if (err) {
    log->Error(transactionID, kProcessCode, "serializeMessageFailed : %v Unable to serialize Message", err);
    return err;
  }
  if (Error sendErr = comSvc->Send(transactionID, communication::Payload{actionPath, "POST", std::move(body)})) {
    log->Error(transactionID, kProcessCode, "Communication Failed. Error %v", sendErr);
    return sendErr;
  }
  return Error();
}

}  // namespace notification
