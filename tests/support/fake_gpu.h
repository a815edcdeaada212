#pragma once

// Test doubles of the command processor's seams: guest memory over one host buffer and a
// recording renderer whose draw pipe runs on a real thread that a test can hold back.

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/rasterizer.h"

namespace Test {

/// Guest memory: one zeroed host buffer; its addresses are host addresses. Allocations are
/// 256-byte aligned and never freed.
class FakeGuestMemory final : public AmdGpu::GuestMemory {
public:
    explicit FakeGuestMemory(u64 size = 8_MB);
    ~FakeGuestMemory() override;

    VAddr Alloc(u64 bytes);
    /// Copies dwords into fresh memory and returns the span over them.
    std::span<const u32> Place(std::span<const u32> words);
    u32 Read32(VAddr addr) const;
    u64 Read64(VAddr addr) const;
    void Write32(VAddr addr, u32 value);
    void Write64(VAddr addr, u64 value);
    VAddr Base() const { return reinterpret_cast<VAddr>(buffer); }
    u64 Size() const { return size; }

protected:
    bool OnIsMapped(VAddr addr, u64 bytes) override;
    bool OnRead(VAddr addr, void* dst, u64 bytes) override;
    bool OnWrite(VAddr addr, const void* src, u64 bytes) override;

private:
    bool Contains(VAddr addr, u64 bytes) const;
    u8* buffer;
    u64 size;
    u64 used = 0;
};

/// A renderer that records every call as text and runs draw-pipe records on its own thread.
class FakeRasterizer final : public AmdGpu::Rasterizer {
public:
    explicit FakeRasterizer(bool with_pipe = true);
    ~FakeRasterizer() override;

    /// Holds back (or releases) the draw-pipe thread: records stay queued while held.
    void HoldPipe(bool hold);
    /// Calls recorded so far, in order.
    std::vector<std::string> Calls() const;
    std::size_t Count(std::string_view prefix) const;
    void ClearCalls();
    u32 DrainCount() const { return drains.load(); }
    bool can_prefetch = false;
    bool host_markers = false;
    u32 gds_value = 0;

    void Draw(bool indexed, u32 index_offset) override;
    void DrawIndirect(bool indexed, VAddr arg_base, u32 offset, u32 stride, u32 max_count,
                      VAddr count_addr, u16 base_vertex_reg, u16 start_instance_reg) override;
    void DispatchDirect() override;
    void DispatchIndirect(VAddr address, u32 offset, u32 size) override;
    void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) override;
    void FillGds(u32 offset, u32 num_bytes, u32 value) override;
    void InlineData(VAddr dst, VAddr src, u32 num_bytes, bool dst_is_gds,
                    bool src_is_gds) override;
    std::optional<u32> ReadGdsAfterIdle(u32 byte_offset) override;
    void OcclusionEvent(VAddr address, u32 num_render_backends) override;
    bool CanPrefetchCompute() const override { return can_prefetch; }
    void PrefetchCompute(std::span<const u32, AmdGpu::NumComputeRegs> regs) override;
    bool HostMarkersEnabled() const override { return host_markers; }
    void ScopeMarkerBegin(std::string_view name, bool guest) override;
    void ScopeMarkerEnd(bool guest) override;
    void ScopedMarkerInsert(std::string_view name, u32 color, bool guest) override;
    bool HasDrawPipe() const override { return with_pipe; }
    bool DrawPipeEnabled() const override { return with_pipe; }
    bool EnqueueToDrawPipe(AmdGpu::DrawPipeCallback callback, void* context, const void* payload,
                           u32 size, u32 extra) override;
    bool WaitDrawPipeDrained() override;
    u64 DrawPipeWritePos() const override { return write_pos.load(); }
    u64 DrawPipeReadPos() const override { return read_pos.load(); }
    void NoteGuestWrite() override { guest_writes.fetch_add(1); }
    void AddTaskBytes(u32 bytes) override { task_bytes.fetch_add(bytes); }
    void PrepareGuestWrite(VAddr address, u64 size) override;
    void ClearGpuModified(VAddr address, u64 size) override;
    void EndOfFrame() override;

    std::atomic<u64> guest_writes{0};
    std::atomic<u64> task_bytes{0};
    /// How long EnqueueToDrawPipe lingers after handing a record to the pipe thread, which may
    /// have run it by then (a caller that keeps using the renderer afterwards shows up).
    std::chrono::milliseconds linger_after_enqueue{0};
    /// EnqueueToDrawPipe returns only once the pipe thread has run the record it handed over
    /// (the caller's next step comes after everything the record did).
    bool wait_after_enqueue = false;
    /// Runs inside each EndOfFrame, on the thread that runs it; set before the first.
    std::function<void()> on_end_of_frame;

private:
    struct PipeRecord {
        AmdGpu::DrawPipeCallback callback;
        void* context;
        std::vector<u8> payload;
        u32 extra;
        u64 end_pos;
    };
    void Note(std::string call);
    void PipeThread(std::stop_token stop);

    const bool with_pipe;
    mutable std::mutex calls_mutex;
    std::vector<std::string> calls;
    std::mutex pipe_mutex;
    std::condition_variable_any pipe_cv;
    std::deque<PipeRecord> records;
    bool held = false;
    std::atomic<u64> write_pos{0};
    std::atomic<u64> read_pos{0};
    std::atomic<u32> drains{0};
    std::jthread pipe_thread;
};

} // namespace Test
