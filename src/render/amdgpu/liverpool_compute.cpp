// The compute-ring interpreter and the constant-engine interpreter. A compute task advances
// its ring's read pointer in guest memory as it goes and keeps a packet that the ring's end
// cuts in two for the next submission; the constant engine fills the constant RAM, copies it
// out and paces itself against the draw engine with its counter.

#include <cstring>
#include <fmt/format.h>
#include "common/thread.h"
#include "render/amdgpu/liverpool.h"
#include "render/amdgpu/log_limited.h"
#include "render/amdgpu/pm4_cmds.h"

namespace AmdGpu {

using namespace Pm4;
using Op = PM4ItOpcode;

namespace {

// Lists the compute opcodes that run without first draining the draw pipe. An opcode that is not
// listed, including one the interpreter does not know, returns false and takes the drain, so a new
// case added to ProcessCompute waits for the pipe until it is listed here too.
bool AscDrainFree(Op op) {
    switch (op) {
    case Op::Nop:
    case Op::DispatchDirect:
    case Op::WriteData:
    case Op::WaitRegMem:
    case Op::IndirectBuffer:
    case Op::ReleaseMem:
    case Op::DmaData:
    case Op::AcquireMem:
    case Op::SetShReg:
    case Op::SetQueueReg:
        return true;
    default:
        return false;
    }
}

} // Anonymous namespace

// Performs one attempt at the semaphore and returns whether the packet is finished. A signal
// finishes at once, while a wait that finds zero returns false with guest memory untouched, so the
// caller can suspend and simply call again with the same packet.
bool Liverpool::MemSemaphoreStep(const u32* packet) {
    // The low three bits are cleared because the semaphore is an eight-byte value, and only eight
    // bits of the high word take part in the address.
    const VAddr address = Addr64(packet[1] & ~7u, packet[2] & 0xFF);
    u64 value = 0;
    if (!memory.ReadValue(address, value)) {
        LOG_BAD_PACKET("MEM_SEMAPHORE on unmapped address {:#x} skipped", address);
        // Reports the packet as done, since returning false here would keep the ring retrying an
        // address that cannot be read.
        return true;
    }
    if (Pm4Fields::SemSelect.Get(packet[2]) == Pm4Fields::SemSelectSignal) {
        // With the signal type set the stored value becomes 1 whatever it was; otherwise it counts
        // up, so 3 becomes 4.
        value = Pm4Fields::SemSignalType.Get(packet[2]) ? 1 : value + 1;
        WriteGuestMemory(address, &value, sizeof(value));
        return true;
    }
    if (value == 0) {
        return false;
    }
    // A successful wait consumes one count: 2 is written back as 1 and the ring goes on, and the
    // next wait after 1 leaves 0, on which a further wait blocks.
    --value;
    WriteGuestMemory(address, &value, sizeof(value));
    return true;
}

// Tests the top bit of the packet's second dword. The acquire load keeps reads of the packets that
// follow from moving ahead of it, so once the bit is seen set, what the guest wrote before setting
// it is seen as well.
bool Liverpool::RewindValid(const u32* packet) {
    return (__atomic_load_n(packet + 1, __ATOMIC_ACQUIRE) >> 31) != 0;
}

// Moves the ring's read pointer, which lives in guest memory and counts dwords, by a read, an add
// and a write back. An unmapped pointer is logged and left alone, and the interpreter carries on.
void Liverpool::AdvanceReadPointer(const ComputeRing& ring, u32 dwords) {
    u32 rptr = 0;
    if (!memory.ReadValue(ring.read_ptr_addr, rptr)) {
        LOG_BAD_PACKET("Compute ring read pointer at {:#x} is not mapped", ring.read_ptr_addr);
        return;
    }
    rptr += dwords;
    if (ring.size_dw != 0) {
        // Wraps at the ring's end: with a size of 1024, a pointer at 1020 advanced by 8 becomes 4.
        // A size of zero skips the wrap, which would otherwise divide by zero.
        rptr %= ring.size_dw;
    }
    memory.WriteValue(ring.read_ptr_addr, rptr);
}

// Runs one submission, or one indirect buffer inside it when depth is above zero, as a coroutine
// that suspends whenever a wait packet is not yet satisfied. The span is a view and not a copy, so
// the commands must stay readable until the task has finished.
Task Liverpool::ProcessCompute(std::span<const u32> acb, u32 ring_index, u32 depth) {
    const bool top_level = depth == 0;
    // Queue slots for compute start at 1, so ring 0 uses queues[1], and the last valid ring index
    // is NumQueues - 2.
    const u32 vqid = ring_index + 1;
    ComputeRing* const ring = GetComputeRing(vqid);
    if (!ring || vqid >= NumQueues) {
        LOG_BAD_PACKET("Compute submission to unmapped ring {} skipped", vqid);
        co_return;
    }
    auto& queue = queues[vqid];
    // Pairs the address of a dispatch packet with the address its arguments come from.
    // DmaDataPacket is given this list and DispatchDirect looks itself up in it. The list is local
    // to this call, so a nested buffer starts with an empty one.
    std::vector<std::pair<VAddr, VAddr>> patches;
    patches.reserve(4);
    if (top_level) {
        sync_epoch.fetch_add(1);
    }
    // With a cut packet pending, the span opens in the middle of that packet, and its first dword
    // is not a header that a prefetch could start from.
    if (ring->split_count == 0) {
        PrefetchCompute(acb, queue.compute_regs);
    }
    OwnedTask nested;

    const u32* pos = acb.data();
    u64 left = acb.size();
    while (left > 0) {
        ProcessOrderedCommands();
        const u32* packet = pos;
        u64 takes = 0;
        if (ring->split_count != 0) {
            // The saved head holds the header, so the full length comes from split[0] and not from
            // the new data. A packet of 6 dwords with 4 saved needs 2 more from this submission.
            // The subtraction cannot go below zero, because a head is saved only when it is
            // shorter than its packet.
            const u32 m = ring->split_count;
            const u32 total = ((ring->split[0] >> 16) & 0x3FFF) + 2;
            if (total - m > left) {
                LOG_BAD_PACKET("Compute packet split over more than two submissions on ring {}, "
                               "dropped",
                               vqid);
                ring->split_count = 0;
                if (top_level) {
                    AdvanceReadPointer(*ring, static_cast<u32>(left));
                }
                co_return;
            }
            std::memcpy(&ring->split[m], pos, (total - m) * 4);
            // Cleared before the packet runs, so that the next turn of the loop reads a fresh
            // header from the stream. The joined packet itself stays in ring->split.
            ring->split_count = 0;
            packet = ring->split.data();
            // Only the dwords taken from this submission count; the saved head was already added
            // to the read pointer when it was stored.
            takes = total - m;
        } else {
            const u32 type = pos[0] >> 30;
            // A type 2 packet is a single dword and so can never be cut. For the others the count
            // field is two less than the total length: a field of 3 means 5 dwords.
            takes = type == 2 ? 1 : ((pos[0] >> 16) & 0x3FFF) + 2;
            if (takes > left) {
                if (takes > ring->split.size()) {
                    LOG_BAD_PACKET("Compute packet of {} dwords cut by the ring's end is too "
                                   "long, dropped",
                                   takes);
                } else {
                    std::memcpy(ring->split.data(), pos, left * 4);
                    ring->split_count = static_cast<u32>(left);
                }
                if (top_level) {
                    // The remaining dwords count as read even though their packet has not run yet,
                    // because they are now kept in the ring's split buffer, or were dropped as too
                    // long for it.
                    AdvanceReadPointer(*ring, static_cast<u32>(left));
                }
                co_return;
            }
        }

        const u32 header = packet[0];
        const u32 type = header >> 30;
        // Worked out again from the packet's own header: for a joined packet this is the whole
        // length, while takes is only the part found in this submission.
        const u32 len = type == 2 ? 1 : ((header >> 16) & 0x3FFF) + 2;
        if (type == 0 || type == 1) {
            LOG_BAD_PACKET("Invalid PM4 type {}", type);
        } else if (type == 3) {
            const PM4Type3Header h{header};
            const Op op = h.Opcode();
            CountPacket(h.RawOpcode(), false);
            // The drain comes before the length check, so a packet that is then skipped as too
            // short still pays for it. The per-opcode statistic grows only when DrainDrawPipe
            // reports true.
            if (rasterizer && !AscDrainFree(op)) {
                if (DrainDrawPipe()) {
                    ++stats.asc_drain_waits[h.RawOpcode()];
                }
            }
            const VAddr packet_addr = reinterpret_cast<VAddr>(packet);
            const bool named = rasterizer && rasterizer->HostMarkersEnabled();
            if (len < MinPacketWords(op, true)) {
                LOG_BAD_PACKET("Compute packet {:#x} of {} dwords is too short, skipped",
                               h.RawOpcode(), len);
            } else {
                switch (op) {
                case Op::Nop:
                case Op::EventWrite:
                case Op::AcquireMem:
                    break;
                case Op::DispatchDirect: {
                    const auto patch =
                        std::find_if(patches.begin(), patches.end(),
                                     [&](const auto& p) { return p.first == packet_addr; });
                    if (patch != patches.end()) {
                        // The arguments come from the recorded address, not from the packet.
                        // DispatchDirect is on the drain-free list, so the pipe has to be drained
                        // here before the dispatch reads them.
                        DrainDrawPipe();
                        if (rasterizer) {
                            rasterizer->DispatchIndirect(patch->second, 0, 12);
                        }
                        break;
                    }
                    auto& cs = queues[std::max(visited_queue, 0)].compute_regs;
                    // The three dimensions go to registers 1 to 3 and the initiator, last in the
                    // packet, to register 0. They are written, and dumped if a frame dump is being
                    // collected, even when the initiator's bit 0 is clear and nothing is
                    // dispatched.
                    cs[1] = packet[1];
                    cs[2] = packet[2];
                    cs[3] = packet[3];
                    cs[0] = packet[4];
                    if (hooks.CollectingFrameDump()) {
                        hooks.PushRegsDumpCompute(reinterpret_cast<VAddr>(acb.data()), packet,
                                                  cs);
                    }
                    if (rasterizer && (packet[4] & 1)) {
                        if (named) {
                            rasterizer->ScopeMarkerBegin(
                                fmt::format("asc[{}]:{:#x}:DispatchDirect", ring_index,
                                            packet_addr),
                                false);
                        }
                        rasterizer->DispatchDirect();
                        if (named) {
                            rasterizer->ScopeMarkerEnd(false);
                        }
                    }
                    break;
                }
                case Op::DispatchIndirect: {
                    auto& cs = queues[std::max(visited_queue, 0)].compute_regs;
                    // Its own initiator follows the argument address; a packet cut short of
                    // it keeps the last.
                    if (len > 3) {
                        cs[0] = packet[3];
                    }
                    if (hooks.CollectingFrameDump()) {
                        hooks.PushRegsDumpCompute(reinterpret_cast<VAddr>(acb.data()), packet,
                                                  cs);
                    }
                    if (rasterizer && (cs[0] & 1)) {
                        if (named) {
                            rasterizer->ScopeMarkerBegin(
                                fmt::format("asc[{}]:{:#x}:DispatchIndirect", ring_index,
                                            packet_addr),
                                false);
                        }
                        rasterizer->DispatchIndirect(Addr48(packet[1], packet[2]), 0, 12);
                        if (named) {
                            rasterizer->ScopeMarkerEnd(false);
                        }
                    }
                    break;
                }
                case Op::WriteData:
                    WriteDataPacket(packet, len);
                    break;
                case Op::MemSemaphore:
                    // Each failed attempt records what the queue is waiting for and suspends; on
                    // resume the semaphore is read afresh. The read pointer has not moved past
                    // this packet yet, so the guest sees the ring stopped on it.
                    while (!MemSemaphoreStep(packet)) {
                        queue.wait_point.store(WaitPoint::MemSemaphore);
                        co_await std::suspend_always{};
                    }
                    break;
                case Op::WaitRegMem:
                    if (Pm4Fields::WaitEngine.Get(packet[1]) != 0) {
                        LOG_BAD_PACKET("Compute WAIT_REG_MEM for another engine skipped");
                        break;
                    }
                    while (!TestWaitRegMem(packet)) {
                        queue.wait_point.store(WaitPoint::WaitRegMem);
                        co_await std::suspend_always{};
                    }
                    sync_epoch.fetch_add(1);
                    break;
                case Op::IndirectBuffer: {
                    const VAddr address = Addr48(packet[1] & ~3u, packet[2]);
                    const u32 size = packet[3] & 0xFFFFF;
                    const auto span = NestedSpan(address, size, depth, "Indirect buffer");
                    if (!span) {
                        break;
                    }
                    // The nested buffer runs as its own task one level deeper, where it leaves the
                    // ring's read pointer alone. Its steps are driven from here, and the packet
                    // after this one is not looked at until StepNested returns false.
                    nested.Reset(ProcessCompute(*span, ring_index, depth + 1).handle);
                    while (co_await StepNested(nested, &queue, false)) {
                    }
                    break;
                }
                case Op::ReleaseMem: {
                    const u32 data_sel = Pm4Fields::DataSel.Get(packet[2]);
                    const u32 int_sel = Pm4Fields::ReleaseMemIntSel.Get(packet[2]);
                    const VAddr address = Addr64(packet[3], packet[4]);
                    // Data selects 1 to 5 and interrupt selects 0, 2 and 3 are accepted; any other
                    // pair drops the whole packet, with neither a write nor an interrupt.
                    if (data_sel == 0 || data_sel > 5 || (int_sel != 0 && int_sel != 2 &&
                                                          int_sel != 3)) {
                        LOG_BAD_PACKET("RELEASE_MEM with data select {} and interrupt select {} "
                                       "skipped",
                                       data_sel, int_sel);
                        break;
                    }
                    if (rasterizer) {
                        // The 28 bytes are the seven dwords of the packet, header included. With a
                        // rasterizer the fence goes through the draw pipe, and the direct store
                        // and interrupt below are for running without one.
                        if (rasterizer->EnqueueToDrawPipe(&SignalFenceReleaseMem, this, packet,
                                                          28, ring->pipe)) {
                            NoteLabelWriteSized(address, data_sel, Addr64(packet[5], packet[6]),
                                                LabelWriter::ReleaseMem);
                        }
                        break;
                    }
                    // The value is stored before the interrupt is raised, so a handler woken by it
                    // finds the fence already written.
                    StoreFenceValue(address, data_sel, Addr64(packet[5], packet[6]));
                    if (int_sel == 2 || int_sel == 3) {
                        irq.Signal(static_cast<Platform::InterruptId>(ring->pipe));
                    }
                    break;
                }
                case Op::DmaData:
                    DmaDataPacket(packet, acb, &patches);
                    break;
                case Op::Rewind:
                    if (!rasterizer) {
                        break;
                    }
                    // Holds the ring here until the guest sets the valid bit, so that packets
                    // after this one are not read before they are ready. The packet is polled in
                    // place on every resume.
                    while (!RewindValid(packet)) {
                        queue.wait_point.store(WaitPoint::Rewind);
                        co_await std::suspend_always{};
                    }
                    break;
                case Op::SetShReg:
                    WriteRegisters(Regs::ShBase, packet, vqid, len);
                    break;
                case Op::SetQueueReg:
                    LOG_LIMITED(LOG_WARNING, Render,
                                "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                                Bits(packet[1], 16, 10), packet[1] & 0xFF);
                    break;
                default:
                    LOG_BAD_PACKET("Unknown PM4 type 3 opcode {:#x} with count {}",
                                   h.RawOpcode(), h.Count() + 1);
                    break;
                }
            }
            // Reached after each type 3 packet, whether it waited, ran straight through or was
            // skipped, so a stale wait reason does not outlive its packet.
            queue.wait_point.store(WaitPoint::None);
        }
        // The pointer moves only after the packet has finished, and only for the ring's own
        // stream; an indirect buffer lies outside the ring and is covered by the packet that
        // called it.
        if (top_level) {
            AdvanceReadPointer(*ring, static_cast<u32>(takes));
        }
        pos += takes;
        left -= takes;
    }
}

// Runs a constant-engine buffer as a coroutine, calling itself for indirect ones. The de_finished
// flag is held by pointer and read again while waiting, so it must outlive this task and its
// nested tasks.
Task Liverpool::ProcessCeUpdate(std::span<const u32> ccb, u32 depth, const bool* de_finished) {
    OwnedTask nested;
    const u32* packet = ccb.data();
    u64 left = ccb.size();
    while (left > 0) {
        ProcessOrderedCommands();
        const u32 header = packet[0];
        const u32 type = header >> 30;
        const u64 len = type == 2 ? 1 : ((header >> 16) & 0x3FFF) + 2;
        // Unlike the compute ring, nothing is carried over here: a packet longer than what is left
        // ends the whole buffer.
        if (len > left) {
            LOG_LIMITED(LOG_ERROR, Lib_GnmDriver,
                        ": packet length exceeds remaining submission size. Packet dword "
                        "count={}, remaining submission dwords={}",
                        len, left);
            break;
        }
        if (type != 3) {
            LOG_BAD_PACKET("Invalid PM4 type {}", type);
            packet += len;
            left -= len;
            continue;
        }
        const PM4Type3Header h{header};
        const u32 count = h.Count();
        if (len < MinPacketWords(h.Opcode(), false)) {
            LOG_BAD_PACKET("Constant-engine packet {:#x} of {} dwords is too short, skipped",
                           h.RawOpcode(), len);
            packet += len;
            left -= len;
            continue;
        }
        switch (h.Opcode()) {
        case Op::Nop:
            break;
        case Op::IndirectBufferConst: {
            const VAddr address = Addr48(packet[1] & ~3u, packet[2]);
            const u32 size = packet[3] & 0xFFFFF;
            const auto span = NestedSpan(address, size, depth, "Constant indirect buffer");
            if (!span) {
                break;
            }
            nested.Reset(ProcessCeUpdate(*span, depth + 1, de_finished).handle);
            while (co_await StepNested(nested, nullptr, false)) {
            }
            break;
        }
        case Op::WriteConstRam: {
            const u32 offset = packet[1] & 0xFFFF;
            const u64 bytes = u64{count} * 4;
            // The sum is formed in 64 bits, so it cannot wrap past the limit. A count of 4 copies
            // 16 bytes, and a write that would cross the end is dropped whole, not clipped.
            if (offset + bytes > ConstantRamSize) {
                LOG_BAD_PACKET("WRITE_CONST_RAM of {} bytes at {:#x} passes the constant RAM, "
                               "dropped",
                               bytes, offset);
                break;
            }
            std::memcpy(constant_ram.get() + offset, packet + 2, bytes);
            break;
        }
        case Op::DumpConstRam: {
            // Waits for the draw pipe to empty before guest memory is overwritten. The recorder
            // thread does not wait here.
            if (HasPipe() && !OnDrawRecorderThread) {
                rasterizer->WaitDrawPipeDrained();
            }
            const u32 offset = packet[1] & 0xFFFF;
            // The size is given in dwords and limited to 15 bits, so a size field of 8 copies 32
            // bytes.
            const u64 bytes = u64{packet[2] & 0x7FFF} * 4;
            const VAddr dst = Addr64(packet[3], packet[4]);
            if (offset + bytes > ConstantRamSize) {
                LOG_BAD_PACKET("DUMP_CONST_RAM of {} bytes at {:#x} passes the constant RAM, "
                               "dropped",
                               bytes, offset);
                break;
            }
            WriteGuestMemory(dst, constant_ram.get() + offset, static_cast<u32>(bytes));
            break;
        }
        case Op::IncrementCeCounter:
            ++ce_count;
            break;
        case Op::WaitOnDeCounterDiff: {
            const u32 diff = packet[1];
            // An unsigned difference is at least zero, so a wait for 0 would hold forever and is
            // passed over.
            if (diff == 0) {
                LOG_BAD_PACKET("WAIT_ON_DE_COUNTER_DIFF of 0 can never pass, ignored");
                break;
            }
            while (de_count - ce_count >= diff) {
                if (*de_finished) {
                    LOG_BAD_PACKET("WAIT_ON_DE_COUNTER_DIFF after the draw engine finished, "
                                   "ignored");
                    // Leaves only the wait loop; the packet then counts as done and the buffer
                    // goes on. Without this exit the task would suspend forever, as a finished
                    // draw engine no longer moves its counter.
                    break;
                }
                co_await std::suspend_always{};
            }
            break;
        }
        default:
            LOG_BAD_PACKET("Unknown PM4 type 3 opcode {:#x} with count {}", h.RawOpcode(),
                           count + 1);
            break;
        }
        packet += len;
        left -= len;
    }
}

} // namespace AmdGpu
