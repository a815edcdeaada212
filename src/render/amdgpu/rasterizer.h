#pragma once

// What the command processor needs of the renderer: draws and dispatches, memory operations
// that must follow recorded draws, debug labels, the draw pipe and the per-fence and per-frame
// services of the caches. The program binds no renderer yet; the command processor then takes
// its own no-renderer paths. Tests bind a recording fake.

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include "common/types.h"

namespace AmdGpu {

/// Set on the draw-recording threads, which must never drain their own pipe.
inline thread_local bool OnDrawRecorderThread = false;

/// A draw-pipe record's work: the context given when queued, the copied payload, the extra
/// value. Runs on the draw-recording thread in pipe order (or at once when nothing is queued).
using DrawPipeCallback = void (*)(void* context, const u8* payload, u32 size, u32 extra);

inline constexpr u32 NumComputeRegs = 80;
inline constexpr u32 NumPhaseCounters = 7;
using PhaseCounters = std::array<u64, NumPhaseCounters>;

/// The draw pipe's figures for one report period (the renderer clears its own counters).
struct DrawPipeReport {
    u64 write_pos = 0;
    u64 frame_count = 0;
    u64 stall_count = 0;
    u64 total_lag = 0;
    u64 max_lag = 0;
    u64 register_bytes = 0;
    u64 user_data_bytes = 0;
    u64 header_bytes = 0;
    u64 task_bytes = 0;
    u64 records = 0;
    // The figures remembered at the previous report.
    u64 last_write_pos = 0;
    u64 last_frame_count = 0;
    u64 last_stall_count = 0;
};

class Rasterizer {
public:
    virtual ~Rasterizer() = default;

    // Work with the registers as they are at the call.
    virtual void Draw(bool indexed, u32 index_offset) = 0;
    virtual void DrawIndirect(bool indexed, VAddr arg_base, u32 offset, u32 stride,
                              u32 max_count, VAddr count_addr, u16 base_vertex_reg,
                              u16 start_instance_reg) = 0;
    virtual void DispatchDirect() = 0;
    virtual void DispatchIndirect(VAddr address, u32 offset, u32 size) = 0;

    // Memory work; addresses and sizes are checked by the command processor first.
    virtual void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) = 0;
    virtual void FillGds(u32 offset, u32 num_bytes, u32 value) = 0;
    virtual void InlineData(VAddr dst, VAddr src, u32 num_bytes, bool dst_is_gds,
                            bool src_is_gds) = 0;
    /// Flushes and waits for the GPU, then reads one GDS dword; nothing past the GDS.
    virtual std::optional<u32> ReadGdsAfterIdle(u32 byte_offset) = 0;
    virtual void OcclusionEvent(VAddr address, u32 num_render_backends) = 0;

    // Compute look-ahead.
    virtual bool CanPrefetchCompute() const { return false; }
    virtual void PrefetchCompute(std::span<const u32, NumComputeRegs> regs) {}

    // Debug labels; the guest flag selects the guest-marker setting.
    virtual bool HostMarkersEnabled() const { return false; }
    virtual void ScopeMarkerBegin(std::string_view name, bool guest) {}
    virtual void ScopeMarkerEnd(bool guest) {}
    virtual void ScopedMarkerInsert(std::string_view name, u32 color, bool guest) {}

    // The draw pipe.
    virtual bool HasDrawPipe() const = 0;
    virtual bool DrawPipeEnabled() const = 0;
    /// Queues a record (true), or drains the pipe unless on its own thread and runs the
    /// callback now (false).
    virtual bool EnqueueToDrawPipe(DrawPipeCallback callback, void* context, const void* payload,
                                   u32 size, u32 extra) = 0;
    /// Waits until the pipe consumed everything written so far; true when it had to wait.
    virtual bool WaitDrawPipeDrained() = 0;
    virtual u64 DrawPipeWritePos() const = 0;
    virtual u64 DrawPipeReadPos() const = 0;
    virtual void AddTaskBytes(u32 bytes) {}
    virtual DrawPipeReport TakeDrawPipeReport() { return {}; }

    // Services of the caches.
    /// Returns once every queued page-protection change is applied.
    virtual void WaitPageProtection() {}
    /// Downloads queued images and runs the per-fence readback work.
    virtual void FencePrelude() {}
    /// The per-frame maintenance: fault buffer, readback prefetch, downloads, garbage
    /// collection, staging buffers, then a flush.
    virtual void EndOfFrame() {}
    /// Counts one GPU write to guest memory (label writes, GDS fills).
    virtual void NoteGuestWrite() {}
    /// Before a host-side write into guest memory (a label): the caches read back the GPU's
    /// data of the pages it lands in and hand them to the CPU, so the write keeps the GPU's
    /// other bytes there and the next GPU use sees both.
    virtual void PrepareGuestWrite(VAddr address, u64 size) {}
    virtual void ClearGpuModified(VAddr address, u64 size) {}
    virtual PhaseCounters ReadPhaseCounters() const { return {}; }
};

} // namespace AmdGpu
