// A random source for tests: hands out scripted bytes in order, or fails
// with a given reason.
//
//   fakes::FakeRandom random;
//   random.Script({0x00, 0x01, ...});
//   base::ScopedOverride installed(platform::RandomFacility, random);  // platform::GetRandom() is `random`
//   random.FailWith("no entropy");          // every Fill fails from now on
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/random.h"

namespace fakes {

class FakeRandom : public platform::Random {
 public:
  // Fills from the script; a request for more bytes than are left fails
  // (with kOutOfBytes) and takes nothing.
  platform::OsError Fill(std::uint8_t* out, std::size_t size) override;

  // Appends bytes to the script.
  void Script(const std::vector<std::uint8_t>& bytes);
  // Every Fill fails with `error` until Succeed().
  void FailWith(std::string error);
  void Succeed();

  // How many bytes of the script are left, and how often Fill was called.
  std::size_t Remaining() const;
  int Calls() const;

  static constexpr const char* kOutOfBytes = "fake random: out of scripted bytes";

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> script_;
  std::size_t next_ = 0;
  std::optional<std::string> failure_;
  int calls_ = 0;
};

}  // namespace fakes
