// Register writes and their dirty tracking, the context-register rules (masking that keeps a
// run of draws, the colour and depth target hints), native draws and the compute look-ahead.

#include <bit>
#include <cstring>
#include <immintrin.h>
#include "common/env_switch.h"
#include "common/thread.h"
#include "render/amdgpu/liverpool.h"
#include "render/amdgpu/log_limited.h"
#include "render/amdgpu/pm4_cmds.h"

namespace AmdGpu {

using namespace Pm4;

namespace {

// The switch is read on the first call and kept in a static, so a later change to the environment
// has no effect on a running process.
bool MaskKeepRun() {
    static const bool keep = Common::IsEnvSwitchOn("VANTOR_MASK_KEEP_RUN", true);
    return keep;
}

// The range is half open at both ends: `end` is one past the last register written and `hi` one
// past the last allowed. A write that only partly overlaps lo to hi is not within it.
bool Within(u32 first, u32 end, u32 lo, u32 hi) {
    return first >= lo && end <= hi;
}

// Compares two masks as eight 4-bit fields and asks only whether each field is zero in both or in
// neither. 0x0F and 0x07 match, since field 0 is non-zero in both and the rest are zero; 0x0F and
// 0xFF do not, since field 1 goes from zero to non-zero.
bool SameZeroFields(u32 a, u32 b) {
    for (u32 i = 0; i < 8; ++i) {
        if ((((a >> (4 * i)) & 0xF) == 0) != (((b >> (4 * i)) & 0xF) == 0)) {
            return false;
        }
    }
    return true;
}

/// Whether any dword of the buffer looks like the header of a direct or indirect dispatch
/// (type 3, opcode 0x15 or 0x16), whatever packet it belongs to. A buffer without one holds no
/// dispatch, so the compute look-ahead has nothing to find in it.
bool MayHoldDispatch(const u32* words, std::size_t size) {
    // Keeps the packet type (bits 30 and 31) and the opcode (bits 8 to 15) and drops the length
    // and the low flag bits, so 0xC0031502 becomes 0xC0001500 and matches Direct. A payload dword
    // may match by chance; that costs a needless scan and nothing else.
    constexpr u32 Mask = 0xC000FF00;
    constexpr u32 Direct = 0xC0001500;
    constexpr u32 Indirect = 0xC0001600;
    std::size_t i = 0;
#if defined(__AVX2__)
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(Mask));
    const __m256i direct = _mm256_set1_epi32(static_cast<int>(Direct));
    const __m256i indirect = _mm256_set1_epi32(static_cast<int>(Indirect));
    // Each step tests 16 dwords in two unaligned loads, so the buffer needs no special alignment.
    // The bound leaves up to 15 dwords, which the scalar loop below picks up from the same `i`;
    // without AVX2 that loop does all the work.
    for (; i + 16 <= size; i += 16) {
        const __m256i a =
            _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i)), mask);
        const __m256i b = _mm256_and_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i + 8)), mask);
        const __m256i hits = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi32(a, direct), _mm256_cmpeq_epi32(a, indirect)),
            _mm256_or_si256(_mm256_cmpeq_epi32(b, direct), _mm256_cmpeq_epi32(b, indirect)));
        if (!_mm256_testz_si256(hits, hits)) {
            return true;
        }
    }
#endif
    for (; i < size; ++i) {
        const u32 word = words[i] & Mask;
        if (word == Direct || word == Indirect) {
            return true;
        }
    }
    return false;
}

} // Anonymous namespace

// Zeroes the whole file first and then puts in the defaults that are not zero, so a register not
// named here ends up as 0. The fill has to stay first, or it would wipe the defaults.
void RegisterFile::ClearState() noexcept {
    reg.fill(0);
    reg[Regs::PA_SC_SCREEN_SCISSOR_BR] = 0x40004000;
    reg[Regs::PA_SC_WINDOW_OFFSET] = 0;
    reg[Regs::PA_SC_WINDOW_SCISSOR_TL] = 0x80000000;
    reg[Regs::PA_SC_WINDOW_SCISSOR_BR] = 0x40004000;
    reg[Regs::PA_SC_CLIPRECT_RULE] = 0xDEADBEEF;
    for (u32 i = 0; i < 4; ++i) {
        reg[Regs::PA_SC_CLIPRECT_0_TL + 2 * i] = 0;
        reg[Regs::PA_SC_CLIPRECT_0_BR + 2 * i] = 0x40004000;
    }
    reg[Regs::PA_SC_EDGERULE] = 0xAA99AAAA;
    reg[Regs::PA_SU_HARDWARE_SCREEN_OFFSET] = 0;
    reg[Regs::CB_TARGET_MASK] = 0xDEADBEEF;
    reg[Regs::CB_SHADER_MASK] = 0xDEADBEEF;
    reg[Regs::PA_SC_GENERIC_SCISSOR_TL] = 0x80000000;
    reg[Regs::PA_SC_GENERIC_SCISSOR_BR] = 0x40004000;
    // The scissor corners and the depth limits are stored as pairs, hence the step of two
    // registers per viewport. The depth limits are floats kept as raw bits, giving each of the 16
    // viewports the range 0.0 to 1.0.
    for (u32 i = 0; i < 16; ++i) {
        reg[Regs::PA_SC_VPORT_SCISSOR_0_TL + 2 * i] = 0x80000000;
        reg[Regs::PA_SC_VPORT_SCISSOR_0_BR + 2 * i] = 0x40004000;
        reg[Regs::PA_SC_VPORT_ZMIN_0 + 2 * i] = std::bit_cast<u32>(0.0f);
        reg[Regs::PA_SC_VPORT_ZMAX_0 + 2 * i] = std::bit_cast<u32>(1.0f);
    }
    reg[Regs::PA_SC_RASTER_CONFIG] = 0x2A00161A;
    reg[Regs::SPI_PS_IN_CONTROL] = 2;
    reg[Regs::PA_CL_CLIP_CNTL] = 0x00090000;
    reg[Regs::PA_SU_SC_MODE_CNTL] = 4;
    reg[Regs::VGT_GS_PER_ES] = 0x100;
    reg[Regs::VGT_ES_PER_GS] = 0x80;
    reg[Regs::VGT_GS_PER_VS] = 2;
    reg[Regs::IA_MULTI_VGT_PARAM] = 0x1000;
    reg[Regs::PA_SC_LINE_CNTL] = 0x1000;
    reg[Regs::PA_SU_VTX_CNTL] = 5;
    // 0x3F800000 is the bit pattern of 1.0f, so the four adjust factors start out neutral.
    for (u32 i = 0; i < 4; ++i) {
        reg[Regs::PA_CL_GB_VERT_CLIP_ADJ + i] = 0x3F800000;
    }
    reg[Regs::VGT_VERTEX_REUSE_BLOCK_CNTL] = 0xE;
    reg[Regs::VGT_OUT_DEALLOC_CNTL] = 0x10;
}

// Every register may have changed, so all groups are marked and all three counters move, which
// also ends a run of draws. `last_reg` is 0 because no single register caused it.
void Liverpool::ClearState() {
    regs.ClearState();
    dirty.bits.fill(~u64{0});
    ++dirty.changed;
    ++dirty.changed_non_ds;
    ++dirty.changed_run;
    dirty.last_reg = 0;
}

namespace {

/// The dirty marking of a register write, inlined into the register writers.
[[gnu::always_inline]] inline void MarkDirty(DirtyRegisters& dirty, u32 first, u32 count,
                                             bool changed) {
    if (count == 0) {
        return;
    }
    if (first < Regs::NumRegs) {
        // Clips the span to the register file so that no group past its end is set. A write of 2
        // values at 0x2C1F covers 0x2C1F and 0x2C20 and so marks groups 0x160 and 0x161.
        const u32 last = std::min(first + count, Regs::NumRegs) - 1;
        for (u32 group = first / 32; group <= last / 32; ++group) {
            dirty.Set(group);
        }
    }
    if (!changed) {
        return;
    }
    const u32 end = first + count;
    // Writes wholly in 0x2C00 to 0x9FFF mark their groups but move no counter, whatever `changed`
    // says.
    if (Within(first, end, 0x2C00, 0xA000)) {
        return;
    }
    ++dirty.changed;
    // These ranges, and the single register 0xA200 below, count in `changed` but not in
    // `changed_non_ds`. The whole write has to fit in one range: one value at 0xA009 stops here,
    // while two values there also reach 0xA00A and go on to the other counters.
    if (Within(first, end, 0xA008, 0xA00A) || Within(first, end, 0xA081, 0xA083) ||
        Within(first, end, 0xA10B, 0xA10E)) {
        return;
    }
    if (count == 1 && first == 0xA200) {
        return;
    }
    ++dirty.changed_non_ds;
    // Registers exempted from here on move `changed` and `changed_non_ds` but do not end the run
    // of draws. Adding a register to these tests means draws on both sides of its change may share
    // a run.
    if (count == 1 && first == 0xA205) {
        return;
    }
    if (Within(first, end, 0xA191, 0xA1B9) || (count == 1 && (first == 0xA003 || first == 0xA203)) ||
        Within(first, end, 0xA1E0, 0xA1E8)) {
        return;
    }
    // Reached by changes that end the run; `last_reg` keeps the first register of the latest such
    // write.
    ++dirty.changed_run;
    dirty.last_reg = first;
}

} // Anonymous namespace

void Liverpool::MarkDirtyRegisters(u32 first, u32 count, bool changed) {
    MarkDirty(dirty, first, count, changed);
}

void Liverpool::ApplyRuledContextRegs(u32 offset, const u32* values, u32 count, const u32* header,
                                      u64 available) {
    const u32 reg = Regs::ContextBase + offset;
    if (count == 0) {
        return;
    }
    // The second test catches an offset so large that adding the base wrapped around.
    if (reg + count > Regs::NumRegs || reg < Regs::ContextBase) {
        LOG_BAD_PACKET("Context register write of {} values at {:#x} is out of range, skipped",
                       count, reg);
        return;
    }
    // Has to be worked out before the values are copied in, as afterwards the two sides would
    // always be equal.
    const bool changed = !SameWords(&regs.reg[reg], values, count);
    // The two mask registers have their own rule for keeping a run. With the switch off they take
    // the ordinary path and a changed mask ends the run.
    if ((reg == Regs::CB_TARGET_MASK || reg == Regs::CB_SHADER_MASK) && MaskKeepRun()) {
        ApplyTargetMasks(reg, values, count, changed);
    } else {
        CopyWords(&regs.reg[reg], values, count);
        // A lone index offset write marks its group but moves no counter, so draws that differ
        // only in this register stay in one run.
        if (count == 1 && reg == Regs::VGT_INDX_OFFSET) {
            dirty.Set(reg / 32);
        } else {
            MarkDirty(dirty, reg, count, changed);
        }
    }

    // Only the colour targets' and the depth target's first registers carry hints.
    constexpr u32 FirstColorHint = 0x318;
    constexpr u32 LastColorHint = 0x31F + 15 * 7;
    // The range is only a quick filter from 0x318 to 0x388; ReadTargetHints then matches the exact
    // offsets. A null header means there is no packet to look behind, and the stored hints stay as
    // they are.
    if (header && (offset == 0x10 || (offset >= FirstColorHint && offset <= LastColorHint))) {
        ReadTargetHints(offset, values, header, available);
    }
}

// Decides whether a mask write may leave the run of draws open. A lone shader mask always may. A
// write starting at the target mask may if it has at most two values and the same 4-bit fields
// stay zero: going from 0xF to 0x7 keeps the run, going from 0xF to 0xFF ends it.
void Liverpool::ApplyTargetMasks(u32 reg, const u32* values, u32 count, bool changed) {
    // Reads the old target mask from the register file, so it must come before the copy below.
    const bool keep = (reg == Regs::CB_SHADER_MASK && count == 1) ||
                      (reg == Regs::CB_TARGET_MASK && count <= 2 &&
                       SameZeroFields(regs[Regs::CB_TARGET_MASK], values[0]));
    CopyWords(&regs.reg[reg], values, count);
    if (!keep) {
        MarkDirty(dirty, reg, count, changed);
        return;
    }
    // A mask change that keeps the run of draws: its groups, and no end of the run.
    const u32 last_group = (reg + count - 1) / 32;
    // A group number is the register number divided by 32, so 0x504 covers 0xA080 to 0xA09F.
    for (u32 group = 0x504; group <= last_group; ++group) {
        dirty.Set(group);
    }
    // As in MarkDirty, but `changed_run` and `last_reg` are left out, which is what keeps the run
    // open.
    if (changed) {
        ++dirty.changed;
        ++dirty.changed_non_ds;
    }
}

void Liverpool::ReadTargetHints(u32 offset, const u32* values, const u32* header,
                                u64 available) {
    // Hints sit in the dwords after the values (values[k] is the k-th dword after the offset),
    // which belong to the next packets of the buffer: read only as far as the buffer goes.
    const u32 n = PM4Type3Header{header[0]}.Count();
    // The index counts from the first value, and `available` is the number of dwords from there to
    // the end of the buffer. The test comes before the read, so a packet at the very end is
    // treated as having no hint.
    const auto hint_at = [&](u32 index, u32& out) {
        if (index >= available) {
            return false;
        }
        out = values[index];
        return true;
    };
    // The eight colour targets lie 15 registers apart, so target 2 starts at 0x318 + 30 = 0x336.
    for (u32 i = 0; i < 8; ++i) {
        if (offset == 0x318 + 15 * i) {
            // Only setup writes of these lengths are expected to have a hint behind them. With n =
            // 11 the values are values[0] to values[10], values[11] must be the NOP header and
            // values[12] is the hint. Any other length clears the hint, so one from an earlier
            // target does not linger.
            if (n == 11 || n == 13 || n == 14) {
                u32 nop = 0;
                u32 hint = 0;
                if (hint_at(n, nop) && nop == Pm4NopHint && hint_at(n + 1, hint)) {
                    color_hints[i] = hint;
                } else {
                    LOG_BAD_PACKET("NOP hint is missing in CB setup sequence");
                    color_hints[i] = 0;
                }
            } else {
                color_hints[i] = 0;
            }
        } else if (offset == 0x31F + 15 * i && n == 4) {
            u32 nop = 0;
            u32 hint = 0;
            if (hint_at(4, nop) && nop == Pm4NopHint && hint_at(5, hint)) {
                color_hints[i] = hint;
            } else {
                LOG_BAD_PACKET("NOP hint is missing in CB setup sequence");
                color_hints[i] = 0;
            }
        }
    }
    if (offset == 0x10) {
        if (n == 8) {
            u32 nop = 0;
            u32 hint = 0;
            // The depth hint does not follow the eight values directly: the NOP header is looked
            // for 12 dwords past their end, at values[20], with the hint at values[21].
            if (hint_at(20, nop) && nop == Pm4NopHint && hint_at(21, hint)) {
                depth_hint = hint;
            } else {
                LOG_BAD_PACKET("NOP hint is missing in DB setup sequence");
                depth_hint = 0;
            }
        } else {
            depth_hint = 0;
        }
    }
}

// Handles one register-setting packet: header, offset dword, then `count` values. `left` is the
// number of dwords from the header to the end of the buffer and must be at least 2. Returns false
// when the write was skipped, in which case no register has changed.
bool Liverpool::WriteRegisters(u32 base, const u32* packet, u32 queue, u64 left) {
    const u32 count = PM4Type3Header{packet[0]}.Count();
    const u32 offset = packet[1] & 0xFFFF;
    const u32 first = base + offset;
    const u32* values = packet + 2;
    if (first + count > Regs::NumRegs) {
        LOG_BAD_PACKET("Register write of {} values at {:#x} passes the register file, skipped",
                       count, first);
        return false;
    }
    // Compute registers are kept per queue, apart from the shared file, and get no dirty mark. A
    // write that starts among them and runs past their end is refused whole, since its tail
    // belongs to other storage.
    if (base == Regs::ShBase && first >= Regs::ComputeBase && first < Regs::ComputeEnd) {
        if (first + count > Regs::ComputeEnd) {
            LOG_BAD_PACKET("SetShReg of {} values at {:#x} passes the compute registers, skipped",
                           count, first);
            return false;
        }
        CopyWords(&queues[queue].compute_regs[first - Regs::ComputeBase], values, count);
        return true;
    }
    if (base == Regs::ContextBase) {
        // The header and offset dwords are taken off `left`, so what is passed on counts from the
        // first value, as the hint reader expects.
        ApplyContextRegs(offset, values, count, packet, left - 2);
        return true;
    }
    // Shader registers skip the comparison and count as changed. MarkDirty leaves its counters
    // alone for 0x2C00 to 0x9FFF either way, so comparing there would gain nothing.
    const bool changed = base == Regs::ShBase || !SameWords(&regs.reg[first], values, count);
    CopyWords(&regs.reg[first], values, count);
    MarkDirty(dirty, first, count, changed);
    return true;
}

// Loads the draw's operands from dwords 1 to 5 of the packet, so `p` must hold at least six
// dwords. The registers are written before the dump, the check and the draw, because all three
// work from the register state.
void Liverpool::RunNativeDraw(const u32* p, VAddr tag, const u32* guest_packet) {
    hooks.OnNativeDrawMade();
    regs[Regs::VGT_DMA_MAX_SIZE] = p[1];
    regs[Regs::VGT_DMA_BASE] = p[2];
    // Only the low byte belongs to the address; the upper 24 bits of the register are kept.
    regs[Regs::VGT_DMA_BASE_HI] = (regs[Regs::VGT_DMA_BASE_HI] & ~0xFFu) | (p[3] & 0xFF);
    regs[Regs::VGT_NUM_INDICES] = p[4];
    regs[Regs::VGT_DRAW_INITIATOR] = p[5];
    // The groups are marked by number, without MarkDirty, so the operands of a draw move no
    // counter and do not end a run.
    dirty.Set(0x612);
    dirty.Set(0x50F);
    dirty.Set(0x514);
    if (hooks.CollectingFrameDump()) {
        hooks.PushRegsDump(tag, p, *this);
    }
    if (hooks.NativeDrawCheckEnabled()) {
        // Joins the low byte of the high register, as address bits 32 to 39, to the low register
        // and clears bit 0, so the index address is even.
        const u64 index_base =
            ((u64{regs[Regs::VGT_DMA_BASE_HI] & 0xFF} << 32) | regs[Regs::VGT_DMA_BASE]) & ~u64{1};
        const u32 instances = regs[Regs::VGT_NUM_INSTANCES];
        // The program address pairs as the GPU reads them: bits 8 to 47.
        const auto program = [&](u32 lo) {
            return ((u64{regs.reg[lo + 1]} << 32 | regs.reg[lo]) << 8) & 0xFFFFFFFFFF00ull;
        };
        const VAddr vs = program(Regs::SPI_SHADER_PGM_LO_VS);
        const VAddr ps = program(Regs::SPI_SHADER_PGM_LO_PS);
        // An instance count of 0 is reported as 1.
        hooks.CheckNativeDraw(guest_packet ? guest_packet : p, index_base,
                              regs[Regs::VGT_NUM_INDICES],
                              instances ? instances : 1, vs, ps);
    }
    // Without a rasterizer the register writes above still stand; only the drawing is left out.
    if (!rasterizer) {
        return;
    }
    if (rasterizer->HostMarkersEnabled()) {
        rasterizer->ScopeMarkerBegin(fmt::format("gfx:{}:DrawIndex2", fmt::ptr(p)), false);
        rasterizer->Draw(true, 0);
        rasterizer->ScopeMarkerEnd(false);
    } else {
        rasterizer->Draw(true, 0);
    }
}

// Walks the packets at `packets`, applies the register writes hidden in NOP packets and stops at
// the first hidden draw. The address is accepted only inside the native draw ring or at most
// 0xC000 bytes before the marker. Bad single writes are logged and passed over, while an
// unreadable or unknown packet ends the walk without a draw.
void Liverpool::MakeNativeDraw(VAddr packets, VAddr marker, VAddr tag) {
    const VAddr ring = hooks.NativeDrawRingBase();
    const bool in_ring = ring != 0 && packets >= ring && packets < ring + 0x6000000;
    // The order test comes first so that the unsigned subtraction cannot wrap. 0xC000 bytes are
    // 0x3000 dwords, the same limit as MaxWalk.
    const bool before_marker = packets < marker && marker - packets <= 0xC000;
    if (!in_ring && !before_marker) {
        LOG_BAD_PACKET("Native draw: marker at {:#x} names packets at {:#x}, skipped", marker,
                       packets);
        return;
    }
    constexpr u32 MaxWalk = 0x3000;
    u32 walked = 0;
    while (walked < MaxWalk) {
        u32 header = 0;
        const VAddr at = packets + u64{walked} * 4;
        if (!memory.ReadValue(at, header)) {
            LOG_BAD_PACKET("Native draw: packets at {:#x} are not mapped", at);
            return;
        }
        if ((header >> 30) != 3) {
            LOG_BAD_PACKET("Native draw: not a type 3 packet at {:#x}", at);
            return;
        }
        const u32 count = (header >> 16) & 0x3FFF;
        // The count field holds the payload length minus one, so with the header a packet takes
        // count + 2 dwords. Since the length is at least 2, the walk always moves forward and
        // body[1] can always be read.
        const u32 len = count + 2;
        // Also guarantees that the packet fits in `body_storage`, which holds MaxWalk dwords.
        if (walked + len > MaxWalk) {
            break;
        }
        // Tests bits 7 to 15 together: 0x021 means opcode 0x10, a NOP, with bit 7 set. All other
        // packets, ordinary NOPs included, are stepped over.
        if (((header >> 7) & 0x1FF) != 0x021) {
            walked += len;
            continue;
        }
        std::array<u32, MaxWalk> body_storage;
        u32* body = body_storage.data();
        if (!memory.Read(at, body, u64{len} * 4)) {
            LOG_BAD_PACKET("Native draw: packets at {:#x} are not mapped", at);
            return;
        }
        // Bits 3 to 6 of the header choose the hidden command. Inside the switch, `break` drops at
        // most this packet and the walk goes on, while `return` gives up the whole draw.
        const u32 kind = (header >> 3) & 0xF;
        const u32 num_values = count > 0 ? count : 0; // body dwords after dword 1
        switch (kind) {
        case 0: {
            const u32 o = body[1] & 0xFFFF;
            // Offsets 0x200 to 0x250 go to the compute registers of queue 0, the others to the
            // shared file.
            if (o < 0x200 || o > 0x250) {
                const u32 first = Regs::ShBase + o;
                if (first + num_values > Regs::NumRegs) {
                    LOG_BAD_PACKET("Native draw: shader registers {:#x} out of range", first);
                    break;
                }
                std::memcpy(&regs.reg[first], body + 2, num_values * 4);
                MarkDirtyRegisters(first, num_values, true);
            } else {
                if (o - 0x200 + num_values > NumComputeRegs) {
                    LOG_BAD_PACKET("Native draw: {} compute registers at {:#x} do not fit",
                                   num_values, o);
                    break;
                }
                std::memcpy(&queues[0].compute_regs[o - 0x200], body + 2, num_values * 4);
            }
            break;
        }
        case 1: {
            // Read as signed, so an offset with bit 15 set, such as 0x8000, is negative and
            // refused.
            const s16 o = static_cast<s16>(body[1] & 0xFFFF);
            if (o < 0) {
                LOG_BAD_PACKET("Native draw: negative context register offset {}", o);
                break;
            }
            // There is no header to pass, so these writes never look for target hints.
            ApplyContextRegs(static_cast<u32>(o), body + 2, num_values, nullptr);
            break;
        }
        case 2: {
            const u32 first = Regs::UconfigBase + (body[1] & 0xFFFF);
            if (first + num_values > Regs::NumRegs) {
                LOG_BAD_PACKET("Native draw: uconfig registers {:#x} out of range", first);
                break;
            }
            // The comparison must come before the copy, or no change would ever be seen.
            const bool changed = std::memcmp(&regs.reg[first], body + 2, num_values * 4) != 0;
            std::memcpy(&regs.reg[first], body + 2, num_values * 4);
            MarkDirtyRegisters(first, num_values, changed);
            break;
        }
        case 3: // one payload dword (count field 0), as the plain packet
            // The counters move, and a run ends, only when the index type really differs; the
            // group is marked in both cases.
            if (regs[Regs::VGT_DMA_INDEX_TYPE] != body[1]) {
                regs[Regs::VGT_DMA_INDEX_TYPE] = body[1];
                ++dirty.changed;
                ++dirty.changed_non_ds;
                ++dirty.changed_run;
                dirty.last_reg = Regs::VGT_DMA_INDEX_TYPE;
            }
            dirty.Set(0x514);
            break;
        case 4:
            regs[Regs::VGT_NUM_INSTANCES] = body[1];
            dirty.Set(0x612);
            break;
        case 5:
            // The second address dword is present only when the count field is at least 1.
            if (count >= 1) {
                regs[Regs::VGT_DMA_BASE] = body[1];
                regs[Regs::VGT_DMA_BASE_HI] =
                    (regs[Regs::VGT_DMA_BASE_HI] & ~0xFFu) | (body[2] & 0xFF);
                dirty.Set(0x50F);
            }
            break;
        case 6:
            regs[Regs::VGT_NUM_INDICES] = body[1];
            dirty.Set(0x612);
            break;
        case 7:
            break;
        case 8:
            // RunNativeDraw reads up to dword 5, so a shorter packet cannot be run.
            if (len < 6) {
                LOG_BAD_PACKET("Native draw: short draw packet at {:#x}", at);
                return;
            }
            // The check looks for the draw where it lies in the game's memory, not the copy.
            RunNativeDraw(body, tag, reinterpret_cast<const u32*>(at));
            return;
        default:
            LOG_BAD_PACKET("Native draw: unknown hidden packet at {:#x}", at);
            return;
        }
        walked += len;
    }
    LOG_BAD_PACKET("Native draw: no draw found");
}

// Looks through a command buffer for compute programs ahead of its execution. `regs_in` is the
// compute register state at the start of the buffer, and the quick test for dispatch headers saves
// the full walk where there is nothing to find.
void Liverpool::PrefetchCompute(std::span<const u32> cmds,
                                std::span<const u32, NumComputeRegs> regs_in) {
    if (!rasterizer || rasterizer->HasDrawPipe() || !rasterizer->CanPrefetchCompute()) {
        return;
    }
    const s64 t0 = Common::SteadyNowNs();
    if (MayHoldDispatch(cmds.data(), cmds.size())) {
        ScanForDispatches(cmds, regs_in);
    }
    const s64 t1 = Common::SteadyNowNs();
    prefetch_stats.total_ns += static_cast<u64>(t1 - t0);
    ++prefetch_stats.scans;
    // Reports at most once every 10 seconds, and only when a scan finishes. The first time there
    // is no earlier report to measure from, so the totals are reset without a log line. Dividing
    // by 1e6 turns nanoseconds into milliseconds.
    if (t1 - prefetch_stats.last_report_ns > 9'999'999'999) {
        if (prefetch_stats.last_report_ns != 0) {
            LOG_INFO(Render, "Shader prefetch: {} command buffers scanned in {:.1f} ms over 10 s",
                     prefetch_stats.scans, static_cast<double>(prefetch_stats.total_ns) / 1e6);
        }
        prefetch_stats.last_report_ns = t1;
        prefetch_stats.total_ns = 0;
        prefetch_stats.scans = 0;
    }
}

void Liverpool::ScanForDispatches(std::span<const u32> cmds,
                                  std::span<const u32, NumComputeRegs> regs_in) {
    // Register writes in the buffer are followed on this copy, so the scan leaves the queue's real
    // state untouched.
    std::array<u32, NumComputeRegs> local;
    std::memcpy(local.data(), regs_in.data(), sizeof(local));
    u64 last_program = 0;
    std::array<u32, 16> last_user{};
    constexpr u32 ProgramLo = Regs::COMPUTE_PGM_LO - Regs::ComputeBase;
    constexpr u32 UserData = Regs::COMPUTE_USER_DATA_0 - Regs::ComputeBase;
    // A walk by header length that stops only at the three opcodes it reads: most packets of a
    // graphics buffer are stepped over in a few instructions.
    const u32* const words = cmds.data();
    const std::size_t size = cmds.size();
    std::size_t at = 0;
    while (at < size) {
        const u32 header = words[at];
        const u32 type = header >> 30;
        if (type != 3) {
            // A type 2 packet is a single filler dword. Types 0 and 1 end the scan, as does a
            // packet that claims more dwords than are left; what was found before that point has
            // already been handed on.
            if (type != 2) {
                break;
            }
            ++at;
            continue;
        }
        const u32 count = (header >> 16) & 0x3FFF;
        const std::size_t len = std::size_t{count} + 2;
        if (len > size - at) {
            break;
        }
        const u32 op = (header >> 8) & 0xFF;
        if (op == 0x15 || op == 0x16) [[unlikely]] {
            // The program address is used only for comparison, so it stays in register units,
            // without the shift by 8 that a real address needs.
            const u64 program =
                (u64{local[ProgramLo + 1]} << 32 | local[ProgramLo]) & ((u64{1} << 40) - 1);
            // Skips a dispatch whose program and 16 user data dwords equal those of the one
            // before. Only the last pair is remembered, so programs running A, B, A are requested
            // three times. Changes to other compute registers alone cause no new request.
            if (program != last_program ||
                std::memcmp(last_user.data(), &local[UserData], sizeof(last_user)) != 0) {
                last_program = program;
                std::memcpy(last_user.data(), &local[UserData], sizeof(last_user));
                rasterizer->PrefetchCompute(local);
            }
        } else if (op == 0x76) {
            const u32 o = words[at + 1] & 0xFFFF;
            // Only writes lying wholly in the 0x50 registers from 0x200 are followed: 4 values at
            // 0x24C end exactly at 0x250 and are taken, 5 are not.
            if (o >= 0x200 && o + count <= 0x250) {
                std::memcpy(&local[o - 0x200], &words[at + 2], count * 4);
            }
        }
        at += len;
    }
}

} // namespace AmdGpu
