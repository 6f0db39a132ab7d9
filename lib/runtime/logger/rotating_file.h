// A log file that rotates by size. Lines are appended to the live file; before
// a line would take it past the size limit it is moved aside under a name that
// carries the rotation time in UTC (manager.log becomes
// manager-2025-06-18T17-54-36.250.log) and a new live file is started. A
// background task then gzips the rotated files (manager-...250.log.gz) and
// deletes those beyond the newest `max_backups` or older than `max_age_days`;
// it runs after every rotation and once when the file is first opened, for
// what earlier runs left behind, on a thread that ends when nothing is left
// to do.
//
//   RotatingFile file({.filename = "C:/x/manager.log", .max_size_bytes = 20 << 20,
//                      .max_age_days = 30, .max_backups = 5});
//   file.Write("one whole line\n");
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/runtime/logger/writer.h"
#include "lib/timeutil/timeutil.h"
#include "platform/file.h"
#include "platform/shared_mutex.h"
#include "platform/thread.h"

namespace lib::runtime::logger {

struct RotatingFileOptions {
  std::string filename;             // path of the live log file
  std::int64_t max_size_bytes = 0;  // rotate before a write would pass this
  int max_age_days = 0;             // rotated files older than this, by the time in
                                    // their names, are deleted; 0: no age limit
  int max_backups = 0;              // rotated files kept (the newest); 0: keep all
  bool compress = true;             // gzip rotated files in the background
};

// Safe for concurrent use. Each Write goes to the system whole, within one
// system write, one write at a time, so lines written by different tasks
// never interleave (the lines of writers that meet may share a write);
// Write returns once its data is with the system.
// Only files named like this log file's rotated files (with or without
// ".gz") are ever renamed, compressed or deleted.
class RotatingFile final : public WriteCloser {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  // Closes (see Close).
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data` whole (see above). The first write opens the live file for
  // appending, creating it and its missing directories; when that fails the
  // error is returned and the next write tries again. A write that is larger
  // than the limit on its own is not refused: it starts a new file (unless
  // the live one is empty) and goes there whole. When the live file cannot be
  // moved aside (the directory cannot be listed, or the rename fails) the
  // line still goes to it, past the limit, and the next write tries again.
  errors::Error Write(std::string_view data) override;

  // Closes the live file, lets the background task finish what is pending and
  // ends it. A later Write opens the file again.
  errors::Error Close() override;

  // Blocks until the background task has finished every pending compression
  // and clean-up; returns the first error those passes met since the last
  // call. A test and shutdown aid.
  errors::Error WaitForBackgroundWork();

 private:
  struct Pending;

  // Waits until `mine` was written by another writer (true) or `lock`, on
  // file_mutex_, is held with `mine` still queued (false).
  bool WaitForTurn(const Pending& mine, std::unique_lock<platform::SharedMutex>& lock);

  // The five below are called with file_mutex_ held.
  // Writes the lines in batch_, in order, and hands each its result.
  void WriteBatchLocked();
  // Makes the live file ready for a line of `bytes` after `unwritten` bytes
  // not yet written: opens it when it is closed, and moves it aside when the
  // line would take it past the limit (an empty file takes any line),
  // calling `flush` first to write those bytes. An error is the line's: it
  // is lost, and the next line tries again.
  template <class Flush>
  errors::Error MakeRoomLocked(std::int64_t unwritten, std::size_t bytes, Flush flush);
  errors::Error OpenLocked();
  errors::Error RotateLocked();
  // The path the live file is rotated to now; nullopt when the directory
  // cannot be listed to make sure the name is free.
  std::optional<std::string> RotatedPathLocked();

  void ScheduleUpkeep();
  void StopWorker();
  void WorkerLoop();
  void RunPass(std::unique_lock<std::mutex>& lock);  // work_mutex_ held on entry and exit
  // One pass: deletes what is beyond the limits, compresses the rest.
  errors::Error Upkeep();

  const RotatingFileOptions options_;
  const std::string dir_;     // directory to list ("." when the name has none)
  const std::string prefix_;  // the file name up to its base name (directory and separator)
  const std::string stem_;    // base name without its extension
  const std::string ext_;     // the extension, dot included ("" when none)

  // Held (exclusively: the platform's lock, which waits without a round trip
  // to the Wine server) by the writer that writes the queued lines, and by
  // each open, rotation and close.
  platform::SharedMutex file_mutex_;
  std::unique_ptr<platform::AppendFile> file_;
  std::vector<Pending*> batch_;  // the lines being written
  std::string joined_;           // lines that go in one write together

  // Lines whose writers wait for the file lock, the newest first.
  std::atomic<Pending*> queued_{nullptr};
  timeutil::Time last_rotation_;  // time in the newest rotated name of this run

  // The background task: a thread that runs while passes are pending.
  std::mutex work_mutex_;
  std::condition_variable idle_cv_;  // a pass ended
  platform::Thread worker_;          // the newest worker, joined before the next starts
  bool worker_alive_ = false;        // it has not yet seen that no pass is pending
  bool pending_ = false;
  bool running_ = false;
  errors::Error work_error_;
};

}  // namespace lib::runtime::logger
