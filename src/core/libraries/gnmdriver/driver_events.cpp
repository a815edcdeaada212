// End-of-pipe events on the game's event queues, debug markers and waits written into command
// buffers, primitive-group control, and the fixed answers about the GPU.

#include <climits>
#include <cstring>
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/gnmdriver/cmd_writer.h"
#include "core/libraries/gnmdriver/gnm_commands.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/videoout/video_out.h"
#include "core/memory.h"
#include "core/platform/irq_controller.h"

namespace Libraries::GnmDriver {

namespace {

using AmdGpu::PM4ItOpcode;

constexpr s16 FilterGraphicsCore = static_cast<s16>(Kernel::EventFilter::GraphicsCore);
constexpr s32 BadDescriptor = static_cast<s32>(0x80020009);

// Handles above INT_MAX are turned away before the narrowing cast, which would otherwise fold
// 0x100000003 onto queue 3. Callers get null for these and must test for it.
std::shared_ptr<Kernel::EventQueue> Queue(u64 eq) {
    return eq <= static_cast<u64>(INT_MAX) ? Kernel::GetEqueue(static_cast<s32>(eq)) : nullptr;
}

/// A NOP marker: the payload, the name with its zero from byte 8, then zeros to the end. The
/// colour marker puts its colour eight bytes after the name's zero (the bytes between stay the
/// game's), and its zeros follow the colour.
s32 WriteNamedMarker(u32* cmdbuf, u32 size, const char* name, AmdGpu::PM4CmdNopPayload payload,
                     const u32* colour = nullptr) {
    if (!cmdbuf || !name) {
        return -1;
    }
    // The packet length follows from the name, and the reservation must match it exactly. For a
    // five-letter name, n is 13 / 4 + 2 * (17 / 8) = 7, so size must be 9; with a colour, n is 17
    // / 4 + 2 * (21 / 8) = 8, so size must be 10.
    const u32 length = static_cast<u32>(std::strlen(name));
    const u32 extra = colour ? 4 : 0;
    const u32 n = (length + 8 + extra) / 4 + 2 * ((length + 12 + extra) / 8);
    if (size != n + 2) {
        return -1;
    }
    u8* const bytes = reinterpret_cast<u8*>(cmdbuf);
    // The second argument of Type3 counts the dwords after the header: n + 1 here, for n + 2
    // dwords in all.
    cmdbuf[0] = Type3(PM4ItOpcode::Nop, n + 1);
    cmdbuf[1] = static_cast<u32>(payload);
    std::memcpy(bytes + 8, name, length + 1);
    u32 zeros_from = length + 9;
    if (colour) {
        // The offset depends on the name's length and need not be a multiple of four, so the
        // colour is copied bytewise. For a five-letter name it fills bytes 22 to 25, and the zeros
        // start at 26.
        std::memcpy(bytes + length + 17, colour, sizeof(*colour));
        zeros_from = length + 21;
    }
    std::memset(bytes + zeros_from, 0, (n + 2) * 4 - zeros_from);
    return 0;
}

} // namespace

s32 sceGnmAddEqEvent(u64 eq, u64 id, void* udata) {
    const auto queue = Queue(eq);
    if (!queue) {
        return BadDescriptor;
    }
    // The check is made on the full 64-bit id, before it is cast to InterruptId below.
    if (id > Platform::MaxInterruptId) {
        LOG_ERROR(Lib_GnmDriver, "Event id {} is not a GPU interrupt", id);
        return Kernel::ORBIS_KERNEL_ERROR_EINVAL;
    }
    Kernel::EqueueEvent event;
    event.event = {id, FilterGraphicsCore, Kernel::EV_ADD, 0, static_cast<s64>(id),
                   reinterpret_cast<u64>(udata)};
    // The event joins the queue before the handler is registered, so an interrupt that arrives at
    // once finds it there.
    queue->AddEvent(event);
    // The queue is looked up again at each interrupt, so a closed queue is never touched.
    Platform::IrqController::Instance().Register(
        static_cast<Platform::InterruptId>(id),
        [id, eq](Platform::InterruptId irq) {
            if (static_cast<u64>(irq) != id) {
                LOG_ERROR(Lib_GnmDriver, "An unexpected IRQ occured: {} for event {}",
                          static_cast<u32>(irq), id);
                return;
            }
            // Ids from 7 upwards, other than end of pipe, are accepted and registered, but their
            // interrupts do not trigger the queue's event.
            if (id >= 7 && id != static_cast<u64>(Platform::InterruptId::EndOfPipe)) {
                return;
            }
            if (const auto queue = Queue(eq)) {
                queue->TriggerEvent(id, FilterGraphicsCore, id);
            }
        },
        eq);
    return 0;
}

// Undoes both halves of sceGnmAddEqEvent: the queue's event and the interrupt handler, the latter
// named by the same id and eq that were given at registration.
s32 sceGnmDeleteEqEvent(u64 eq, u64 id) {
    const auto queue = Queue(eq);
    if (!queue) {
        return BadDescriptor;
    }
    if (id > Platform::MaxInterruptId) {
        LOG_ERROR(Lib_GnmDriver, "Event id {} is not a GPU interrupt", id);
        return Kernel::ORBIS_KERNEL_ERROR_EINVAL;
    }
    queue->RemoveEvent(id, FilterGraphicsCore);
    Platform::IrqController::Instance().Unregister(static_cast<Platform::InterruptId>(id), eq);
    return 0;
}

// Returns the low 32 bits of the event's data; ev must point to a readable event.
u32 sceGnmGetEqEventType(const Kernel::KEvent* ev) {
    return static_cast<u32>(ev->data);
}

s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size) {
    if (!cmdbuf || size != 4) {
        return -1;
    }
    CmdWriter{cmdbuf}.Put(Type3(PM4ItOpcode::Nop, 3)).Put(0).Put(0).Put(0);
    return 0;
}

s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size) {
    if (!cmdbuf || size != 6) {
        return -1;
    }
    CmdWriter w{cmdbuf};
    w.Put(Type3(PM4ItOpcode::Nop, 5))
        .Put(static_cast<u32>(AmdGpu::PM4CmdNopPayload::DebugMarkerPop))
        .Put(0)
        .Put(0)
        .Put(0)
        .Put(0);
    return 0;
}

s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* name) {
    return WriteNamedMarker(cmdbuf, size, name, AmdGpu::PM4CmdNopPayload::DebugMarkerPush);
}

s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* name) {
    return WriteNamedMarker(cmdbuf, size, name, AmdGpu::PM4CmdNopPayload::DebugSetMarker);
}

s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* name, u32 colour) {
    return WriteNamedMarker(cmdbuf, size, name, AmdGpu::PM4CmdNopPayload::DebugColorMarker,
                            &colour);
}

// Writes a seven-dword wait on one display buffer's label. It is the slot that PatchFlipRequest
// sets to 1 when a flip is submitted, and the wait compares all 32 bits with 0.
s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx) {
    if (!cmdbuf || size != 7 || buf_idx >= 16) {
        return -1;
    }
    u64 labels = 0;
    // The label call answers the number of display buffers on success.
    if (VideoOut::sceVideoOutGetBufferLabelAddress(vo_handle, &labels) < 0 || labels == 0) {
        LOG_ERROR(Lib_GnmDriver, "No open video-out port for handle {}", vo_handle);
        return -1;
    }
    // Labels are eight bytes apart, so buffer 3 has its label at labels + 24. The mask clears the
    // two low address bits.
    const u64 label = (labels + u64{buf_idx} * 8) & ~u64{3};
    CmdWriter w{cmdbuf};
    w.Put(Type3(PM4ItOpcode::WaitRegMem, 6))
        .Put(0x13)
        .Put(static_cast<u32>(label))
        .Put(static_cast<u32>(label >> 32))
        .Put(0)
        .Put(0xFFFFFFFF)
        .Put(10);
    return 0;
}

s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 addr, u32 mask, u32 func, u32 ref) {
    if (!cmdbuf || size != 14) {
        return -1;
    }
    // One parameter carries two kinds of address. Values below 0x10000 are register offsets, kept
    // to 16 bits; larger ones are memory addresses, rounded down to a dword, so 0x12345 becomes
    // 0x12344.
    const bool memory = addr >= 0x10000;
    CmdWriter w{cmdbuf};
    // The three packets take 4 + 7 + 3 = 14 dwords, the size demanded above, with the wait between
    // two NOPs.
    w.Put(Type3(PM4ItOpcode::Nop, 3)).Put(0).Skip(2);
    w.Put(Type3(PM4ItOpcode::WaitRegMem, 6))
        .Put((memory ? 0x10u : 0u) | (func & 7))
        .Put(static_cast<u32>(addr) & (memory ? 0xFFFFFFFCu : 0xFFFFu))
        .Put(static_cast<u32>(addr >> 32))
        .Put(ref)
        .Put(mask)
        .Put(10);
    w.Put(Type3(PM4ItOpcode::Nop, 2)).Put(0);
    return 0;
}

s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_size_minus_one,
                        u32 partial_vs_wave_mode, u32 wd_switch_only_on_eop_mode) {
    // These ranges keep the fields apart when they are merged below: the group size stays within
    // bits 0 to 7 and the wave mode within bit 16.
    if (!cmdbuf || size != 3 || prim_group_size_minus_one >= 256 || partial_vs_wave_mode > 1 ||
        wd_switch_only_on_eop_mode > 1) {
        return -1;
    }
    CmdWriter w{cmdbuf};
    if (Kernel::IsNeoModeEnabled()) {
        // In Neo mode the end-of-pipe switch picks the base value, and the wave mode counts only
        // when that switch is 1. A group size argument of 127 gives 0x006D007F with the switch at
        // 0, and 0x0075007F with switch and wave mode both 1.
        const u32 value = wd_switch_only_on_eop_mode == 0
                              ? (0x006D0000 | prim_group_size_minus_one)
                              : (0x00740000 | (partial_vs_wave_mode << 16) |
                                 prim_group_size_minus_one);
        const u32 values[1] = {value};
        w.SetRegs(0xC258, values, 0, 4);
    } else {
        // Outside Neo mode wd_switch_only_on_eop_mode is range-checked but has no effect on the
        // value.
        w.SetReg(0xA2AA, (partial_vs_wave_mode << 16) | prim_group_size_minus_one);
    }
    return 0;
}

s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size) {
    if (!cmdbuf || size != 3) {
        return -1;
    }
    CmdWriter w{cmdbuf};
    if (Kernel::IsNeoModeEnabled()) {
        // Equals what sceGnmSetVgtControl writes for 127, 0, 0, a group of 128 primitives. The
        // other branch equals 255, 0, 0, a group of 256.
        const u32 values[1] = {0x006D007F};
        w.SetRegs(0xC258, values, 0, 4);
    } else {
        w.SetReg(0xA2AA, 0xFF);
    }
    return 0;
}

u32 sceGnmGetGpuCoreClockFrequency() {
    // In hertz: 911 MHz in Neo mode, 800 MHz otherwise.
    return Kernel::IsNeoModeEnabled() ? 911000000u : 800000000u;
}

u32 sceGnmGetOffChipTessellationBufferSize() {
    // 8 MiB.
    return 0x800000;
}

u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress() {
    // Worked out once, on the first call, and then fixed for the process, including the fallback
    // used when there is no memory manager yet. Otherwise the address lies 256 MiB below the end
    // of the system reserved region.
    static const u64 address = [] {
        const Core::MemoryManager* memory = Core::TryGetMemoryManager();
        if (!memory) {
            return u64{0xFF0000000};
        }
        return memory->SystemReservedVirtualBase() + memory->SystemReservedVirtualSize() -
               0x10000000;
    }();
    return address;
}

// Logical and physical masks are treated as identical, so the mask comes back unchanged.
u32 sceGnmLogicalCuMaskToPhysicalCuMask(u32 unused, u32 logical_cu_mask) {
    LOG_INFO(Lib_GnmDriver, "called, logical_cu_mask: {}", logical_cu_mask);
    return logical_cu_mask;
}

s32 sceGnmBeginWorkload(u32 stream, u64* workload) {
    if (!workload) {
        return 3;
    }
    // Streams 0 to 15 receive workload 1 and status 0. Stream 16 and above receive workload 0,
    // which sceGnmEndWorkload refuses, and status 1.
    if (!Core::WriteGuestRecord(workload, u64{stream < 16 ? 1u : 0u})) {
        return 3; // as for a null one
    }
    return stream < 16 ? 0 : 1;
}

s32 sceGnmCreateWorkloadStream(const void* name, u32* stream) {
    if (!name || !stream) {
        return 3;
    }
    // Each successful call hands out stream 1, which sceGnmBeginWorkload accepts; the name is only
    // tested for null.
    return Core::WriteGuestRecord(stream, u32{1}) ? 0 : 3;
}

s32 sceGnmEndWorkload(u64 workload) {
    // Accepts 1 to 2^60 - 1 by range alone, with no record of which workloads were begun.
    return (workload >= 1 && workload <= (u64{1} << 60) - 1) ? 0 : 2;
}

} // namespace Libraries::GnmDriver
