// Writes take turns on file_mutex_, so lines never interleave and the size
// rule is checked against the file as it is: a line goes in while the file
// stays within the limit, or whole into an empty file when it is larger than
// the limit on its own; otherwise the file rotates first. (Concurrent appends
// to one file would only contend for it inside the system, at more CPU per
// line.) A writer that finds the lock taken queues its line, and the writer
// that holds the lock next writes every line queued so far, those that fit
// together in one system write: while one write is with the system, the next
// writers' lines gather for the one after it, and a writer whose line went
// with another's returns without taking the lock. A waiting writer watches
// for about one write's time (no system call, no yield) before it sleeps on
// the lock: most waits end within it, and each sleep costs a wake-up.
//
// A Write returns only after its own line was handed to the system: a crash
// of the process loses no line whose Write returned, only lines whose Write
// was still in progress.
//
// Rotation closes the file before renaming it (Windows cannot rename an
// open file) and never replaces an existing rotated file: when the name (or
// its .gz) is taken, the time in the name moves on by a millisecond until
// it is free. Compression and clean-up run on a worker thread, started when
// a pass is needed (at the first open and after a rotation) and ended once
// no pass is pending, so that an idle log keeps no thread; they never touch
// the live file.
#include "lib/runtime/logger/rotating_file.h"

#include "lib/fmt/fmt.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <zlib.h>

#include "lib/runtime/util/util.h"
#include "platform/compiler.h"

namespace lib::runtime::logger {
namespace {

constexpr std::string_view kGzipSuffix = ".gz";

// Deflate with the gzip wrapper (window bits 15 + 16) at zlib's default level,
// fed in chunks so that sizes beyond zlib's 32-bit counters also work.
constexpr std::size_t kChunk = 1u << 20;
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;

// The worker's stack. zlib keeps its deflate state on the heap, so a pass
// needs little: every pass of the tests ran on a 16 KiB stack in the
// AddressSanitizer host build, whose frames are larger. A wide margin, for
// the system's file calls under Wine.
constexpr std::size_t kUpkeepStackBytes = 128 * 1024;

errors::Error ZlibError(const char* what, int rc, const z_stream& stream) {
  return errors::Errorf("gzip: %s: %s (%d)", what, stream.msg != nullptr ? stream.msg : "zlib error", rc);
}

// Compresses `data` into one gzip member in `out`.
errors::Error GzipCompress(std::string_view data, std::string& out) {
  z_stream stream{};
  int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return ZlibError("init", rc, stream);

  out.clear();
  // Text logs shrink a lot; start from a guess and grow as needed.
  out.resize(std::max<std::size_t>(data.size() / 4, 64));
  std::size_t produced = 0;
  std::size_t consumed = 0;
  do {
    const std::size_t in_now = std::min(kChunk, data.size() - consumed);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    stream.avail_in = static_cast<uInt>(in_now);
    consumed += in_now;
    const int flush = consumed == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      if (produced == out.size()) out.resize(out.size() * 2);
      const std::size_t room = std::min(kChunk, out.size() - produced);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      stream.avail_out = static_cast<uInt>(room);
      rc = deflate(&stream, flush);
      if (rc == Z_STREAM_ERROR) {
        errors::Error error = ZlibError("deflate", rc, stream);
        deflateEnd(&stream);
        return error;
      }
      produced += room - stream.avail_out;
    } while (stream.avail_out == 0);
  } while (consumed < data.size());
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return ZlibError("deflate did not finish", rc, stream);
  out.resize(produced);
  return {};
}

// "2025-06-18T17-54-36.250"
constexpr std::size_t kStampSize = 23;

std::string Stamp(const timeutil::Time& t) {
  const timeutil::Civil c = t.ToCivil();
  std::string out;
  out.reserve(kStampSize);
  timeutil::AppendCivil(out, c, '-', 'T', '-');
  out += '.';
  fmt::AppendZeroPadded(out, c.nanosecond / 1000000, 3);
  return out;
}

// Reads `count` decimal digits at `pos`; false when any is not a digit.
bool Digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Parses a stamp written by Stamp(); false when `text` is not one.
bool ParseStamp(std::string_view text, timeutil::Time& out) {
  if (text.size() != kStampSize) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kStampSize; ++i) {
    if (kShape[i] != 'd' && text[i] != kShape[i]) return false;
  }
  int year, month, day, hour, minute, second, milli;
  if (!Digits(text, 0, 4, year) || !Digits(text, 5, 2, month) || !Digits(text, 8, 2, day) ||
      !Digits(text, 11, 2, hour) || !Digits(text, 14, 2, minute) || !Digits(text, 17, 2, second) ||
      !Digits(text, 20, 3, milli)) {
    return false;
  }
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  timeutil::Civil civil;
  civil.year = year;
  civil.month = month;
  civil.day = day;
  civil.hour = hour;
  civil.minute = minute;
  civil.second = second;
  civil.nanosecond = milli * 1000000;
  out = timeutil::Time::FromCivil(civil);
  return true;
}

// "manager.log" -> ".log"; "" when the base name has no dot.
std::string ExtensionOf(const std::string& path) {
  const std::string base = util::BaseName(path);
  const std::size_t dot = base.find_last_of('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

std::string StemOf(const std::string& path) {
  const std::string base = util::BaseName(path);
  return base.substr(0, base.size() - ExtensionOf(path).size());
}

std::string PrefixOf(const std::string& path) {
  return path.substr(0, path.size() - util::BaseName(path).size());
}

// A rotated file of this log found in its directory.
struct Backup {
  timeutil::Time time;
  std::string name;         // without ".gz"
  bool plain = false;       // the uncompressed file exists
  bool compressed = false;  // the .gz exists
};

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options)
    : options_(std::move(options)),
      dir_(util::DirName(options_.filename)),
      prefix_(PrefixOf(options_.filename)),
      stem_(StemOf(options_.filename)),
      ext_(ExtensionOf(options_.filename)) {}

// A destructor has no one to hand a failed close to.
RotatingFile::~RotatingFile() { base::Ignore(Close()); }

// A line on its way to the file: queued by its writer, written by whichever
// writer holds the file lock next (it may be its own), and handed its result
// there: `result` first, then `done`, after which the line's writer may
// return at once and its Pending is gone.
struct RotatingFile::Pending {
  std::string_view data;
  errors::Error result;
  Pending* next = nullptr;  // the line queued before it
  std::atomic<bool> done{false};
};

// How long a writer watches for its line to be written, or for the lock to
// come free, before it sleeps on the lock: about one system write. Waking a
// sleeping writer costs more than that (a system call on each side), and
// most waits end within it.
constexpr int kWatchRounds = 100;

// Lines written together are joined in a buffer that is kept for the next
// time, up to this size.
constexpr std::size_t kJoinedKeptBytes = 64 * 1024;

namespace {

// One system write of `data` to `file`, whose name a failure names.
PLATFORM_INLINE errors::Error WriteOnce(platform::AppendFile& file, std::string_view data, const std::string& name) {
  const platform::OsError os = file.Write(data);
  return os ? errors::FromPath("write", name, os) : errors::Error();
}

}  // namespace

template <class Flush>
PLATFORM_INLINE errors::Error RotatingFile::MakeRoomLocked(std::int64_t unwritten, std::size_t bytes, Flush flush) {
  if (!file_) {
    if (errors::Error error = OpenLocked()) return error;
  }
  // An empty file takes a line of any size.
  const std::int64_t size = file_->Size() + unwritten;
  if (size > 0 && size + static_cast<std::int64_t>(bytes) > options_.max_size_bytes) {
    flush();
    // The new file is empty, or the live file goes on past the limit when
    // it could not be moved aside: the line goes in either way.
    if (errors::Error error = RotateLocked()) return error;
  }
  return {};
}

PLATFORM_HOT errors::Error RotatingFile::Write(std::string_view data) {
  std::unique_lock<platform::SharedMutex> lock(file_mutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    // The lock was free, so no line waits (a writer queues only while the
    // lock is held, and the one holding it next writes the queue): the rules
    // of a batch for this one line.
    if (errors::Error error = MakeRoomLocked(0, data.size(), [] {})) return error;
    return WriteOnce(*file_, data, options_.filename);
  }
  // Another write is with the system: this line waits in the queue for the
  // writer that takes the lock next.
  Pending mine{data, {}};
  mine.next = queued_.load(std::memory_order_relaxed);
  while (!queued_.compare_exchange_weak(mine.next, &mine, std::memory_order_release, std::memory_order_relaxed)) {
  }
  if (WaitForTurn(mine, lock)) return std::move(mine.result);
  // This line is still queued: nobody takes lines without finishing them
  // before letting go of the lock. They are taken oldest first; none is
  // touched once it is done (its writer may be gone).
  for (Pending* p = queued_.exchange(nullptr, std::memory_order_acquire); p != nullptr; p = p->next) {
    batch_.push_back(p);
  }
  std::reverse(batch_.begin(), batch_.end());
  WriteBatchLocked();
  return std::move(mine.result);
}

bool RotatingFile::WaitForTurn(const Pending& mine, std::unique_lock<platform::SharedMutex>& lock) {
  // With one processor, the writer that holds the lock cannot move on while
  // this one watches.
  static const bool watch = std::thread::hardware_concurrency() > 1;
  for (int round = 0; watch && round < kWatchRounds && !lock.owns_lock(); ++round) {
    if (mine.done.load(std::memory_order_acquire)) return true;
    if (!lock.try_lock()) platform::CpuRelax();
  }
  if (!lock.owns_lock()) lock.lock();
  // A writer that held the lock meanwhile may have taken this line along.
  return mine.done.load(std::memory_order_acquire);
}

void RotatingFile::WriteBatchLocked() {
  // The lines in [first, i) fit into the file together and are written
  // in one system write: the one line itself, or joined_ when there are more.
  std::size_t first = 0;
  std::int64_t run_bytes = 0;
  const auto finish = [&](std::size_t end, const errors::Error& error) {
    for (std::size_t i = first; i < end; ++i) {
      batch_[i]->result = error;
      batch_[i]->done.store(true, std::memory_order_release);
    }
    first = end;
    run_bytes = 0;
    joined_.clear();
  };
  const auto write_run = [&](std::size_t end) {
    if (first == end) return;
    const std::string_view data = end - first == 1 ? batch_[first]->data : std::string_view(joined_);
    finish(end, WriteOnce(*file_, data, options_.filename));
  };
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    const std::string_view data = batch_[i]->data;
    // The run so far is written before the file is moved aside.
    if (errors::Error error = MakeRoomLocked(run_bytes, data.size(), [&] { write_run(i); })) {
      finish(i + 1, error);
      continue;
    }
    if (i > first) {
      if (i == first + 1) joined_.assign(batch_[first]->data);
      joined_.append(data);
    }
    run_bytes += static_cast<std::int64_t>(data.size());
  }
  write_run(batch_.size());
  batch_.clear();
  // A very long line met with others leaves no large buffer behind.
  if (joined_.capacity() > kJoinedKeptBytes) std::string().swap(joined_);
}

errors::Error RotatingFile::Close() {
  // The worker is stopped with the file lock held, so that no write can
  // start a new one meanwhile; the worker itself never touches the live
  // file.
  std::lock_guard<platform::SharedMutex> lock(file_mutex_);
  file_.reset();
  StopWorker();
  return {};
}

errors::Error RotatingFile::WaitForBackgroundWork() {
  std::unique_lock<std::mutex> lock(work_mutex_);
  idle_cv_.wait(lock, [this] { return !pending_ && !running_; });
  return std::exchange(work_error_, errors::Error());
}

errors::Error RotatingFile::OpenLocked() {
  auto opened = platform::OpenAppend(options_.filename);
  if (!opened.ok()) {
    // Most likely a directory is missing; make them all and try once more.
    if (platform::OsError dir_os = platform::CreateDirectories(dir_)) {
      return errors::FromPath("mkdir", dir_, dir_os);
    }
    opened = platform::OpenAppend(options_.filename);
    if (!opened.ok()) return errors::FromPath("open", options_.filename, opened.error());
  }
  file_ = std::move(opened).value();
  // Rotated files left from earlier runs (uncompressed after a crash, or
  // beyond limits that changed) are looked after from the start.
  ScheduleUpkeep();
  return {};
}

std::optional<std::string> RotatingFile::RotatedPathLocked() {
  timeutil::Time t = timeutil::Now();
  // Names stay in rotation order within a run, also when the clock steps back
  // or several rotations fall into one millisecond.
  if (!last_rotation_.IsZero() && t < last_rotation_.Add(timeutil::Millisecond)) {
    t = last_rotation_.Add(timeutil::Millisecond);
  }
  auto [entries, list_os] = platform::ListDirectory(dir_);
  if (list_os) return std::nullopt;
  std::set<std::string> taken;
  for (const platform::DirEntry& entry : entries) taken.insert(entry.name);
  std::string name = stem_ + "-" + Stamp(t) + ext_;
  while (taken.count(name) != 0 || taken.count(name + std::string(kGzipSuffix)) != 0) {
    t = t.Add(timeutil::Millisecond);
    name = stem_ + "-" + Stamp(t) + ext_;
  }
  // Keep only whole milliseconds, so that the next name compares as written.
  last_rotation_ = t.Add(-timeutil::Duration(t.ToCivil().nanosecond % 1000000));
  return prefix_ + name;
}

errors::Error RotatingFile::RotateLocked() {
  const std::optional<std::string> rotated = RotatedPathLocked();
  // Without a name known to be free, the lines go on into the live file,
  // which then grows past the limit: losing them would be worse. The next
  // write tries again.
  if (!rotated) return {};
  file_.reset();
  // When the rename fails the live file simply continues, for the same
  // reason; it is reopened either way.
  base::Ignore(platform::RenameFile(options_.filename, *rotated));
  return OpenLocked();
}

// Called with file_mutex_ held.
void RotatingFile::ScheduleUpkeep() {
  std::unique_lock<std::mutex> lock(work_mutex_);
  pending_ = true;
  if (worker_alive_) return;  // it takes the pass before it ends
  // The previous worker has ended or is returning (it takes the mutex no
  // more): joined before the next one starts.
  worker_.Join();
  auto [worker, os] = platform::StartThread(kUpkeepStackBytes, [this] { WorkerLoop(); });
  if (!os) {
    worker_ = std::move(worker);
    worker_alive_ = true;
    return;
  }
  // No thread can be made now: the pass runs here, on the writer's time,
  // rather than being lost.
  RunPass(lock);
}

// One pending pass, run without the lock held.
void RotatingFile::RunPass(std::unique_lock<std::mutex>& lock) {
  pending_ = false;
  running_ = true;
  lock.unlock();
  errors::Error error = Upkeep();
  lock.lock();
  running_ = false;
  if (error && !work_error_) work_error_ = std::move(error);
  idle_cv_.notify_all();
}

// The worker finishes every pending pass and then ends; a pass scheduled
// meanwhile is seen before it ends.
void RotatingFile::StopWorker() {
  platform::Thread worker;
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    worker = std::move(worker_);
  }
  worker.Join();
}

void RotatingFile::WorkerLoop() {
  std::unique_lock<std::mutex> lock(work_mutex_);
  while (pending_) RunPass(lock);
  worker_alive_ = false;
}

errors::Error RotatingFile::Upkeep() {
  auto [entries, list_os] = platform::ListDirectory(dir_);
  if (list_os) return errors::FromPath("list", dir_, list_os);

  // This log's rotated files: <stem>-<stamp><ext>[.gz].
  const std::string head = stem_ + "-";
  std::map<std::string, Backup, std::less<>> found;
  for (const platform::DirEntry& entry : entries) {
    if (entry.is_directory) continue;
    std::string_view name = entry.name;
    bool compressed = false;
    if (name.size() > kGzipSuffix.size() && name.substr(name.size() - kGzipSuffix.size()) == kGzipSuffix) {
      compressed = true;
      name.remove_suffix(kGzipSuffix.size());
    }
    if (name.size() != head.size() + kStampSize + ext_.size() || name.substr(0, head.size()) != head ||
        name.substr(head.size() + kStampSize) != ext_) {
      continue;
    }
    timeutil::Time t;
    if (!ParseStamp(name.substr(head.size(), kStampSize), t)) continue;
    auto it = found.find(name);
    if (it == found.end()) it = found.emplace(std::string(name), Backup{t, std::string(name)}).first;
    (compressed ? it->second.compressed : it->second.plain) = true;
  }
  std::vector<Backup> backups;
  backups.reserve(found.size());
  for (auto& [name, backup] : found) backups.push_back(std::move(backup));
  // Newest first.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });

  errors::Error first_error;
  auto remove = [&](const std::string& name) {
    if (platform::OsError os = platform::RemoveFile(prefix_ + name)) {
      if (os.kind != platform::OsError::Kind::kNotFound && !first_error) {
        first_error = errors::FromPath("remove", prefix_ + name, os);
      }
    }
  };

  const bool age_limit = options_.max_age_days > 0;
  const timeutil::Time cutoff =
      timeutil::Now().Add(-timeutil::Duration(timeutil::Hour * 24 * options_.max_age_days));
  std::vector<const Backup*> to_compress;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const Backup& b = backups[i];
    const bool too_many = options_.max_backups > 0 && i >= static_cast<std::size_t>(options_.max_backups);
    const bool too_old = age_limit && b.time < cutoff;
    if (too_many || too_old) {
      if (b.plain) remove(b.name);
      if (b.compressed) remove(b.name + std::string(kGzipSuffix));
    } else if (b.plain && options_.compress) {
      // Also when a .gz exists already: a run that ended between renaming
      // the .gz into place and removing the original left both.
      to_compress.push_back(&b);
    }
  }

  for (const Backup* b : to_compress) {
    const std::string path = prefix_ + b->name;
    auto [data, read_os] = platform::ReadFile(path);
    if (read_os) {
      if (read_os.kind != platform::OsError::Kind::kNotFound && !first_error) {
        first_error = errors::FromPath("read", path, read_os);
      }
      continue;
    }
    std::string gz;
    if (errors::Error error = GzipCompress(data, gz)) {
      if (!first_error) first_error = error;
      continue;
    }
    data = std::string();
    // Written beside and renamed into place: a crash leaves the plain file.
    if (platform::OsError os = platform::ReplaceFile(path + std::string(kGzipSuffix), gz)) {
      if (!first_error) first_error = errors::FromPath("write", path + std::string(kGzipSuffix), os);
      continue;
    }
    remove(b->name);
  }
  return first_error;
}

}  // namespace lib::runtime::logger
