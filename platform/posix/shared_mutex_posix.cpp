/*
 * Forwards exclusive and shared locking to the wrapped mutex_, whose rules on blocking and
 * ownership therefore apply unchanged.
 */
#include "platform/shared_mutex.h"

namespace platform {

void SharedMutex::lock() { mutex_.lock(); }
bool SharedMutex::try_lock() { return mutex_.try_lock(); }
void SharedMutex::unlock() { mutex_.unlock(); }
void SharedMutex::lock_shared() { mutex_.lock_shared(); }
void SharedMutex::unlock_shared() { mutex_.unlock_shared(); }

}  // namespace platform
