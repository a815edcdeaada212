/*
 * Gives threads their own values under process-wide keys. A global table records which keys exist,
 * and each thread has an array, made on its first store, with one element per key. Every creation
 * of a key raises its sequence number, and a stored value remembers the number it was stored
 * under, so values from an earlier life of the key are ignored. At thread exit,
 * _thread_cleanupspecific hands the remaining values to the keys' destructors and frees the array.
 */
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/libs.h"
#include <new>

namespace Libraries::Kernel {

namespace {

struct PthreadKey {
    std::atomic<s32> allocated{0};
    std::atomic<s32> seqno{0};
    void (*destructor)(const void*) = nullptr;
};

PthreadKey g_keytable[PthreadKeysMax];
std::mutex g_keytable_lock;

} // namespace

s32 posix_pthread_key_create(u32* key, void (*destructor)(const void*)) {
    u32 made = PthreadKeysMax;
    {
        std::scoped_lock lock{g_keytable_lock};
        for (u32 i = 0; i < PthreadKeysMax; ++i) {
            if (g_keytable[i].allocated.load() == 0) {
                g_keytable[i].allocated.exchange(1);
                g_keytable[i].destructor = destructor;
                // A reused slot gets a new number. If a value was stored under number 1 and the
                // key is then deleted and created again, the slot has number 2 and the old value
                // reads as null.
                g_keytable[i].seqno.fetch_add(1);
                made = i;
                break;
            }
        }
    }
    // PthreadKeysMax is no valid index, so it marks that the search found no free slot.
    if (made == PthreadKeysMax) {
        return Common::CONSOLE_EAGAIN;
    }
    // Written after the table's lock; a key the game never learnt of is given back.
    if (!Core::WriteGuestRecord(key, made)) {
        // The delete takes g_keytable_lock itself, and std::mutex is not recursive, so the block
        // above has to end first.
        posix_pthread_key_delete(made);
        return Common::CONSOLE_EFAULT;
    }
    return 0;
}

s32 posix_pthread_key_delete(u32 key) {
    if (key >= PthreadKeysMax) {
        return Common::CONSOLE_EINVAL;
    }
    std::scoped_lock lock{g_keytable_lock};
    if (g_keytable[key].allocated.load() == 0) {
        return Common::CONSOLE_EINVAL;
    }
    // Only the slot is released. Threads keep their stored elements, and no destructor runs.
    g_keytable[key].allocated.exchange(0);
    return 0;
}

const void* posix_pthread_getspecific(u32 key) {
    Pthread* curthread = GetCurrentThread();
    if (key >= PthreadKeysMax || !curthread || !curthread->specific) {
        return nullptr;
    }
    const PthreadSpecificElem& elem = curthread->specific[key];
    // Null stands for a deleted key and an outdated value as well as for a value never set.
    if (g_keytable[key].allocated.load() == 0 || elem.seqno != g_keytable[key].seqno.load()) {
        return nullptr;
    }
    return elem.data;
}

s32 posix_pthread_setspecific(u32 key, const void* value) {
    Pthread* curthread = GetCurrentThread();
    if (!curthread) {
        return Common::CONSOLE_EINVAL;
    }
    if (!curthread->specific) {
        curthread->specific = new (std::nothrow) PthreadSpecificElem[PthreadKeysMax]{};
        if (!curthread->specific) {
            return Common::CONSOLE_ENOMEM;
        }
    }
    if (key >= PthreadKeysMax || g_keytable[key].allocated.load() == 0) {
        return Common::CONSOLE_EINVAL;
    }
    PthreadSpecificElem& elem = curthread->specific[key];
    // The count follows the non-null elements, outdated ones included: null to a value adds one, a
    // value to null takes one off, and replacing one value by another changes nothing.
    if (!elem.data && value) {
        ++curthread->specific_data_count;
    } else if (elem.data && !value) {
        --curthread->specific_data_count;
    }
    elem.data = value;
    elem.seqno = g_keytable[key].seqno.load();
    return 0;
}

void _thread_cleanupspecific() {
    Pthread* curthread = GetCurrentThread();
    if (!curthread || !curthread->specific) {
        return;
    }
    std::unique_lock lock{g_keytable_lock};
    // A destructor may store new values, so the array is walked again until it is empty or the
    // limit of passes is reached.
    for (u32 pass = 0; pass < PthreadDestructorIterations && curthread->specific_data_count > 0;
         ++pass) {
        for (u32 key = 0; key < PthreadKeysMax && curthread->specific_data_count > 0; ++key) {
            PthreadSpecificElem& elem = curthread->specific[key];
            if (!elem.data) {
                continue;
            }
            const void* data = elem.data;
            // Cleared and counted off before the destructor runs, so a value that the destructor
            // stores under the same key counts as new.
            elem.data = nullptr;
            --curthread->specific_data_count;
            const PthreadKey& entry = g_keytable[key];
            if (entry.allocated.load() != 0 && elem.seqno == entry.seqno.load() &&
                entry.destructor) {
                auto* destructor = entry.destructor;
                // The destructor is the game's code and may create or delete keys, which needs
                // this lock. Its address was copied while the lock was still held.
                lock.unlock();
                destructor(data);
                lock.lock();
            }
        }
    }
    delete[] curthread->specific;
    curthread->specific = nullptr;
    if (curthread->specific_data_count > 0) {
        LOG_WARNING(Lib_Kernel, "Thread has exited with leftover thread-specific data");
    }
    curthread->specific_data_count = 0;
}

static s32 scePthreadKeyCreate(u32* key, void (*destructor)(const void*)) {
    return ErrnoToStatus(posix_pthread_key_create(key, destructor));
}

static s32 scePthreadKeyDelete(u32 key) {
    return ErrnoToStatus(posix_pthread_key_delete(key));
}

static s32 scePthreadSetspecific(u32 key, const void* value) {
    return ErrnoToStatus(posix_pthread_setspecific(key, value));
}

void RegisterPthreadSpec(Core::Loader::SymbolsResolver* sym) {
    static const Export Both[] = {
        LIB_NAMED("pthread_key_create", posix_pthread_key_create),
        LIB_NAMED("pthread_getspecific", posix_pthread_getspecific),
        LIB_NAMED("pthread_setspecific", posix_pthread_setspecific),
    };
    RegisterExports(sym, Both, "libScePosix", "libkernel");
    RegisterExports(sym, Both, "libkernel", "libkernel");
    static const Export Posix[] = {
        LIB_NAMED("pthread_key_delete", posix_pthread_key_delete),
    };
    RegisterExports(sym, Posix, "libScePosix", "libkernel");
    // scePthreadGetspecific uses the POSIX function directly, because that returns the value
    // itself and has no errno to translate.
    static const Export Kernel[] = {
        LIB_FUNCTION(scePthreadKeyCreate),
        LIB_FUNCTION(scePthreadKeyDelete),
        LIB_NAMED("scePthreadGetspecific", posix_pthread_getspecific),
        LIB_FUNCTION(scePthreadSetspecific),
    };
    RegisterExports(sym, Kernel, "libkernel", "libkernel");
}

} // namespace Libraries::Kernel
