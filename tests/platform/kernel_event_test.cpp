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

namespace kernel_event_test {
namespace {

// A name of this run alone, in the global namespace like the stop event's.
std::string UniqueName() {
  std::uint8_t bytes[8] = {};
  std::string error;
  EXPECT_TRUE(platform::SystemRandom().Fill(bytes, sizeof bytes, error)) << error;
  std::string name = "Global\\KmTestEvent-";
  for (const std::uint8_t b : bytes) name += std::to_string(b) + ".";
  return name;
}

class KernelEventTest : public testing::Test {
 protected:
  void SetUp() override {
    name_ = UniqueName();
    const platform::OsError err = platform::SystemKernelEvents().CreateProtected(name_, event_, step_);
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
  platform::EventSecurity security;
  const platform::OsError err = event_->ReadSecurity(security);
  ASSERT_FALSE(err) << err.message;
  // The process's default owner: what tells the manager's own events from another's.
  std::string own;
  ASSERT_FALSE(platform::SystemSecurity().DefaultOwner(own));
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
  std::unique_ptr<platform::KernelEvent> again;
  platform::ProtectedEventStep step = platform::ProtectedEventStep::kDescriptor;
  ASSERT_FALSE(platform::SystemKernelEvents().CreateProtected(name_, again, step));
  EXPECT_TRUE(again->Existed());
  platform::EventSecurity first;
  platform::EventSecurity security;
  ASSERT_FALSE(event_->ReadSecurity(first));
  ASSERT_FALSE(again->ReadSecurity(security));
  EXPECT_EQ(security.owner, first.owner);
  ASSERT_TRUE(security.has_dacl);
  ASSERT_EQ(security.dacl.size(), 2u);
  EXPECT_EQ(security.dacl[0].sid, "S-1-5-18");
  EXPECT_EQ(security.dacl[1].sid, "S-1-5-32-544");
}

TEST_F(KernelEventTest, ASetThroughAModifyHandleEndsTheWait) {
  std::unique_ptr<platform::KernelEvent> modify;
  const platform::OsError err = platform::SystemKernelEvents().OpenForModify(name_, modify);
  ASSERT_FALSE(err) << err.message;
  ASSERT_FALSE(modify->Set());
  // Signalled before the wait: the wait returns at once and takes the signal.
  bool signalled = false;
  EXPECT_FALSE(event_->Wait({}, signalled));
  EXPECT_TRUE(signalled);
  // The modify handle may set, but not read the permissions.
  platform::EventSecurity security;
  const platform::OsError denied = modify->ReadSecurity(security);
  EXPECT_EQ(denied.kind, platform::OsError::Kind::kPermissionDenied) << denied.code << " " << denied.message;
}

TEST_F(KernelEventTest, OpeningAMissingEventIsNotFound) {
  std::unique_ptr<platform::KernelEvent> none;
  const platform::OsError err = platform::SystemKernelEvents().OpenForModify(name_ + "-missing", none);
  EXPECT_EQ(err.kind, platform::OsError::Kind::kNotFound) << err.code << " " << err.message;
  EXPECT_FALSE(none);
}

}  // namespace
TEST_F(KernelEventTest, AStoppableWaitEndsOnTheSignalOrOnAnAnnouncedStop) {
  std::unique_ptr<platform::KernelEvent> modify;
  ASSERT_FALSE(platform::SystemKernelEvents().OpenForModify(name_, modify));
  std::stop_source source;
  bool signalled = false;
  // Set while a stoppable wait is under way: the signal ends it.
  std::thread setter([&] { EXPECT_FALSE(modify->Set()); });
  EXPECT_FALSE(event_->Wait(source.get_token(), signalled));
  setter.join();
  EXPECT_TRUE(signalled);
  // No signal: the announced stop ends it, and says it was not signalled.
  std::thread stopper([&] {
    source.request_stop();
    platform::AnnounceStop();
  });
  EXPECT_FALSE(event_->Wait(source.get_token(), signalled));
  stopper.join();
  EXPECT_FALSE(signalled);
}

}  // namespace kernel_event_test
