#include "platform/shared_mutex.h"

namespace platform {

void SharedMutex::lock() { mutex_.lock(); }
void SharedMutex::unlock() { mutex_.unlock(); }
void SharedMutex::lock_shared() { mutex_.lock_shared(); }
void SharedMutex::unlock_shared() { mutex_.unlock_shared(); }

}  // namespace platform
