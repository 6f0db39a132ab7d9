// SharedMutex on an SRW lock (Windows Vista and later): its one pointer-sized
// word is the lock's whole state, zero when free.
#include <windows.h>

#include "platform/shared_mutex.h"

static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRW lock is one pointer-sized word");

namespace platform {

namespace {
PSRWLOCK Srw(void*& word) { return reinterpret_cast<PSRWLOCK>(&word); }
}  // namespace

void SharedMutex::lock() { AcquireSRWLockExclusive(Srw(srw_)); }
bool SharedMutex::try_lock() { return TryAcquireSRWLockExclusive(Srw(srw_)) != 0; }
void SharedMutex::unlock() { ReleaseSRWLockExclusive(Srw(srw_)); }
void SharedMutex::lock_shared() { AcquireSRWLockShared(Srw(srw_)); }
void SharedMutex::unlock_shared() { ReleaseSRWLockShared(Srw(srw_)); }

}  // namespace platform
