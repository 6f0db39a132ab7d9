// A reader-writer lock: any number of holders in shared mode, or one in
// exclusive mode. On Windows an SRW lock; std::shared_mutex there (MinGW's
// winpthreads read-write lock) lets a writer in beside readers when threads
// meet on a lock's first uses. Not recursive: a holder never takes it again,
// in either mode.
//
//   platform::SharedMutex mutex;
//   { std::shared_lock lock(mutex); ... }   // readers, at the same time
//   { std::unique_lock lock(mutex); ... }   // one writer, no reader
#pragma once

#include <shared_mutex>  // std::shared_lock, and the lock itself on POSIX

namespace platform {

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();  // takes it exclusively when it is free now
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
#ifdef _WIN32
  void* srw_ = nullptr;  // an SRWLOCK, SRWLOCK_INIT
#else
  std::shared_mutex mutex_;
#endif
};

}  // namespace platform
