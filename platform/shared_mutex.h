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

#ifndef _WIN32
// Here the lock is the standard one, and each call goes straight to it.
inline void SharedMutex::lock() { mutex_.lock(); }
inline bool SharedMutex::try_lock() { return mutex_.try_lock(); }
inline void SharedMutex::unlock() { mutex_.unlock(); }
inline void SharedMutex::lock_shared() { mutex_.lock_shared(); }
inline void SharedMutex::unlock_shared() { mutex_.unlock_shared(); }
#endif

}  // namespace platform
