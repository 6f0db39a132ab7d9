/*
 * Checks one folder's life: two with the same prefix differ, the first starts empty under its
 * prefix, and it is gone with its nested content once the scope ends.
 */
#include "tests/fakes/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace scoped_temp_dir_test {

namespace fs = std::filesystem;

fs::path FromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

TEST(ScopedTempDir, EachIsFreshAndEmptyAndGoesWithAllItHolds) {
  // Outlives the inner scope, so the path can still be checked after the destructors ran.
  std::string kept;
  {
    fakes::ScopedTempDir a("km-tempdir");
    fakes::ScopedTempDir b("km-tempdir");
    EXPECT_NE(a.Path(), b.Path());
    ASSERT_TRUE(fs::is_directory(FromUtf8(a.Path())));
    EXPECT_TRUE(fs::is_empty(FromUtf8(a.Path())));
    EXPECT_EQ(FromUtf8(a.Path()).filename().string().rfind("km-tempdir-", 0), 0u);
    fs::create_directories(FromUtf8(a.Path("sub")) / "deeper");
    // The temporary stream closes at the end of this statement; on Windows an open file could
    // block the removal.
    std::ofstream(FromUtf8(a.Path("sub")) / "deeper" / "f.txt") << "x";
    EXPECT_EQ(FromUtf8(a.Path("sub")).parent_path(), FromUtf8(a.Path()));
    kept = a.Path();
  }
  EXPECT_FALSE(fs::exists(FromUtf8(kept)));
}

}  // namespace scoped_temp_dir_test
