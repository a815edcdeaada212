// The graphics interpreter: walks a draw-engine buffer packet by packet as a resumable task,
// keeps the register file, hands draws to the renderer and memory writes to its draw pipe.
// Every field is read inside the packet's own bounds; malformed packets are logged and skipped.

#include <cstring>
#include <emmintrin.h>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/thread.h"
#include "render/amdgpu/liverpool.h"
#include "render/amdgpu/log_limited.h"
#include "render/amdgpu/pm4_cmds.h"
#include "render/amdgpu/wake_word.h"

namespace AmdGpu {

using namespace Pm4;
using Op = PM4ItOpcode;

namespace {

// The switch is read on the first call and kept for the life of the process. NopIsDrainFree and
// MarkerPacket must agree on it, since one decides whether a flip point drains the pipe and the
// other how its interrupt is raised.
bool CommandsInOrder() {
    static const bool in_order = Common::IsEnvSwitchOn("VANTOR_COMMANDS_IN_ORDER", true);
    return in_order;
}

bool OcclusionEnabled() {
    static const bool enabled = Common::IsEnvSwitchOn("VANTOR_OCCLUSION", true);
    return enabled;
}

bool FewCores() {
    static const bool few = Common::HasFewCores();
    return few;
}

// Lists the opcodes that may run while earlier work is still queued in the draw pipe. Anything
// else, unknown opcodes included, drains it first. COND_EXEC is absent because it reads guest
// memory that a queued write may still change; WAIT_REG_MEM can be listed because pending label
// writes are looked up. Add an opcode just when its handler has no such dependence. NOP is absent
// because its payload decides, in NopIsDrainFree.
bool IsDrainFree(Op op) {
    switch (op) {
    case Op::SetBase:
    case Op::ClearState:
    case Op::IndexBufferSize:
    case Op::DispatchDirect:
    case Op::DrawIndirect:
    case Op::DrawIndexIndirect:
    case Op::IndexBase:
    case Op::DrawIndex2:
    case Op::ContextControl:
    case Op::IndexType:
    case Op::DrawIndirectMulti:
    case Op::DrawIndexAuto:
    case Op::NumInstances:
    case Op::DrawIndexOffset2:
    case Op::WriteData:
    case Op::DrawIndexIndirectMulti:
    case Op::WaitRegMem:
    case Op::IndirectBuffer:
    case Op::PfpSyncMe:
    case Op::EventWrite:
    case Op::EventWriteEop:
    case Op::EventWriteEos:
    case Op::DmaData:
    case Op::AcquireMem:
    case Op::SetConfigReg:
    case Op::SetContextReg:
    case Op::SetShReg:
    case Op::SetUconfigReg:
    case Op::IncrementDeCounter:
    case Op::WaitOnCeCounter:
    case Op::DrawIndexIndirectCountMulti:
        return true;
    default:
        return false;
    }
}

/// A NOP drains the pipe only as a flip point with commands handed over out of order, or as a
/// marker while the game's markers are forwarded.
bool NopIsDrainFree(const u32* packet, bool guest_markers) {
    const PM4Type3Header header{packet[0]};
    // OtherPlainPacket ignores a NOP with count 0, so there is nothing to drain for.
    if (header.Count() == 0) {
        return true;
    }
    if (packet[1] == static_cast<u32>(PM4CmdNopPayload::FlipPoint)) {
        return CommandsInOrder();
    }
    return !guest_markers;
}

bool IsDraw(Op op) {
    switch (op) {
    case Op::DrawIndirect:
    case Op::DrawIndexIndirect:
    case Op::DrawIndex2:
    case Op::DrawIndirectMulti:
    case Op::DrawIndexAuto:
    case Op::DrawIndexOffset2:
    case Op::DrawIndexIndirectMulti:
    case Op::DrawIndexIndirectCountMulti:
        return true;
    default:
        return false;
    }
}

/// The name in a marker packet: bytes from byte 8, at most 2 x count, ended at the first zero.
std::string_view MarkerName(const u32* packet, u32 count, u32 len) {
    const char* name = reinterpret_cast<const char*>(packet + 2);
    // A count of 10 in a packet of 12 dwords gives min(20, 40) = 20 bytes. strnlen stops at that
    // bound when no zero is found, and the returned view points into the command buffer without
    // copying it.
    const std::size_t extent = std::min<std::size_t>(2 * count, (len - 2) * 4);
    return {name, strnlen(name, extent)};
}

/// How a type-3 packet counts in the statistics.
enum class CountKind : u8 {
    None,   ///< NOP, SET_BASE, the dispatches, INDIRECT_BUFFER, the register writes
    Packet, ///< the draws (compute: every counted packet)
    Other,  ///< the other packets, by opcode
    Sync,   ///< of those, the synchronisation packets
};

// The one place that sorts opcodes for the statistics: GraphicsOpTraits builds its table from it
// and CountPacket calls it directly, so both count alike. The first list applies to both engines;
// after it, compute packets need no finer sorting.
CountKind KindOf(Op op, bool graphics) {
    switch (op) {
    case Op::Nop:
    case Op::SetBase:
    case Op::DispatchDirect:
    case Op::DispatchIndirect:
    case Op::IndirectBuffer:
    case Op::SetConfigReg:
    case Op::SetContextReg:
    case Op::SetShReg:
    case Op::SetQueueReg:
    case Op::SetUconfigReg:
        return CountKind::None;
    default:
        break;
    }
    if (!graphics || IsDraw(op)) {
        return CountKind::Packet;
    }
    switch (op) {
    case Op::SurfaceSync:
    case Op::EventWrite:
    case Op::EventWriteEop:
    case Op::EventWriteEos:
    case Op::ReleaseMem:
    case Op::AcquireMem:
        return CountKind::Sync;
    default:
        return CountKind::Other;
    }
}

} // Anonymous namespace

/// What the graphics interpreter checks of every packet, by opcode, in one look-up.
struct Liverpool::OpTraits {
    // Length in dwords with the header included. A shorter packet is still counted, but its
    // handler does not run, so handlers may read that many dwords without checking.
    u8 min_words = 0;
    bool drain_free = false;
    u8 packets = 0;         ///< added to the packet count
    u8 others = 0;          ///< added to the opcode's count of other packets
    u8 syncs = 0;           ///< added to the count of synchronisation packets
    bool head_work = false; ///< others != 0 or not drain_free: the loop's head has work
};

// Indexed by the raw opcode byte, so 256 entries cover unknown opcodes too. It is built once from
// KindOf, IsDrainFree and MinPacketWords and not changed afterwards; a new opcode is described in
// those functions, not here.
const std::array<Liverpool::OpTraits, 256>& Liverpool::GraphicsOpTraits() {
    // Built on first use, so no other start-up code can meet it unbuilt.
    static const std::array<OpTraits, 256> table = [] {
        std::array<OpTraits, 256> traits{};
        for (u32 i = 0; i < 256; ++i) {
            const Op op = static_cast<Op>(i);
            const CountKind kind = KindOf(op, true);
            const bool others = kind == CountKind::Other || kind == CountKind::Sync;
            // EVENT_WRITE_EOP is drain-free but has head work because it is counted as a sync
            // packet. NOP is not counted but has head work because it may need a drain.
            // DISPATCH_DIRECT has neither and skips that block.
            traits[i] = {static_cast<u8>(MinPacketWords(op, false)),
                         IsDrainFree(op),
                         kind != CountKind::None,
                         others,
                         kind == CountKind::Sync,
                         others || !IsDrainFree(op)};
        }
        // RunPlainPackets runs these without looking at their traits.
        for (const Op op : {Op::SetContextReg, Op::SetShReg}) {
            const OpTraits& t = traits[static_cast<u32>(op)];
            ASSERT(t.packets == 0 && !t.head_work && t.min_words <= 2);
        }
        // The inline draw adds exactly one to the packet count and reads packet[1] and packet[2].
        // These checks stop start-up if a change to the tables no longer matches that.
        const OpTraits& draw = traits[static_cast<u32>(Op::DrawIndexAuto)];
        ASSERT(draw.packets == 1 && !draw.head_work && draw.min_words == 3);
        return traits;
    }();
    return table;
}

// Does for one opcode what RunPlainPackets does from the traits table. A sync packet raises three
// counters: all packets, its opcode's own count and the sync count.
void Liverpool::CountPacket(u32 opcode, bool graphics) {
    const CountKind kind = KindOf(static_cast<Op>(opcode), graphics);
    if (kind == CountKind::None) {
        return;
    }
    ++packet_count;
    if (kind == CountKind::Packet) {
        return;
    }
    ++stats.other_packets[opcode];
    if (kind == CountKind::Sync) {
        ++sync_packet_count;
    }
}

// Validates here, then leaves the write to RunWriteData in the draw pipe so that it lands after
// the draws recorded before it. The write epoch moves at parse time, even for a packet that is
// then refused, and again when the queued write runs.
void Liverpool::WriteDataPacket(const u32* packet, u32 len) {
    write_epoch.fetch_add(1);
    const u32 count = PM4Type3Header{packet[0]}.Count();
    const u32 dst_sel = Bits(packet[1], 8, 4);
    // Two of the counted dwords are the address, so a smaller count would make count - 2 wrap to a
    // huge length.
    if (count < 2) {
        LOG_BAD_PACKET("WRITE_DATA with count {} has no room for its address, skipped", count);
        return;
    }
    if (dst_sel != WriteDataDstMemory && dst_sel != WriteDataDstMemoryAsync) {
        LOG_BAD_PACKET("WRITE_DATA to destination select {} skipped", dst_sel);
        return;
    }
    if (Bits(packet[1], 16, 1)) {
        LOG_BAD_PACKET("WRITE_DATA to one address skipped");
        return;
    }
    const VAddr address = Addr64(packet[2], packet[3]);
    const u32 num_dwords = count - 2;
    if (!memory.IsMapped(address, u64{num_dwords} * 4)) {
        LOG_BAD_PACKET("WRITE_DATA of {} dwords to unmapped address {:#x} skipped", num_dwords,
                       address);
        return;
    }
    if (!rasterizer) {
        WriteGuestMemory(address, packet + 4, num_dwords * 4);
        return;
    }
    if (rasterizer->EnqueueToDrawPipe(&RunWriteData, this, packet, len * 4, 0)) {
        // At most four dwords are noted, so a large upload cannot flood the pending list. This
        // happens after a successful enqueue because NoteLabelWrite takes the pipe's write
        // position as the end of this write.
        for (u32 i = 0; i < std::min(num_dwords, 4u); ++i) {
            NoteLabelWrite(address + 4 * i, packet[4 + i], true, LabelWriter::WriteData);
        }
    }
}

// Carries out the transfer, either straight from DmaDataPacket when there is no renderer or later
// through RunDmaData. Selectors 0 and 3 mean memory on both sides, 1 means GDS and source 2 means
// the constant in packet[2]. For GDS the low address dword is the offset. The size is 21 bits, so
// one packet moves at most 2,097,151 bytes.
void Liverpool::DoDmaData(const u32* packet) {
    const u32 src_sel = Pm4Fields::DmaSrcSel.Get(packet[1]);
    const u32 dst_sel = Pm4Fields::DmaDstSel.Get(packet[1]);
    const u32 bytes = packet[6] & 0x1FFFFF;
    const VAddr src = Addr64(packet[2], packet[3]);
    const VAddr dst = Addr64(packet[4], packet[5]);
    const bool src_mem = src_sel == 0 || src_sel == 3;
    const bool dst_mem = dst_sel == 0 || dst_sel == 3;
    // The sum is done in 64 bits: offset 0xFFFFFFFC plus 8 bytes would wrap to 4 in 32 bits and
    // pass the test.
    const auto gds_ok = [&](u32 offset) { return u64{offset} + bytes <= GdsSize; };
    const auto mem_ok = [&](VAddr address) { return memory.IsMapped(address, bytes); };

    if (src_sel == 2 && dst_sel == 1) {
        if (rasterizer) {
            rasterizer->NoteGuestWrite();
        }
        if ((packet[4] % 4) != 0 || (bytes % 4) != 0 || !gds_ok(packet[4])) {
            LOG_BAD_PACKET("DMA_DATA GDS fill of {} bytes at {:#x} skipped", bytes, packet[4]);
            return;
        }
        if (rasterizer) {
            rasterizer->FillGds(packet[4], bytes, packet[2]);
        } else {
            LOG_BAD_PACKET("DMA_DATA GDS fill without a renderer skipped");
        }
    } else if (src_mem && dst_sel == 1) {
        if (!gds_ok(packet[4]) || !mem_ok(src)) {
            LOG_BAD_PACKET("DMA_DATA of {} bytes from {:#x} to GDS {:#x} skipped", bytes, src,
                           packet[4]);
            return;
        }
        if (rasterizer) {
            // InlineData takes destination, source and size; the first flag marks the destination
            // as GDS and the second the source. The memory-to-memory copy below passes false for
            // both.
            rasterizer->InlineData(packet[4], src, bytes, true, false);
        } else {
            LOG_BAD_PACKET("DMA_DATA to GDS without a renderer skipped");
        }
    } else if (src_sel == 1 && dst_mem) {
        if (!gds_ok(packet[2]) || !mem_ok(dst)) {
            LOG_BAD_PACKET("DMA_DATA of {} bytes from GDS {:#x} to {:#x} skipped", bytes,
                           packet[2], dst);
            return;
        }
        if (rasterizer) {
            rasterizer->InlineData(dst, packet[2], bytes, false, true);
        } else {
            LOG_BAD_PACKET("DMA_DATA from GDS without a renderer skipped");
        }
    } else if (src_sel == 2 && dst_mem) {
        // Fills work in whole dwords. The loop below steps by 4, so a size of 6 would write 8
        // bytes, two past the range that was checked.
        if ((dst % 4) != 0 || (bytes % 4) != 0 || !mem_ok(dst)) {
            LOG_BAD_PACKET("DMA_DATA fill of {} bytes at {:#x} skipped", bytes, dst);
            return;
        }
        if (rasterizer) {
            rasterizer->FillBuffer(dst, bytes, packet[2], false);
        } else {
            for (u32 i = 0; i < bytes; i += 4) {
                memory.WriteValue(dst + i, packet[2]);
            }
            // WriteValue is called directly in the loop, so waiters are woken once here, after the
            // whole range is filled. The copy below gets its wake-up from WriteGuestMemory.
            GetMemoryWakeWord().Bump();
        }
    } else if (src_mem && dst_mem) {
        if (!mem_ok(src) || !mem_ok(dst)) {
            LOG_BAD_PACKET("DMA_DATA copy of {} bytes from {:#x} to {:#x} skipped", bytes, src,
                           dst);
            return;
        }
        if (rasterizer) {
            rasterizer->InlineData(dst, src, bytes, false, false);
        } else {
            // The source is read completely before anything is written, so overlapping ranges copy
            // the old contents.
            std::vector<u8> copy(bytes);
            if (memory.Read(src, copy.data(), bytes)) {
                WriteGuestMemory(dst, copy.data(), bytes);
            }
        }
    } else {
        LOG_BAD_PACKET("WriteData src_sel = {}, dst_sel = {}", src_sel, dst_sel);
    }
}

void Liverpool::RunDmaData(void* context, const u8* payload, u32 size, u32 extra) {
    auto* self = static_cast<Liverpool*>(context);
    self->write_epoch.fetch_add(1);
    // The seven dwords match the 28 bytes that DmaDataPacket queues. Copying them into a local
    // array gives DoDmaData aligned dwords whatever the alignment of the payload.
    u32 packet[7];
    std::memcpy(packet, payload, sizeof(packet));
    self->DoDmaData(packet);
}

// Decides when a DMA runs and leaves the transfer and its range checks to DoDmaData. With a
// renderer the packet is queued, so it keeps its place among the draws; without one it runs at
// once.
void Liverpool::DmaDataPacket(const u32* packet, std::span<const u32> span,
                              std::vector<std::pair<VAddr, VAddr>>* patches) {
    write_epoch.fetch_add(1);
    // A destination whose low dword has this value is dropped without a log line, but after the
    // write epoch has moved.
    if (packet[4] == 0x3022C) {
        return;
    }
    if (Pm4Fields::DmaDstAddrSpace.Get(packet[6])) {
        LOG_BAD_PACKET("DMA_DATA to the register space skipped");
        return;
    }
    const u32 src_sel = Pm4Fields::DmaSrcSel.Get(packet[1]);
    const u32 dst_sel = Pm4Fields::DmaDstSel.Get(packet[1]);
    const u32 bytes = packet[6] & 0x1FFFFF;
    const VAddr src = Addr64(packet[2], packet[3]);
    const VAddr dst = Addr64(packet[4], packet[5]);
    const bool src_mem = src_sel == 0 || src_sel == 3;
    const bool dst_mem = dst_sel == 0 || dst_sel == 3;
    if (!rasterizer) {
        // Without a renderer the memory fills and copies run here on the CPU.
        DoDmaData(packet);
        return;
    }
    // With a patch list, a 12-byte memory copy that lands inside this command buffer right behind
    // a matching header is not carried out. The header's address and the copy's source are
    // recorded instead. For a buffer at 0x1000 and a destination of 0x1010, the header is at
    // 0x100C; requiring begin + 4 keeps that read inside the buffer. The mask compares the type
    // bits and the opcode byte.
    if (patches && src_mem && dst_mem && bytes == 12) {
        const VAddr begin = reinterpret_cast<VAddr>(span.data());
        const VAddr end = begin + span.size_bytes();
        if (dst >= begin + 4 && dst + 12 <= end && (dst % 4) == 0) {
            const u32 before = *reinterpret_cast<const u32*>(dst - 4);
            if ((before & 0xC000FF00) == 0xC0001500) {
                patches->emplace_back(dst - 4, src);
                return;
            }
        }
    }
    if (rasterizer->EnqueueToDrawPipe(&RunDmaData, this, packet, 28, 0) && dst_mem &&
        bytes / 4 != 0) {
        // A fill's value is known from the packet, while a copy's is not known until it runs, so a
        // wait on the latter holds until the pipe has passed it. A 4-byte transfer notes one
        // dword, 20 bytes note two, and fewer than 4 bytes note none.
        for (u32 i = 0; i < std::min(bytes / 4, 2u); ++i) {
            NoteLabelWrite(dst + 4 * i, src_sel == 2 ? packet[2] : 0, src_sel == 2,
                           LabelWriter::DmaData);
        }
    }
}

// Two events have an effect here: the streamout flush and the zero-pass dump. Others are logged
// for debugging and end at the second test.
void Liverpool::EventWritePacket(const u32* packet, u32 len) {
    const u32 event_type = Pm4Fields::EventType.Get(packet[1]);
    const u32 event_index = Pm4Fields::EventIndex.Get(packet[1]);
    LOG_DEBUG(Render, "Encountered EventWrite: event_type = {}, event_index = {}",
              EventTypeName(event_type), EventIndexName(event_index));
    // The bit is set at once because a WAIT_REG_MEM on a register reads this register file; a
    // command stream that flushes and then waits for the bit would otherwise never get past its
    // wait. The change counters move as for an ordinary register write.
    if (event_type == EventSoVgtStreamoutFlush) {
        regs[Regs::CP_STRMOUT_CNTL] |= 1;
        dirty.Set(Regs::CP_STRMOUT_CNTL / 32);
        ++dirty.changed;
        ++dirty.changed_non_ds;
        ++dirty.changed_run;
        dirty.last_reg = Regs::CP_STRMOUT_CNTL;
        return;
    }
    if (event_index != EventIndexZpassDone || event_type != EventPixelPipeStatDump) {
        return;
    }
    // The general length check covers what all events need. The address is read for this event
    // alone, so its two extra dwords are checked here.
    if (len < 4) {
        LOG_BAD_PACKET("Zero-pass dump without an address skipped");
        return;
    }
    const VAddr address = Addr64(packet[2], packet[3]);
    // The dump holds one 16-byte entry per render backend, so 8 backends need 128 mapped bytes.
    if (!memory.IsMapped(address, u64{num_render_backends} * 16)) {
        LOG_BAD_PACKET("Zero-pass dump to unmapped address {:#x} skipped", address);
        return;
    }
    if (rasterizer && OcclusionEnabled()) {
        rasterizer->EnqueueToDrawPipe(&ForwardOcclusion, this, &address, sizeof(address),
                                      num_render_backends);
        return;
    }
    // Without occlusion queries a made-up count is stored, with the top bit set, in the first 8
    // bytes of each entry. The counter grows after the dump, so the dumps before and after a draw
    // differ by 0x2FFFFFF per backend and the draw does not look hidden.
    for (u32 i = 0; i < num_render_backends; ++i) {
        const u64 value = occlusion_counter | (u64{1} << 63);
        memory.WriteValue(address + 16 * i, value);
    }
    GetMemoryWakeWord().Bump();
    occlusion_counter += 0x2FFFFFF;
}

// Returns how many dwords to skip, at least one and never more than left, so the caller's loop
// always advances and its remaining count cannot wrap. Outside native draws, a header of
// 0x00030000 has length field 3 and skips 5 dwords. Type 2 does not come here; RunPlainPackets
// steps over it itself.
u64 Liverpool::MalformedHeader(const u32* base, const u32* packet, u64 left) {
    const u32 header = packet[0];
    const u32 type = header >> 30;
    if (hooks.NativeDrawsInstalled()) {
        // With native draws every packet is the game's own type 3: this stream is broken
        // (often memory never written). One line, and the rest of the buffer is dropped rather
        // than walked two dwords at a time.
        std::string before;
        const u64 offset = static_cast<u64>(packet - base);
        // Collects up to 16 dwords of context, starting at the buffer's first dword when fewer
        // precede the packet.
        for (u64 i = offset > 16 ? offset - 16 : 0; i < offset; ++i) {
            before += fmt::format(" {:08x}", base[i]);
        }
        LOG_LIMITED(LOG_CRITICAL, Render,
                    "PM4 type {} at {} (+{:#x} in a buffer of {:#x}); the 16 dwords "
                    "before:{}; this one {:08x}",
                    type, fmt::ptr(packet), offset * 4, (offset + left) * 4, before, header);
        return left;
    }
    if (type == 0) {
        LOG_BAD_PACKET("Unimplemented PM4 type 0, base reg: {}, size: {}", header & 0xFFFF,
                       ((header >> 16) & 0x3FFF) + 1);
    } else {
        LOG_BAD_PACKET("Wrong PM4 type {}", type);
    }
    // Skip it by its length field, as far as the buffer reaches.
    return std::min<u64>(((header >> 16) & 0x3FFF) + 2, left);
}

// The label is formatted just when host markers are on, so an ordinary draw pays nothing for it.
// The named flag must imply a renderer, since it is not tested here; RunPlainPackets sets the flag
// that way.
template <typename F>
void Liverpool::Named(const char* fmt_name, const u32* packet, PacketFlags flags, F&& call) {
    const bool named = flags.named;
    if (named) {
        rasterizer->ScopeMarkerBegin(
            fmt::format(fmt::runtime(fmt_name), reinterpret_cast<VAddr>(packet)), false);
    }
    call();
    if (named) {
        rasterizer->ScopeMarkerEnd(false);
    }
}

void Liverpool::SetBasePacket(const u32* packet) {
    if ((packet[1] & 0xF) != 1) {
        LOG_BAD_PACKET("SET_BASE with base index {} skipped", packet[1] & 0xF);
        return;
    }
    // Kept until the next SET_BASE: the indirect draws and dispatches that follow pass it on
    // together with their own offset.
    indirect_args_base = Addr48(packet[2], packet[3]);
}

void Liverpool::DrawStatePacket(Op op, const u32* packet) {
    switch (op) {
    case Op::IndexBufferSize:
        regs[Regs::VGT_NUM_INDICES] = packet[1];
        // Dirty marks cover groups of 32 registers, hence the division throughout this file.
        dirty.Set(Regs::VGT_NUM_INDICES / 32);
        break;
    case Op::IndexBase:
        regs[Regs::VGT_DMA_BASE] = packet[1];
        // Just the low 8 bits of the high half are replaced: 0xABCD1200 with a packet value of
        // 0x34 becomes 0xABCD1234.
        regs[Regs::VGT_DMA_BASE_HI] = (regs[Regs::VGT_DMA_BASE_HI] & ~0xFFu) | (packet[2] & 0xFF);
        dirty.Set(Regs::VGT_DMA_BASE / 32);
        break;
    case Op::IndexType: {
        // The comparison must come before the store. The change counters move for a new value
        // alone, while the dirty mark is set in either case.
        const bool changed = regs[Regs::VGT_DMA_INDEX_TYPE] != packet[1];
        regs[Regs::VGT_DMA_INDEX_TYPE] = packet[1];
        dirty.Set(Regs::VGT_DMA_INDEX_TYPE / 32);
        if (changed) {
            ++dirty.changed;
            ++dirty.changed_non_ds;
            ++dirty.changed_run;
            dirty.last_reg = Regs::VGT_DMA_INDEX_TYPE;
        }
        break;
    }
    case Op::NumInstances:
        regs[Regs::VGT_NUM_INSTANCES] = packet[1];
        dirty.Set(Regs::VGT_NUM_INSTANCES / 32);
        break;
    default:
        break;
    }
}

void Liverpool::DispatchPacket(Op op, const u32* packet, const u32* base, PacketFlags flags) {
    // A negative visited_queue falls back to queue 0, the graphics queue. Word 0 of these
    // registers is the dispatch initiator and words 1 to 3 are the group counts.
    auto& cs = queues[std::max(visited_queue, 0)].compute_regs;
    if (op == Op::DispatchDirect) {
        cs[1] = packet[1];
        cs[2] = packet[2];
        cs[3] = packet[3];
        cs[0] = packet[4];
    } else if (PM4Type3Header{packet[0]}.Count() > 0) {
        // An indirect dispatch carries its own initiator after the argument offset; one cut
        // short of it keeps the last.
        cs[0] = packet[2];
    }
    if (flags.dump) {
        hooks.PushRegsDumpCompute(reinterpret_cast<VAddr>(base), packet, cs);
    }
    // Bit 0 of the initiator enables the dispatch. With it clear the registers keep the new values
    // but nothing runs, and a frame dump has already recorded the packet.
    if (!rasterizer || (cs[0] & 1) == 0) {
        return;
    }
    if (op == Op::DispatchDirect) {
        Named("gfx:{}:DispatchDirect", packet, flags, [&] { rasterizer->DispatchDirect(); });
    } else {
        // The argument block is 12 bytes, three dwords for the group counts, at packet[1] bytes
        // past the base from SET_BASE.
        Named("gfx:{}:DispatchIndirect", packet, flags,
              [&] { rasterizer->DispatchIndirect(indirect_args_base, packet[1], 12); });
    }
}

// Works in three steps whose order matters: store the packet's registers, let the frame dump
// record them, then call the renderer. The dump therefore shows the state this draw uses, and
// works without a renderer too. DRAW_INDEX_AUTO arrives here when a dump or host markers rule out
// the inline path.
void Liverpool::DrawPacket(Op op, const u32* packet, const u32* base, PacketFlags flags) {
    switch (op) {
    case Op::DrawIndexAuto:
        regs[Regs::VGT_NUM_INDICES] = packet[1];
        regs[Regs::VGT_DRAW_INITIATOR] = packet[2];
        dirty.Set(Regs::VGT_NUM_INDICES / 32);
        dirty.Set(Regs::VGT_DRAW_INITIATOR / 32);
        break;
    case Op::DrawIndexOffset2:
        regs[Regs::VGT_DMA_MAX_SIZE] = packet[1];
        regs[Regs::VGT_NUM_INDICES] = packet[3];
        regs[Regs::VGT_DRAW_INITIATOR] = packet[4];
        dirty.Set(Regs::VGT_DMA_MAX_SIZE / 32);
        dirty.Set(Regs::VGT_NUM_INDICES / 32);
        dirty.Set(Regs::VGT_DRAW_INITIATOR / 32);
        break;
    default:
        break;
    }
    if (flags.dump) {
        hooks.PushRegsDump(reinterpret_cast<VAddr>(base), packet, *this);
    }
    if (!rasterizer) {
        return;
    }
    // The indirect draws' base-vertex and start-instance registers.
    const auto base_vertex = [&] { return static_cast<u16>(packet[2] & 0xFFFF); };
    // These are lambdas so that the fields are read by the indirect draws alone; a DRAW_INDEX_AUTO
    // of three dwords ends at packet[2], and reading packet[3] for it would run past the packet.
    const auto start_instance = [&] { return static_cast<u16>(packet[3] & 0xFFFF); };
    switch (op) {
    case Op::DrawIndirect:
        Named("gfx:{}:DrawIndirect", packet, flags, [&] {
            // One set of arguments is 16 bytes without indices and 20 with them. The single forms
            // pass that fixed stride and a count of 1, while the multi forms take both from the
            // packet.
            rasterizer->DrawIndirect(false, indirect_args_base, packet[1], 16, 1, 0, base_vertex(),
                                     start_instance());
        });
        break;
    case Op::DrawIndexIndirect:
        Named("gfx:{}:DrawIndexIndirect", packet, flags, [&] {
            rasterizer->DrawIndirect(true, indirect_args_base, packet[1], 20, 1, 0, base_vertex(),
                                     start_instance());
        });
        break;
    case Op::DrawIndirectMulti:
        Named("gfx:{}:DrawIndirectMulti", packet, flags, [&] {
            rasterizer->DrawIndirect(false, indirect_args_base, packet[1], packet[5], packet[4],
                                     0, base_vertex(), start_instance());
        });
        break;
    case Op::DrawIndexIndirectMulti:
        Named("gfx:{}:DrawIndexIndirectMulti", packet, flags, [&] {
            rasterizer->DrawIndirect(true, indirect_args_base, packet[1], packet[5], packet[4], 0,
                                     base_vertex(), start_instance());
        });
        break;
    case Op::DrawIndexIndirectCountMulti: {
        // Bit 30 says that the draw count is also held in memory. Otherwise the address stays 0,
        // as for the other indirect draws, and the count in packet[5] stands by itself.
        const VAddr count_addr = Bits(packet[4], 30, 1) ? Addr64(packet[6], packet[7]) : 0;
        Named("gfx:{}:DrawIndexIndirectCountMulti", packet, flags, [&] {
            rasterizer->DrawIndirect(true, indirect_args_base, packet[1], packet[8], packet[5],
                                     count_addr, base_vertex(), start_instance());
        });
        break;
    }
    case Op::DrawIndexAuto:
        Named("gfx:{}:DrawIndexAuto", packet, flags, [&] { rasterizer->Draw(false, 0); });
        break;
    case Op::DrawIndexOffset2:
        Named("gfx:{}:DrawIndexOffset2", packet, flags, [&] { rasterizer->Draw(true, packet[2]); });
        break;
    default:
        break;
    }
}

// Returns how far to advance: the packet alone when the flag byte is non-zero, or the packet and
// the commands it guards when it is zero. A 4-dword packet guarding 10 dwords gives 14. An
// unmapped flag lets the commands run. The opcode is not drain-free, so queued writes have landed
// before the flag is read.
u64 Liverpool::CondExecPacket(const u32* packet, u32 len, u64 left) {
    if (Bits(packet[2], 28, 4) != 0) {
        LOG_LIMITED(LOG_WARNING, Render, "IT_COND_EXEC used a reserved command");
    }
    const VAddr address = Addr48(packet[1] & ~3u, packet[2]);
    u8 flag = 0;
    if (!memory.ReadValue(address, flag)) {
        LOG_BAD_PACKET("IT_COND_EXEC on unmapped address {:#x} ignored", address);
        return len;
    }
    if (flag != 0) {
        return len;
    }
    const u64 skip = packet[3] & 0x3FFF;
    // A skip past the end is cut to what is left, which ends the buffer and keeps the caller's
    // remaining count from wrapping.
    if (len + skip > left) {
        LOG_LIMITED(LOG_ERROR, Lib_GnmDriver,
                    ": packet length exceeds remaining submission size. Packet dword "
                    "count={}, remaining submission dwords={}",
                    len + skip, left);
        return left;
    }
    return len + skip;
}

// These packets change no state; a line is logged and the caller moves on by the packet's length.
void Liverpool::UnhandledPacket(Op op, const u32* packet) {
    switch (op) {
    case Op::SetPredication:
        LOG_LIMITED(LOG_WARNING, Render, "Unimplemented IT_SET_PREDICATION");
        break;
    case Op::StrmoutBufferUpdate:
        LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                    "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = {}, "
                    "source_select = {}, buffer_select = {}",
                    packet[1] & 1, StreamoutSourceName(Bits(packet[1], 1, 2)),
                    Bits(packet[1], 8, 2));
        break;
    case Op::CopyData:
        LOG_LIMITED(LOG_WARNING, Render,
                    "unhandled IT_COPY_DATA src_sel = {}, dst_sel = {}, count_sel = {}, "
                    "wr_confirm = {}, engine_sel = {}",
                    Bits(packet[1], 0, 4), Bits(packet[1], 8, 4), Bits(packet[1], 16, 1),
                    Bits(packet[1], 20, 1), Bits(packet[1], 30, 2));
        break;
    case Op::GetLodStats:
        LOG_LIMITED(LOG_WARNING, Render_Vulkan, "Unimplemented IT_GET_LOD_STATS");
        break;
    default:
        LOG_BAD_PACKET("Unknown PM4 type 3 opcode {:#x} with count {}",
                       PM4Type3Header{packet[0]}.RawOpcode(), PM4Type3Header{packet[0]}.Count() + 1);
        break;
    }
}

// With a renderer the fence is queued behind the draws recorded so far and SignalFenceEop
// completes it. Without one there is nothing to wait for, so the value and the interrupt follow at
// once, in that same order.
void Liverpool::EndOfPipePacket(const u32* packet) {
    const VAddr address = Addr48(packet[2], packet[3]);
    const u32 data_sel = Pm4Fields::DataSel.Get(packet[3]);
    const u32 int_sel = Pm4Fields::EopIntSel.Get(packet[3]);
    // Refused before queueing, so neither a label note nor an interrupt results. Interrupt select
    // 1 is accepted just with data select 0, an interrupt without a value; select 2 goes with a
    // value.
    if (data_sel > 4 || int_sel == 3 || (int_sel == 1 && data_sel != 0)) {
        LOG_BAD_PACKET("EVENT_WRITE_EOP with data select {} and interrupt select {} skipped",
                       data_sel, int_sel);
        return;
    }
    if (rasterizer) {
        // The note must follow the enqueue, since it takes the pipe's write position as the point
        // where this fence is done. It is left out when nothing was queued, because a wait would
        // then trust a write that never comes.
        if (rasterizer->EnqueueToDrawPipe(&SignalFenceEop, this, packet, 24, 0)) {
            NoteLabelWriteSized(address, data_sel, Addr64(packet[4], packet[5]),
                                LabelWriter::EndOfPipe);
        }
        return;
    }
    StoreFenceValue(address, data_sel, Addr64(packet[4], packet[5]));
    if (int_sel == 1 || int_sel == 2) {
        irq.Signal(Platform::InterruptId::EndOfPipe);
    }
}

void Liverpool::EndOfShaderPacket(const u32* packet) {
    const VAddr address = Addr48(packet[2], packet[3]);
    // The command is in the top three bits of the dword that also carries the high address bits.
    const u32 command = Bits(packet[3], 29, 3);
    if (rasterizer) {
        if (rasterizer->EnqueueToDrawPipe(&SignalFenceEos, this, packet, 20, 0)) {
            // A fence carries its value in the packet. A GDS store reads its value when it runs,
            // so a wait on that label must hold until then.
            const bool known = command == static_cast<u32>(EosCommand::SignalFence);
            NoteLabelWrite(address, packet[4], known,
                           known ? LabelWriter::EosFence : LabelWriter::EosGds);
        }
        return;
    }
    if (command == static_cast<u32>(EosCommand::SignalFence)) {
        WriteGuestMemory(address, &packet[4], 4);
    } else if (command != static_cast<u32>(EosCommand::GdsStore)) {
        LOG_BAD_PACKET("Unknown command {}", command);
    }
}

// Returns true when the wait was dealt with here, and false when the caller should use the
// ordinary yielding wait. Blocking is limited to memory labels owned by the video output port,
// because the port can wake this thread when they change.
bool Liverpool::BlockOnPortLabel(const u32* packet) {
    const bool mem_space = Pm4Fields::WaitMemSpace.Get(packet[1]);
    const VAddr address = Addr64(packet[2] & ~3u, packet[3]);
    auto* port = video_out_port.load();
    if (!mem_space || !port || !port->IsBufferLabel(address)) {
        return false;
    }
    {
        std::scoped_lock lock{queues[0].mutex};
        // Equal numbers mean that all outstanding submissions sit in queue 0, so blocking this
        // thread holds nothing else up. The lock ends with this scope and is not held during the
        // wait.
        if (queues[0].tasks.size() != num_submits.load()) {
            return false; // compute work is pending: yield instead
        }
    }
    // Block on the port's label, but run commands between short waits so that a flip posted
    // from another thread still reaches the port.
    port_label_wait.store(true);
    // The second test catches a label changed by the commands just run, which saves a sleep of up
    // to 1 ms. A stop request also ends the loop, and the function then returns true although the
    // label may not have matched.
    while (!TestValue(packet) && !stop_token.stop_requested()) {
        ProcessOrderedCommands();
        if (TestValue(packet)) {
            break;
        }
        port->WaitLabelChange(std::chrono::microseconds{1000});
    }
    port_label_wait.store(false);
    sync_epoch.fetch_add(1);
    return true;
}

// Remembers who was due to write the label before the wait starts. TestWaitRegMem erases the
// pending entry once the pipe has passed it, so EndLabelWait could no longer find it.
Liverpool::LabelWait Liverpool::BeginLabelWait(const u32* packet) {
    LabelWait wait;
    wait.start = Common::SteadyNowNs();
    if (Pm4Fields::WaitMemSpace.Get(packet[1])) {
        const VAddr address = Addr64(packet[2] & ~3u, packet[3]);
        for (const auto& p : pending_labels) {
            if (p.address == address) {
                wait.found = true;
                wait.writer = p.writer;
                wait.known = p.known;
                break;
            }
        }
    }
    return wait;
}

void Liverpool::PauseBeforeYield(u32 attempt) {
    if (FewCores()) {
        // Spins for 16, 32 and then 64 pauses: attempt 0 shifts by 0, attempt 1 by 1 and later
        // attempts stay at 2. With more cores it yields at once.
        for (u32 i = 0; i < (16u << std::min(attempt, 2u)); ++i) {
            _mm_pause();
        }
    }
}

// Files the time under the writer of the label and whether its value was known, or under plain
// memory waits if no write was pending. The mask keeps the writer index within 0 to 7. The epoch
// step pairs with the one OtherPlainPacket made before its first test.
void Liverpool::EndLabelWait(const LabelWait& wait) {
    const u64 waited = static_cast<u64>(Common::SteadyNowNs() - wait.start);
    if (wait.found) {
        ++stats.pending_label_waits;
        stats.pending_label_wait_ns += waited;
        ++stats.label_waits[wait.writer & 7][wait.known];
        stats.label_wait_ns[wait.writer & 7][wait.known] += waited;
    } else {
        ++stats.memory_waits;
        stats.memory_wait_ns += waited;
    }
    sync_epoch.fetch_add(1);
}

void Liverpool::WaitOnCeCounter(OwnedTask& ce_task) {
    // The constant engine must be ahead of the draw engine: with both counters at 2 it is resumed
    // until its own reaches 3 or it finishes. Without a constant-engine task, as in a nested
    // buffer, the wait passes at once.
    while (ce_count <= de_count && ce_task && !ce_task->done()) {
        const u32 before = ce_count;
        ce_task->resume();
        if (ce_count == before && !ce_task->done()) {
            // The constant engine waits on this engine's counter: neither can move.
            LOG_BAD_PACKET("WAIT_ON_CE_COUNTER while the constant engine waits on the draw "
                           "engine, ignored");
            return;
        }
    }
}

std::optional<std::span<const u32>> Liverpool::NestedMarkerSpan(const u32* packet, u32 count,
                                                                 u32 depth) {
    // The address and size occupy packet[2] to packet[4], which a count of 3 or more guarantees.
    // An empty result makes ProcessGraphics step over the marker.
    if (!hooks.NativeDrawsInstalled() || count < 3) {
        return std::nullopt;
    }
    return NestedSpan(Addr64(packet[2] & ~3u, packet[3]), packet[4], depth,
                      "Nested command buffer");
}

// Returns true with the cursor on a packet that must wait or nest, and false when the buffer is
// used up. The position lives in locals and is written back just before returning, so code called
// from the loop must not rely on cursor.packet or cursor.left; OtherPlainPacket uses the cursor
// for its base and constant-engine task alone.
bool Liverpool::RunPlainPackets(GraphicsCursor& cursor) {
    // Locals, not the task's frame: this loop is where a draw-heavy stream spends its time. The
    // register writes and plain draws run inline; every other packet goes to OtherPlainPacket,
    // which keeps this loop small enough for its state to stay in registers.
    const u32* const base = cursor.base;
    const u32* packet = cursor.packet;
    u64 left = cursor.left;
    // Checks that hold for the whole run of packets are asked once here.
    const PacketFlags flags{hooks.CollectingFrameDump(),
                            rasterizer != nullptr && rasterizer->HostMarkersEnabled()};
    const bool drains = rasterizer != nullptr;
    // Draws that need nothing but the renderer's call (no frame dump, no host markers).
    Rasterizer* const plain_draws = flags.dump || flags.named ? nullptr : static_cast<Rasterizer*>(rasterizer);
    const auto& op_traits = GraphicsOpTraits();
    bool task_packet = false;
    // The packet count is added before each packet that can reach the renderer (its draw and
    // dispatch records carry the count).

    // Commands other threads ordered between packets run before the next packet that is not a
    // register write (those only change the register file, which no command reads) and when
    // the run ends.
    const auto run_ordered_commands = [this] {
        if (num_commands.load(std::memory_order_relaxed) != 0) {
            ProcessOrderedCommands();
        }
    };
    while (left > 0) {
        // Fetches 64 dwords ahead. A prefetch is a hint and does not fault, so reaching past the
        // end of the buffer does no harm.
        _mm_prefetch(reinterpret_cast<const char*>(packet) + 256, _MM_HINT_T0);
        const u32 header = packet[0];
        const u32 type = header >> 30;
        if (type != 3) [[unlikely]] {
            // Type 2 is a one-dword filler. Any other type here is malformed, and its skip is
            // already limited to what is left.
            const u64 skip = type == 2 ? 1 : MalformedHeader(base, packet, left);
            packet += skip;
            left -= skip;
            continue;
        }

        const PM4Type3Header h{header};
        const u32 len = h.NumWords();
        // Handlers trust len, so this test keeps their reads inside the buffer. The rest is
        // dropped because a cut-off packet gives no position for a next one, and the run ends as
        // if the buffer were finished.
        if (len > left) [[unlikely]] {
            LOG_LIMITED(LOG_ERROR, Lib_GnmDriver,
                        ": packet length exceeds remaining submission size. Packet dword "
                        "count={}, remaining submission dwords={}",
                        len, left);
            left = 0;
            break;
        }
        const Op op = h.Opcode();
        const u32 count = h.Count();
        u64 advance = len;

        // The register writes count no packet, drain nothing and are never too short; a
        // DRAW_INDEX_AUTO of three dwords or more counts one. Every other packet is counted,
        // drained and checked by the opcode's traits first.
        switch (op) {
        case Op::SetContextReg: {
            const u32 offset = packet[1] & 0xFFFF;
            // The values start at packet + 2. The whole range must fit the register file before
            // the fast writer gets it, together with the dwords that remain behind the header and
            // offset.
            if (Regs::ContextBase + offset + count <= Regs::NumRegs) {
                ApplyContextRegs(offset, packet + 2, count, packet, left - 2);
                break;
            }
            WriteRegisters(Regs::ContextBase, packet, 0, left); // refuses it, logged
            break;
        }
        case Op::SetShReg: {
            // Shader registers below the compute block change no counter: only their groups
            // are marked (the common case, kept out of the general writer).
            const u32 first = Regs::ShBase + (packet[1] & 0xFFFF);
            // A range that touches the compute block goes whole to WriteRegisters, as does an
            // empty one; it is not split.
            if (count != 0 && first + count <= Regs::ComputeBase) {
                CopyWords(&regs.reg[first], packet + 2, count);
                dirty.SetRegisters(first, count);
                break;
            }
            WriteRegisters(Regs::ShBase, packet, 0, left);
            break;
        }
        case Op::DrawIndexAuto:
            // A draw that is too short, or made while a dump or host markers are active, falls
            // through to the general path, which counts it there. Counting on both paths would
            // count it twice.
            if (plain_draws != nullptr && len >= 3) {
                run_ordered_commands();
                ++packet_count;
                regs[Regs::VGT_NUM_INDICES] = packet[1];
                regs[Regs::VGT_DRAW_INITIATOR] = packet[2];
                dirty.Set(Regs::VGT_NUM_INDICES / 32);
                dirty.Set(Regs::VGT_DRAW_INITIATOR / 32);
                plain_draws->Draw(false, 0);
                break;
            }
            [[fallthrough]];
        default: {
            run_ordered_commands();
            const u32 raw_op = h.RawOpcode();
            // The raw opcode is used as the index, so an unknown one also finds an entry and is
            // counted before UnhandledPacket logs it.
            const OpTraits& traits = op_traits[raw_op];
            packet_count += traits.packets;
            if (traits.head_work) {
                if (traits.others != 0) {
                    sync_packet_count += traits.syncs;
                    ++stats.other_packets[raw_op];
                }
                // The drain comes before the handler runs, because the handler may depend on the
                // queued work being finished. The statistic grows when DrainDrawPipe returns true.
                // For a NOP the payload has the last word.
                if (drains && !traits.drain_free &&
                    (op != Op::Nop || !NopIsDrainFree(packet, config.guest_markers))) {
                    if (DrainDrawPipe()) {
                        ++stats.gfx_drain_waits[raw_op];
                    }
                }
            }
            // The packet has been counted and drained for by now. Leaving the switch keeps advance
            // at len, so just this packet is skipped.
            if (len < traits.min_words) [[unlikely]] {
                LOG_BAD_PACKET("PM4 packet {:#x} of {} dwords is too short, skipped", raw_op,
                               len);
                break;
            }
            advance = OtherPlainPacket(op, packet, len, left, cursor, flags);
            break;
        }
        }
        // Zero can only mean a packet for the task, since a finished packet advances by at least
        // its own length. The cursor stays on it, so ProcessGraphics finds it there.
        if (advance == 0) {
            task_packet = true;
            break;
        }
        packet += advance;
        left -= advance;
    }
    run_ordered_commands();
    cursor.packet = packet;
    cursor.left = left;
    return task_packet;
}

// Runs one packet that has passed the length checks and returns the dwords to advance, or 0 if it
// has to wait or nest. It is no coroutine and cannot yield, so it tries a waiting packet once and
// hands it over if that fails. COND_EXEC alone can advance by more than its own length.
u64 Liverpool::OtherPlainPacket(Op op, const u32* packet, u32 len, u64 left,
                                GraphicsCursor& cursor, PacketFlags flags) {
    const u32* const base = cursor.base;
    const u32 count = PM4Type3Header{packet[0]}.Count();
    u64 advance = len;
    bool task_packet = false;
    switch (op) {
    case Op::Nop:
        if (count == 0) {
            break;
        }
        if (packet[1] == static_cast<u32>(PM4CmdNopPayload::NestedBuffer)) {
            task_packet = true;
            break;
        }
        MarkerPacket(packet, len);
        break;
    case Op::SetBase:
        SetBasePacket(packet);
        break;
    case Op::ClearState:
        ClearState();
        break;
    case Op::IndexBufferSize:
    case Op::IndexBase:
    case Op::IndexType:
    case Op::NumInstances:
        DrawStatePacket(op, packet);
        break;
    case Op::DispatchDirect:
    case Op::DispatchIndirect:
        DispatchPacket(op, packet, base, flags);
        break;
    case Op::CondExec:
        advance = CondExecPacket(packet, len, left);
        break;
    case Op::DrawIndirect:
    case Op::DrawIndexIndirect:
    case Op::DrawIndirectMulti:
    case Op::DrawIndexIndirectMulti:
    case Op::DrawIndexIndirectCountMulti:
    case Op::DrawIndexAuto:
    case Op::DrawIndexOffset2:
        DrawPacket(op, packet, base, flags);
        break;
    case Op::DrawIndex2:
        RunNativeDraw(packet, 0);
        break;
    case Op::ContextControl:
    case Op::PfpSyncMe:
    case Op::AcquireMem:
        // Nothing to do beyond the counting already done by the caller.
        break;
    case Op::WriteData:
        WriteDataPacket(packet, len);
        break;
    case Op::MemSemaphore:
        // The first attempt is made here. If it fails, ProcessGraphics yields before it tries
        // again.
        task_packet = !MemSemaphoreStep(packet);
        break;
    case Op::WaitRegMem:
        // The epoch moves before the wait and again after it. When the wait is not met at once,
        // the second step is left to BlockOnPortLabel or EndLabelWait.
        sync_epoch.fetch_add(1);
        if (TestWaitRegMem(packet)) {
            sync_epoch.fetch_add(1);
        } else {
            task_packet = true;
        }
        break;
    case Op::IndirectBuffer:
        task_packet = true;
        break;
    case Op::EventWrite:
        EventWritePacket(packet, len);
        break;
    case Op::EventWriteEop:
        EndOfPipePacket(packet);
        break;
    case Op::EventWriteEos:
        EndOfShaderPacket(packet);
        break;
    case Op::DmaData:
        // Rebuilds the span of the whole buffer: a packet at dword 10 with 30 left gives 40 dwords
        // from base. The null patch list means copies are not turned into patches here.
        DmaDataPacket(packet, {base, static_cast<std::size_t>(packet - base) + left}, nullptr);
        break;
    case Op::Rewind:
        // Without a renderer a REWIND does not wait.
        task_packet = rasterizer != nullptr && !RewindValid(packet);
        break;
    case Op::SetConfigReg:
        WriteRegisters(Regs::ConfigBase, packet, 0, left);
        break;
    case Op::SetUconfigReg:
        WriteRegisters(Regs::UconfigBase, packet, 0, left);
        break;
    case Op::IncrementDeCounter:
        ++de_count;
        break;
    case Op::WaitOnCeCounter:
        WaitOnCeCounter(*cursor.ce_task);
        break;
    default:
        UnhandledPacket(op, packet);
        break;
    }
    return task_packet ? 0 : advance;
}

// A coroutine that alternates between RunPlainPackets and the one packet that stopped it. It
// suspends while a wait is unmet, so the caller can run other queues, and later resumes at the
// same packet. Nested buffers run as further instances of this same task, one depth lower.
Task Liverpool::ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, u32 depth) {
    // The parent sets this flag just before it creates a nested task. Taking and clearing it here
    // means the epoch moves for top-level buffers alone and the flag cannot leak into the next
    // submission.
    if (!std::exchange(nested_buffer_flag, false)) {
        sync_epoch.fetch_add(1);
    }
    PrefetchCompute(dcb, queues[0].compute_regs);
    // Nested buffers start both counters afresh too, which is why a marker saves and restores them
    // around its buffer.
    de_count = 0;
    ce_count = 0;

    // The constant-engine task keeps a pointer to this flag. Declared before the task, it is
    // destroyed after it, so the pointer stays valid for the task's whole life.
    bool de_finished = false;
    // The constant-engine task and the nested task die with this frame.
    OwnedTask ce_task;
    if (!ccb.empty()) {
        ce_task.Reset(ProcessCeUpdate(ccb, depth, &de_finished).handle);
        // Lets the constant engine run up to its first suspension before the draw engine handles a
        // packet.
        ce_task->resume();
    }
    OwnedTask nested;
    auto& queue = queues[0];

    // The count goes first: whoever sees the wait point also sees the suspension counted.
    const auto yield_at = [&](WaitPoint point) {
        suspension_count.fetch_add(1);
        queue.wait_point.store(point, std::memory_order_release);
    };

    // Packets that finish at once run in RunPlainPackets; it stops at one that waits or nests
    // (counted, drained and checked already), which runs here, where the task can yield.
    GraphicsCursor cursor{dcb.data(), dcb.data(), dcb.size(), &ce_task};
    while (RunPlainPackets(cursor)) {
        const u32* const packet = cursor.packet;
        const PM4Type3Header h{packet[0]};
        switch (h.Opcode()) {
        case Op::Nop:
        case Op::IndirectBuffer: {
            // The nested-buffer marker keeps the counters of the buffer it stands in; an
            // indirect buffer leaves them as its packets set them.
            const bool marker = h.Opcode() == Op::Nop;
            const auto span =
                marker ? NestedMarkerSpan(packet, h.Count(), depth)
                       : NestedSpan(Addr48(packet[1] & ~3u, packet[2]), packet[3] & 0xFFFFF,
                                    depth, "Indirect buffer");
            if (!span) {
                break;
            }
            const u32 saved_ce = ce_count;
            const u32 saved_de = de_count;
            nested_buffer_flag = true;
            nested.Reset(ProcessGraphics(*span, {}, depth + 1).handle);
            while (co_await StepNested(nested, &queue, true)) {
            }
            if (marker) {
                ce_count = saved_ce;
                de_count = saved_de;
            }
            break;
        }
        case Op::MemSemaphore:
            // OtherPlainPacket has just failed to take the semaphore, so this yields first and
            // tests afterwards. REWIND below works the same way.
            do {
                yield_at(WaitPoint::MemSemaphore);
                co_await std::suspend_always{};
            } while (!MemSemaphoreStep(packet));
            break;
        case Op::WaitRegMem: {
            if (BlockOnPortLabel(packet)) {
                break;
            }
            const LabelWait wait = BeginLabelWait(packet);
            // Tests once more before the first yield, as the label may have been written in the
            // meantime. On each later pass a queued write with a known value can still satisfy the
            // wait before it reaches memory.
            for (u32 attempt = 0; !TestWaitRegMem(packet); ++attempt) {
                PauseBeforeYield(attempt);
                yield_at(WaitPoint::WaitRegMem);
                co_await std::suspend_always{};
            }
            EndLabelWait(wait);
            break;
        }
        case Op::Rewind:
            do {
                yield_at(WaitPoint::Rewind);
                co_await std::suspend_always{};
            } while (!RewindValid(packet));
            break;
        default:
            break;
        }
        queue.wait_point.store(WaitPoint::None);
        // RunPlainPackets left the cursor on this packet, so it is stepped over here; otherwise
        // the loop would run it again. The length comes from the header copied before the wait.
        cursor.packet += h.NumWords();
        cursor.left -= h.NumWords();
    }

    // Set before the constant engine is run to its end: no packet is left that could raise
    // de_count, and the flag tells it so. Without it, a constant engine waiting on that counter
    // would keep this loop going.
    de_finished = true;
    if (ce_task) {
        while (!ce_task->done()) {
            ce_task->resume();
        }
    }
}

// Handles NOPs whose first payload dword is a known marker; others do nothing. Debug markers need
// both the game-marker setting and a renderer. A nested-buffer marker never arrives here, as
// OtherPlainPacket passes it to the task.
void Liverpool::MarkerPacket(const u32* packet, u32 len) {
    const u32 count = PM4Type3Header{packet[0]}.Count();
    const u32 payload = packet[1];
    const bool markers = config.guest_markers && rasterizer;
    switch (static_cast<PM4CmdNopPayload>(payload)) {
    case PM4CmdNopPayload::DebugMarkerPush:
        if (markers) {
            rasterizer->ScopeMarkerBegin(MarkerName(packet, count, len), true);
        }
        break;
    case PM4CmdNopPayload::DebugMarkerPop:
        if (markers) {
            rasterizer->ScopeMarkerEnd(true);
        }
        break;
    case PM4CmdNopPayload::DebugColorMarker:
        if (markers) {
            // The colour sits eight bytes after the name's terminating zero.
            const auto name = MarkerName(packet, count, len);
            // The name starts at byte 8. With 4 characters its zero is byte 12 and the colour
            // starts at 8 + 4 + 9 = 21, so the packet needs 25 bytes; a shorter one gives colour
            // 0. The offset need not be a multiple of 4, hence the memcpy.
            const u64 colour_at = 8 + name.size() + 9;
            u32 colour = 0;
            if (colour_at + 4 <= u64{len} * 4) {
                std::memcpy(&colour, reinterpret_cast<const u8*>(packet) + colour_at, 4);
            }
            rasterizer->ScopedMarkerInsert(name, colour, true);
        }
        break;
    case PM4CmdNopPayload::FlipPoint:
        // In order, the interrupt is queued behind the recorded draws, with one dummy byte as
        // payload. Otherwise it is raised right here, which keeps its place after those draws
        // because NopIsDrainFree has already made this packet drain the pipe.
        if (rasterizer && CommandsInOrder()) {
            const u8 zero = 0;
            rasterizer->EnqueueToDrawPipe(&RaiseFlip, this, &zero, 1, 0);
        } else {
            irq.Signal(Platform::InterruptId::Flip);
        }
        break;
    case PM4CmdNopPayload::NativeDraw:
        // The address takes packet[2] and packet[3], so four dwords are needed; a NOP has no such
        // minimum of its own.
        if (hooks.NativeDrawsInstalled() && len >= 4) {
            MakeNativeDraw(Addr64(packet[2], packet[3]), reinterpret_cast<VAddr>(packet), 0);
        }
        break;
    default:
        break;
    }
}

} // namespace AmdGpu
