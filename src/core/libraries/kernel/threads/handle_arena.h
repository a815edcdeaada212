#pragma once

#include "common/assert.h"
#include "common/console_errno.h"
#include "common/host/reserved_memory.h"
#include "common/types.h"
#include "core/guest_copy.h"
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>

namespace Libraries::Kernel {

/// Host records of one kind whose addresses the game holds in its handle words. Records live
/// in one reserved range that is never given back, and each slot carries a magic word while its
/// record lives, so Find accepts a handle only when it names a live record of this kind: a
/// stale or made-up handle gives null instead of a wild host access. Thread-safe; Find takes
/// no lock.
template <typename T, u32 Magic>
class HandleArena {
public:
    static constexpr std::size_t ReserveSize = 256ULL << 20;
    static constexpr std::size_t CommitStep = 2ULL << 20;

    /// The process-wide arena of this kind (never destroyed: threads may still look records
    /// up while the process ends).
    static HandleArena& Instance() {
        static auto* arena = [] {
            auto* made = new HandleArena();
            live.store(made, std::memory_order_release);
            return made;
        }();
        return *arena;
    }

    /// Find on the process-wide arena without the first-use guard of Instance (the lock and
    /// unlock paths ask on every call): null while the arena does not exist, when no handle can
    /// name a record yet.
    static T* FindLive(const void* addr) {
        const HandleArena* arena = live.load(std::memory_order_acquire);
        return arena != nullptr ? arena->Find(addr) : nullptr;
    }

    /// A new record built from args; null when the arena is exhausted.
    template <typename... Args>
    T* New(Args&&... args) {
        Slot* slot = nullptr;
        {
            std::scoped_lock lock{mutex};
            if (free_list) {
                slot = free_list;
                free_list = slot->next_free;
            } else {
                slot = Grow();
                if (!slot) {
                    return nullptr;
                }
            }
        }
        T* object = ::new (static_cast<void*>(slot->storage)) T(std::forward<Args>(args)...);
        slot->magic.store(Magic, std::memory_order_release);
        return object;
    }

    /// Ends a record found by Find; its slot may be handed out again.
    void Delete(T* object) {
        Slot* slot = reinterpret_cast<Slot*>(object);
        slot->magic.store(0, std::memory_order_release);
        object->~T();
        std::scoped_lock lock{mutex};
        slot->next_free = free_list;
        free_list = slot;
    }

    /// The live record at addr, or null.
    T* Find(const void* addr) const {
        const auto value = reinterpret_cast<u64>(addr);
        const auto start = reinterpret_cast<u64>(base);
        if (value < start || value - start >= committed.load(std::memory_order_acquire) ||
            (value - start) % sizeof(Slot) != 0) {
            return nullptr;
        }
        Slot* slot = reinterpret_cast<Slot*>(value);
        if (slot->magic.load(std::memory_order_acquire) != Magic) {
            return nullptr;
        }
        return reinterpret_cast<T*>(slot->storage);
    }

private:
    struct Slot {
        alignas(T) alignas(16) std::byte storage[sizeof(T)];
        std::atomic<u32> magic;
        Slot* next_free;
    };

    HandleArena() {
        base = static_cast<std::byte*>(Common::Host::ReserveAddressRange(ReserveSize));
        ASSERT_MSG(base != nullptr, "Cannot reserve the handle arena");
    }

    Slot* Grow() {
        const u64 used = next_slot * sizeof(Slot);
        if (used + sizeof(Slot) > committed.load(std::memory_order_relaxed)) {
            const u64 size = committed.load(std::memory_order_relaxed);
            if (size + CommitStep > ReserveSize ||
                !Common::Host::CommitAddressRange(base + size, CommitStep)) {
                return nullptr;
            }
            committed.store(size + CommitStep, std::memory_order_release);
        }
        return reinterpret_cast<Slot*>(base + next_slot++ * sizeof(Slot));
    }

    /// The process-wide arena once Instance made it.
    static inline constinit std::atomic<HandleArena*> live{nullptr};

    std::byte* base = nullptr;
    std::atomic<u64> committed{0};
    u64 next_slot = 0;
    Slot* free_list = nullptr;
    std::mutex mutex;
};

/// The init call of an attribute object: a record built from init, its address stored in the
/// game's handle word. An errno number: EINVAL for a null handle pointer, ENOMEM when the arena
/// is exhausted.
template <typename T, u32 Magic>
s32 NewAttrRecord(T** handle, const T& init) {
    if (!handle) {
        return Common::CONSOLE_EINVAL;
    }
    T* record = HandleArena<T, Magic>::Instance().New(init);
    if (!record) {
        return Common::CONSOLE_ENOMEM;
    }
    // The handle word is the game's: a record it cannot learn of is not kept (EFAULT).
    if (!Core::WriteGuestRecord(handle, record)) {
        HandleArena<T, Magic>::Instance().Delete(record);
        return Common::CONSOLE_EFAULT;
    }
    return 0;
}

/// The record an attribute object's handle word names: null for a null pointer, a word that
/// cannot be read or one that names no record (AttrRecordError tells which).
template <typename T, u32 Magic>
T* FindAttrRecord(T* const* handle) {
    T* word = nullptr;
    return handle && Core::ReadGuestRecord(handle, word)
               ? HandleArena<T, Magic>::Instance().Find(word)
               : nullptr;
}

/// Why FindAttrRecord found nothing: EFAULT when the word cannot be read, else EINVAL.
template <typename T>
s32 AttrRecordError(T* const* handle) {
    T* word = nullptr;
    return handle && !Core::ReadGuestRecord(handle, word) ? Common::CONSOLE_EFAULT
                                                          : Common::CONSOLE_EINVAL;
}

/// The destroy call of an attribute object: EINVAL unless the handle word holds a live record
/// (EFAULT when it cannot be read); clear_handle stores null into it first, and a word that
/// cannot be written keeps its record (EFAULT).
template <typename T, u32 Magic>
s32 DeleteAttrRecord(T** handle, bool clear_handle) {
    auto& arena = HandleArena<T, Magic>::Instance();
    T* word = nullptr;
    if (handle && !Core::ReadGuestRecord(handle, word)) {
        return Common::CONSOLE_EFAULT;
    }
    T* record = handle ? arena.Find(word) : nullptr;
    if (!record) {
        return Common::CONSOLE_EINVAL;
    }
    if (clear_handle && !Core::WriteGuestRecord(handle, static_cast<T*>(nullptr))) {
        return Common::CONSOLE_EFAULT;
    }
    arena.Delete(record);
    return 0;
}

} // namespace Libraries::Kernel
