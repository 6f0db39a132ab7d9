/*
 * Serves bytes from a script through a cursor, next_, that a successful Fill moves forward and
 * Script leaves alone, so bytes added later follow those still unread. One mutex guards script,
 * cursor, failure and counter.
 */
#include "tests/fakes/fake_random.h"

#include <algorithm>
#include <utility>

namespace fakes {

platform::OsError FakeRandom::Fill(std::uint8_t* out, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_;
  // A set failure wins over the script and leaves the cursor alone, so after Succeed the bytes go
  // on where they stopped.
  if (failure_) return platform::OsError{platform::OsError::Kind::kOther, 0, *failure_};
  // next_ never passes the script's size, so the subtraction cannot wrap: with 10 bytes scripted
  // and 8 taken, a request for 3 fails and 2 remain.
  if (size > script_.size() - next_) return platform::OsError{platform::OsError::Kind::kOther, 0, kOutOfBytes};
  std::copy_n(script_.begin() + static_cast<std::ptrdiff_t>(next_), size, out);
  next_ += size;
  return {};
}

void FakeRandom::Script(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.insert(script_.end(), bytes.begin(), bytes.end());
}

void FakeRandom::FailWith(std::string error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = std::move(error);
}

void FakeRandom::Succeed() {
  std::lock_guard<std::mutex> lock(mutex_);
  failure_.reset();
}

std::size_t FakeRandom::Remaining() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_.size() - next_;
}

int FakeRandom::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

}  // namespace fakes
