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
#include <span>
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

/// Words of a walker's description (see srt_walker.h).
namespace Desc = SrtWalkerDesc;

/// Deepest table nesting and offset expression a stored description may hold: each level
/// keeps 8 bytes on the stack of the thread that runs the walker.
constexpr u32 MaxTableDepth = 64;
constexpr u32 MaxExpressionDepth = 32;
/// Code bytes one description word can make at most (a table entered at a large offset).
constexpr u64 MaxBytesPerWord = 40;

bool IsBinary(u32 word) {
    return word >= Desc::Add && word <= Desc::UMax;
}
bool IsShift(u32 word) {
    return word == Desc::Shl || word == Desc::Shr;
}

/// The description of the walker of the roots, from the flattening pass's tables; assigns the
/// flat-buffer slots as it goes, in the order the walker fills them.
class DescBuilder {
public:
    DescBuilder(SrtFlattenState& state_, std::vector<u32>& out_) : state{state_}, out{out_} {}

    void VisitPointer(const Value& offset, Inst* pointer) {
        if (IsConstRead(*pointer) && GetFlatbufOffset(*pointer) == 0) {
            return;
        }
        out.push_back(Desc::Enter);
        if (offset.IsInst()) {
            ASSERT(Offset(offset, out));
        } else {
            out.insert(out.end(), {Desc::Imm, offset.U32()});
        }
        const auto uses_it = state.pointer_uses.find(pointer);
        ASSERT(uses_it != state.pointer_uses.end());
        const SrtUseList& uses = uses_it->second;
        for (const auto& [key, read] : uses) {
            std::vector<u32> expression;
            if (key.IsInst()) {
                if (!Offset(key, expression)) {
                    LOG_ERROR(Render_Recompiler, "Failed to compute offset for SRT walker");
                    continue;
                }
            } else {
                expression = {Desc::Imm, key.U32()};
            }
            // Flat offsets are 16-bit: a table set past that cannot be addressed.
            ASSERT_MSG(state.next_flat_dword <= 0xFFFF, "Flat buffer past 65535 words");
            out.insert(out.end(), {Desc::Copy, state.next_flat_dword});
            out.insert(out.end(), expression.begin(), expression.end());
            SetFlatbufOffset(*read, static_cast<u16>(state.next_flat_dword));
            ++state.next_flat_dword;
        }
        for (const auto& [key, read] : uses) {
            if (state.pointer_uses.contains(read)) {
                VisitPointer(key, read);
            }
        }
        out.push_back(Desc::Leave);
    }

private:
    /// Appends an operand: an immediate, or the expression of an instruction.
    bool Operand(const Value& value, std::vector<u32>& expression) {
        if (!value.IsInst()) {
            expression.insert(expression.end(), {Desc::Imm, value.U32()});
            return true;
        }
        return Offset(value, expression);
    }

    /// Appends the expression of offset (an instruction); false when the walker cannot
    /// compute it.
    bool Offset(const Value& offset, std::vector<u32>& expression) {
        Inst* const inst = offset.GetInst();
        const Opcode op = inst->GetOpcode();
        switch (op) {
        case Opcode::ReadConst:
        case Opcode::ReadConstBuffer: {
            const u16 slot = GetFlatbufOffset(*state.Representative(inst));
            if (slot == 0) {
                return false;
            }
            expression.insert(expression.end(), {Desc::Word, slot});
            return true;
        }
        case Opcode::GetUserData:
            expression.insert(expression.end(),
                              {Desc::Word, static_cast<u32>(inst->Arg(0).GetScalarReg())});
            return true;
        case Opcode::BitwiseNot32:
            ASSERT(inst->Arg(0).IsInst());
            expression.push_back(Desc::Not);
            return Offset(inst->Arg(0), expression);
        case Opcode::IAdd32:
        case Opcode::ISub32:
        case Opcode::IMul32:
        case Opcode::BitwiseAnd32:
        case Opcode::BitwiseOr32:
        case Opcode::BitwiseXor32:
        case Opcode::UMin32:
        case Opcode::UMax32:
        case Opcode::ShiftLeftLogical32:
        case Opcode::ShiftRightLogical32:
            ASSERT(inst->Arg(0).IsInst() || inst->Arg(1).IsInst());
            expression.push_back(WordOf(op));
            return Operand(inst->Arg(0), expression) && Operand(inst->Arg(1), expression);
        case Opcode::BitFieldUExtract:
            ASSERT(inst->Arg(0).IsInst() || inst->Arg(1).IsInst() || inst->Arg(2).IsInst());
            expression.push_back(Desc::Extract);
            return Operand(inst->Arg(0), expression) && Operand(inst->Arg(1), expression) &&
                   Operand(inst->Arg(2), expression);
        default:
            LOG_ERROR(Render_Recompiler, "Unexpected instruction for offset computation, {}",
                      NameOf(op));
            return false;
        }
    }

    static u32 WordOf(Opcode op) {
        switch (op) {
        case Opcode::IAdd32:
            return Desc::Add;
        case Opcode::ISub32:
            return Desc::Sub;
        case Opcode::IMul32:
            return Desc::Mul;
        case Opcode::BitwiseAnd32:
            return Desc::And;
        case Opcode::BitwiseOr32:
            return Desc::Or;
        case Opcode::BitwiseXor32:
            return Desc::Xor;
        case Opcode::UMin32:
            return Desc::UMin;
        case Opcode::UMax32:
            return Desc::UMax;
        case Opcode::ShiftLeftLogical32:
            return Desc::Shl;
        default:
            return Desc::Shr;
        }
    }

    SrtFlattenState& state;
    std::vector<u32>& out;
};

/// Whether a description is one the generator takes: its statements balanced, every table
/// entered from the flat buffer through a user-data pair, every slot inside a flat buffer of
/// flat_words words (copies past the user data), within the depth bounds.
class DescChecker {
public:
    DescChecker(std::span<const u32> desc_, u32 flat_words_) : desc{desc_}, flat_words{flat_words_} {}

    bool Check() {
        u32 depth = 0;
        while (pos < desc.size()) {
            switch (desc[pos++]) {
            case Desc::Enter:
                if (depth == 0) {
                    // From the flat buffer itself: a 64-bit address in the user data.
                    u32 reg = 0;
                    if (!Take(Desc::Imm) || !Take(reg) || reg > 14) {
                        return false;
                    }
                } else if (!Expression(0)) {
                    return false;
                }
                if (++depth > MaxTableDepth) {
                    return false;
                }
                break;
            case Desc::Copy: {
                u32 slot = 0;
                if (depth == 0 || !Take(slot) || slot < 16 || slot >= flat_words ||
                    !Expression(0)) {
                    return false;
                }
                break;
            }
            case Desc::Leave:
                if (depth == 0) {
                    return false;
                }
                --depth;
                break;
            default:
                return false;
            }
        }
        return depth == 0;
    }

private:
    bool Take(u32& word) {
        if (pos >= desc.size()) {
            return false;
        }
        word = desc[pos++];
        return true;
    }
    bool Take(Desc::Op expected) {
        u32 word = 0;
        return Take(word) && word == expected;
    }

    /// An expression; `immediate` tells whether it was a bare immediate.
    bool Expression(u32 level, bool* immediate = nullptr) {
        u32 word = 0;
        if (level > MaxExpressionDepth || !Take(word)) {
            return false;
        }
        if (immediate != nullptr) {
            *immediate = word == Desc::Imm;
        }
        u32 operand = 0;
        if (word == Desc::Imm) {
            return Take(operand);
        }
        if (word == Desc::Word) {
            return Take(operand) && operand < flat_words;
        }
        if (word == Desc::Not) {
            return Expression(level + 1);
        }
        if (IsBinary(word) || IsShift(word)) {
            bool a = false;
            bool b = false;
            return Expression(level + 1, &a) && Expression(level + 1, &b) && !(a && b);
        }
        if (word == Desc::Extract) {
            bool a = false;
            bool b = false;
            bool c = false;
            return Expression(level + 1, &a) && Expression(level + 1, &b) &&
                   Expression(level + 1, &c) && !(a && b && c);
        }
        return false;
    }

    std::span<const u32> desc;
    u32 flat_words;
    std::size_t pos = 0;
};

/// The code of a description the checker took (or the flattening pass made): user data and
/// flat buffer in RSI, the current table in RDI, offsets computed in R10D (the fault handler
/// knows loads through these registers only).
class WalkerGenerator {
public:
    WalkerGenerator(Xbyak::CodeGenerator& code_, std::span<const u32> desc_)
        : c{code_}, desc{desc_} {}

    void Run() {
        using namespace Xbyak::util;
        while (pos < desc.size()) {
            switch (desc[pos++]) {
            case Desc::Enter:
                c.push(rdi);
                Load(rdi);
                c.mov(r10, 0xFFFFFFFFFFFFull);
                c.and_(rdi, r10);
                break;
            case Desc::Copy: {
                const u32 slot = desc[pos++];
                Load(r10d);
                c.mov(dword[rsi + 4 * slot], r10d);
                break;
            }
            default: // Leave
                c.pop(rdi);
                break;
            }
        }
        c.ret();
    }

private:
    /// target = the word (or, for RDI, the 64-bit address) at the offset that follows.
    void Load(const Xbyak::Reg& target) {
        using namespace Xbyak::util;
        const auto at = [&](const Xbyak::RegExp& address) {
            if (target.getBit() == 64) {
                c.mov(target, qword[address]);
            } else {
                c.mov(target, dword[address]);
            }
        };
        if (desc[pos] == Desc::Imm && FitsDisplacement(desc[pos + 1])) {
            at(rdi + 4 * desc[pos + 1]);
            pos += 2;
            return;
        }
        Compute();
        c.shl(r10d, 2);
        c.mov(r10d, r10d);
        at(rdi + r10);
    }

    bool NextIsImm() const { return desc[pos] == Desc::Imm; }
    u32 TakeImm() {
        const u32 value = desc[pos + 1];
        pos += 2;
        return value;
    }
    /// Skips an expression (the operand a forward look passed).
    std::size_t ExpressionEnd(std::size_t at) const {
        const u32 word = desc[at];
        if (word == Desc::Imm || word == Desc::Word) {
            return at + 2;
        }
        if (word == Desc::Not) {
            return ExpressionEnd(at + 1);
        }
        if (word == Desc::Extract) {
            return ExpressionEnd(ExpressionEnd(ExpressionEnd(at + 1)));
        }
        return ExpressionEnd(ExpressionEnd(at + 1));
    }

    /// R10D = the expression at pos.
    void Compute() {
        using namespace Xbyak::util;
        const Xbyak::Reg32 t = r10d;
        const u32 word = desc[pos++];
        switch (word) {
        case Desc::Imm:
            c.mov(t, desc[pos++]);
            return;
        case Desc::Word:
            c.mov(t, dword[rsi + 4 * desc[pos++]]);
            return;
        case Desc::Not:
            Compute();
            c.not_(t);
            return;
        case Desc::Extract:
            Extract();
            return;
        default:
            if (IsShift(word)) {
                Shift(word);
            } else {
                Binary(word);
            }
            return;
        }
    }

    void Binary(u32 op) {
        using namespace Xbyak::util;
        const Xbyak::Reg32 t = r10d;
        const bool a_imm = NextIsImm();
        const bool b_imm = !a_imm && desc[ExpressionEnd(pos)] == Desc::Imm;
        if (!a_imm && !b_imm) {
            Compute();
            c.push(r10);
            Compute();
            const auto top = dword[rsp];
            switch (op) {
            case Desc::Add:
                c.add(t, top);
                break;
            case Desc::Sub:
                c.neg(t);
                c.add(t, top);
                break;
            case Desc::Mul:
                c.imul(t, top);
                break;
            case Desc::And:
                c.and_(t, top);
                break;
            case Desc::Or:
                c.or_(t, top);
                break;
            case Desc::Xor:
                c.xor_(t, top);
                break;
            case Desc::UMin:
                c.cmp(t, top);
                c.cmova(t, top);
                break;
            default:
                c.cmp(t, top);
                c.cmovb(t, top);
                break;
            }
            c.add(rsp, 8);
            return;
        }
        u32 k = 0;
        if (a_imm) {
            k = TakeImm();
            Compute();
        } else {
            Compute();
            k = TakeImm();
        }
        switch (op) {
        case Desc::Add:
            c.add(t, k);
            break;
        case Desc::Sub:
            if (!a_imm) {
                c.sub(t, k);
            } else {
                c.neg(t);
                c.add(t, k);
            }
            break;
        case Desc::Mul:
            c.imul(t, t, k);
            break;
        case Desc::And:
            c.and_(t, k);
            break;
        case Desc::Or:
            c.or_(t, k);
            break;
        case Desc::Xor:
            c.xor_(t, k);
            break;
        case Desc::UMin:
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
    }

    void ShiftBy(u32 op, const Xbyak::Operand& target, const Xbyak::Reg8& count) {
        if (op == Desc::Shl) {
            c.shl(target, count);
        } else {
            c.shr(target, count);
        }
    }

    void Shift(u32 op) {
        using namespace Xbyak::util;
        const Xbyak::Reg32 t = r10d;
        const bool a_imm = NextIsImm();
        const std::size_t b_at = ExpressionEnd(pos);
        const bool b_imm = desc[b_at] == Desc::Imm;
        if (!a_imm && !b_imm) {
            // The count first, kept while the value is computed.
            const std::size_t a_at = pos;
            pos = b_at;
            Compute();
            const std::size_t end = pos;
            c.push(r10);
            pos = a_at;
            Compute();
            pos = end;
            c.pop(rcx);
            ShiftBy(op, t, cl);
            return;
        }
        if (!a_imm) {
            Compute();
            const u8 k = static_cast<u8>(TakeImm());
            if (op == Desc::Shl) {
                c.shl(t, k);
            } else {
                c.shr(t, k);
            }
            return;
        }
        const u32 a = TakeImm();
        Compute();
        c.mov(ecx, t);
        c.mov(t, a);
        ShiftBy(op, t, cl);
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

    void Extract() {
        using namespace Xbyak::util;
        const Xbyak::Reg32 t = r10d;
        if (NextIsImm()) {
            c.mov(t, TakeImm());
        } else {
            Compute();
        }
        const bool offset_imm = NextIsImm();
        if (!offset_imm) {
            c.push(r10);
            Compute();
            c.mov(ecx, t);
            c.shr(dword[rsp], cl);
        } else {
            c.shr(t, static_cast<u8>(TakeImm()));
            if (!NextIsImm()) {
                c.push(r10);
            }
        }
        if (!NextIsImm()) {
            Compute();
            MaskTopByComputedCount();
            return;
        }
        if (!offset_imm) {
            c.pop(r10);
        }
        const u32 mask = CountMask(TakeImm());
        if (mask != 0xFFFFFFFFu) {
            c.and_(t, mask);
        }
    }

    Xbyak::CodeGenerator& c;
    std::span<const u32> desc;
    std::size_t pos = 0;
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
    ASSERT(info.flat_buffer_size == 16);
    std::vector<u32> desc;
    DescBuilder builder{state, desc};
    for (const auto& [reg, root] : roots) {
        builder.VisitPointer(Value{reg}, root);
    }
    WalkerCodeBuffer& buffer = CodeBuffer();
    {
        const std::scoped_lock lock{buffer.mutex};
        RecordWalkerStart(buffer);
        const u8* const start = buffer.code.getCurr();
        WalkerGenerator{buffer.code, desc}.Run();
        buffer.code.ready();
        info.srt_walker = start;
        info.srt_walker_size = static_cast<u64>(buffer.code.getCurr() - start);
    }
    info.srt_walker_desc = std::move(desc);
    if (dump) {
        DumpWalker(info);
    }
    info.flat_buffer_size = state.next_flat_dword;
}

bool CheckSrtWalkerDesc(std::span<const u32> desc, u32 flat_words) {
    return !desc.empty() && desc.size() <= MaxSrtWalkerDescWords && flat_words <= 0x10000 &&
           DescChecker{desc, flat_words}.Check();
}

bool InstallSrtWalker(Info& info, std::vector<u32> desc) {
    if (!CheckSrtWalkerDesc(desc, info.flat_buffer_size)) {
        return false;
    }
    WalkerCodeBuffer& buffer = CodeBuffer();
    {
        const std::scoped_lock lock{buffer.mutex};
        if (buffer.code.getSize() + desc.size() * MaxBytesPerWord + 1 > CodeBufferSize) {
            LOG_WARNING(Render_Recompiler, "SRT walker code buffer full: walker of {:#x} not made",
                        info.pgm_hash);
            return false;
        }
        RecordWalkerStart(buffer);
        const u8* const start = buffer.code.getCurr();
        WalkerGenerator{buffer.code, desc}.Run();
        buffer.code.ready();
        info.srt_walker = start;
        info.srt_walker_size = static_cast<u64>(buffer.code.getCurr() - start);
    }
    info.srt_walker_desc = std::move(desc);
    return true;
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
