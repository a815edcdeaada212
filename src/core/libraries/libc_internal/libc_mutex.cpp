#include "core/libraries/libc_internal/libc_mutex.h"
#include <cstdio>

namespace Libraries::LibcInternal {

namespace {

bool HoldsMutex(const LockWord* word) {
    return reinterpret_cast<u64>(*word) > Kernel::MutexDestroyed;
}

// The mutex a word that holds one names, looked up in the mutex arena as the pthread calls
// look it up: a value the arena never handed out (a stray or forged word) gives null.
Kernel::PthreadMutex* Held(const LockWord* word) {
    return HoldsMutex(word) ? Kernel::FindMutex(*word) : nullptr;
}

bool IsStatic(const LockWord* word) {
    return reinterpret_cast<u64>(*word) <= Kernel::MutexStaticAdaptive;
}

} // namespace

s32 Mtxinit(LockWord* word, const char* name) {
    char full[32];
    if (name != nullptr) {
        std::snprintf(full, sizeof(full), "SceLibcI_%s", name);
    } else {
        std::snprintf(full, sizeof(full), "SceLibcI");
    }
    const Kernel::PthreadMutexAttr attr{Kernel::PthreadMutexType::Recursive,
                                        Kernel::PthreadMutexProt::None, 0};
    return Kernel::MutexInit(word, &attr, full) == 0 ? 0 : 1;
}

s32 Mtxlock(LockWord* word) {
    // Destroyed and unknown words are refused, static initialisers made real.
    Kernel::PthreadMutex* mutex = nullptr;
    if (Kernel::MutexResolve(word, &mutex) != 0) {
        return 1;
    }
    return mutex->Lock() == 0 ? 0 : 1;
}

s32 Mtxunlock(LockWord* word) {
    Kernel::PthreadMutex* mutex = Held(word);
    return mutex ? mutex->Unlock() : 1;
}

s32 Mtxdst(LockWord* word) {
    if (IsStatic(word)) {
        return 0;
    }
    return Kernel::MutexDestroy(word) == 0 ? 0 : 1;
}

void StreamLock(LockWord* word) {
    const u64 value = reinterpret_cast<u64>(*word);
    if (value == Kernel::MutexStaticDefault || value == Kernel::MutexDestroyed) {
        return;
    }
    if (value == Kernel::MutexStaticAdaptive && Kernel::MutexInitStatic(word) != 0) {
        return;
    }
    if (Kernel::PthreadMutex* mutex = Held(word)) {
        mutex->Lock();
    }
}

void StreamUnlock(LockWord* word) {
    if (Kernel::PthreadMutex* mutex = Held(word)) {
        mutex->Unlock();
    }
}

void StreamLockDestroy(LockWord* word) {
    if (HoldsMutex(word)) {
        Kernel::MutexDestroy(word);
    }
}

} // namespace Libraries::LibcInternal
