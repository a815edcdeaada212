#pragma once

// Chunked pools in which every IR object of one translation lives. Objects are built in place
// in the next free slot and destroyed together when the pool's contents are released; nothing
// is freed one by one. One pool set belongs to one translating thread.

#include "common/types.h"
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Shader {

/// Thrown by a pool asked for more objects than its budget allows (see ObjectPool::SetBudget).
struct BudgetExceeded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// With destroy_objects false, releasing the contents drops the objects without running their
/// destructors (for objects whose owner destroys the few that need it).
template <typename T, bool destroy_objects = true>
class ObjectPool {
public:
    /// One chunk of storage for capacity objects, the first used of them alive.
    struct Chunk {
        u64 used = 0;
        u64 capacity = 0;
        T* storage = nullptr;
    };

    explicit ObjectPool(u64 chunk_size_) : chunk_size{chunk_size_} {
        chunks.push_back(MakeChunk(chunk_size));
    }
    ~ObjectPool() {
        for (Chunk& chunk : chunks) {
            DestroyChunk(chunk);
        }
    }
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    /// Builds a new object in the current chunk, appending a chunk of chunk_size when it is
    /// full.
    template <typename... Args>
    T* Create(Args&&... args) {
        if (++created > budget) [[unlikely]] {
            OverBudget();
        }
        if (chunks[current].used == chunks[current].capacity) {
            chunks.push_back(MakeChunk(chunk_size));
            current = chunks.size() - 1;
        }
        Chunk& chunk = chunks[current];
        T* const object =
            std::construct_at(chunk.storage + chunk.used, std::forward<Args>(args)...);
        ++chunk.used;
        return object;
    }

    /// Destroys every object. When only the first chunk was used it stays; otherwise all
    /// chunks go and one empty chunk as large as all of them together takes their place, so
    /// the next translation of the same size fits in one chunk.
    void ReleaseContents() {
        created = 0;
        if (chunks.front().used < chunks.front().capacity) {
            for (Chunk& chunk : chunks) {
                DestroyObjects(chunk);
            }
            for (std::size_t i = 1; i < chunks.size(); ++i) {
                FreeStorage(chunks[i]);
            }
            chunks.resize(1);
        } else {
            const u64 capacity = chunks.front().capacity + chunk_size * (chunks.size() - 1);
            for (Chunk& chunk : chunks) {
                DestroyChunk(chunk);
            }
            chunks.clear();
            chunks.push_back(MakeChunk(capacity));
        }
        chunks.shrink_to_fit();
        current = 0;
    }

    /// Past max objects alive at once, Create throws BudgetExceeded naming max and what
    /// ("IR values"): a runaway translation fails instead of taking all memory. Unlimited
    /// until set; kept across ReleaseContents.
    void SetBudget(u64 max, std::string what_) {
        budget = max;
        what = std::move(what_);
    }

    [[nodiscard]] const std::vector<Chunk>& Chunks() const noexcept { return chunks; }
    [[nodiscard]] u64 ChunkSize() const noexcept { return chunk_size; }

private:
    static Chunk MakeChunk(u64 capacity) {
        std::allocator<T> allocator;
        return Chunk{0, capacity, allocator.allocate(capacity)};
    }
    static void DestroyObjects(Chunk& chunk) {
        if constexpr (destroy_objects) {
            std::destroy_n(chunk.storage, chunk.used);
        }
        chunk.used = 0;
    }
    static void FreeStorage(Chunk& chunk) {
        std::allocator<T> allocator;
        allocator.deallocate(chunk.storage, chunk.capacity);
        chunk.storage = nullptr;
    }
    static void DestroyChunk(Chunk& chunk) {
        DestroyObjects(chunk);
        FreeStorage(chunk);
    }

    [[noreturn, gnu::noinline]] void OverBudget() {
        --created;
        throw BudgetExceeded{"Shader exceeds the translation budget: more than " +
                             std::to_string(budget) + " " + what};
    }

    std::vector<Chunk> chunks;
    std::size_t current = 0;
    u64 chunk_size;
    u64 created = 0;
    u64 budget = ~u64{0};
    std::string what;
};

} // namespace Shader
