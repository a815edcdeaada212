#include "shader_translator/ir/srt_walker.h"
#include "common/assert.h"
#include "common/decoder.h"
#include "common/host/code_sync.h"
#include "common/host/signals.h"
#include "common/logging/log.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/basic_block.h"
#include "shader_translator/ir/dump.h"
#include "shader_translator/ir/inst_info.h"
#include "shader_translator/ir/microinstruction.h"
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <sys/mman.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <xbyak/xbyak.h>

namespace Shader::IR {

namespace {

constexpr std::size_t CodeBufferSize = 0x2000000;

/// One executable buffer for every walker of the process, never moved or freed: walkers on
/// other threads keep running while code is appended behind them.
struct WalkerCodeBuffer {
    WalkerCodeBuffer() : memory{Map()}, code{CodeBufferSize, memory} {}

    static u8* Map() {
        void* const memory = mmap(nullptr, CodeBufferSize, PROT_READ | PROT_WRITE | PROT_EXEC,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_MSG(memory != MAP_FAILED, "Failed to map the SRT walker code buffer");
        return static_cast<u8*>(memory);
    }

    u8* memory;
    Xbyak::CodeGenerator code;
    std::mutex mutex;
};

WalkerCodeBuffer& CodeBuffer() {
    // Deliberately never destroyed: a walker may still run on another thread at exit.
    static WalkerCodeBuffer* const buffer = new WalkerCodeBuffer;
    return *buffer;
}

/// Start of walker code, null until the first walker enters the buffer; the handler reads it.
std::atomic<const u8*> g_walker_start{nullptr};
const u8* g_buffer_end = nullptr;

/// The first byte of a load while its patch (or its restoration) is being written: hlt, which
/// faults in user mode, so a thread that reaches the load meanwhile comes back through the
/// handler until the instruction is whole.
constexpr u8 PatchGuard = 0xF4;
/// Changes of code bytes begun (patches and restorations); a handler that read code bytes while
/// they moved may have read them torn.
std::atomic<u64> g_patches_begun{0};

Common::HookSlot<SrtWalkerFaultHost> g_fault_host;

std::atomic_ref<u8> CodeByte(u64 address) {
    return std::atomic_ref<u8>{*reinterpret_cast<u8*>(address)};
}

using CodeBytes = std::array<u8, Common::Decoder::MaxInstructionLength>;

/// A load the handler patched, listed until memory is mapped over the page it faulted on.
struct PatchedLoad {
    enum State : u32 { Free, Claimed, Listed };
    std::atomic<u32> state{Free};
    u64 site = 0;
    u64 fault_address = 0;
    u8 length = 0;
    CodeBytes original{};
    CodeBytes patch{};
};
/// Patches beyond this many stay for the process's life.
constexpr std::size_t MaxPatchedLoads = 4096;
std::array<PatchedLoad, MaxPatchedLoads> g_patched_loads;
std::atomic<u32> g_listed_loads{0};
/// Serialises restorations; the handler never takes it.
std::mutex g_restore_mutex;
/// Faults below this address come from a cleared or null table address (no guest mapping lives
/// there); such loads are restored whenever another load is.
constexpr u64 NearNullEnd = 0x10000;

void LogPatch(u64 site, u64 fault_address, u64 listed) {
    LOG_WARNING(Render_Recompiler, "Patched SRT walker at {:#x}, fault address {:#x}", site,
                fault_address);
    if (listed == 0) {
        LOG_WARNING(Render_Recompiler,
                    "SRT walker patch list full: the load at {:#x} stays patched", site);
    }
}

/// Signal context: lists a patch before its bytes are written. Null when the list is full.
PatchedLoad* ListPatch(u64 site, u64 fault_address, u8 length, const CodeBytes& original,
                       const CodeBytes& patch) {
    for (PatchedLoad& load : g_patched_loads) {
        u32 expected = PatchedLoad::Free;
        if (!load.state.compare_exchange_strong(expected, PatchedLoad::Claimed,
                                                std::memory_order_acquire)) {
            continue;
        }
        load.site = site;
        load.fault_address = fault_address;
        load.length = length;
        load.original = original;
        load.patch = patch;
        g_listed_loads.fetch_add(1, std::memory_order_seq_cst);
        load.state.store(PatchedLoad::Listed, std::memory_order_seq_cst);
        return &load;
    }
    return nullptr;
}

/// Signal context: whether the address reads now. Memory may have been mapped there since the
/// load faulted, its restoration done before this patch was listed. Keeps errno.
bool ReadableNow(u64 address) {
    const int saved_errno = errno;
    u8 byte;
    iovec local{&byte, 1};
    iovec remote{reinterpret_cast<void*>(address), 1};
    const bool readable = process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
    errno = saved_errno;
    return readable;
}

/// Rewrites the instruction at site from one form to the other while other threads may run it,
/// the first byte owned already (it holds the guard): the tail, then the first byte, each after
/// a serialising step on every core, so no core runs a mix of old and new bytes or keeps old
/// bytes it fetched before the guard. Both forms are one instruction of the same length, so no
/// thread can stand inside one. Async-signal-safe.
void WriteOverGuard(u64 site, u8 length, const CodeBytes& bytes) {
    Common::Host::SyncCodeOnAllCores();
    for (u64 i = 1; i < length; ++i) {
        CodeByte(site + i).store(bytes[i], std::memory_order_relaxed);
    }
    Common::Host::SyncCodeOnAllCores();
    CodeByte(site).store(bytes[0], std::memory_order_release);
    // A core that still fetches the guard faults, finds the new first byte and runs again.
}

/// Under the restore lock: puts the load's original bytes back. A thread running the patched
/// load meanwhile meets the guard and comes back to run the original.
void Restore(PatchedLoad& load) {
    u8 expected = load.patch[0];
    // The handler lists a patch before it writes its first byte: wait for that byte.
    for (u32 spins = 0; !CodeByte(load.site).compare_exchange_strong(
             expected, PatchGuard, std::memory_order_acq_rel);
         ++spins) {
        if (expected != PatchGuard || spins > 1'000'000) {
            return; // not our patch any more; leave it
        }
        expected = load.patch[0];
        std::this_thread::yield();
    }
    g_patches_begun.fetch_add(1, std::memory_order_acq_rel);
    WriteOverGuard(load.site, load.length, load.original);
}

/// The address a walker load reads, from the interrupted registers (walker loads address
/// through RDI, RSI and R10 only); null for another form. The fault's own address does not
/// serve: a thread that met a guard faults with address 0, and may find the load whole again
/// by the time it looks.
std::optional<u64> LoadAddress(const ZydisDecodedOperand& memory, const void* context) {
    using Common::Host::ContextReg;
    const auto reg = [&](ZydisRegister r) -> std::optional<u64> {
        switch (r) {
        case ZYDIS_REGISTER_NONE:
            return 0;
        case ZYDIS_REGISTER_RDI:
            return Common::Host::GetContextReg(context, ContextReg::Rdi);
        case ZYDIS_REGISTER_RSI:
            return Common::Host::GetContextReg(context, ContextReg::Rsi);
        case ZYDIS_REGISTER_R10:
            return Common::Host::GetContextReg(context, ContextReg::R10);
        default:
            return std::nullopt;
        }
    };
    const std::optional<u64> base = reg(memory.mem.base);
    const std::optional<u64> index = reg(memory.mem.index);
    if (!base || !index) {
        return std::nullopt;
    }
    const u64 scale = memory.mem.scale == 0 ? 1 : memory.mem.scale;
    const u64 disp = memory.mem.disp.has_displacement ? static_cast<u64>(memory.mem.disp.value) : 0;
    return *base + *index * scale + disp;
}

/// Whether the decoded instruction is the patch written over a load (xor of the register with
/// itself, behind prefixes that pad it to the load's length); the prefix's index bit, which a
/// patched indexed load may keep, changes nothing.
bool IsPatch(const ZydisDecodedInstruction& inst, const ZydisDecodedOperand* operands) {
    return inst.mnemonic == ZYDIS_MNEMONIC_XOR && operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
           operands[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
           operands[0].reg.value == operands[1].reg.value &&
           (operands[0].reg.value == ZYDIS_REGISTER_RDI ||
            operands[0].reg.value == ZYDIS_REGISTER_R10D);
}

/// Under the walker code lock, once per process: the first walker records the start of walker
/// code and registers the handler (the decoder and the code sync are set up now, outside signal
/// context).
void RecordWalkerStart(WalkerCodeBuffer& buffer) {
    if (g_walker_start.load(std::memory_order_relaxed) != nullptr) {
        return;
    }
    (void)Common::Decoder::Instance();
    (void)Common::Host::PrepareCodeSync();
    g_buffer_end = buffer.memory + CodeBufferSize;
    g_walker_start.store(buffer.code.getCurr(), std::memory_order_release);
    g_fault_host.Get().RegisterHandler(&SrtWalkerSignalHandler);
}

/// A table read, as against a user-data register.
bool IsConstRead(const Inst& inst) {
    return IsSrtPointerWord(inst.GetOpcode()) && inst.GetOpcode() != Opcode::GetUserData;
}

bool FitsDisplacement(u64 dwords) {
    return dwords * 4 <= 0x7FFFFFFF;
}

class WalkerEmitter {
public:
    WalkerEmitter(Xbyak::CodeGenerator& code_, SrtFlattenState& state_) : c{code_}, state{state_} {}

    void VisitPointer(const Value& offset, Inst* pointer) {
        using namespace Xbyak::util;
        if (IsConstRead(*pointer) && GetFlatbufOffset(*pointer) == 0) {
            return;
        }
        c.push(rdi);
        if (offset.IsInst()) {
            ASSERT(ComputeOffset(offset));
            c.shl(r10d, 2);
            c.mov(r10d, r10d);
            c.mov(rdi, qword[rdi + r10]);
        } else if (FitsDisplacement(offset.U32())) {
            c.mov(rdi, qword[rdi + 4 * offset.U32()]);
        } else {
            c.mov(r10d, offset.U32());
            c.shl(r10d, 2);
            c.mov(r10d, r10d);
            c.mov(rdi, qword[rdi + r10]);
        }
        c.mov(r10, 0xFFFFFFFFFFFFull);
        c.and_(rdi, r10);
        const auto uses_it = state.pointer_uses.find(pointer);
        ASSERT(uses_it != state.pointer_uses.end());
        const SrtUseList& uses = uses_it->second;
        for (const auto& [key, read] : uses) {
            if (key.IsInst()) {
                if (!ComputeOffset(key)) {
                    LOG_ERROR(Render_Recompiler, "Failed to compute offset for SRT walker");
                    continue;
                }
                c.shl(r10d, 2);
                c.mov(r10d, r10d);
                c.mov(r10d, dword[rdi + r10]);
            } else if (FitsDisplacement(key.U32())) {
                c.mov(r10d, dword[rdi + 4 * key.U32()]);
            } else {
                c.mov(r10d, key.U32());
                c.shl(r10d, 2);
                c.mov(r10d, r10d);
                c.mov(r10d, dword[rdi + r10]);
            }
            // Flat offsets are 16-bit: a table set past that cannot be addressed.
            ASSERT_MSG(state.next_flat_dword <= 0xFFFF, "Flat buffer past 65535 words");
            c.mov(dword[rsi + 4 * state.next_flat_dword], r10d);
            SetFlatbufOffset(*read, static_cast<u16>(state.next_flat_dword));
            ++state.next_flat_dword;
        }
        for (const auto& [key, read] : uses) {
            if (state.pointer_uses.contains(read)) {
                VisitPointer(key, read);
            }
        }
        c.pop(rdi);
    }

private:
    /// Leaves the value of offset (an instruction) in R10D; false when the walker cannot
    /// compute it (the code emitted so far leaves the stack balanced).
    bool ComputeOffset(const Value& offset) {
        using namespace Xbyak::util;
        const Xbyak::Reg32 t = r10d;
        Inst* const inst = offset.GetInst();
        const Opcode op = inst->GetOpcode();
        switch (op) {
        case Opcode::ReadConst:
        case Opcode::ReadConstBuffer: {
            const u16 slot = GetFlatbufOffset(*state.Representative(inst));
            if (slot == 0) {
                return false;
            }
            c.mov(t, dword[rsi + 4 * slot]);
            return true;
        }
        case Opcode::GetUserData:
            c.mov(t, dword[rsi + 4 * static_cast<u32>(inst->Arg(0).GetScalarReg())]);
            return true;
        case Opcode::BitwiseNot32:
            ASSERT(inst->Arg(0).IsInst());
            if (!ComputeOffset(inst->Arg(0))) {
                return false;
            }
            c.not_(t);
            return true;
        case Opcode::IAdd32:
        case Opcode::ISub32:
        case Opcode::IMul32:
        case Opcode::BitwiseAnd32:
        case Opcode::BitwiseOr32:
        case Opcode::BitwiseXor32:
        case Opcode::UMin32:
        case Opcode::UMax32:
            return Binary(op, inst->Arg(0), inst->Arg(1));
        case Opcode::ShiftLeftLogical32:
        case Opcode::ShiftRightLogical32:
            return Shift(op, inst->Arg(0), inst->Arg(1));
        case Opcode::BitFieldUExtract:
            return Extract(inst->Arg(0), inst->Arg(1), inst->Arg(2));
        default:
            LOG_ERROR(Render_Recompiler, "Unexpected instruction for offset computation, {}",
                      NameOf(op));
            return false;
        }
    }

    bool Binary(Opcode op, const Value& a, const Value& b) {
        using namespace Xbyak::util;
        const Xbyak::Reg32 t = r10d;
        ASSERT(a.IsInst() || b.IsInst());
        if (a.IsInst() && b.IsInst()) {
            if (!ComputeOffset(a)) {
                return false;
            }
            c.push(r10);
            if (!ComputeOffset(b)) {
                c.add(rsp, 8);
                return false;
            }
            const auto top = dword[rsp];
            switch (op) {
            case Opcode::IAdd32:
                c.add(t, top);
                break;
            case Opcode::ISub32:
                c.neg(t);
                c.add(t, top);
                break;
            case Opcode::IMul32:
                c.imul(t, top);
                break;
            case Opcode::BitwiseAnd32:
                c.and_(t, top);
                break;
            case Opcode::BitwiseOr32:
                c.or_(t, top);
                break;
            case Opcode::BitwiseXor32:
                c.xor_(t, top);
                break;
            case Opcode::UMin32:
                c.cmp(t, top);
                c.cmova(t, top);
                break;
            default:
                c.cmp(t, top);
                c.cmovb(t, top);
                break;
            }
            c.add(rsp, 8);
            return true;
        }
        const bool a_inst = a.IsInst();
        const u32 k = (a_inst ? b : a).U32();
        if (!ComputeOffset(a_inst ? a : b)) {
            return false;
        }
        switch (op) {
        case Opcode::IAdd32:
            c.add(t, k);
            break;
        case Opcode::ISub32:
            if (a_inst) {
                c.sub(t, k);
            } else {
                c.neg(t);
                c.add(t, k);
            }
            break;
        case Opcode::IMul32:
            c.imul(t, t, k);
            break;
        case Opcode::BitwiseAnd32:
            c.and_(t, k);
            break;
        case Opcode::BitwiseOr32:
            c.or_(t, k);
            break;
        case Opcode::BitwiseXor32:
            c.xor_(t, k);
            break;
        case Opcode::UMin32:
            c.mov(ecx, k);
            c.cmp(t, ecx);
            c.cmova(t, ecx);
            break;
        default:
            c.mov(ecx, k);
            c.cmp(t, ecx);
            c.cmovb(t, ecx);
            break;
        }
        return true;
    }

    void ShiftBy(Opcode op, const Xbyak::Operand& target, const Xbyak::Reg8& count) {
        if (op == Opcode::ShiftLeftLogical32) {
            c.shl(target, count);
        } else {
            c.shr(target, count);
        }
    }

    bool Shift(Opcode op, const Value& a, const Value& b) {
        using namespace Xbyak::util;
        const Xbyak::Reg32 t = r10d;
        ASSERT(a.IsInst() || b.IsInst());
        if (a.IsInst() && b.IsInst()) {
            if (!ComputeOffset(b)) {
                return false;
            }
            c.push(r10);
            if (!ComputeOffset(a)) {
                c.add(rsp, 8);
                return false;
            }
            c.pop(rcx);
            ShiftBy(op, t, cl);
            return true;
        }
        if (a.IsInst()) {
            if (!ComputeOffset(a)) {
                return false;
            }
            const u8 k = static_cast<u8>(b.U32());
            if (op == Opcode::ShiftLeftLogical32) {
                c.shl(t, k);
            } else {
                c.shr(t, k);
            }
            return true;
        }
        if (!ComputeOffset(b)) {
            return false;
        }
        c.mov(ecx, t);
        c.mov(t, a.U32());
        ShiftBy(op, t, cl);
        return true;
    }

    /// Low count bits; a count of 32 keeps every bit.
    static u32 CountMask(u32 count) { return count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1; }

    /// [rsp] &= the mask of the count in R10D, then the value back into R10.
    void MaskTopByComputedCount() {
        using namespace Xbyak::util;
        c.mov(ecx, r10d);
        c.mov(edx, 1);
        c.shl(rdx, cl); // 64-bit: a count of 32 gives the full 32-bit mask after dec
        c.dec(rdx);
        c.and_(dword[rsp], edx);
        c.pop(r10);
    }

    bool Extract(const Value& value, const Value& offset, const Value& count) {
        using namespace Xbyak::util;
        const Xbyak::Reg32 t = r10d;
        ASSERT(value.IsInst() || offset.IsInst() || count.IsInst());
        if (value.IsInst()) {
            if (!ComputeOffset(value)) {
                return false;
            }
        } else {
            c.mov(t, value.U32());
        }
        if (offset.IsInst()) {
            c.push(r10);
            if (!ComputeOffset(offset)) {
                c.add(rsp, 8);
                return false;
            }
            c.mov(ecx, t);
            c.shr(dword[rsp], cl);
        } else {
            c.shr(t, static_cast<u8>(offset.U32()));
            if (count.IsInst()) {
                c.push(r10);
            }
        }
        if (count.IsInst()) {
            if (!ComputeOffset(count)) {
                c.add(rsp, 8);
                return false;
            }
            MaskTopByComputedCount();
            return true;
        }
        if (offset.IsInst()) {
            c.pop(r10);
        }
        const u32 mask = CountMask(count.U32());
        if (mask != 0xFFFFFFFFu) {
            c.and_(t, mask);
        }
        return true;
    }

    Xbyak::CodeGenerator& c;
    SrtFlattenState& state;
};

/// One line per walker instruction in the decoder's Intel syntax.
void DumpWalker(const Info& info) {
    const Common::Decoder& decoder = Common::Decoder::Instance();
    std::string text;
    for (u64 pos = 0; pos < info.srt_walker_size;) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        const u8* const at = info.srt_walker + pos;
        if (ZYAN_FAILED(
                decoder.DecodeInstruction(inst, operands, at, info.srt_walker_size - pos))) {
            break;
        }
        text += decoder.FormatInstruction(inst, operands, reinterpret_cast<u64>(at));
        text += '\n';
        pos += inst.length;
    }
    WriteDumpFile(info, "srtprogram.txt", text);
}

} // namespace

bool SrtOffsetLess::operator()(const Value& a, const Value& b) const {
    if (a.IsInst() != b.IsInst()) {
        return !a.IsInst();
    }
    if (!a.IsInst()) {
        return a.U32() < b.U32();
    }
    Inst* const ia = a.GetInst();
    Inst* const ib = b.GetInst();
    if (ia == ib) {
        return false;
    }
    Block* const pa = ia->GetParent();
    Block* const pb = ib->GetParent();
    if (pa != pb) {
        return std::less<const Block*>{}(pa, pb);
    }
    for (auto it = std::next(Block::IteratorOf(*ia)); it != pa->end(); ++it) {
        if (&*it == ib) {
            return true;
        }
    }
    return false;
}

Inst* SrtFlattenState::Representative(Inst* inst) {
    return representatives.try_emplace(gvn.GetValueNumber(Value{inst}), inst).first->second;
}

u16 GetFlatbufOffset(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
        return HasFlatbufSlot(inst.Flags()) ? static_cast<u16>(FlatbufSlot(inst.Flags())) : 0;
    case Opcode::ReadConstBuffer:
        return HasBufferFlatbufSlot(inst.Flags())
                   ? static_cast<u16>(BufferFlatbufSlot(inst.Flags()))
                   : 0;
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

void SetFlatbufOffset(Inst& inst, u16 offset) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
        if (offset != 0) {
            inst.SetFlags(WithFlatbufSlot(inst.Flags(), offset));
        }
        return;
    case Opcode::ReadConstBuffer:
        if (offset != 0) {
            inst.SetFlags(WithBufferFlatbufSlot(inst.Flags(), offset));
        }
        return;
    default:
        UNREACHABLE_MSG("Instruction not supported");
    }
}

void EmitSrtWalker(Info& info, SrtFlattenState& state, const SrtRoots& roots, bool dump) {
    WalkerCodeBuffer& buffer = CodeBuffer();
    const std::scoped_lock lock{buffer.mutex};
    RecordWalkerStart(buffer);
    ASSERT(info.flat_buffer_size == 16);
    const u8* const start = buffer.code.getCurr();
    WalkerEmitter emitter{buffer.code, state};
    for (const auto& [reg, root] : roots) {
        emitter.VisitPointer(Value{reg}, root);
    }
    buffer.code.ret();
    buffer.code.ready();
    info.srt_walker = start;
    info.srt_walker_size = static_cast<u64>(buffer.code.getCurr() - start);
    if (dump) {
        DumpWalker(info);
    }
    info.flat_buffer_size = state.next_flat_dword;
}

const u8* AppendSrtWalkerCode(const u8* code, u64 size) {
    WalkerCodeBuffer& buffer = CodeBuffer();
    const std::scoped_lock lock{buffer.mutex};
    const u8* const start = buffer.code.getCurr();
    RecordWalkerStart(buffer);
    for (u64 i = 0; i < size; ++i) {
        buffer.code.db(code[i]);
    }
    buffer.code.ready();
    return start;
}

bool SrtWalkerSignalHandler(void* context, void* /*fault_address*/) {
    using Common::Host::ContextReg;
    const u8* const start = g_walker_start.load(std::memory_order_acquire);
    const u64 rip = Common::Host::GetContextReg(context, ContextReg::Rip);
    if (start == nullptr || rip < reinterpret_cast<u64>(start) ||
        rip >= reinterpret_cast<u64>(g_buffer_end)) {
        return false;
    }
    const u64 begun = g_patches_begun.load(std::memory_order_acquire);
    const u8 first = CodeByte(rip).load(std::memory_order_acquire);
    if (first == PatchGuard) {
        return true; // its patch is being written: run the instruction again once it is whole
    }
    // The instruction's bytes as they stand now; they only change through a patch, which the
    // count of patches begun shows.
    const u64 available = std::min<u64>(reinterpret_cast<u64>(g_buffer_end) - rip,
                                        Common::Decoder::MaxInstructionLength);
    std::array<u8, Common::Decoder::MaxInstructionLength> bytes{};
    bytes[0] = first;
    for (u64 i = 1; i < available; ++i) {
        bytes[i] = CodeByte(rip + i).load(std::memory_order_relaxed);
    }
    const auto patched_meanwhile = [&] {
        return g_patches_begun.load(std::memory_order_acquire) != begun;
    };
    ZydisDecodedInstruction inst;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (ZYAN_FAILED(Common::Decoder::Instance().DecodeInstruction(inst, operands, bytes.data(),
                                                                  available))) {
        return patched_meanwhile();
    }
    if (IsPatch(inst, operands)) {
        return true; // another thread patched this load after it faulted here
    }
    if (inst.mnemonic != ZYDIS_MNEMONIC_MOV || operands[0].type != ZYDIS_OPERAND_TYPE_REGISTER ||
        operands[1].type != ZYDIS_OPERAND_TYPE_MEMORY) {
        return patched_meanwhile(); // not a walker load: leave it to the other handlers
    }
    // The patch: xor of the destination with itself, padded to the load's length with DS
    // prefixes (ignored in 64-bit mode), so it stays one instruction.
    std::array<u8, 3> xor_self{};
    switch (operands[0].reg.value) {
    case ZYDIS_REGISTER_RDI:
        xor_self = {0x48, 0x31, 0xFF}; // xor rdi, rdi
        break;
    case ZYDIS_REGISTER_R10D:
        xor_self = {0x45, 0x31, 0xD2}; // xor r10d, r10d
        break;
    default:
        return patched_meanwhile();
    }
    const std::optional<u64> load_address = LoadAddress(operands[1], context);
    if (inst.length < xor_self.size() || !load_address) {
        return patched_meanwhile();
    }
    CodeBytes patch{};
    const u64 pad = inst.length - xor_self.size();
    for (u64 i = 0; i < inst.length; ++i) {
        patch[i] = i < pad ? u8{0x3E} : xor_self[i - pad];
    }
    // The guard claims the load; a thread that meets it faults and comes back, so nobody runs
    // a half-written patch.
    u8 expected = first;
    if (!CodeByte(rip).compare_exchange_strong(expected, PatchGuard, std::memory_order_acq_rel)) {
        return true;
    }
    if (g_patches_begun.fetch_add(1, std::memory_order_acq_rel) != begun) {
        // A patch began after the bytes were read: put the byte back and look again.
        CodeByte(rip).store(first, std::memory_order_release);
        return true;
    }
    const u64 fault = *load_address;
    PatchedLoad* const listed =
        ListPatch(rip, fault, static_cast<u8>(inst.length), bytes, patch);
    // Listed first, then looked at: a mapping made after the look restores the patch; one made
    // before it, or a fault on a guard now gone, lets the load run again unpatched.
    if (ReadableNow(fault)) {
        u32 state = PatchedLoad::Listed;
        if (listed != nullptr && listed->state.compare_exchange_strong(state, PatchedLoad::Free)) {
            g_listed_loads.fetch_sub(1, std::memory_order_acq_rel);
        } // else a restoration took the entry; it finds the original byte and frees it
        CodeByte(rip).store(first, std::memory_order_release);
        return true;
    }
    WriteOverGuard(rip, static_cast<u8>(inst.length), patch);
    g_fault_host.Get().Defer(&LogPatch, rip, fault, listed != nullptr ? 1 : 0);
    return true; // the thread resumes at the load, which now clears the register
}

void SetSrtWalkerFaultHost(SrtWalkerFaultHost* host) {
    WalkerCodeBuffer& buffer = CodeBuffer();
    const std::scoped_lock lock{buffer.mutex};
    g_fault_host.Set(host);
    if (g_walker_start.load(std::memory_order_relaxed) != nullptr) {
        g_fault_host.Get().RegisterHandler(&SrtWalkerSignalHandler);
    }
}

void RestoreSrtWalkerLoads(VAddr address, u64 size) {
    if (g_listed_loads.load(std::memory_order_acquire) == 0) {
        return;
    }
    const std::scoped_lock lock{g_restore_mutex};
    const auto mapped = [&](u64 fault) { return fault >= address && fault - address < size; };
    bool restored = false;
    const auto restore_where = [&](auto&& pick) {
        for (PatchedLoad& load : g_patched_loads) {
            u32 state = PatchedLoad::Listed;
            if (load.state.load(std::memory_order_seq_cst) != PatchedLoad::Listed ||
                !pick(load.fault_address) ||
                !load.state.compare_exchange_strong(state, PatchedLoad::Claimed)) {
                continue;
            }
            Restore(load);
            load.state.store(PatchedLoad::Free, std::memory_order_release);
            g_listed_loads.fetch_sub(1, std::memory_order_acq_rel);
            restored = true;
        }
    };
    restore_where(mapped);
    if (restored) {
        restore_where([](u64 fault) { return fault < NearNullEnd; });
    }
}

} // namespace Shader::IR
