/*
 * Backs guest memory with one low host mapping and stands in for the renderer. Allocations are cut
 * from the front of the buffer, and block copies are range-checked and use atomic accesses.
 * Renderer calls become text in a locked list. Draw-pipe records go from EnqueueToDrawPipe through
 * a queue to PipeThread, which runs each callback and then moves read_pos to that record's end, so
 * comparing it with write_pos tells a waiter what has run. One condition variable serves the pipe
 * thread and its waiters alike.
 */
#include <thread>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <fmt/format.h>
#include "support/fake_gpu.h"

namespace Test {

FakeGuestMemory::FakeGuestMemory(u64 size_) : size{size_} {
    // Guest addresses fit in 40 bits (some packets keep only 8 high bits), so the buffer goes
    // low in the address space, below the range the address sanitizer keeps for itself.
    for (u64 hint = 0x10000000ULL; hint + size <= 0x7FFF0000ULL; hint += 0x4000000ULL) {
        // NOREPLACE makes a taken range fail instead of replacing what is mapped there, so a
        // second instance moves on to a hint 64 MiB higher.
        void* p = mmap(reinterpret_cast<void*>(hint), size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p != MAP_FAILED) {
            buffer = static_cast<u8*>(p);
            return;
        }
    }
    std::abort();
}

FakeGuestMemory::~FakeGuestMemory() {
    munmap(buffer, size);
}

VAddr FakeGuestMemory::Alloc(u64 bytes) {
    const u64 offset = used;
    // Rounds up to 256: 1 byte takes 256, 257 bytes take 512. Zero bytes take nothing, so the next
    // allocation gets the same address.
    used += (bytes + 255) / 256 * 256;
    if (used > size) {
        std::abort();
    }
    return Base() + offset;
}

std::span<const u32> FakeGuestMemory::Place(std::span<const u32> words) {
    // At least 4 bytes, so that an empty span still gets an address of its own.
    const VAddr addr = Alloc(std::max<u64>(words.size_bytes(), 4));
    OnWrite(addr, words.data(), words.size_bytes());
    return {reinterpret_cast<const u32*>(addr), words.size()};
}

u32 FakeGuestMemory::Read32(VAddr addr) const {
    return __atomic_load_n(reinterpret_cast<const u32*>(addr), __ATOMIC_ACQUIRE);
}
// Two dword loads, low half first: each half is whole, but the pair is not one atomic access.
u64 FakeGuestMemory::Read64(VAddr addr) const {
    return u64{Read32(addr)} | (u64{Read32(addr + 4)} << 32);
}
void FakeGuestMemory::Write32(VAddr addr, u32 value) {
    __atomic_store_n(reinterpret_cast<u32*>(addr), value, __ATOMIC_RELEASE);
}
void FakeGuestMemory::Write64(VAddr addr, u64 value) {
    Write32(addr, static_cast<u32>(value));
    Write32(addr + 4, static_cast<u32>(value >> 32));
}

// Compares by subtraction, since addr + bytes could wrap; the first two checks keep both
// differences from wrapping. With size 0x1000, 0x100 bytes fit up to offset 0xF00.
bool FakeGuestMemory::Contains(VAddr addr, u64 bytes) const {
    return addr >= Base() && bytes <= size && addr - Base() <= size - bytes;
}
bool FakeGuestMemory::OnIsMapped(VAddr addr, u64 bytes) {
    return Contains(addr, bytes);
}
// The game's threads and the GPU thread share this memory: whole aligned dwords are copied
// with atomic accesses, as the tests' own reads and writes are, so labels never tear.
bool FakeGuestMemory::OnRead(VAddr addr, void* dst, u64 bytes) {
    if (!Contains(addr, bytes)) {
        return false;
    }
    if (addr % 4 == 0 && bytes % 4 == 0) {
        const auto* from = reinterpret_cast<const u32*>(addr);
        for (u64 i = 0; i < bytes / 4; ++i) {
            const u32 word = __atomic_load_n(from + i, __ATOMIC_ACQUIRE);
            std::memcpy(static_cast<u8*>(dst) + i * 4, &word, 4);
        }
        return true;
    }
    for (u64 i = 0; i < bytes; ++i) {
        static_cast<u8*>(dst)[i] =
            __atomic_load_n(reinterpret_cast<const u8*>(addr) + i, __ATOMIC_ACQUIRE);
    }
    return true;
}
bool FakeGuestMemory::OnWrite(VAddr addr, const void* src, u64 bytes) {
    if (!Contains(addr, bytes)) {
        return false;
    }
    // An access with an odd start or length goes byte by byte throughout, so another thread may
    // see a dword in it half changed.
    if (addr % 4 == 0 && bytes % 4 == 0) {
        auto* to = reinterpret_cast<u32*>(addr);
        for (u64 i = 0; i < bytes / 4; ++i) {
            u32 word;
            std::memcpy(&word, static_cast<const u8*>(src) + i * 4, 4);
            __atomic_store_n(to + i, word, __ATOMIC_RELEASE);
        }
        return true;
    }
    for (u64 i = 0; i < bytes; ++i) {
        __atomic_store_n(reinterpret_cast<u8*>(addr) + i, static_cast<const u8*>(src)[i],
                         __ATOMIC_RELEASE);
    }
    return true;
}

FakeRasterizer::FakeRasterizer(bool with_pipe_) : with_pipe{with_pipe_} {
    if (with_pipe) {
        pipe_thread = std::jthread{[this](std::stop_token st) { PipeThread(st); }};
    }
}

// Releasing the hold first lets the thread run what is still queued: after a stop request its wait
// still returns true while records remain. pipe_thread is the last member, so it is joined before
// the queue and mutexes go.
FakeRasterizer::~FakeRasterizer() {
    HoldPipe(false);
    pipe_thread.request_stop();
}

// A record the thread has already taken runs on; the hold only keeps it from taking the next.
void FakeRasterizer::HoldPipe(bool hold) {
    {
        std::scoped_lock lock{pipe_mutex};
        held = hold;
    }
    pipe_cv.notify_all();
}

void FakeRasterizer::PipeThread(std::stop_token stop) {
    // Makes a callback that enqueues again run that record inline in EnqueueToDrawPipe.
    AmdGpu::OnDrawRecorderThread = true;
    while (true) {
        PipeRecord record;
        {
            std::unique_lock lock{pipe_mutex};
            if (!pipe_cv.wait(lock, stop, [&] { return !held && !records.empty(); })) {
                return;
            }
            record = std::move(records.front());
            records.pop_front();
        }
        // No lock is held here, so the callback may use the renderer and other threads may enqueue
        // meanwhile.
        record.callback(record.context, record.payload.data(),
                        static_cast<u32>(record.payload.size()), record.extra);
        {
            // Under the lock, so a drain that just found the pipe behind cannot miss the wake.
            std::scoped_lock lock{pipe_mutex};
            read_pos.store(record.end_pos);
        }
        pipe_cv.notify_all();
    }
}

// True when the record went to the pipe thread, false when the callback has already run on the
// caller's thread. The queue copies the payload but keeps context as a bare pointer, which must
// stay valid until the callback has run.
bool FakeRasterizer::EnqueueToDrawPipe(AmdGpu::DrawPipeCallback callback, void* context,
                                       const void* payload, u32 size, u32 extra) {
    if (!with_pipe || AmdGpu::OnDrawRecorderThread) {
        if (with_pipe && !AmdGpu::OnDrawRecorderThread) {
            WaitDrawPipeDrained();
        }
        callback(context, static_cast<const u8*>(payload), size, extra);
        return false;
    }
    u64 end = 0;
    {
        std::scoped_lock lock{pipe_mutex};
        const u8* bytes = static_cast<const u8*>(payload);
        // Positions grow by 16 plus the payload: a first record of 20 bytes ends at 36. An empty
        // payload advances the position too, so its completion can be waited for.
        end = write_pos.load() + 16 + size;
        records.push_back({callback, context, {bytes, bytes + size}, extra, end});
        write_pos.store(end);
    }
    pipe_cv.notify_all();
    if (wait_after_enqueue) {
        std::unique_lock lock{pipe_mutex};
        pipe_cv.wait(lock, [&] { return read_pos.load() >= end; });
    }
    if (linger_after_enqueue.count() != 0) {
        std::this_thread::sleep_for(linger_after_enqueue);
    }
    return true;
}

// Counts the call even when nothing is pending, and returns true only if it had to wait. The
// target is fixed at entry, so records queued later do not prolong the wait. Not for use inside a
// pipe callback: read_pos moves only after the callback returns.
bool FakeRasterizer::WaitDrawPipeDrained() {
    drains.fetch_add(1);
    const u64 target = write_pos.load();
    if (read_pos.load() >= target) {
        return false;
    }
    std::unique_lock lock{pipe_mutex};
    pipe_cv.wait(lock, [&] { return read_pos.load() >= target; });
    return true;
}

void FakeRasterizer::Note(std::string call) {
    std::scoped_lock lock{calls_mutex};
    calls.push_back(std::move(call));
}

std::vector<std::string> FakeRasterizer::Calls() const {
    std::scoped_lock lock{calls_mutex};
    return calls;
}

// The prefix "Draw" also counts DrawIndirect; "Draw(" counts direct draws alone.
std::size_t FakeRasterizer::Count(std::string_view prefix) const {
    std::scoped_lock lock{calls_mutex};
    std::size_t n = 0;
    for (const auto& c : calls) {
        n += c.starts_with(prefix) ? 1 : 0;
    }
    return n;
}

void FakeRasterizer::ClearCalls() {
    std::scoped_lock lock{calls_mutex};
    calls.clear();
}

void FakeRasterizer::Draw(bool indexed, u32 index_offset) {
    Note(fmt::format("Draw({},{})", indexed, index_offset));
}
void FakeRasterizer::DrawIndirect(bool indexed, VAddr arg_base, u32 offset, u32 stride,
                                  u32 max_count, VAddr count_addr, u16 base_vertex_reg,
                                  u16 start_instance_reg) {
    Note(fmt::format("DrawIndirect({},{:#x},{},{},{},{:#x},{:#x},{:#x})", indexed, arg_base,
                       offset, stride, max_count, count_addr, base_vertex_reg,
                       start_instance_reg));
}
void FakeRasterizer::DispatchDirect() {
    Note("DispatchDirect");
}
void FakeRasterizer::DispatchIndirect(VAddr address, u32 offset, u32 size) {
    Note(fmt::format("DispatchIndirect({:#x},{},{})", address, offset, size));
}
void FakeRasterizer::FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) {
    Note(fmt::format("FillBuffer({:#x},{},{:#x},{})", address, num_bytes, value, is_gds));
}
void FakeRasterizer::FillGds(u32 offset, u32 num_bytes, u32 value) {
    Note(fmt::format("FillGds({:#x},{},{:#x})", offset, num_bytes, value));
}
void FakeRasterizer::InlineData(VAddr dst, VAddr src, u32 num_bytes, bool dst_is_gds,
                                bool src_is_gds) {
    Note(fmt::format("InlineData({:#x},{:#x},{},{},{})", dst, src, num_bytes, dst_is_gds,
                       src_is_gds));
}
// Gives gds_value whatever the offset.
std::optional<u32> FakeRasterizer::ReadGdsAfterIdle(u32 byte_offset) {
    Note(fmt::format("ReadGds({:#x})", byte_offset));
    return gds_value;
}
void FakeRasterizer::OcclusionEvent(VAddr address, u32 num_render_backends) {
    Note(fmt::format("OcclusionEvent({:#x},{})", address, num_render_backends));
}
void FakeRasterizer::PrefetchCompute(std::span<const u32, AmdGpu::NumComputeRegs> regs) {
    // Only the register at index 0x0C is recorded; prefetches that differ elsewhere give the same
    // text.
    Note(fmt::format("PrefetchCompute({:#x})", regs[0x0C]));
}
void FakeRasterizer::ScopeMarkerBegin(std::string_view name, bool guest) {
    Note(fmt::format("MarkerBegin({},{})", name, guest));
}
void FakeRasterizer::ScopeMarkerEnd(bool guest) {
    Note(fmt::format("MarkerEnd({})", guest));
}
void FakeRasterizer::ScopedMarkerInsert(std::string_view name, u32 color, bool guest) {
    Note(fmt::format("MarkerInsert({},{:#x},{})", name, color, guest));
}
void FakeRasterizer::PrepareGuestWrite(VAddr address, u64 size) {
    Note(fmt::format("PrepareGuestWrite({:#x},{})", address, size));
}
void FakeRasterizer::ClearGpuModified(VAddr address, u64 size) {
    Note(fmt::format("ClearGpuModified({:#x},{})", address, size));
}
void FakeRasterizer::EndOfFrame() {
    Note("EndOfFrame");
    // The call is already noted and no lock is held, so the hook can read Calls() with this
    // frame's end in it.
    if (on_end_of_frame) {
        on_end_of_frame();
    }
}

} // namespace Test
