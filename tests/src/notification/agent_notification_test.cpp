/*
 * Checks what SendATPNotification posts and logs when a tamper-protection action is reported. The
 * call reads the time and the current account through the installed fakes, serializes them with
 * the configured IDs and hands the body to the fake sender. An account that cannot be read is
 * logged and the report still goes out, while a serialization or send failure is returned to the
 * caller. Tests set the clock, account, configuration or serializer first and then call Service(),
 * which builds a new object from the current state.
 */
#include "src/notification/agent_notification.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/installable.h"
#include "tests/fakes/capture_log.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_scm.h"
#include "tests/fakes/fake_security.h"
#include "tests/fakes/fake_sender.h"
#include "tests/fakes/log_lines.h"

namespace notification_test {
namespace {

constexpr const char* kSid = "S-1-5-21-1004336348-1177238915-682003330-1001";

class AgentNotificationTest : public testing::Test {
 protected:
  AgentNotificationTest()
      : clock_installed_(platform::ClockFacility, clock_), security_installed_(platform::SecurityFacility, security_) {
    // Half a second past the default start, so the expected time shows how a fraction is written:
    // .5Z, without trailing zeros.
    clock_.SetNow(fakes::FakeClock::kDefaultStart + 500000000);  // 2024-01-01T00:00:00.5Z
    config_.EndPointID = "ep-0001";
    config_.DCRegID = "dc-0001";
  }

  // Copies config_ and takes the current sender_ at each call, so a test must change either of
  // them before calling this.
  notification::anImpl Service() {
    return notification::anImpl(sender_, &lib::runtime::logger::Get(),
                                std::make_shared<const conf::Config>(config_));
  }
  // Counts error entries under the "main" transaction ID, adding the prefix that these messages
  // share.
  int Errors(const std::string& message) {
    return fakes::CountEntries(log_->Lines(), "main", "ERROR", "ErrFailedToProcess " + message);
  }

  fakes::FakeClock clock_;
  fakes::FakeSecurity security_;
  // The overrides follow the fakes they install, so on teardown they are undone while the fakes
  // still exist.
  base::ScopedOverride<base::Installable<platform::Clock>> clock_installed_;
  base::ScopedOverride<base::Installable<platform::Security>> security_installed_;
  std::shared_ptr<fakes::FakeSender> sender_ = std::make_shared<fakes::FakeSender>();
  conf::Config config_;
  fakes::CaptureProcessLog log_;
  // Overrides the serializer factory with its own current value. This changes nothing by itself,
  // but lets a test assign another factory without it reaching later tests.
  base::ScopedOverride<decltype(notification::serializer)> serializer_kept_{notification::serializer};
};

TEST_F(AgentNotificationTest, DisableByADomainAdministratorIsPostedWithTheAccount) {
  // A returned error converts to true, so false means the report was sent.
  EXPECT_FALSE(Service().SendATPNotification("main", "Disable", "ep-0001"));

  ASSERT_EQ(sender_->Sent().size(), 1u);
  const fakes::SentMessage sent = sender_->Sent()[0];
  EXPECT_EQ(sent.transactionID, "main");
  EXPECT_EQ(sent.payload.PathSuffix, "/agentTamperProtection");
  EXPECT_EQ(sent.payload.Method, "POST");
  // The body is compared whole, so field order, the three-space indent and the final newline all
  // count. The account CORP\admin1 has its backslash doubled by JSON and doubled again by the C++
  // literal.
  EXPECT_EQ(sent.payload.Body,
            "{\n"
            "   \"endpointID\": \"ep-0001\",\n"
            "   \"legacyRegID\": \"dc-0001\",\n"
            "   \"invocationTimeUTC\": \"2024-01-01T00:00:00.5Z\",\n"
            "   \"action\": \"AgentTamperProtection\",\n"
            "   \"actionPayload\": {\n"
            "      \"actionType\": \"Disable\",\n"
            "      \"entity\": \"KestrelhausManager\",\n"
            "      \"entityType\": \"Service\",\n"
            "      \"user\": {\n"
            "         \"username\": \"CORP\\\\admin1\",\n"
            "         \"uid\": \"S-1-5-21-1004336348-1177238915-682003330-1001\",\n"
            "         \"name\": \"First Admin\"\n"
            "      }\n"
            "   }\n"
            "}\n");

  const std::vector<std::string> lines = log_->Lines();
  EXPECT_EQ(fakes::CountEntries(lines, "main", "INFO",
                                "Agent Notification : Sending AgentNotification message for endpoint ep-0001"),
            1);
  // The log shows the same payload as plain values: the backslash is single here, and the time is
  // in a different layout from the one in the body.
  EXPECT_EQ(fakes::CountEntries(lines, "main", "INFO",
                                std::string("Request Payload => {ep-0001 dc-0001 2024-01-01 00:00:00.5 +0000 UTC "
                                            "AgentTamperProtection {Disable KestrelhausManager Service "
                                            "{CORP\\admin1 ") +
                                    kSid + " First Admin}}}"),
            1);
}

TEST_F(AgentNotificationTest, EmptyRegistrationIDAndEmptyNameAreStillWritten) {
  config_.DCRegID.clear();
  security_.account.display_name.clear();
  // The LL suffix is needed, as a day in nanoseconds is 86,400,000,000,000 and would overflow int.
  // The odd remainder checks that nine fractional digits survive.
  clock_.SetNow(fakes::FakeClock::kDefaultStart + 86400LL * 1000000000 + 123456789);

  EXPECT_FALSE(Service().SendATPNotification("main", "Stop", "ep-0001"));

  ASSERT_EQ(sender_->Sent().size(), 1u);
  const std::string body = sender_->Sent()[0].payload.Body;
  // Empty values must appear as empty strings; leaving the key out would fail here.
  EXPECT_NE(body.find("   \"legacyRegID\": \"\",\n"), std::string::npos) << body;
  EXPECT_NE(body.find("         \"name\": \"\"\n"), std::string::npos) << body;
  EXPECT_NE(body.find("   \"invocationTimeUTC\": \"2024-01-02T00:00:00.123456789Z\",\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\"actionType\": \"Stop\""), std::string::npos) << body;
}

TEST_F(AgentNotificationTest, AFailedSendIsLoggedTwiceWithTheSameTextForEveryAction) {
  for (const char* action : {"Stop", "Enable", "Disable"}) {
    SCOPED_TRACE(action);
    // A new capture for each action keeps the expected count at two; entries gathered in log_
    // would add up over the loop.
    fakes::CaptureProcessLog log;
    // Applies to the next send alone, so it has to be set again for each action.
    sender_->FailNext(lib::errors::New("status 503"));

    const lib::errors::Error err = Service().SendATPNotification("main", action, "ep-0001");

    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "status 503");
    const std::vector<std::string> errors = log->Matching(" ERROR  ");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(fakes::CountEntries(errors, "main", "ERROR", "ErrFailedToProcess Communication Failed. Error status 503"),
              1);
    // The outer message says "stop service" whichever action was asked for, so Enable and Disable
    // expect that text too.
    EXPECT_EQ(fakes::CountEntries(
                  errors, "main", "ERROR",
                  "ErrFailedToProcess Failed to send agent notification for stop service, error is status 503"),
              1);
  }
  // sender_ is shared by the three rounds and records failed sends as well, so a retry would raise
  // this count.
  EXPECT_EQ(sender_->Sent().size(), 3u);  // one attempt each
}

TEST_F(AgentNotificationTest, AnAccountThatCannotBeReadInFullIsReportedWithWhatIsKnown) {
  struct Case {
    const char* what;
    platform::Account known;
    const char* user;  // the "user" object as written
  };
  // The first case still knows the SID, which must appear as uid; the second knows nothing, so the
  // three user fields are empty.
  const Case cases[] = {
      {"the name lookup fails", {kSid, "", "", ""},
       "\"user\": {\n         \"username\": \"\",\n         \"uid\": \"S-1-5-21-1004336348-1177238915-682003330-1001\","
       "\n         \"name\": \"\"\n      }"},
      {"not even the token can be read", {},
       "\"user\": {\n         \"username\": \"\",\n         \"uid\": \"\",\n         \"name\": \"\"\n      }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sender = std::make_shared<fakes::FakeSender>();
    // Service() reads sender_, so replacing it here makes each case start with no sent messages.
    sender_ = sender;
    fakes::CaptureProcessLog log;
    // The error and the partial account are given together: the error must be logged while the
    // known fields still reach the body.
    security_.account_error = fakes::OsFailure(1332);
    security_.account_known = c.known;

    // The action was taken already: its report goes out.
    EXPECT_FALSE(Service().SendATPNotification("main", "Stop", "ep-0001"));

    ASSERT_EQ(sender->Sent().size(), 1u);
    const std::string body = sender->Sent()[0].payload.Body;
    EXPECT_NE(body.find(c.user), std::string::npos) << body;
    EXPECT_NE(body.find("\"actionType\": \"Stop\""), std::string::npos) << body;
    EXPECT_EQ(fakes::CountEntries(log->Lines(), "main", "ERROR",
                                  "ErrFailedToProcess Failed to get current user, error is fake failure 1332"),
              1);
    // One error in total shows that the account failure is not followed by a send failure.
    EXPECT_EQ(log->Matching(" ERROR  ").size(), 1u);
  }
}

// Fails in each of its methods with a different text, so the message in the log tells which one
// the notification code called.
class FailingSerializer final : public lib::json::SerializerJSON {
 public:
  lib::errors::Error Write(lib::json::Writer&, const lib::json::Encodable&) const override {
    return lib::errors::New("no writer");
  }
  // The value beside the error is an empty string; a caller that ignored the error would send an
  // empty body.
  lib::errors::Result<std::string> WriteByteStream(const lib::json::Encodable&) const override {
    return {std::string(), lib::errors::New("cannot encode")};
  }
  lib::errors::Error WriteFile(const std::string&, const lib::json::Encodable&) const override {
    return lib::errors::New("no file");
  }
};

TEST_F(AgentNotificationTest, AnUnserializablePayloadIsNotSent) {
  // Must be in place before SendATPNotification runs. The fixture's serializer_kept_ undoes it
  // afterwards.
  notification::serializer = [] { return std::make_shared<const FailingSerializer>(); };

  EXPECT_TRUE(Service().SendATPNotification("main", "Enable", "ep-0001"));

  EXPECT_TRUE(sender_->Sent().empty());
  // Logged where the payload is serialized; the next expectation is the outer entry for the same
  // error, as with a failed send.
  EXPECT_EQ(Errors("serializeMessageFailed : cannot encode Unable to serialize Message"), 1);
  EXPECT_EQ(Errors("Failed to send agent notification for stop service, error is cannot encode"), 1);
}

}  // namespace
}  // namespace notification_test
