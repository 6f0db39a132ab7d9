#include "platform/kernel_event.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/security.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kernel_event_test {
namespace {

// A name of this run alone, in the global namespace like the stop event's.
std::string UniqueName() {
  std::uint8_t bytes[8] = {};
  const platform::OsError error = platform::SystemRandom().Fill(bytes, sizeof bytes);
  EXPECT_FALSE(error) << error.message;
  std::string name = "Global\\KmTestEvent-";
  for (const std::uint8_t b : bytes) name += std::to_string(b) + ".";
  return name;
}

class KernelEventTest : public testing::Test {
 protected:
  void SetUp() override {
    name_ = UniqueName();
    auto [created, err] = platform::SystemKernelEvents().CreateProtected(name_);
    event_ = std::move(created.event);
    step_ = created.failed_at;
    if (err && err.code == ENOSYS && step_ == platform::ProtectedEventStep::kCreate) {
      GTEST_SKIP() << "no named kernel events here: " << err.message;
    }
    ASSERT_FALSE(err) << err.code << " " << err.message;
    ASSERT_TRUE(event_);
  }

  std::string name_;
  std::unique_ptr<platform::KernelEvent> event_;
  platform::ProtectedEventStep step_ = platform::ProtectedEventStep::kNone;
};

TEST_F(KernelEventTest, ItsDaclGrantsAllAccessToExactlyLocalSystemAndAdministrators) {
  EXPECT_FALSE(event_->Existed());
  EXPECT_EQ(step_, platform::ProtectedEventStep::kNone);
  const auto [security, err] = event_->ReadSecurity();
  ASSERT_FALSE(err) << err.message;
  // The process's default owner: what tells the manager's own events from another's.
  const auto [own, owner_err] = platform::SystemSecurity().DefaultOwner();
  ASSERT_FALSE(owner_err);
  EXPECT_FALSE(own.empty());
  EXPECT_EQ(security.owner, own);
  ASSERT_TRUE(security.has_dacl);
  ASSERT_EQ(security.dacl.size(), 2u);
  EXPECT_EQ(security.dacl[0].sid, "S-1-5-18");
  EXPECT_EQ(security.dacl[1].sid, "S-1-5-32-544");
  for (const platform::AccessEntry& entry : security.dacl) {
    EXPECT_EQ(entry.kind, platform::AccessEntry::Kind::kAllowed) << entry.sid;
    EXPECT_TRUE(entry.all_access) << entry.sid << " mask " << entry.mask;
  }
}

TEST_F(KernelEventTest, AnExistingEventIsOpenedUnchangedWithItsOwnerAndDacl) {
  auto [again, err] = platform::SystemKernelEvents().CreateProtected(name_);
  ASSERT_FALSE(err);
  EXPECT_EQ(again.failed_at, platform::ProtectedEventStep::kNone);
  EXPECT_TRUE(again.event->Existed());
  const auto [first, first_err] = event_->ReadSecurity();
  const auto [security, security_err] = again.event->ReadSecurity();
  ASSERT_FALSE(first_err);
  ASSERT_FALSE(security_err);
  EXPECT_EQ(security.owner, first.owner);
  ASSERT_TRUE(security.has_dacl);
  ASSERT_EQ(security.dacl.size(), 2u);
  EXPECT_EQ(security.dacl[0].sid, "S-1-5-18");
  EXPECT_EQ(security.dacl[1].sid, "S-1-5-32-544");
}

TEST_F(KernelEventTest, ASetThroughAModifyHandleEndsTheWait) {
  auto [modify, err] = platform::SystemKernelEvents().OpenForModify(name_);
  ASSERT_FALSE(err) << err.message;
  ASSERT_FALSE(modify->Set());
  // Signalled before the wait: the wait returns at once and takes the signal.
  const auto [signalled, wait_err] = event_->Wait({});
  EXPECT_FALSE(wait_err);
  EXPECT_TRUE(signalled);
  // The modify handle reads the owner and DACL too: whose the event is can
  // be told before it is set.
  const auto [security, security_err] = modify->ReadSecurity();
  ASSERT_FALSE(security_err) << security_err.code << " " << security_err.message;
  const auto [created, created_err] = event_->ReadSecurity();
  ASSERT_FALSE(created_err);
  EXPECT_EQ(security.owner, created.owner);
  ASSERT_EQ(security.dacl.size(), 2u);
  EXPECT_EQ(security.dacl[1].sid, "S-1-5-32-544");
}

TEST_F(KernelEventTest, OpeningAMissingEventIsNotFound) {
  const auto [none, err] = platform::SystemKernelEvents().OpenForModify(name_ + "-missing");
  EXPECT_EQ(err.kind, platform::OsError::Kind::kNotFound) << err.code << " " << err.message;
  EXPECT_FALSE(none);
}

#ifdef _WIN32
// A mutex, a semaphore or a section that holds the name: neither the create
// nor the open gets an event, and the error says why.
TEST(KernelEventNameTest, ANameHeldByAnotherTypeOfObjectIsWrongType) {
  struct Case {
    const char* what;
    HANDLE (*make)(const wchar_t* name);
  };
  const Case cases[] = {
      {"mutex", [](const wchar_t* name) { return CreateMutexW(nullptr, FALSE, name); }},
      {"semaphore", [](const wchar_t* name) { return CreateSemaphoreW(nullptr, 0, 1, name); }},
      {"section",
       [](const wchar_t* name) {
         return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName();
    const std::wstring wide(name.begin(), name.end());  // ASCII
    HANDLE holder = c.make(wide.c_str());
    ASSERT_NE(holder, nullptr) << GetLastError();

    auto [created, err] = platform::SystemKernelEvents().CreateProtected(name);
    EXPECT_EQ(err.kind, platform::OsError::Kind::kWrongType) << err.code << " " << err.message;
    EXPECT_EQ(created.failed_at, platform::ProtectedEventStep::kCreate);
    EXPECT_FALSE(created.event);
    const auto [opened, open_err] = platform::SystemKernelEvents().OpenForModify(name);
    EXPECT_EQ(open_err.kind, platform::OsError::Kind::kWrongType) << open_err.code << " " << open_err.message;
    EXPECT_FALSE(opened);

    // Once the holder is gone the name is free for the event.
    CloseHandle(holder);
    auto [own, own_err] = platform::SystemKernelEvents().CreateProtected(name);
    EXPECT_FALSE(own_err) << own_err.code << " " << own_err.message;
    ASSERT_TRUE(own.event);
    EXPECT_FALSE(own.event->Existed());
  }
}
#endif

}  // namespace
TEST_F(KernelEventTest, AStoppableWaitEndsOnTheSignalOrOnAnAnnouncedStop) {
  auto [modify, err] = platform::SystemKernelEvents().OpenForModify(name_);
  ASSERT_FALSE(err);
  std::stop_source source;
  // Set while a stoppable wait is under way: the signal ends it.
  std::thread setter([&modify = modify] { EXPECT_FALSE(modify->Set()); });
  auto [signalled, wait_err] = event_->Wait(source.get_token());
  EXPECT_FALSE(wait_err);
  setter.join();
  EXPECT_TRUE(signalled);
  // No signal: the announced stop ends it, and says it was not signalled.
  std::thread stopper([&] {
    source.request_stop();
    platform::AnnounceStop();
  });
  const auto stopped = event_->Wait(source.get_token());
  stopper.join();
  EXPECT_FALSE(stopped.error());
  EXPECT_FALSE(stopped.value());
}

}  // namespace kernel_event_test
