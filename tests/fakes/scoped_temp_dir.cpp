/*
 * Builds a random folder name, joins it to the system's temporary folder and creates it, throwing
 * if either step fails. Paths are kept as UTF-8 in std::string and turned into fs::path for each
 * file system call.
 */
#include "tests/fakes/scoped_temp_dir.h"

#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

namespace fakes {
namespace {

namespace fs = std::filesystem;

constexpr char kSeparator = static_cast<char>(fs::path::preferred_separator);

fs::path FromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

}  // namespace

ScopedTempDir::ScopedTempDir(std::string_view prefix) {
  std::random_device random;
  std::string name(prefix);
  name += '-';
  for (int i = 0; i < 4; ++i) {
    // The low 16 bits of each word give four hex digits, highest first: 0x1a2b adds "1a2b". Four
    // words make the 16 digits.
    const unsigned word = random();
    for (int shift = 12; shift >= 0; shift -= 4) name += "0123456789abcdef"[(word >> shift) & 0xf];
  }
  std::error_code ec;
  const std::u8string base = fs::temp_directory_path(ec).u8string();
  if (ec) throw std::runtime_error("no temporary folder: " + ec.message());
  path_.assign(base.begin(), base.end());
  while (!path_.empty() && (path_.back() == '/' || path_.back() == kSeparator)) path_.pop_back();
  path_ += kSeparator;
  path_ += name;
  // A name that exists already is not taken over.
  if (!fs::create_directory(FromUtf8(path_), ec) || ec) {
    // create_directory returns false with no error when the folder exists already, so that case
    // needs a text of its own.
    throw std::runtime_error("cannot make the temporary folder " + path_ + ": " +
                             (ec ? ec.message() : std::string("it exists")));
  }
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, which would end the program
  // in a destructor.
  fs::remove_all(FromUtf8(path_), ignored);
}

std::string ScopedTempDir::Path(std::string_view name) const {
  std::string path = path_;
  path += kSeparator;
  path += name;
  return path;
}

}  // namespace fakes
