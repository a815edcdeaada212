#pragma once

#include "common/assert.h"
#include "common/host/reserved_memory.h"
#include "common/types.h"
#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace Common {

/// Index of an object in its SlotVector: an unsigned 32-bit number passed by value. It
/// converts to and from u32 so ids can be stored and handed out as plain numbers.
struct SlotId {
    static constexpr u32 Invalid = ~0u;

    constexpr SlotId() noexcept = default;
    constexpr SlotId(u32 index_) noexcept : index{index_} {}
    constexpr operator u32() const noexcept { return index; }

    u32 index = Invalid;
};

/// Objects addressed by a small stable id. The storage is one reserved range committed 2 MiB
/// at a time, so objects never move and their addresses stay valid while they live. Ids of
/// erased objects are reused last-freed first; fresh ids come in ascending order. Not
/// thread-safe.
template <typename T>
class SlotVector {
public:
    static constexpr u64 ChunkSize = 2_MB;
    static_assert(sizeof(T) <= ChunkSize, "Object larger than a chunk");

    explicit SlotVector(u32 max_chunks_ = 16) : max_chunks{max_chunks_} {
        base = static_cast<T*>(Host::ReserveAddressRange(ReservedSize()));
        ASSERT(base != nullptr);
    }

    ~SlotVector() {
        for (u32 index = 0; index < slot_count; ++index) {
            if (IsLive(index)) {
                std::destroy_at(base + index);
            }
        }
        ASSERT(Host::ReleaseAddressRange(base, ReservedSize()));
    }

    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;

    template <typename... Args>
    [[nodiscard]] SlotId Insert(Args&&... args) {
        if (free_count == 0) {
            AddChunk();
        }
        const u32 index = free_list[free_count - 1];
        // The id leaves the free list only once its object is made, so a constructor that
        // throws leaves the container as it was.
        std::construct_at(base + index, std::forward<Args>(args)...);
        --free_count;
        SetLive(index, true);
        return SlotId{index};
    }

    void Erase(SlotId id) {
        // Erasing twice would hand one id to two objects later on.
        ASSERT_MSG(IsValid(id), "Erase of a free slot {}", id.index);
        std::destroy_at(base + id.index);
        // Every id is either live or on the free list, and the list has room for every id the
        // committed chunks hold: no check of its size.
        free_list[free_count++] = id.index;
        SetLive(id.index, false);
    }

    /// True when id names a live object.
    [[nodiscard]] bool IsValid(SlotId id) const noexcept {
        return id.index < slot_count && IsLive(id.index);
    }

    [[nodiscard]] T& operator[](SlotId id) noexcept { return base[id.index]; }
    [[nodiscard]] const T& operator[](SlotId id) const noexcept { return base[id.index]; }

    /// Ids the committed chunks can hold.
    [[nodiscard]] u32 SlotCount() const noexcept { return slot_count; }
    [[nodiscard]] u32 ChunkCount() const noexcept { return chunk_count; }
    /// Ids held by live objects.
    [[nodiscard]] u32 LiveCount() const noexcept {
        return slot_count - free_count;
    }

    /// Visits the live objects in ascending id order.
    class Iterator {
    public:
        Iterator(SlotVector* owner_, u32 index_) : owner{owner_}, index{index_} { Skip(); }
        T& operator*() const noexcept { return owner->base[index]; }
        T* operator->() const noexcept { return owner->base + index; }
        SlotId Id() const noexcept { return SlotId{index}; }
        Iterator& operator++() noexcept {
            ++index;
            Skip();
            return *this;
        }
        bool operator==(const Iterator& other) const noexcept { return index == other.index; }

    private:
        void Skip() noexcept {
            while (index < owner->slot_count && !owner->IsLive(index)) {
                ++index;
            }
        }
        SlotVector* owner;
        u32 index;
    };

    Iterator begin() noexcept { return Iterator{this, 0}; }
    Iterator end() noexcept { return Iterator{this, slot_count}; }

private:
    u64 ReservedSize() const noexcept { return static_cast<u64>(max_chunks) * ChunkSize; }

    bool IsLive(u32 index) const noexcept { return (occupancy[index / 64] >> (index % 64)) & 1; }

    void SetLive(u32 index, bool live) noexcept {
        const u64 bit = u64{1} << (index % 64);
        occupancy[index / 64] =
            live ? (occupancy[index / 64] | bit) : (occupancy[index / 64] & ~bit);
    }

    static constexpr u64 BitmapWords(u32 slots) noexcept { return (u64{slots} + 63) / 64; }

    void AddChunk() {
        ASSERT_MSG(chunk_count < max_chunks, "Run out of space");
        u8* const chunk = reinterpret_cast<u8*>(base) + static_cast<u64>(chunk_count) * ChunkSize;
        ASSERT(Host::CommitAddressRange(chunk, ChunkSize));
        ++chunk_count;
        const u32 new_slot_count = static_cast<u32>(chunk_count * ChunkSize / sizeof(T));
        // The free list has room for every id, so that erasing never has to grow it, and the
        // occupancy bitmap follows it in the same allocation: the list's top while fresh ids
        // are handed out (its end) and the bitmap's first words lie side by side. In two
        // allocations a megabyte apart those two lines could share an L1 set and its way tag
        // on some processors (as address randomisation placed them), and every insert and
        // erase then paid several times its cost for the misses.
        const u64 list_bytes = (u64{new_slot_count} * sizeof(u32) + 7) & ~u64{7};
        const u64 words = BitmapWords(new_slot_count);
        auto grown = std::make_unique_for_overwrite<std::byte[]>(list_bytes + words * 8);
        u32* const grown_list = reinterpret_cast<u32*>(grown.get());
        u64* const grown_bitmap = reinterpret_cast<u64*>(grown.get() + list_bytes);
        std::copy_n(free_list, free_count, grown_list);
        const u64 old_words = BitmapWords(slot_count);
        std::copy_n(occupancy, old_words, grown_bitmap);
        std::fill(grown_bitmap + old_words, grown_bitmap + words, u64{0});
        lists = std::move(grown);
        free_list = grown_list;
        occupancy = grown_bitmap;
        for (u32 index = new_slot_count; index > slot_count; --index) {
            free_list[free_count++] = index - 1;
        }
        slot_count = new_slot_count;
    }

    T* base = nullptr;
    /// Bit (i mod 64) of word i / 64 is set while slot i holds an object.
    u64* occupancy = nullptr;
    /// A stack of free ids, the next one handed out on top; room for slot_count ids.
    u32* free_list = nullptr;
    u32 free_count = 0;
    u32 max_chunks = 0;
    u32 chunk_count = 0;
    u32 slot_count = 0;
    /// The free list, then the bitmap (8-byte aligned).
    std::unique_ptr<std::byte[]> lists;
};

} // namespace Common
