#include "lib/env/env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "lib/exception/exception.h"
#include "lib/runtime/util/util.h"
#include "platform/file.h"
#include "platform/host.h"
#include "tests/fakes/scoped_temp_dir.h"

namespace env_test {
namespace {

namespace fs = std::filesystem;

fs::path FromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string ReadAll(lib::procParser::ReadCloser& stream) {
  std::string out;
  char buffer[5];
  while (true) {
    const auto [read, err] = stream.Read(buffer, sizeof buffer);
    EXPECT_FALSE(err);
    if (read == 0) return out;
    out.append(buffer, read);
  }
}

// A fresh directory per test, removed afterwards.
class EnvTest : public testing::Test {
 protected:
  std::shared_ptr<lib::env::Env> env_ = lib::env::FactoryEnvImpl().GetEnv();
  fakes::ScopedTempDir temp_{"km-env"};
  std::string root_ = temp_.Path();
};

TEST_F(EnvTest, FileReaderGivesTheFileOrTheOpenError) {
  const std::string path = root_ + "/QUIBMobile.ini";
  const std::string text = "[Proxy]\r\nProxyIP = 127.0.0.1\r\n";
  ASSERT_FALSE(platform::WriteFile(path, text));
  auto [stream, err] = env_->GetFileReader(path);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadAll(*stream), text);
  EXPECT_FALSE(stream->Close());
  // Closed, the stream has let go of the file: a read is an error.
  char byte = 0;
  const auto [read, read_err] = stream->Read(&byte, 1);
  EXPECT_TRUE(read_err);
  EXPECT_EQ(read, 0u);

  // A file of many reads comes whole, piece by piece.
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "Key" + std::to_string(i) + "=value\r\n";
  ASSERT_FALSE(platform::WriteFile(path, big));
  auto [big_stream, big_err] = env_->GetFileReader(path);
  ASSERT_FALSE(big_err) << big_err.Message();
  EXPECT_EQ(ReadAll(*big_stream), big);

  const std::string missing = root_ + "/missing.ini";
  auto [none, open_err] = env_->GetFileReader(missing);
  EXPECT_EQ(none, nullptr);
  ASSERT_TRUE(open_err);
  EXPECT_EQ(open_err.Message().rfind("open " + missing + ": ", 0), 0u) << open_err.Message();
  const auto* path_error = open_err.As<lib::errors::PathError>();
  ASSERT_NE(path_error, nullptr);
  EXPECT_EQ(path_error->Os().kind, platform::OsError::Kind::kNotFound);
}

TEST_F(EnvTest, ExeDirIsTheProgramsDirectoryMadeAbsolute) {
  auto [dir, err] = env_->GetExeDir();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(FromUtf8(dir).is_absolute()) << dir;
  // Argument 0 and the system's record of the executable name the same place.
  const std::string exe_dir = lib::runtime::util::DirName(platform::ExecutablePath());
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(FromUtf8(dir), FromUtf8(exe_dir), ec)) << dir << " vs " << exe_dir << ": " << ec.message();
  EXPECT_NE(dir.back(), '/');
  EXPECT_NE(dir.back(), '\\');
}

TEST_F(EnvTest, ExeDirFailsWithItsCodeWhenTheCurrentDirectoryIsGone) {
  const fs::path saved = fs::current_path();
  const fs::path gone = FromUtf8(root_) / "gone";
  ASSERT_FALSE(platform::CreateDirectories(root_ + "/gone"));
  fs::current_path(gone);
  std::error_code ec;
  fs::remove(gone, ec);
  if (ec) {
    fs::current_path(saved);
    GTEST_SKIP() << "this system cannot remove the current directory: " << ec.message();
  }
  // A relative program path needs the current directory to become absolute.
  platform::SetProcessArguments({"KestrelhausManager"});
  auto [dir, err] = env_->GetExeDir();
  platform::SetProcessArguments({});
  fs::current_path(saved);

  EXPECT_EQ(dir, "");
  EXPECT_EQ(lib::exception::CodeOf(err), "EnvUnableToGetExeDirectory");
  ASSERT_NE(lib::exception::As(err), nullptr);
  EXPECT_TRUE(lib::exception::As(err)->GetInnerError());
}

TEST_F(EnvTest, DirectoryFileCountReportsEntriesPerDirectory) {
  for (const char* dir : {"/a/x/sub", "/b/y"}) ASSERT_FALSE(platform::CreateDirectories(root_ + dir));
  ASSERT_FALSE(platform::WriteFile(root_ + "/a/x/one.txt", "1"));
  ASSERT_FALSE(platform::WriteFile(root_ + "/a/x/two.txt", "2"));
  ASSERT_FALSE(platform::WriteFile(root_ + "/b/y/three.txt", "3"));

  // No columns: the one directory as given.
  EXPECT_EQ(ReadAll(*env_->GetDirectoryFileCount(root_ + "/a/x", {})), root_ + "/a/x 3\n");

  // Columns: one line per row, a directory that cannot be listed counts 0.
  const std::string expr = root_ + "/%s/%s";
  EXPECT_EQ(ReadAll(*env_->GetDirectoryFileCount(expr, {{"a", "b", "c"}, {"x", "y", "z"}})),
            root_ + "/a/x a x 3\n" + root_ + "/b/y b y 1\n" + root_ + "/c/z c z 0\n");

  // A shorter column ends the report before the row it cannot fill.
  EXPECT_EQ(ReadAll(*env_->GetDirectoryFileCount(expr, {{"a", "b"}, {"x"}})), root_ + "/a/x a x 3\n");
}

}  // namespace
}  // namespace env_test
