// The game's own patterns: a few compute shaders whose small outputs game threads may read a
// frame late, and the particle arena whose retired half holds dead GPU data.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include "common/alignment.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/memory_patcher.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/vulkan/vk_host_import.h"

namespace Render {

namespace {

// Counted in nanoseconds, the unit NowNs returns, so a recorded write vouches for a stale read for
// a quarter of a second.
constexpr u64 ExposureLife = 250'000'000;
// 65536 bytes. RecordExposureWrite ignores anything larger, so such an output is neither read
// ahead nor accepted as a recorded range.
constexpr u64 MaxExposureWrite = 64 << 10;
// Both offsets count from the executable's load address and fit one particular image.
// DiscardParticleHalf checks the image size and the values it reads before it uses them.
constexpr u64 ParticleArenaAddressOffset = 0x7d3eb10;
constexpr u64 ParticleHalfIndexOffset = 0x7d3eb38;
constexpr u64 DiscardReportCalls = 1800;

// The hook takes no arguments, so this pointer is its only way to the cache. Null means there is
// nothing to do.
std::atomic<BufferCache*> published_cache{nullptr};

// The steady clock never steps back, so ages stay right when the system time is changed.
u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

bool Switch(std::string_view name, bool default_value) {
    return Common::IsEnvSwitchOn(name, default_value);
}

/// Leading blanks, an optional "0x", then hexadecimal digits up to the first other character.
u64 ParseHex(std::string_view piece) {
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
        piece.remove_prefix(1);
    }
    if (piece.size() >= 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X')) {
        piece.remove_prefix(2);
    }
    u64 value = 0;
    // "1f z" gives 1, then 1 * 16 + 15 = 31, and stops at the blank. A piece without digits gives
    // 0, which ParseStaleReadShaders drops.
    for (const char c : piece) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) {
            break;
        }
        value = (value << 4) | static_cast<u64>(digit);
    }
    return value;
}

} // namespace

// Splits at commas and keeps order and duplicates. "0xa1, ,b2" gives 0xa1 and 0xb2, as the blank
// piece parses to 0.
std::vector<u64> ParseStaleReadShaders(std::string_view text) {
    std::vector<u64> hashes;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        // Without a comma the count is npos, and substr then takes the whole remaining text as the
        // last piece.
        if (const u64 hash = ParseHex(text.substr(0, comma)); hash != 0) {
            hashes.push_back(hash);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return hashes;
}

bool IsStaleReadShader(u64 hash) {
    // Built once, on the first call, so later changes to the variable have no effect and each
    // warning is logged once.
    static const std::vector<u64> listed = [] {
        const auto hashes =
            ParseStaleReadShaders(Common::GetEnvSwitch("VANTOR_STALE_READ_SHADERS").value_or(""));
        for (const u64 h : hashes) {
            LOG_WARNING(Render,
                        "Output of compute shader {:#x} may be read back a frame late "
                        "(VANTOR_STALE_READ_SHADERS)",
                        h);
        }
        return hashes;
    }();
    return hash == 0xa8b68717 || std::find(listed.begin(), listed.end(), hash) != listed.end();
}

// Keeps two records of one write: the ring, where HandOffStaleRead later looks for proof, and the
// pending list, which ReadExposureAhead empties.
void BufferCache::RecordExposureWrite(VAddr address, u64 size) {
    if (size > MaxExposureWrite) {
        return;
    }
    std::scoped_lock lock{exposure_mutex};
    // The count only grows, so once the ring is full the modulo overwrites the oldest entry.
    exposure_ring[exposure_count % exposure_ring.size()] = {address, address + size, NowNs()};
    ++exposure_count;
    pending_exposure.emplace_back(address, address + size);
}

// Starts readbacks for the recorded writes before anyone asks for them. A range that is already
// being read back, has no arena or gets no readback is dropped, not retried.
void BufferCache::ReadExposureAhead() {
    std::vector<std::pair<VAddr, VAddr>> ranges;
    {
        std::scoped_lock lock{exposure_mutex};
        // Swapped out before the switch is tested, so the list cannot grow without end when
        // reading ahead is off. It also frees the mutex, which HandOffStaleRead takes again inside
        // the loop.
        ranges.swap(pending_exposure);
    }
    static const bool on = Switch("VANTOR_EXPOSURE_READ_AHEAD", true);
    if (!on) {
        return;
    }
    for (const auto& [s, e] : ranges) {
        // Widened to whole pages, since the tracker works by page. The mask relies on a page size
        // that is a power of two.
        const VAddr p0 = s & ~(PageTracker::PageSize - 1);
        const VAddr p1 = Common::AlignUp(e, PageTracker::PageSize);
        const bool busy = std::any_of(live_readbacks.begin(), live_readbacks.end(),
                                      [&](const ReadbackRef& rb) {
                                          std::scoped_lock lock{rb->mutex};
                                          return !rb->written && !rb->discarded &&
                                                 rb->start < p1 && p0 < rb->end;
                                      });
        if (busy) {
            continue;
        }
        Buffer* const arena = ReadbackArena(p0, p1 - p0);
        if (!arena) {
            continue;
        }
        // The page-aligned range may reach past the arena at either end, so it is cut to what the
        // arena holds.
        const VAddr w0 = std::max(p0, arena->CpuAddr());
        const VAddr w1 = std::min(p1, arena->CpuAddr() + arena->SizeBytes());
        ReadbackRef rb = StartReadback(*arena, w0, w1);
        if (!rb) {
            continue;
        }
        // Set before the readback is queued, because from then on the writer thread can see it.
        rb->made_ahead = true;
        // On success HandOffStaleRead has queued the readback itself. Only a refusal is queued
        // here, so it enters the queue once either way.
        if (!HandOffStaleRead(rb)) {
            {
                std::scoped_lock lock{writer_mutex};
                writer_queue.push_back(std::move(rb));
            }
            writer_cv.notify_one();
        }
    }
}

// Returns true only if the readback was let through and queued. On false nothing has changed, and
// the caller still has to queue it.
bool BufferCache::HandOffStaleRead(const ReadbackRef& rb) {
    static const bool on = Switch("VANTOR_EXPOSURE_STALE_READ", true);
    static const bool particles = Switch("VANTOR_PARTICLE_STALE_READ", false);
    if (!on) {
        return false;
    }
    {
        std::scoped_lock lock{rb->mutex};
        // DiscardDeadGpuData sets stale on readbacks of dead data, so those are refused here along
        // with finished, discarded and empty ones.
        if (rb->written || rb->discarded || rb->stale.load(std::memory_order_acquire) ||
            rb->copies.empty()) {
            return false;
        }
    }
    const auto [low, high] = ParticleArena();
    // A low bound of 0 counts as no arena. The readback must lie wholly inside the arena, and it
    // then needs no recorded write.
    const bool particle_read = low != 0 && particles && low <= rb->start && rb->end <= high;
    if (!particle_read) {
        const u64 now = NowNs();
        std::scoped_lock lock{exposure_mutex};
        // Each copy must fit inside one recent entry; two adjoining entries do not add up. One
        // unproven copy refuses the whole readback, because the flags are cleared for its full
        // range.
        for (const ReadbackCopy& copy : rb->copies) {
            const VAddr c0 = rb->arena_base + copy.arena_offset;
            const VAddr c1 = c0 + copy.size;
            const bool recorded =
                std::any_of(exposure_ring.begin(), exposure_ring.end(), [&](const auto& r) {
                    // Another thread may record a write after now was taken. With now = 100 and
                    // time_ns = 130, min makes the age 0, where a plain unsigned subtraction would
                    // wrap to a huge one.
                    return r.end != 0 && now - std::min(now, r.time_ns) < ExposureLife &&
                           r.start <= c0 && c1 <= r.end;
                });
            if (!recorded) {
                return false;
            }
        }
    }
    // Game threads now read these pages from guest memory, a frame old, without faulting.
    tracker.ClearGpuModified(rb->start, rb->end - rb->start);
    {
        std::scoped_lock lock{writer_mutex};
        writer_queue.push_back(rb);
    }
    writer_cv.notify_one();
    ++readback_stats.stale_let_through;
    readback_stats.stale_particle += particle_read;
    return true;
}

void BufferCache::DiscardDeadGpuData(VAddr h, u64 n) {
    // Written as a subtraction so that h + n, used freely below, cannot wrap.
    if (n == 0 || h >= DenseArenas::AddressLimit || DenseArenas::AddressLimit - h < n) {
        return;
    }
    for (const ReadbackRef& rb : live_readbacks) {
        bool pending;
        {
            std::scoped_lock lock{rb->mutex};
            pending = !rb->written && !rb->discarded && rb->start < h + n && h < rb->end;
        }
        if (pending) {
            // Marked stale before it is discarded, and outside rb->mutex, which was held only to
            // read the state.
            rb->stale.store(true, std::memory_order_release);
            DiscardReadback(*rb);
        }
    }
    // Counted for the report only, and before ClearGpuModified below wipes the bits.
    u64 dead = 0;
    for (VAddr at = h; at < h + n;) {
        const u64 index = at >> PageTracker::RegionBits;
        const VAddr base = index << PageTracker::RegionBits;
        // Bitmaps belong to single regions, so the range is taken in parts that end at a region
        // border.
        const VAddr part_end = std::min(h + n, base + PageTracker::RegionSize);
        if (PageTracker::Region* const region = tracker.FindRegion(index)) {
            std::scoped_lock lock{region->mutex};
            const u64 first = (at - base) >> PageTracker::PageBits;
            // The - 1 makes the last page inclusive: a part that ends exactly where page 4 starts
            // gives page 3.
            const u64 last = (part_end - 1 - base) >> PageTracker::PageBits;
            for (u64 page = first; page <= last; ++page) {
                // Page 130 is bit 2 of word 2.
                dead += (region->gpu_modified[page / 64].load(std::memory_order_relaxed) >>
                         (page % 64)) &
                        1;
            }
        }
        at = part_end;
    }
    written_ranges.subtract(boost::icl::interval<VAddr>::right_open(h, h + n));
    g_gpu_clear_generation.fetch_add(1, std::memory_order_relaxed);
    tracker.ClearGpuModified(h, n);
    dead_bytes += dead * PageTracker::PageSize;
    // The sum is divided by the number of discards it covers: 3,774,873,600 bytes over 1800 calls
    // is 2.00 MB each.
    if (++discards % DiscardReportCalls == 0) {
        LOG_INFO(Render, "Particle arena: {:.2f} MB of dead GPU data dropped a frame",
                 static_cast<double>(dead_bytes) / DiscardReportCalls / (1 << 20));
        dead_bytes = 0;
    }
    VAddr expected = h;
    // Clears the mark only if it still names this half. One set meanwhile for the other half
    // stays.
    g_dead_particle_half.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

void BufferCache::DiscardParticleHalf() {
    const u64 eboot = MemoryPatcher::g_eboot_address;
    // The two words lie in the executable's data; read nothing past its image.
    if (eboot == 0 || MemoryPatcher::g_eboot_size < ParticleHalfIndexOffset + 8) {
        return;
    }
    // The game's own memory, read as the game reads it (the hook runs in its thread).
    u64 arena = 0;
    u64 half = 0;
    std::memcpy(&arena, reinterpret_cast<const void*>(eboot + ParticleArenaAddressOffset), 8);
    std::memcpy(&half, reinterpret_cast<const void*>(eboot + ParticleHalfIndexOffset), 8);
    // The index must be 0 or 1 and the arena must start from 4 GiB up to, but not at, 64 GiB.
    // Words that are still zero fail this and nothing is discarded.
    if (half >= 2 || arena < (u64{4} << 30) || arena >= (u64{64} << 30)) {
        return;
    }
    if (const u32* const counter = MemoryPatcher::g_particle_guard_counter.load()) {
        const u32 seen = *counter;
        if (seen != particle_guard_seen) {
            LOG_WARNING(Render, "Particle updates with an impossible count left out: {}",
                        seen - particle_guard_seen);
            particle_guard_seen = seen;
        }
    }
    // The exchange returns the previous address, so the line is logged only when the arena moves.
    if (particle_low.exchange(arena, std::memory_order_acq_rel) != arena) {
        LOG_INFO(Render, "Particle arena at {:#x}, halves of {:#x}", arena, ParticleHalfSize);
    }
    particle_high.store(arena + 2 * ParticleHalfSize, std::memory_order_release);
    Vk::PublishParticleArena(arena, arena + 2 * ParticleHalfSize);
    // Index 0 retires the lower half, index 1 the one ParticleHalfSize above it.
    const VAddr h = arena + half * ParticleHalfSize;
    particle_half_retired = h;
    static const bool async = Switch("VANTOR_ASYNC_ARENA_DISCARD", true);
    // On the GPU thread, or with no queue to post to, the discard runs at once in the caller.
    if (!post_priority || OnGpuThread()) {
        DiscardDeadGpuData(h, ParticleHalfSize);
        return;
    }
    if (async) {
        // Deliveries that start now skip the half; those already writing finish first.
        g_dead_particle_half.store(h, std::memory_order_release);
        while (g_guest_writes_in_progress.load(std::memory_order_acquire) != 0) {
            std::this_thread::yield();
        }
        // Returns without waiting. The mark set above stays until DiscardDeadGpuData clears it as
        // its last step.
        post_priority([this, h] { DiscardDeadGpuData(h, ParticleHalfSize); });
        return;
    }
    RunOrdered([this, h] { DiscardDeadGpuData(h, ParticleHalfSize); });
}

void BufferCache::PublishForHook(BufferCache* cache) {
    // Release pairs with the acquire in the hook, so the hook sees everything written to the cache
    // before it was published.
    published_cache.store(cache, std::memory_order_release);
}

void BufferCache::UnpublishForHook(BufferCache* cache) {
    BufferCache* expected = cache;
    // Withdraws only its own pointer: if another cache was published since, that one stays.
    published_cache.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void ParticleArenaDiscardHook() {
    if (BufferCache* const cache = published_cache.load(std::memory_order_acquire)) {
        cache->DiscardParticleHalf();
    }
}

} // namespace Render
