#include "platform/file.h"
#include "platform/file_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/host.h"
#include "platform/random.h"
#include "tests/fakes/scoped_temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

bool OnWindows() { return PathSeparator() == '\\'; }

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path FromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Each test works in a fresh directory of its own under the system's temp
// directory, removed afterwards.
class FileTest : public ::testing::Test {
 protected:
  // The UTF-8 path of `name` inside the test's directory.
  std::string Path(const std::string& name) const {
    std::string path = Utf8(root_);
    path += PathSeparator();
    path += name;
    return path;
  }

  std::vector<std::string> Names(const std::string& dir) const {
    const auto [entries, error] = ListDirectory(dir);
    EXPECT_FALSE(error) << dir;
    std::vector<std::string> names;
    for (const DirEntry& entry : entries) names.push_back(entry.name);
    return names;
  }

  std::string Read(const std::string& path) const {
    auto [data, error] = ReadFile(path);
    EXPECT_FALSE(error) << path << ": " << error.message;
    return data;
  }

  fakes::ScopedTempDir temp_{"km-file-test"};
  fs::path root_ = FromUtf8(temp_.Path());
};

TEST_F(FileTest, WriteThenReadReturnsTheSameBytes) {
  // Line breaks and NUL bytes pass unchanged: no text mode anywhere.
  const std::string data("first\r\nsecond\n\0third\x1a\xff", 23);
  ASSERT_FALSE(WriteFile(Path("data.bin"), data));
  EXPECT_EQ(Read(Path("data.bin")), data);

  ASSERT_FALSE(WriteFile(Path("empty"), ""));
  const auto [out, error] = ReadFile(Path("empty"));
  ASSERT_FALSE(error);
  EXPECT_EQ(out, "");
}

TEST_F(FileTest, ReadsAFileLargerThanOneBuffer) {
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(WriteFile(Path("big"), data));
  EXPECT_EQ(Read(Path("big")), data);
}

TEST_F(FileTest, WriteOverALongerFileLeavesOnlyTheNewBytes) {
  ASSERT_FALSE(WriteFile(Path("f"), "a much longer old content"));
  ASSERT_FALSE(WriteFile(Path("f"), "new"));
  EXPECT_EQ(Read(Path("f")), "new");
}

TEST_F(FileTest, NonAsciiNamesRoundTrip) {
  const std::string name = "gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC.txt";  // grüße-日本.txt
  ASSERT_FALSE(WriteFile(Path(name), "x"));
  EXPECT_TRUE(fs::exists(root_ / FromUtf8(name)));
  EXPECT_EQ(Names(Utf8(root_)), std::vector<std::string>{name});
  EXPECT_EQ(Read(Path(name)), "x");
}

TEST_F(FileTest, ReadFailuresTellNotFound) {
  ASSERT_FALSE(WriteFile(Path("plain"), "x"));
  struct Case {
    std::string path;
    int windows_code;  // 0: not checked
  };
  const Case cases[] = {
      {Path("missing.json"), 2},
      {Path("no-such-folder") + PathSeparator() + "x.json", 3},
      {Path("plain") + PathSeparator() + "x.json", 0},  // a file where a folder should be
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto [out, error] = ReadFile(c.path);
    EXPECT_EQ(error.kind, OsError::Kind::kNotFound);
    EXPECT_NE(error.code, 0);
    if (OnWindows() && c.windows_code != 0) {
      EXPECT_EQ(error.code, c.windows_code);
    }
    ASSERT_FALSE(error.message.empty());
    EXPECT_EQ(std::string("\r\n \t").find(error.message.back()), std::string::npos)
        << "[" << error.message << "] ends in a line break or blank";
    EXPECT_EQ(out, "") << "no bytes of a failed read";
  }
}

TEST_F(FileTest, ReadingADirectoryFails) {
  const OsError error = ReadFile(Utf8(root_)).error();
  ASSERT_TRUE(error);
  if (OnWindows()) {
    EXPECT_EQ(error.kind, OsError::Kind::kPermissionDenied);
    EXPECT_EQ(error.code, 5);
  }
}

TEST_F(FileTest, UnreadableFileIsPermissionDenied) {
  ASSERT_FALSE(WriteFile(Path("secret"), "x"));
  fs::permissions(FromUtf8(Path("secret")), fs::perms::none);
  const OsError error = ReadFile(Path("secret")).error();
  fs::permissions(FromUtf8(Path("secret")), fs::perms::owner_all);
  if (!error) GTEST_SKIP() << "the file stayed readable (administrator, or no POSIX permissions)";
  EXPECT_EQ(error.kind, OsError::Kind::kPermissionDenied);
  EXPECT_FALSE(error.message.empty());
}

TEST_F(FileTest, ReplaceCreatesAndReplaces) {
  ASSERT_FALSE(ReplaceFile(Path("state.json"), "first"));
  EXPECT_EQ(Read(Path("state.json")), "first");
  ASSERT_FALSE(ReplaceFile(Path("state.json"), "2"));
  EXPECT_EQ(Read(Path("state.json")), "2");
  EXPECT_EQ(Names(Utf8(root_)), std::vector<std::string>{"state.json"});  // no temp file left
}

// What a process ended in the middle of ReplaceFile leaves: its new files
// are removed, nothing else is, whatever it resembles.
TEST_F(FileTest, ReplaceLeftoversAreRemovedAndNothingElse) {
  const std::vector<std::string> leftovers = {"state.json.tmp-0123456789abcdef", "state.json.tmp-ffffffffffffffff"};
  const std::vector<std::string> kept = {
      "state.json",                        // the target itself
      "state.json.tmp-0123456789abcde",    // 15 digits
      "state.json.tmp-0123456789abcdef0",  // 17 digits
      "state.json.tmp-FEDCBA9876543210",   // not as ReplaceFile names it
      "state.json.tmp-0123456789abcdeg",
      "other.json.tmp-0123456789abcdef",   // another file's
      "xstate.json.tmp-0123456789abcdef",
  };
  for (const auto& name : leftovers) ASSERT_FALSE(WriteFile(Path(name), "{\n \"timestampUTC\": \"20"));
  for (const auto& name : kept) ASSERT_FALSE(WriteFile(Path(name), "kept"));
  ASSERT_FALSE(CreateDirectories(Path("state.json.tmp-aaaaaaaaaaaaaaaa")));  // a folder: not a file of ReplaceFile's

  const auto [removed, error] = RemoveReplaceLeftovers(Path("state.json"));
  EXPECT_FALSE(error) << error.message;
  EXPECT_EQ(removed, 2);
  std::vector<std::string> expected = kept;
  expected.push_back("state.json.tmp-aaaaaaaaaaaaaaaa");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(Utf8(root_)), expected);
  EXPECT_EQ(Read(Path("state.json")), "kept");

  // What ReplaceFile itself would leave matches: its name is the one removed.
  const std::uint8_t bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(internal::ReplaceTempName("state.json", bytes), "state.json.tmp-0123456789abcdef");
  EXPECT_EQ(RemoveReplaceLeftovers(Path("missing-folder") + PathSeparator() + "state.json").error().kind, OsError::Kind::kNotFound);
}

TEST_F(FileTest, FailedReplaceLeavesNoTempFileAndTheTargetIntact) {
  // The directory of the target is missing: nothing can be created.
  const OsError missing = ReplaceFile(Path("gone") + PathSeparator() + "state.json", "x");
  EXPECT_EQ(missing.kind, OsError::Kind::kNotFound);

  // The target is a directory: the temp file is written, the rename fails.
  ASSERT_FALSE(CreateDirectories(Path("target")));
  ASSERT_FALSE(WriteFile(Path("target") + PathSeparator() + "inner", "old"));
  EXPECT_TRUE(ReplaceFile(Path("target"), "new"));

  EXPECT_EQ(Names(Utf8(root_)), std::vector<std::string>{"target"});
  EXPECT_EQ(Read(Path("target") + PathSeparator() + "inner"), "old");
}

TEST_F(FileTest, RenameReplacesTheTarget) {
  ASSERT_FALSE(WriteFile(Path("a"), "from a"));
  ASSERT_FALSE(WriteFile(Path("b"), "old b"));
  ASSERT_FALSE(RenameFile(Path("a"), Path("b")));
  EXPECT_EQ(Read(Path("b")), "from a");
  EXPECT_EQ(Names(Utf8(root_)), std::vector<std::string>{"b"});

  EXPECT_EQ(RenameFile(Path("a"), Path("c")).kind, OsError::Kind::kNotFound);
}

TEST_F(FileTest, RemoveDeletesAndTellsAMissingFile) {
  ASSERT_FALSE(WriteFile(Path("a"), "x"));
  ASSERT_FALSE(RemoveFile(Path("a")));
  EXPECT_TRUE(Names(Utf8(root_)).empty());
  const OsError error = RemoveFile(Path("a"));
  EXPECT_EQ(error.kind, OsError::Kind::kNotFound);
  if (OnWindows()) {
    EXPECT_EQ(error.code, 2);
  }
}

TEST_F(FileTest, CreateDirectoriesMakesMissingParents) {
  const char sep = PathSeparator();
  const std::string nested = Path(std::string("a") + sep + "b" + sep + "c");
  ASSERT_FALSE(CreateDirectories(nested));
  EXPECT_TRUE(fs::is_directory(FromUtf8(nested)));
  EXPECT_FALSE(CreateDirectories(nested)) << "an existing directory is fine";
  EXPECT_FALSE(CreateDirectories(nested + sep)) << "so is a trailing separator";
  EXPECT_FALSE(CreateDirectories(Path("x") + "/y")) << "'/' separates on every system";
  EXPECT_TRUE(fs::is_directory(root_ / "x" / "y"));

  ASSERT_FALSE(WriteFile(Path("file"), "x"));
  EXPECT_TRUE(CreateDirectories(Path("file"))) << "a file is in the way";
  EXPECT_TRUE(CreateDirectories(Path("file") + sep + "sub"));
}

TEST_F(FileTest, ListDirectoryGivesSortedEntriesWithTheirKind) {
  ASSERT_FALSE(WriteFile(Path("b.log"), "x"));
  ASSERT_FALSE(WriteFile(Path("a.log"), "x"));
  ASSERT_FALSE(CreateDirectories(Path("c") + PathSeparator() + "deeper"));
  const auto [entries, error] = ListDirectory(Utf8(root_));
  ASSERT_FALSE(error);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "a.log");
  EXPECT_FALSE(entries[0].is_directory);
  EXPECT_EQ(entries[1].name, "b.log");
  EXPECT_FALSE(entries[1].is_directory);
  EXPECT_EQ(entries[2].name, "c");
  EXPECT_TRUE(entries[2].is_directory);

  EXPECT_EQ(ListDirectory(Path("missing")).error().kind, OsError::Kind::kNotFound);
}

TEST_F(FileTest, AppendContinuesAcrossOpensAndCountsTheSize) {
  std::unique_ptr<AppendFile> file = OpenAppend(Path("log")).value();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Size(), 0);
  ASSERT_FALSE(file->Write("line 1\n"));
  EXPECT_EQ(file->Size(), 7);
  file.reset();

  file = OpenAppend(Path("log")).value();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Size(), 7);
  ASSERT_FALSE(file->Write("line 2\n"));
  EXPECT_EQ(file->Size(), 14);
  file.reset();
  EXPECT_EQ(Read(Path("log")), "line 1\nline 2\n");

  EXPECT_EQ(OpenAppend(Path("no-dir") + PathSeparator() + "log").error().kind, OsError::Kind::kNotFound);
}

TEST_F(FileTest, TwoAppendersBothWriteAtTheEnd) {
  std::unique_ptr<AppendFile> first = OpenAppend(Path("log")).value();
  std::unique_ptr<AppendFile> second = OpenAppend(Path("log")).value();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  ASSERT_FALSE(first->Write("A1\n"));
  ASSERT_FALSE(second->Write("B1\n"));
  ASSERT_FALSE(first->Write("A2\n"));
  // Others may read and rotate the file meanwhile.
  EXPECT_EQ(Read(Path("log")), "A1\nB1\nA2\n");
  ASSERT_FALSE(RenameFile(Path("log"), Path("log.1")));
  ASSERT_FALSE(second->Write("B2\n"));
  first.reset();
  second.reset();
  EXPECT_EQ(Read(Path("log.1")), "A1\nB1\nA2\nB2\n");
}

TEST_F(FileTest, ConcurrentWritesKeepLinesWholeAndTheSizeExact) {
  std::unique_ptr<AppendFile> file = OpenAppend(Path("log")).value();
  ASSERT_TRUE(file);
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      const std::string line = "thread " + std::to_string(t) + std::string(100, '.') + "\n";
      for (int i = 0; i < kLines; ++i) EXPECT_FALSE(file->Write(line));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string data = Read(Path("log"));
  EXPECT_EQ(file->Size(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), kThreads * kLines);
  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t end = data.find('\n', start);
    ASSERT_EQ(end - start, 108u) << "torn line at " << start;
    start = end + 1;
  }
}

// Absolute paths resolve "." and ".." as the system reads paths and need no
// file; relative ones are taken against the current directory.
TEST(AbsolutePathTest, ResolvesDotsAndSeparatorsAgainstTheCurrentDirectory) {
  struct Case {
    const char* in;
    const char* out;
  };
  static constexpr Case kWindows[] = {
      {"C:\\Program Files\\Kestrelhaus\\bin\\..\\log", "C:\\Program Files\\Kestrelhaus\\log"},
      {"C:\\a\\.\\b\\\\c", "C:\\a\\b\\c"},
      {"C:/a/b/", "C:\\a\\b\\"},
      {"C:\\", "C:\\"},
      {"C:\\..\\..", "C:\\"},
  };
  static constexpr Case kPosix[] = {
      {"/opt/kestrelhaus/bin/../log", "/opt/kestrelhaus/log"},
      {"/a/./b//c/", "/a/b/c"},
      {"/", "/"},
      {"/../..", "/"},
      {"//a/../../b", "/b"},
  };
  for (const Case& c : OnWindows() ? kWindows : kPosix) {
    auto [out, err] = AbsolutePath(c.in);
    EXPECT_FALSE(err) << c.in << ": " << err.message;
    EXPECT_EQ(out, c.out) << c.in;
  }

  auto [dot, dot_err] = AbsolutePath(".");
  EXPECT_FALSE(dot_err) << dot_err.message;
  EXPECT_EQ(FromUtf8(dot), fs::current_path());
  auto [rel, rel_err] = AbsolutePath("sub/../x.exe");
  EXPECT_FALSE(rel_err) << rel_err.message;
  EXPECT_EQ(FromUtf8(rel), fs::current_path() / "x.exe") << rel;
}

}  // namespace
}  // namespace platform
