// Labels, fences and waits. Label writes that follow recorded draws travel through the draw
// pipe; NoteLabelWrite remembers them first, so a WAIT_REG_MEM on such a label can be answered
// from the pending record while the write is still queued.

#include <cstring>
#include <time.h>
#include <x86intrin.h>
#include "common/thread.h"
#include "render/amdgpu/liverpool.h"
#include "render/amdgpu/log_limited.h"
#include "render/amdgpu/pm4_cmds.h"
#include "render/amdgpu/wake_word.h"

namespace AmdGpu {

using namespace Pm4;

namespace {

// The monotonic clock does not jump when the wall clock is set. The same function supplies the
// label timeline stamps and the value of a SystemTime fence, so the two can be compared directly.
s64 NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<s64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The index counts dwords whatever T is: Load<u64>(payload, 5) reads bytes 20 to 27. The memcpy is
// needed because a u64 field can start on a 4-byte boundary, where a direct u64 read would be
// misaligned.
template <typename T>
T Load(const u8* payload, u32 index) {
    T value;
    std::memcpy(&value, payload + index * 4, sizeof(T));
    return value;
}

} // Anonymous namespace

u64 Liverpool::GpuClock() const {
    const u64 rate = config.neo_mode ? 911'000'000ULL : 800'000'000ULL;
    u64 t;
    u64 f;
    if (config.tsc_frequency != 0) {
        // The fences on both sides keep the counter read from being reordered with neighbouring
        // instructions, so the sample belongs to this point in the program.
        _mm_lfence();
        t = __rdtsc();
        _mm_lfence();
        f = config.tsc_frequency;
    } else {
        t = static_cast<u64>(NowNs());
        f = 1'000'000'000ULL;
    }
    // Whole seconds and the remainder are scaled apart because t * rate would overflow 64 bits:
    // with nanoseconds and 800 MHz that happens after about 23 seconds. For t = 2,500,000,000 ns
    // the result is 2 * 800,000,000 + (500,000,000 * 800,000,000) / 1,000,000,000 = 2,000,000,000.
    return (t / f) * rate + ((t % f) * rate) / f;
}

// The end-of-pipe, end-of-shader, RELEASE_MEM and WRITE_DATA handlers run this before they store
// anything, so the renderer has done its work for the fence before the guest can see the value.
// The tick count starts after WaitPageProtection, which keeps that wait out of copy_back_ticks.
void Liverpool::FencePrelude() {
    in_order_fences.fetch_add(1, std::memory_order_relaxed);
    if (rasterizer) {
        rasterizer->WaitPageProtection();
        const u64 start = __rdtsc();
        rasterizer->FencePrelude();
        copy_back_ticks.fetch_add(__rdtsc() - start, std::memory_order_relaxed);
    }
}

// The table has 64 slots chosen by address bits 3 to 8, so 0x1000 and 0x1200 both use slot 0. The
// address comparison keeps a write from stamping a slot that a different label has taken over
// since.
void Liverpool::StoreTimelineWritten(VAddr address) {
    auto& slot = label_timeline[(address >> 3) & 63];
    if (slot.address.load(std::memory_order_relaxed) == address) {
        if (rasterizer) {
            slot.written = rasterizer->ReadPhaseCounters();
        }
        slot.written_ns.store(NowNs(), std::memory_order_relaxed);
    }
}

// Writes without telling the renderer or the label timeline, unlike WriteLabel. The wake word is
// bumped after the bytes are in place, so whoever reacts to it finds the new value.
bool Liverpool::WriteGuestMemory(VAddr address, const void* data, u32 size) {
    if (!memory.Write(address, data, size)) {
        LOG_BAD_PACKET("GPU write of {} bytes to unmapped address {:#x} skipped", size, address);
        return false;
    }
    GetMemoryWakeWord().Bump();
    return true;
}

// The result says whether the selector is known, not whether the write succeeded; WriteLabel logs
// an unmapped address itself. None stores nothing yet returns true, so an end-of-pipe event that
// asks just for an interrupt still gets it. The two clock selectors are sampled here, when the
// fence runs, not when its packet was parsed.
bool Liverpool::StoreFenceValue(VAddr address, u32 data_sel, u64 data) {
    switch (static_cast<DataSelect>(data_sel)) {
    case DataSelect::None:
        return true;
    case DataSelect::Data32Low: {
        const u32 value = static_cast<u32>(data);
        WriteLabel(address, &value, 4);
        return true;
    }
    case DataSelect::Data64:
        WriteLabel(address, &data, 8);
        return true;
    case DataSelect::SystemTime: {
        const u64 value = static_cast<u64>(NowNs());
        WriteLabel(address, &value, 8);
        return true;
    }
    case DataSelect::GpuClock: {
        const u64 value = GpuClock();
        WriteLabel(address, &value, 8);
        return true;
    }
    default:
        return false;
    }
}

// The order matters: the renderer prepares the range before the bytes change, and is told of the
// write and drops its GPU-modified state for the range once it has succeeded. A failed write
// leaves before those steps and before the wake-up.
bool Liverpool::WriteLabel(VAddr address, const void* data, u32 size) {
    if (rasterizer) {
        rasterizer->PrepareGuestWrite(address, size);
    }
    if (!memory.Write(address, data, size)) {
        LOG_BAD_PACKET("GPU label write of {} bytes to unmapped address {:#x} skipped", size,
                       address);
        return false;
    }
    if (rasterizer) {
        rasterizer->NoteGuestWrite();
        rasterizer->ClearGpuModified(address, size);
    }
    StoreTimelineWritten(address);
    GetMemoryWakeWord().Bump();
    return true;
}

// Runs from the draw pipe on the 24 bytes queued by EndOfPipePacket. The label is stored before
// the interrupt is raised, so a handler that reads the label finds the new value.
void Liverpool::SignalFenceEop(void* context, const u8* payload, u32 size, u32 extra) {
    auto* self = static_cast<Liverpool*>(context);
    self->FencePrelude();
    const u32 dw3 = Load<u32>(payload, 3);
    const VAddr address = Addr48(Load<u32>(payload, 2), dw3);
    const u32 data_sel = Pm4Fields::DataSel.Get(dw3);
    const u32 int_sel = Pm4Fields::EopIntSel.Get(dw3);
    if (!self->StoreFenceValue(address, data_sel, Load<u64>(payload, 4))) {
        LOG_BAD_PACKET("EVENT_WRITE_EOP with data select {} skipped", data_sel);
        return;
    }
    if (int_sel == 1 || int_sel == 2) {
        self->irq.Signal(Platform::InterruptId::EndOfPipe);
    } else if (int_sel == 3) {
        LOG_BAD_PACKET("EVENT_WRITE_EOP with the reserved interrupt select");
    }
}

void Liverpool::SignalFenceEos(void* context, const u8* payload, u32 size, u32 extra) {
    auto* self = static_cast<Liverpool*>(context);
    self->FencePrelude();
    const u32 dw3 = Load<u32>(payload, 3);
    const VAddr address = Addr48(Load<u32>(payload, 2), dw3);
    const u32 command = Bits(dw3, 29, 3);
    const u32 data = Load<u32>(payload, 4);
    if (command == static_cast<u32>(EosCommand::SignalFence)) {
        self->WriteLabel(address, &data, 4);
    } else if (command == static_cast<u32>(EosCommand::GdsStore)) {
        // The data dword is split in two: 0x00010020 means one dword at GDS offset 0x20. One dword
        // is the sole count accepted, and it must end inside the GDS.
        const u32 gds_offset = data & 0xFFFF;
        const u32 count = data >> 16;
        if (count != 1 || gds_offset + 4 > GdsSize) {
            LOG_BAD_PACKET("EVENT_WRITE_EOS GDS copy of {} dwords at {:#x} skipped", count,
                           gds_offset);
            return;
        }
        const auto value = self->rasterizer ? self->rasterizer->ReadGdsAfterIdle(gds_offset)
                                            : std::optional<u32>{};
        if (value) {
            self->WriteGuestMemory(address, &*value, 4);
        }
    } else {
        LOG_BAD_PACKET("Unknown command {}", command);
    }
}

void Liverpool::SignalFenceReleaseMem(void* context, const u8* payload, u32 size, u32 extra) {
    auto* self = static_cast<Liverpool*>(context);
    self->FencePrelude();
    const u32 dw2 = Load<u32>(payload, 2);
    const VAddr address = Addr64(Load<u32>(payload, 3), Load<u32>(payload, 4));
    const u32 data_sel = Pm4Fields::DataSel.Get(dw2);
    const u32 int_sel = Pm4Fields::ReleaseMemIntSel.Get(dw2);
    switch (static_cast<DataSelect>(data_sel)) {
    case DataSelect::Data32Low:
    case DataSelect::Data64:
    case DataSelect::SystemTime:
    case DataSelect::GpuClock:
        self->StoreFenceValue(address, data_sel, Load<u64>(payload, 5));
        break;
    case DataSelect::GdsMemStore: {
        const u32 dw5 = Load<u32>(payload, 5);
        const u32 gds_offset = dw5 & 0xFFFF;
        const u32 bytes = (dw5 >> 16) * 4;
        // For a dword of 0x00020010 this is 8 bytes from offset 16. A refused copy leaves just the
        // switch, so the interrupt below is still handled, while an unknown data select returns
        // before it.
        if (gds_offset + bytes > GdsSize || !self->memory.IsMapped(address, bytes)) {
            LOG_BAD_PACKET("RELEASE_MEM GDS copy of {} bytes from {:#x} to {:#x} skipped", bytes,
                           gds_offset, address);
            break;
        }
        if (self->rasterizer) {
            self->rasterizer->InlineData(address, gds_offset, bytes, false, true);
        }
        break;
    }
    default:
        LOG_BAD_PACKET("RELEASE_MEM with data select {} skipped", data_sel);
        return;
    }
    if (int_sel == 2 || int_sel == 3) {
        // The interrupt to raise travels in extra, chosen by whoever queued the packet.
        self->irq.Signal(static_cast<Platform::InterruptId>(extra));
    } else if (int_sel != 0) {
        LOG_BAD_PACKET("RELEASE_MEM with interrupt select {}", int_sel);
    }
    // StoreFenceValue has already stamped its label through WriteLabel; the GDS copy does not pass
    // through there and gets its stamp here.
    self->StoreTimelineWritten(address);
}

void Liverpool::RunWriteData(void* context, const u8* payload, u32 size, u32 extra) {
    auto* self = static_cast<Liverpool*>(context);
    self->write_epoch.fetch_add(1);
    self->FencePrelude();
    // WriteDataPacket has refused counts below 2, without which count - 2 would wrap. The data
    // follows four dwords of header, control and address, hence payload + 16: a count of 3 writes
    // 4 bytes.
    const u32 count = Bits(Load<u32>(payload, 0), 16, 14);
    const VAddr address = Addr64(Load<u32>(payload, 2), Load<u32>(payload, 3));
    self->WriteLabel(address, payload + 16, (count - 2) * 4);
}

// Queued by MarkerPacket for a flip point, so the interrupt comes after the work already in the
// pipe. The payload is a placeholder byte and is not read.
void Liverpool::RaiseFlip(void* context, const u8* payload, u32 size, u32 extra) {
    static_cast<Liverpool*>(context)->irq.Signal(Platform::InterruptId::Flip);
}

void Liverpool::ForwardOcclusion(void* context, const u8* payload, u32 size, u32 extra) {
    auto* self = static_cast<Liverpool*>(context);
    VAddr address;
    // The payload here is the bare 8-byte address, not a PM4 packet, and extra holds the number of
    // render backends; EventWritePacket queues it in that form.
    std::memcpy(&address, payload, sizeof(address));
    if (self->rasterizer) {
        self->rasterizer->OcclusionEvent(address, extra);
    }
}

// Call this after the write has been queued: the recorded pipe position then lies behind it, and
// the write counts as pending while the read position is lower. With a recorded position of 120, a
// read position of 100 means pending and 120 means done. Older entries for the same address and
// entries already passed are removed first, so an address has one entry at most and the list stays
// short.
void Liverpool::NoteLabelWrite(VAddr address, u32 value, bool known, LabelWriter writer) {
    auto& slot = label_timeline[(address >> 3) & 63];
    slot.address.store(address, std::memory_order_relaxed);
    if (rasterizer) {
        slot.noted = rasterizer->ReadPhaseCounters();
    }
    slot.noted_ns.store(NowNs(), std::memory_order_relaxed);
    if (known) {
        hooks.NoteLabelWrite(address, value);
    }
    const bool pipe = HasPipe();
    const u64 read_pos = pipe ? rasterizer->DrawPipeReadPos() : 0;
    std::erase_if(pending_labels, [&](const PendingLabelWrite& p) {
        return p.address == address || !pipe || read_pos >= p.pipe_pos;
    });
    pending_labels.push_back({address, value, known, static_cast<u8>(writer),
                              pipe ? rasterizer->DrawPipeWritePos() : 0});
}

// Waits compare 32 bits, so a 64-bit write is noted as two labels: 0x100000005 at 0x2000 becomes 5
// at 0x2000 and 1 at 0x2004. Clock values do not exist until the fence runs, so both halves are
// noted as unknown.
void Liverpool::NoteLabelWriteSized(VAddr address, u32 data_sel, u64 data, LabelWriter writer) {
    switch (data_sel) {
    case 0:
        return;
    case 1:
        NoteLabelWrite(address, static_cast<u32>(data), true, writer);
        return;
    case 2:
        NoteLabelWrite(address, static_cast<u32>(data), true, writer);
        NoteLabelWrite(address + 4, static_cast<u32>(data >> 32), true, writer);
        return;
    default:
        NoteLabelWrite(address, 0, false, writer);
        NoteLabelWrite(address + 4, 0, false, writer);
        return;
    }
}

// Tests the condition against current memory or the register file, ignoring pending writes. An
// unmapped address and the reserved function count as satisfied, since waiting on them could never
// end.
bool Liverpool::TestValue(const u32* packet) {
    const u32 dw1 = packet[1];
    const u32 function = Pm4Fields::WaitFunction.Get(dw1);
    const bool mem_space = Pm4Fields::WaitMemSpace.Get(dw1);
    const u32 reference = packet[4];
    const u32 mask = packet[5];
    u32 value = 0;
    if (mem_space) {
        const VAddr address = Addr64(packet[2] & ~3u, packet[3]);
        if (!memory.ReadValue(address, value)) {
            LOG_BAD_PACKET("WAIT_REG_MEM on unmapped address {:#x} skipped", address);
            return true;
        }
    } else {
        const u32 offset = packet[2] & 0xFFFF;
        if (offset >= Regs::NumRegs) {
            LOG_BAD_PACKET("WAIT_REG_MEM on register {:#x} past the register file", offset);
            return false;
        }
        value = regs[offset];
    }
    const auto result = EvaluateWait(function, value, mask, reference);
    if (!result) {
        LOG_BAD_PACKET("WAIT_REG_MEM with the reserved function 7 skipped");
        return true;
    }
    return *result;
}

// While the write is still queued, a known value is tested in place of memory, which still holds
// the old one; an unknown value means keep waiting. Once the pipe has passed the write, the entry
// is dropped and memory decides. The break is required because erase invalidates the iterator, and
// one match is enough because NoteLabelWrite keeps one entry per address.
bool Liverpool::TestWaitRegMem(const u32* packet) {
    const bool mem_space = Pm4Fields::WaitMemSpace.Get(packet[1]);
    if (mem_space) {
        const VAddr address = Addr64(packet[2] & ~3u, packet[3]);
        for (auto it = pending_labels.begin(); it != pending_labels.end(); ++it) {
            if (it->address != address) {
                continue;
            }
            if (HasPipe() && rasterizer->DrawPipeReadPos() < it->pipe_pos) {
                if (!it->known) {
                    return false;
                }
                return EvaluateWait(Pm4Fields::WaitFunction.Get(packet[1]), it->value, packet[5], packet[4]).value_or(true);
            }
            pending_labels.erase(it);
            break;
        }
    }
    return TestValue(packet);
}

} // namespace AmdGpu
