#include "platform/kernel_event.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/random.h"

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
  std::vector<platform::AccessEntry> dacl;
  const platform::OsError err = event_->ReadDacl(dacl);
  ASSERT_FALSE(err) << err.message;
  ASSERT_EQ(dacl.size(), 2u);
  EXPECT_EQ(dacl[0].sid, "S-1-5-18");
  EXPECT_EQ(dacl[1].sid, "S-1-5-32-544");
  for (const platform::AccessEntry& entry : dacl) {
    EXPECT_TRUE(entry.allowed) << entry.sid;
    EXPECT_TRUE(entry.all_access) << entry.sid << " mask " << entry.mask;
  }
}

TEST_F(KernelEventTest, AnExistingEventIsOpenedUnchanged) {
  std::unique_ptr<platform::KernelEvent> again;
  platform::ProtectedEventStep step = platform::ProtectedEventStep::kDescriptor;
  ASSERT_FALSE(platform::SystemKernelEvents().CreateProtected(name_, again, step));
  EXPECT_TRUE(again->Existed());
  std::vector<platform::AccessEntry> dacl;
  ASSERT_FALSE(again->ReadDacl(dacl));
  ASSERT_EQ(dacl.size(), 2u);
  EXPECT_EQ(dacl[0].sid, "S-1-5-18");
  EXPECT_EQ(dacl[1].sid, "S-1-5-32-544");
}

TEST_F(KernelEventTest, ASetThroughAModifyHandleEndsTheWait) {
  std::unique_ptr<platform::KernelEvent> modify;
  const platform::OsError err = platform::SystemKernelEvents().OpenForModify(name_, modify);
  ASSERT_FALSE(err) << err.message;
  ASSERT_FALSE(modify->Set());
  // Signalled before the wait: the wait returns at once and takes the signal.
  EXPECT_FALSE(event_->Wait());
  // The modify handle may set, but not read the permissions.
  std::vector<platform::AccessEntry> dacl;
  const platform::OsError denied = modify->ReadDacl(dacl);
  EXPECT_EQ(denied.kind, platform::OsError::Kind::kPermissionDenied) << denied.code << " " << denied.message;
}

TEST_F(KernelEventTest, OpeningAMissingEventIsNotFound) {
  std::unique_ptr<platform::KernelEvent> none;
  const platform::OsError err = platform::SystemKernelEvents().OpenForModify(name_ + "-missing", none);
  EXPECT_EQ(err.kind, platform::OsError::Kind::kNotFound) << err.code << " " << err.message;
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace kernel_event_test
