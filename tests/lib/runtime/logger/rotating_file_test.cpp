#include "lib/runtime/logger/rotating_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/installable.h"
#include "base/strings.h"
#include "lib/timeutil/timeutil.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/random.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/scoped_temp_dir.h"
#include "tests/fakes/start_gate.h"

namespace lib::runtime::logger {
namespace {

namespace fs = std::filesystem;

// 2025-06-18T17:54:36.250Z
constexpr std::int64_t kRotationTime = 1750269276LL * 1000000000 + 250000000;
constexpr std::int64_t kDay = 24LL * 3600 * 1000000000;

// Decompresses a whole gzip file with zlib's own reader.
std::string Gunzip(const std::string& gz) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  stream.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a whole gzip stream";
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&stream);
  return out;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Each test works in a fresh directory, with the process clock fixed at
// 2025-06-18T17:54:36.250Z unless the test moves it.
class RotatingFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return temp_.Path(name); }

  // `writers` threads that start together, each writing the lines `line`
  // makes of its number and the line's sequence number; every write is to
  // succeed, or with `fail` every write is to fail.
  static void WriteAtOnce(RotatingFile& file, int writers, int lines,
                          const std::function<std::string(int, int)>& line, bool fail = false) {
    fakes::StartGate start(writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        start.ArriveAndWait();
        for (int seq = 0; seq < lines; ++seq) {
          EXPECT_EQ(static_cast<bool>(file.Write(line(w, seq))), fail) << "writer " << w << " line " << seq;
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }

  RotatingFileOptions Options(std::int64_t max_size, int max_backups = 0, int max_age_days = 0,
                              bool compress = true) const {
    return RotatingFileOptions{Path("manager.log"), max_size, max_age_days, max_backups, compress};
  }

  // File names in `dir` (the test's directory by default).
  std::vector<std::string> Names(const std::string& dir = "") const {
    const auto [entries, error] = platform::ListDirectory(dir.empty() ? root_ : dir);
    EXPECT_FALSE(error);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
  }

  std::string Read(const std::string& name) const {
    auto [data, error] = platform::ReadFile(Path(name));
    EXPECT_FALSE(error) << name;
    return data;
  }

  void Put(const std::string& name, const std::string& data) const {
    ASSERT_FALSE(platform::WriteFile(Path(name), data)) << name;
  }

  fakes::FakeClock clock_{kRotationTime};
  base::ScopedOverride<base::Installable<platform::Clock>> installed_{platform::ClockFacility, clock_};
  fakes::ScopedTempDir temp_{"km-rotating-test"};
  std::string root_ = temp_.Path();
};

TEST_F(RotatingFileTest, ContinuesAcrossRunsAndCreatesMissingDirectories) {
  const std::string sep(1, platform::PathSeparator());
  const std::string path = Path("a" + sep + "b" + sep + "manager.log");
  {
    RotatingFile first({path, 1 << 20, 0, 0});
    ASSERT_FALSE(first.Write("one\n"));
  }
  RotatingFile second({path, 1 << 20, 0, 0});
  ASSERT_FALSE(second.Write("two\n"));
  // A closed writer opens the file again at its next write.
  ASSERT_FALSE(second.Close());
  ASSERT_FALSE(second.Write("three\n"));
  ASSERT_FALSE(second.WaitForBackgroundWork());
  const auto [data, read_error] = platform::ReadFile(path);
  ASSERT_FALSE(read_error);
  EXPECT_EQ(data, "one\ntwo\nthree\n");
  EXPECT_EQ(Names(Path("a" + sep + "b")), std::vector<std::string>{"manager.log"});
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteWouldPassTheLimitAndCompresses) {
  RotatingFile file(Options(20));
  ASSERT_FALSE(file.Write("0123456789\n"));  // 11
  ASSERT_FALSE(file.Write("abcdefgh\n"));    // 20: exactly at the limit, no rotation
  ASSERT_FALSE(file.WaitForBackgroundWork());
  EXPECT_EQ(Names(), std::vector<std::string>{"manager.log"});

  ASSERT_FALSE(file.Write("new\n"));  // would make 24
  ASSERT_FALSE(file.WaitForBackgroundWork());
  const std::string rotated = "manager-2025-06-18T17-54-36.250.log";
  EXPECT_EQ(Names(), (std::vector<std::string>{rotated + ".gz", "manager.log"}));
  EXPECT_EQ(Gunzip(Read(rotated + ".gz")), "0123456789\nabcdefgh\n");
  EXPECT_EQ(Read("manager.log"), "new\n");
}

// Threads of this process, where the system lists them (/proc); -1 elsewhere.
int ThreadCount() {
  const auto [entries, error] = platform::ListDirectory("/proc/self/task");
  return error ? -1 : static_cast<int>(entries.size());
}

// Waits for the thread count to come back to `count`: a worker that has
// nothing left to do ends on its own, a moment after its last pass.
bool ThreadCountReturnsTo(int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadCount() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(RotatingFileTest, TheWorkerRunsOnlyWhileThereIsWork) {
  const int before = ThreadCount();
  if (before < 0) GTEST_SKIP() << "no thread list to read here";
  RotatingFile file(Options(20, 1));
  for (const char* line : {"0123456789abcdefgh\n", "second file line!\n", "third file line!!\n"}) {
    ASSERT_FALSE(file.Write(line));  // each rotates the one before: a pass to run
    ASSERT_FALSE(file.WaitForBackgroundWork());
    EXPECT_TRUE(ThreadCountReturnsTo(before)) << "the idle log still has its worker: " << ThreadCount();
  }
  // Each pass still ran: the newest backup compressed, the older one removed.
  EXPECT_EQ(Names(), (std::vector<std::string>{"manager-2025-06-18T17-54-36.251.log.gz", "manager.log"}));
  EXPECT_EQ(Read("manager.log"), "third file line!!\n");
}

TEST_F(RotatingFileTest, SizeOfAnExistingFileCounts) {
  Put("manager.log", "from the last run\n");  // 18 bytes
  RotatingFile file(Options(20));
  ASSERT_FALSE(file.Write("next\n"));
  ASSERT_FALSE(file.WaitForBackgroundWork());
  EXPECT_EQ(Gunzip(Read("manager-2025-06-18T17-54-36.250.log.gz")), "from the last run\n");
  EXPECT_EQ(Read("manager.log"), "next\n");
}

TEST_F(RotatingFileTest, RotatedNameKeepsTheExtensionAfterTheTime) {
  struct Case {
    std::string live;
    std::string rotated;
  };
  const std::vector<Case> cases = {
      {"manager.log", "manager-2025-06-18T17-54-36.250.log"},
      {"KestrelhausManager.exe.log", "KestrelhausManager.exe-2025-06-18T17-54-36.250.log"},
      {"manager", "manager-2025-06-18T17-54-36.250"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.live);
    RotatingFile file({Path(c.live), 4, 0, 0, /*compress=*/false});
    ASSERT_FALSE(file.Write("old\n"));
    ASSERT_FALSE(file.Write("new\n"));
    ASSERT_FALSE(file.WaitForBackgroundWork());
    EXPECT_EQ(Read(c.rotated), "old\n");
    EXPECT_EQ(Read(c.live), "new\n");
  }
}

TEST_F(RotatingFileTest, AWriteLargerThanTheLimitIsKeptWhole) {
  const std::string big(30, 'x');
  {
    // Into an empty file it goes without a rotation.
    RotatingFile file(Options(10, 0, 0, false));
    ASSERT_FALSE(file.Write(big));
    ASSERT_FALSE(file.WaitForBackgroundWork());
    EXPECT_EQ(Names(), std::vector<std::string>{"manager.log"});
  }
  RotatingFile file(Options(10, 0, 0, false));
  ASSERT_FALSE(file.Write("ab\n"));  // rotates the 30 bytes of the last run
  ASSERT_FALSE(file.Write(big));     // rotates "ab\n"
  ASSERT_FALSE(file.WaitForBackgroundWork());
  EXPECT_EQ(Read("manager-2025-06-18T17-54-36.250.log"), big);
  EXPECT_EQ(Read("manager-2025-06-18T17-54-36.251.log"), "ab\n");
  EXPECT_EQ(Read("manager.log"), big);
}

TEST_F(RotatingFileTest, RotationsInOneMillisecondNeverOverwriteEachOther) {
  {
    RotatingFile first(Options(4));
    for (const char* line : {"r1a\n", "r1b\n", "r1c\n"}) ASSERT_FALSE(first.Write(line));
    ASSERT_FALSE(first.WaitForBackgroundWork());
  }
  // A second run in the same millisecond, with only the .gz files left.
  RotatingFile second(Options(4));
  ASSERT_FALSE(second.Write("r2a\n"));  // rotates "r1c\n"
  ASSERT_FALSE(second.WaitForBackgroundWork());
  EXPECT_EQ(Names(), (std::vector<std::string>{"manager-2025-06-18T17-54-36.250.log.gz",
                                               "manager-2025-06-18T17-54-36.251.log.gz",
                                               "manager-2025-06-18T17-54-36.252.log.gz", "manager.log"}));
  EXPECT_EQ(Gunzip(Read("manager-2025-06-18T17-54-36.250.log.gz")), "r1a\n");
  EXPECT_EQ(Gunzip(Read("manager-2025-06-18T17-54-36.251.log.gz")), "r1b\n");
  EXPECT_EQ(Gunzip(Read("manager-2025-06-18T17-54-36.252.log.gz")), "r1c\n");
  EXPECT_EQ(Read("manager.log"), "r2a\n");
}

TEST_F(RotatingFileTest, KeepsTheNewestBackupsAndLeavesOtherFilesAlone) {
  const std::vector<std::string> foreign = {
      "manager-2020-01-01T00-00-00.000.txt",  // other extension
      "manager-notatime.log",
      "manager-2020-13-01T00-00-00.000.log",  // no such month
      "other-2020-01-01T00-00-00.000.log",    // another log's backup
      "xmanager-2020-01-01T00-00-00.000.log.gz",
  };
  for (const std::string& name : foreign) Put(name, "foreign");
  RotatingFile file(Options(4, /*max_backups=*/2));
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(file.Write("l" + std::to_string(i) + "\n\n"));
    clock_.Advance(1000000000);  // a second between rotations
  }
  ASSERT_FALSE(file.WaitForBackgroundWork());
  std::vector<std::string> expected = foreign;
  expected.push_back("manager-2025-06-18T17-54-40.250.log.gz");
  expected.push_back("manager-2025-06-18T17-54-41.250.log.gz");
  expected.push_back("manager.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(), expected);
  EXPECT_EQ(Gunzip(Read("manager-2025-06-18T17-54-40.250.log.gz")), "l3\n\n");
  EXPECT_EQ(Gunzip(Read("manager-2025-06-18T17-54-41.250.log.gz")), "l4\n\n");
  EXPECT_EQ(Read("manager.log"), "l5\n\n");
  for (const std::string& name : foreign) EXPECT_EQ(Read(name), "foreign");
}

TEST_F(RotatingFileTest, DeletesBackupsOlderThanTheAgeByTheTimeInTheirNames) {
  Put("manager-2025-05-01T00-00-00.000.log.gz", "x");  // 48 days old
  Put("manager-2025-06-01T00-00-00.000.log", "june\n");  // 17 days old
  Put("other-2025-05-01T00-00-00.000.log", "foreign");
  RotatingFile file(Options(4, 0, /*max_age_days=*/30));
  ASSERT_FALSE(file.Write("a\n"));  // the first write looks after what is there
  ASSERT_FALSE(file.WaitForBackgroundWork());
  EXPECT_EQ(Names(), (std::vector<std::string>{"manager-2025-06-01T00-00-00.000.log.gz", "manager.log",
                                               "other-2025-05-01T00-00-00.000.log"}));
  EXPECT_EQ(Gunzip(Read("manager-2025-06-01T00-00-00.000.log.gz")), "june\n");

  clock_.Advance(20 * kDay);  // the June file is now 37 days old
  ASSERT_FALSE(file.Write("bbb\n"));
  ASSERT_FALSE(file.WaitForBackgroundWork());
  EXPECT_EQ(Names(), (std::vector<std::string>{"manager-2025-07-08T17-54-36.250.log.gz", "manager.log",
                                               "other-2025-05-01T00-00-00.000.log"}));
}

TEST_F(RotatingFileTest, FinishesACompressionThatACrashInterrupted) {
  const std::string name = "manager-2025-06-18T17-54-36.250.log";
  {
    RotatingFile first(Options(4));
    ASSERT_FALSE(first.Write("old\n"));
    ASSERT_FALSE(first.Write("new\n"));
  }
  // As if the run had ended after renaming the .gz into place but before
  // removing the original.
  Put(name, "old\n");
  Put("manager-2025-06-18T17-54-36.250.txt", "foreign");
  RotatingFile file(Options(1 << 20));
  ASSERT_FALSE(file.Write("x\n"));
  ASSERT_FALSE(file.WaitForBackgroundWork());
  EXPECT_EQ(Names(), (std::vector<std::string>{name + ".gz", "manager-2025-06-18T17-54-36.250.txt",
                                               "manager.log"}));
  EXPECT_EQ(Gunzip(Read(name + ".gz")), "old\n");
}

TEST_F(RotatingFileTest, AFileThatCannotBeOpenedFailsTheWriteAndIsTriedAgain) {
  const std::string sep(1, platform::PathSeparator());
  Put("blocked", "a file where a directory should be");
  const std::string path = Path("blocked" + sep + "sub" + sep + "manager.log");
  RotatingFile file({path, 1 << 20, 0, 0});
  EXPECT_TRUE(file.Write("lost\n"));
  ASSERT_FALSE(platform::RemoveFile(Path("blocked")));
  ASSERT_FALSE(file.Write("kept\n"));
  const auto [data, read_error] = platform::ReadFile(path);
  ASSERT_FALSE(read_error);
  EXPECT_EQ(data, "kept\n");
}

// The lines of writers that meet go to the system together; each writer
// still hears how its own line fared, and none is told that a lost line was
// written.
TEST_F(RotatingFileTest, WritersThatMeetEachHearWhetherTheirLineWasWritten) {
  const std::string sep(1, platform::PathSeparator());
  Put("blocked", "a file where a directory should be");
  RotatingFile file({Path("blocked" + sep + "manager.log"), 1 << 20, 0, 0});
  const auto line = [](int w, int seq) { return "w" + std::to_string(w) + " " + std::to_string(seq) + "\n"; };
  WriteAtOnce(file, 8, 50, line, /*fail=*/true);
  ASSERT_FALSE(platform::RemoveFile(Path("blocked")));
  WriteAtOnce(file, 8, 50, line);
  const std::string written = Read("blocked" + sep + "manager.log");
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 8 * 50);
}

// Many writers, many rotations: every line lands whole and exactly once, in
// its writer's order, and what max_backups deletes is only the oldest part.
class ConcurrentWritersTest : public RotatingFileTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConcurrentWritersTest, EveryLineWholeOnceAndInOrder) {
  const int max_backups = GetParam();
  constexpr int kWriters = 8;
  constexpr int kLines = 400;
  constexpr std::int64_t kMaxSize = 2048;
  const std::string padding(24, '.');
  {
    RotatingFile file(Options(kMaxSize, max_backups));
    WriteAtOnce(file, kWriters, kLines, [&](int w, int seq) {
      return "w" + std::to_string(w) + " " + std::to_string(seq) + " " + padding + "\n";
    });
    ASSERT_FALSE(file.WaitForBackgroundWork());
  }

  // The rotated files, oldest first (the names sort by their time), then the
  // live file.
  std::vector<std::string> files;
  for (const std::string& name : Names()) {
    if (name == "manager.log") continue;
    ASSERT_TRUE(EndsWith(name, ".log.gz")) << name;
    files.push_back(name);
  }
  if (max_backups == 0) {
    EXPECT_GE(files.size(), 20u);
  } else {
    EXPECT_EQ(files.size(), static_cast<std::size_t>(max_backups));
  }
  std::vector<std::string> contents;
  for (const std::string& name : files) contents.push_back(Gunzip(Read(name)));
  contents.push_back(Read("manager.log"));

  std::map<int, std::vector<int>> seqs;
  for (const std::string& content : contents) {
    EXPECT_LE(static_cast<std::int64_t>(content.size()), kMaxSize);
    ASSERT_FALSE(content.empty());
    ASSERT_EQ(content.back(), '\n') << "a file ends inside a line";
    std::size_t start = 0;
    while (start < content.size()) {
      const std::size_t end = content.find('\n', start);
      const std::string line = content.substr(start, end - start);
      start = end + 1;
      int w = -1, seq = -1;
      char pad[64] = {};
      ASSERT_EQ(std::sscanf(line.c_str(), "w%d %d %63s", &w, &seq, pad), 3) << line;
      ASSERT_EQ(line, "w" + std::to_string(w) + " " + std::to_string(seq) + " " + padding) << "torn line";
      seqs[w].push_back(seq);
    }
  }
  // A writer may be missing altogether when all its lines were in deleted
  // files; with every file kept, all are there.
  if (max_backups == 0) {
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kWriters));
  }
  std::size_t found = 0;
  for (const auto& [w, got] : seqs) {
    SCOPED_TRACE("writer " + std::to_string(w));
    // Each writer's lines are the newest part of what it wrote, in order,
    // none twice and none missing in between.
    EXPECT_EQ(got.back(), kLines - 1);
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i], got[i - 1] + 1);
    if (max_backups == 0) {
      EXPECT_EQ(got.front(), 0);
    }
    found += got.size();
  }
  if (max_backups != 0) {
    EXPECT_LT(found, static_cast<std::size_t>(kWriters * kLines));
  }
}

// Writers that write at once still end each file exactly where the size rule
// says: a file holds more than one line only while it stays within the
// limit, and it was rotated only because the next line would have taken it
// past the limit.
TEST_F(RotatingFileTest, WritersWritingAtOnceRotateExactlyBeforeTheLimit) {
  constexpr int kWriters = 8;
  constexpr int kLines = 300;
  constexpr std::int64_t kMaxSize = 1000;
  {
    RotatingFile file(Options(kMaxSize, 0, 0, /*compress=*/false));
    WriteAtOnce(file, kWriters, kLines, [](int w, int seq) {
      // 10 to about 1200 bytes: now and then a line larger than the limit.
      const std::size_t pad = (seq % 37 == 0) ? 1200 : static_cast<std::size_t>((seq * 7 + w * 13) % 90);
      return "w" + std::to_string(w) + " " + std::to_string(seq) + " " + std::string(pad, 'x') + "\n";
    });
  }

  // Oldest first: the rotated files sort by their time, the live file last.
  std::vector<std::string> contents;
  for (const std::string& name : Names()) {
    if (name != "manager.log") contents.push_back(Read(name));
  }
  contents.push_back(Read("manager.log"));
  ASSERT_GE(contents.size(), 100u);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string& content = contents[i];
    ASSERT_FALSE(content.empty());
    ASSERT_EQ(content.back(), '\n');
    const std::size_t first_line = content.find('\n') + 1;
    lines += static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    if (first_line != content.size()) {
      EXPECT_LE(static_cast<std::int64_t>(content.size()), kMaxSize) << "file " << i << " passed the limit";
    }
    if (i > 0) {
      EXPECT_GT(static_cast<std::int64_t>(contents[i - 1].size() + first_line), kMaxSize)
          << "file " << i - 1 << " was rotated while its next line still fitted";
    }
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kWriters * kLines));
}

INSTANTIATE_TEST_SUITE_P(MaxBackups, ConcurrentWritersTest, ::testing::Values(0, 4),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param == 0 ? std::string("KeepAll") : "Keep" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace lib::runtime::logger
