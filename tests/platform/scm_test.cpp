#include "platform/scm.h"

#include <gtest/gtest.h>

#include "platform/host.h"

namespace platform {
namespace {

constexpr char kNotAvailable[] = "service control manager not available on this platform";

// The Windows build runs under a real SCM (Windows', or Wine's); the host
// build has none.
bool HasScm() { return PathSeparator() == '\\'; }

// A handler that must never run: without an SCM the runner fails first.
// (That the dispatcher outside Windows' SCM fails with 1063 is checked by the
// end-to-end scenarios: under Wine it first waits up to 10 s for the pipe of
// the service the SCM started last.)
class NeverRunHandler final : public ServiceHandler {
 public:
  Exit Execute(const std::vector<std::string>&, ControlRequests&, StatusReports&) override {
    ++runs;
    return Exit{};
  }
  int runs = 0;
};

TEST(ScmTest, WithoutAnScmEveryCallSaysSo) {
  if (HasScm()) GTEST_SKIP() << "this build has an SCM";
  const auto [connection, connect] = SystemServiceControlManager().Connect();
  EXPECT_EQ(connect.kind, OsError::Kind::kOther);
  EXPECT_EQ(connect.message, kNotAvailable);
  EXPECT_EQ(connection, nullptr);

  NeverRunHandler handler;
  const OsError run = RunAsService("KestrelhausManager", handler);
  EXPECT_EQ(run.kind, OsError::Kind::kOther);
  EXPECT_EQ(run.message, kNotAvailable);
  EXPECT_EQ(handler.runs, 0);
}

TEST(ScmTest, UnknownServiceCannotBeOpened) {
  if (!HasScm()) GTEST_SKIP() << "no SCM in this build";
  const auto [connection, connect] = SystemServiceControlManager().Connect();
  ASSERT_FALSE(connect) << connect.code << " " << connect.message;
  ASSERT_NE(connection, nullptr);

  const auto [service, open] = connection->OpenService("KmNoSuchService-7f3a");
  EXPECT_EQ(open.kind, OsError::Kind::kOther);
  EXPECT_EQ(open.code, 1060);  // ERROR_SERVICE_DOES_NOT_EXIST
  EXPECT_FALSE(open.message.empty());
  EXPECT_EQ(service, nullptr);
}

TEST(ScmTest, StateOfABuiltInServiceIsRead) {
  if (!HasScm()) GTEST_SKIP() << "no SCM in this build";
  // Plug and Play starts with the system, on Windows and in a Wine prefix.
  const auto [connection, connect] = SystemServiceControlManager().Connect();
  ASSERT_FALSE(connect);
  const auto [service, open] = connection->OpenService("PlugPlay");
  ASSERT_FALSE(open) << open.code << " " << open.message;
  const auto [state, query] = service->QueryState();
  ASSERT_FALSE(query) << query.code << " " << query.message;
  EXPECT_TRUE(state == kServiceRunning || state == kServiceStartPending) << state;
}

}  // namespace
}  // namespace platform
