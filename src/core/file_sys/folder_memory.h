#pragma once

#include "common/types.h"
#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace Core::FileSys {

/// The folders that host-folder back ends found beneath their roots, each held by a descriptor
/// so that a later query looks into it without walking its path again. One memory serves every
/// back end of a mount table, so what it holds is bounded for the whole table, the least
/// recently used folder going when another comes. The bound is a quarter of the process's soft
/// descriptor limit (within MinBound and MaxBound), read when the first folder comes, again when
/// the program has changed the limit since (Common::Host::DescriptorLimitChanges) and when the
/// memory sheds its folders.
/// Thread-safe.
class FolderMemory {
public:
    static constexpr std::size_t MinBound = 16;
    static constexpr std::size_t MaxBound = 4096;

    FolderMemory() = default;
    ~FolderMemory();

    FolderMemory(const FolderMemory&) = delete;
    FolderMemory& operator=(const FolderMemory&) = delete;

    /// A number that keeps one back end's folders apart from another's.
    u64 NewOwner();

    /// Calls use(descriptor) on the owner's remembered folder, which stays open meanwhile (a
    /// shared lock is held: use must not call back into the memory), and counts it as used;
    /// false when the folder is not remembered.
    template <typename Use>
    bool WithFolder(u64 owner, std::string_view folder, Use&& use) {
        std::shared_lock lock{mutex};
        const auto it = index.find(KeyView{owner, folder});
        if (it == index.end()) {
            return false;
        }
        Touch(it->second);
        use(it->second->descriptor);
        return true;
    }

    /// Remembers a folder by its descriptor, which the memory owns from now on (it is closed at
    /// once when the folder is remembered already). The least recently used folder goes first
    /// when the memory is full.
    void Remember(u64 owner, std::string_view folder, int descriptor);
    /// Forgets the folder when it is still remembered by that descriptor.
    void Drop(u64 owner, std::string_view folder, int descriptor);
    /// Forgets every folder of the owner.
    void ForgetOwner(u64 owner);
    /// Gives back every descriptor it holds (the process ran out of them) and reads the limit
    /// again; false when it held none.
    bool Shed();

private:
    struct Entry {
        Entry(u64 owner, std::string folder, int descriptor, u64 moved_at)
            : owner{owner}, folder{std::move(folder)}, descriptor{descriptor}, moved_at{moved_at} {}
        u64 owner;
        std::string folder;
        int descriptor;
        /// The tick when the entry last went to the front of the order.
        std::atomic<u64> moved_at;
    };
    using Order = std::list<Entry>;

    struct KeyView {
        u64 owner;
        std::string_view folder;
    };
    struct Key {
        u64 owner;
        std::string folder;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const KeyView& key) const noexcept;
        std::size_t operator()(const Key& key) const noexcept {
            return (*this)(KeyView{key.owner, key.folder});
        }
    };
    struct KeyEqual {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const noexcept {
            return a.owner == b.owner && std::string_view{a.folder} == std::string_view{b.folder};
        }
    };

    /// Moves a used entry to the front of the order, unless it went there so recently that it
    /// is far from the back (that keeps the order's lock off most uses).
    void Touch(Order::iterator entry);
    /// Reads the bound from the limit. Call with mutex held exclusively.
    void RefreshBound();
    /// Closes and forgets one entry. Call with mutex held exclusively.
    void Erase(Order::iterator entry);

    /// Lock order: mutex, then order_mutex. Shared holders of mutex look entries up and move
    /// them in the order under order_mutex; the exclusive holder changes both alone.
    std::shared_mutex mutex;
    std::mutex order_mutex;
    Order order; ///< most recently used first
    std::unordered_map<Key, Order::iterator, KeyHash, KeyEqual> index;
    /// Advances at every entry that comes or goes to the front.
    std::atomic<u64> tick{0};
    std::atomic<std::size_t> bound{0}; ///< 0 until the first folder comes
    /// The count of the program's limit changes when the bound was read (under mutex).
    u64 bound_changes = 0;
    std::atomic<u64> next_owner{1};
};

} // namespace Core::FileSys
