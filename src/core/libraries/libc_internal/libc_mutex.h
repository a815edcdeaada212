#pragma once

#include "common/types.h"
#include "core/libraries/kernel/threads/mutex.h"

namespace Libraries::LibcInternal {

using LockWord = Kernel::PthreadMutexT;

/// Makes a recursive mutex named "SceLibcI_<name>" ("SceLibcI" for null) in the word.
/// 0 success, 1 failure.
s32 Mtxinit(LockWord* word, const char* name);
/// 0 success, 1 failure (destroyed word, creation failure or a lock error).
s32 Mtxlock(LockWord* word);
/// The unlock's result, or 1 when the word holds no mutex.
s32 Mtxunlock(LockWord* word);
/// 0 destroyed or nothing to destroy, 1 not destroyed (held, or destroyed before).
s32 Mtxdst(LockWord* word);

// The lock word of a stream: 0 means no lock and nothing is done; results are not looked at.
void StreamLock(LockWord* word);
void StreamUnlock(LockWord* word);
void StreamLockDestroy(LockWord* word);

} // namespace Libraries::LibcInternal
