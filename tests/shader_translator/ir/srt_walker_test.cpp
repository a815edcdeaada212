// Value numbering, flattening and the walker on real pages: generated code decoded back,
// words read through one- and two-level tables, unreadable tables patched once and restored
// when memory is mapped there, and walkers running on several threads while another one is
// appended, patched or restored.

#include "common/decoder.h"
#include "common/host/signals.h"
#include "core/memory.h"
#include "core/memory/fake_host.h"
#include "core/memory/memory_fixture.h"
#include "core/signals.h"
#include "emulator/translator_faults.h"
#include "pass_fixture.h"
#include "shader_translator/ir/inst_info.h"
#include "shader_translator/ir/srt_gvn_table.h"
#include "shader_translator/ir/srt_walker.h"
#include "support/log_capture.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace Test::IR {
namespace {

/// Pages of guest-like memory holding tables of 32-bit words.
class Pages {
public:
    // The pages come zeroed and private, readable and writable at first; a test fills them before
    // it takes access away with Protect.
    explicit Pages(std::size_t count) : size{count * PageSize()} {
        memory = static_cast<u32*>(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(memory, MAP_FAILED);
    }
    ~Pages() { munmap(memory, size); }
    static std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
    u32* Page(std::size_t index) { return memory + index * PageSize() / 4; }
    // Protection works on whole pages, so a table that is to become unreadable on its own gets a
    // page to itself.
    void Protect(std::size_t index, int prot) {
        ASSERT_EQ(mprotect(Page(index), PageSize(), prot), 0);
    }

private:
    std::size_t size;
    u32* memory;
};

// Stores the low word first, so that one 64-bit load of the two words gives the address back on a
// little-endian machine: 0x2F0000000 becomes 0xF0000000 in the first word and 0x2 in the second.
void PutPointer(u32* words, std::size_t at, const void* pointer) {
    const u64 address = reinterpret_cast<u64>(pointer);
    words[at] = static_cast<u32>(address);
    words[at + 1] = static_cast<u32>(address >> 32);
}

/// Counts the faults taken inside [begin, end) of walker code; runs before the walker's own
/// handler and leaves every fault to it.
struct WalkerFaults {
    // Atomic because the handler runs on whichever thread faults, and several may fault at once.
    static inline std::atomic<u64> begin{0};
    static inline std::atomic<u64> end{0};
    static inline std::atomic<u32> count{0};

    // The instruction pointer at the fault tells walker code from other code; the range is half
    // open, so a fault at end does not count. Returning false passes the fault on to the next
    // handler, which does the patching.
    static bool Count(void* context, void*) {
        const u64 rip = Common::Host::GetContextReg(context, Common::Host::ContextReg::Rip);
        if (rip >= begin.load() && rip < end.load()) {
            ++count;
        }
        return false;
    }
    /// Watches the walker code at [code, code + size) from now on, with the count at 0.
    static void Watch(const u8* code, u64 size) {
        // The static initialiser registers the handler once for the whole process, however often
        // Watch is called; a second registration would count each fault twice.
        static const bool registered =
            Core::SignalDispatch::Instance().RegisterAccessViolationHandler(&Count, 0);
        ASSERT_TRUE(registered);
        begin = reinterpret_cast<u64>(code);
        end = reinterpret_cast<u64>(code) + size;
        count = 0;
    }
};

class SrtWalkerTest : public IrPassTest {
protected:
    // The fault host is handed over by address and is static, so it outlives each fixture. The
    // main thread takes user data slot 0, the one that Flat, Flatten and the destructor use.
    SrtWalkerTest() {
        // As the start-up wires it: walker faults through the dispatcher.
        static Core::SrtWalkerFaults faults;
        Shader::IR::SetSrtWalkerFaultHost(&faults);
        Graph(1, {});
        Shader::SetCurrentUserDataSlot(0);
    }
    // info holds only a view of user_data, and info sits in the base class, which is destroyed
    // after this member; the view is dropped so that it never points at dead words.
    ~SrtWalkerTest() override { info.user_data[0].user_data = {}; }

    // Emits a new instruction at each call, so two calls for one register give different
    // instructions that only value numbering can match.
    U32 Ud(u32 reg) { return At(0).GetUserData(ScalarReg{reg}); }
    Value Base(const U32& lo, const U32& hi) { return At(0).CompositeConstruct(lo, hi); }
    U32 Read(const Value& base, const U32& offset) {
        const U32 read = At(0).ReadConst(base, offset);
        Sink(0, read);
        return read;
    }
    // The slot is kept in the read's flags and is an index in words into the flat buffer; 0 stands
    // for a read that was left as it is.
    static u32 Slot(const U32& read) { return GetFlatbufOffset(*read.GetInst()); }

    /// Runs the flattening with the given user data as this thread's.
    void Flatten() {
        // Has to be in place before the pass, which also runs the new walker once: the tests read
        // Flat right after this call.
        info.user_data[0].user_data = user_data;
        RunPass([&](Program& p) { FlattenExtendedUserdataPass(p, Shader::Profile{}); });
    }
    /// The walker's instructions as the decoder prints them.
    std::vector<std::string> Disassembly() const {
        std::vector<std::string> lines;
        const Common::Decoder& decoder = Common::Decoder::Instance();
        // Steps by the decoded length. A bad instruction gives no length to step by, so decoding
        // stops there with a marker line. Without a walker the size is 0 and the list stays empty.
        for (u64 pos = 0; pos < info.srt_walker_size;) {
            ZydisDecodedInstruction inst;
            ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
            const u8* const at = info.srt_walker + pos;
            if (ZYAN_FAILED(decoder.DecodeInstruction(inst, operands, at,
                                                      info.srt_walker_size - pos))) {
                lines.push_back("<bad>");
                break;
            }
            lines.push_back(decoder.FormatInstruction(inst, operands, reinterpret_cast<u64>(at)));
            pos += inst.length;
        }
        return lines;
    }
    const std::vector<u32>& Flat() { return info.user_data[0].flat_user_data; }

    std::array<u32, 16> user_data{};
};

// Needs no fixture, only pools and a block to emit into. Two separately emitted instructions with
// the same opcode, arguments and flags share a number when they are part of address arithmetic;
// others count as equal only to themselves.
TEST(SrtGvnTable, StructureForAddressOperationsIdentityForTheRest) {
    Shader::TranslatorPools pools;
    Block* const block = pools.block_pool.Create(pools.inst_pool);
    IREmitter ir{*block, block->end()};
    SrtGvnTable table;
    EXPECT_EQ(table.GetValueNumber(Value{u32{4}}), 0u);
    const U32 s2a = ir.GetUserData(ScalarReg{2});
    const U32 s2b = ir.GetUserData(ScalarReg{2});
    EXPECT_EQ(table.GetValueNumber(s2a), table.GetValueNumber(s2b));
    EXPECT_NE(table.GetValueNumber(s2a), table.GetValueNumber(ir.GetUserData(ScalarReg{3})));
    const U32 add1 = ir.IAdd(s2a, ir.Imm32(4u));
    const U32 add2 = ir.IAdd(s2b, ir.Imm32(4u));
    // Operand order counts: s2 + 4 and 4 + s2 get different numbers. That can only miss a match,
    // never make a false one.
    const U32 swapped = ir.IAdd(ir.Imm32(4u), s2a);
    EXPECT_EQ(table.GetValueNumber(add1), table.GetValueNumber(add2));
    EXPECT_NE(table.GetValueNumber(add1), table.GetValueNumber(swapped));
    // Reads of one offset through composites of the same halves share; flags tell apart.
    const U32 r1 = ir.ReadConst(ir.CompositeConstruct(s2a, s2a), ir.Imm32(1u));
    const U32 r2 = ir.ReadConst(ir.CompositeConstruct(s2b, s2b), ir.Imm32(1u));
    EXPECT_EQ(table.GetValueNumber(r1), table.GetValueNumber(r2));
    const U32 r3 = ir.ReadConst(ir.CompositeConstruct(s2b, s2b), ir.Imm32(1u));
    r3.GetInst()->SetFlags(WithFlatbufSlot(0, 20));
    EXPECT_NE(table.GetValueNumber(r3), table.GetValueNumber(r1));
    // Two undefined values need not be the same, so each keeps its own number, but asking again
    // for one gives the same answer.
    const U32 u1 = ir.UndefU32();
    const U32 u2 = ir.UndefU32();
    EXPECT_NE(table.GetValueNumber(u1), table.GetValueNumber(u2));
    EXPECT_EQ(table.GetValueNumber(u1), table.GetValueNumber(u1));
}

TEST_F(SrtWalkerTest, OneRootDecodesToTheExpectedWalkerAndFillsWords16And17) {
    Pages pages{1};
    pages.Page(0)[0] = 0xA0;
    pages.Page(0)[1] = 0xA1;
    // Words 2 and 3 are bytes 8 to 15 of the user data, hence the [rdi+0x08] in the walker's first
    // load.
    PutPointer(user_data.data(), 2, pages.Page(0));
    const Value base = Base(Ud(2), Ud(3));
    // Emitted in falling order, yet offset 0 gets slot 16 and offset 1 gets slot 17, so slots do
    // not depend on the order of the reads.
    const U32 at1 = Read(base, At(0).Imm32(1u));
    const U32 at0 = Read(base, At(0).Imm32(0u));
    Flatten();
    // rdi comes in as the user data and becomes the table's address, cut to 48 bits; rsi is the
    // flat buffer. Slots 16 and 17 are bytes 0x40 and 0x44 of it. The push and pop keep the
    // enclosing table's address while an inner one is walked.
    EXPECT_EQ(Disassembly(), (std::vector<std::string>{
                                 "push rdi",
                                 "mov rdi, [rdi+0x08]",
                                 "mov r10, 0xFFFFFFFFFFFF",
                                 "and rdi, r10",
                                 "mov r10d, [rdi]",
                                 "mov [rsi+0x40], r10d",
                                 "mov r10d, [rdi+0x04]",
                                 "mov [rsi+0x44], r10d",
                                 "pop rdi",
                                 "ret",
                             }));
    EXPECT_EQ(Slot(at0), 16u);
    EXPECT_EQ(Slot(at1), 17u);
    EXPECT_EQ(info.flat_buffer_size, 18u);
    ASSERT_EQ(Flat().size(), 18u);
    EXPECT_EQ(Flat()[16], 0xA0u);
    EXPECT_EQ(Flat()[17], 0xA1u);
    EXPECT_EQ(Flat()[2], user_data[2]);
}

TEST_F(SrtWalkerTest, SlotsFollowOffsetsDuplicatesShareAndTablesNest) {
    Pages pages{2};
    u32* const outer = pages.Page(0);
    u32* const inner = pages.Page(1);
    for (u32 i = 0; i < 16; ++i) {
        outer[i] = 0x100 + i;
        inner[i] = 0x200 + i;
    }
    PutPointer(outer, 2, inner);
    PutPointer(user_data.data(), 4, outer);
    const Value base = Base(Ud(4), Ud(5));
    // The first read emitted gets the third slot: words 2, 3 and 8 of the outer table take slots
    // 16, 17 and 18, and the inner table's word follows at 19.
    const U32 at8 = Read(base, At(0).Imm32(8u));
    const U32 lo = Read(base, At(0).Imm32(2u));
    const U32 hi = Read(base, At(0).Imm32(3u));
    const U32 again = Read(Base(Ud(4), Ud(5)), At(0).Imm32(8u)); // same word, other composite
    const U32 nested = Read(Base(lo, hi), At(0).Imm32(1u));
    Flatten();
    EXPECT_EQ(Slot(lo), 16u);
    EXPECT_EQ(Slot(hi), 17u);
    EXPECT_EQ(Slot(at8), 18u);
    EXPECT_EQ(Slot(again), 18u);
    EXPECT_EQ(Slot(nested), 19u);
    EXPECT_EQ(info.flat_buffer_size, 20u);
    EXPECT_EQ(Flat()[18], 0x108u);
    EXPECT_EQ(Flat()[19], 0x201u);
    // One copy of the shared word: five loads from tables in all (two tables, three words of
    // the outer and one of the inner).
    const auto lines = Disassembly();
    // Each such line stores one word into the flat buffer. Five reads were emitted, but two of
    // them are of word 8 and share a copy.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("mov [rsi+"); }),
              4);
}

TEST_F(SrtWalkerTest, ComputedOffsetsMatchTheirMeaning) {
    Pages pages{1};
    u32* const table = pages.Page(0);
    // Each word holds its own index, so the value that reaches the flat buffer shows which offset
    // the walker computed.
    for (u32 i = 0; i < 1024; ++i) {
        table[i] = 0x5000 + i;
    }
    PutPointer(user_data.data(), 0, table);
    // Register 4 holds 6, register 5 holds 0xF3 and register 6 holds 32, the bit count that needs
    // care: 32-bit x86 shifts take their count modulo 32, so a mask made as (1 << 32) - 1 would
    // come out as 0.
    user_data[4] = 6;
    user_data[5] = 0xF3;
    user_data[6] = 32;
    using UdFn = std::function<U32(u32)>;
    struct Case {
        const char* name;
        std::function<U32(IREmitter&, const UdFn&)> offset;
        u32 expected;
    };
    // Traced for the less obvious rows: 3 << 6 = 192, 0xF3 >> 6 = 3, ~6 & 0xFF = 0xF9, (0xABC >>
    // 6) & 0x3F = 0x2A, and the low six bits of 0xF3 are 0x33. Offsets count words, and all
    // results stay below the table's 1024.
    const Case cases[] = {
        {"ud + 2", [](IREmitter& ir, const UdFn& t) { return ir.IAdd(t(4), ir.Imm32(2u)); }, 8},
        {"9 - ud", [](IREmitter& ir, const UdFn& t) { return ir.ISub(ir.Imm32(9u), t(4)); }, 3},
        {"ud - ud", [](IREmitter& ir, const UdFn& t) { return ir.ISub(t(5), t(4)); }, 0xED},
        {"ud * 3", [](IREmitter& ir, const UdFn& t) { return ir.IMul(t(4), ir.Imm32(3u)); }, 18},
        {"3 << ud", [](IREmitter& ir, const UdFn& t) { return U32{ir.ShiftLeftLogical(ir.Imm32(3u), t(4))}; }, 192},
        {"ud >> ud", [](IREmitter& ir, const UdFn& t) { return U32{ir.ShiftRightLogical(t(5), t(4))}; }, 3},
        {"umin", [](IREmitter& ir, const UdFn& t) { return ir.UMin(t(5), ir.Imm32(7u)); }, 7},
        {"umax ud ud", [](IREmitter& ir, const UdFn& t) { return ir.UMax(t(4), t(5)); }, 0xF3},
        {"not and", [](IREmitter& ir, const UdFn& t) { return ir.BitwiseAnd(ir.BitwiseNot(t(4)), ir.Imm32(0xFFu)); }, 0xF9},
        {"extract 4 bits at 4", [](IREmitter& ir, const UdFn& t) { return ir.BitFieldExtract(t(5), ir.Imm32(4u), ir.Imm32(4u)); }, 0xF},
        {"extract at computed offset", [](IREmitter& ir, const UdFn& t) { return ir.BitFieldExtract(ir.Imm32(0xABCu), t(4), ir.Imm32(6u)); }, 0x2A},
        {"extract computed count", [](IREmitter& ir, const UdFn& t) { return ir.BitFieldExtract(t(5), ir.Imm32(0u), t(4)); }, 0x33},
        {"extract all 32 bits", [](IREmitter& ir, const UdFn& t) { return ir.BitFieldExtract(t(4), ir.Imm32(0u), ir.Imm32(32u)); }, 6},
        {"extract computed count of 32", [](IREmitter& ir, const UdFn& t) { return ir.BitFieldExtract(t(5), ir.Imm32(0u), t(6)); }, 0xF3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives back all instructions and blocks of the case before, so the lists that still point
        // at them have to be emptied next.
        pools.ReleaseContents();
        program.blocks.clear();
        program.post_order_blocks.clear();
        Graph(1, {});
        info.flat_buffer_size = 16;
        info.srt_walker = nullptr;
        IREmitter ir = At(0);
        const U32 read = Read(Base(Ud(0), Ud(1)), c.offset(ir, [&](u32 reg) { return Ud(reg); }));
        Flatten();
        ASSERT_EQ(Slot(read), 16u);
        EXPECT_EQ(Flat()[16], 0x5000 + c.expected);
        // The description a stored stage keeps makes the same code again.
        Shader::Info again;
        // The description is checked against the flat buffer's size, so that has to be known
        // before the walker is installed.
        again.flat_buffer_size = info.flat_buffer_size;
        ASSERT_TRUE(InstallSrtWalker(again, info.srt_walker_desc));
        EXPECT_EQ(std::vector<u8>(again.srt_walker, again.srt_walker + again.srt_walker_size),
                  std::vector<u8>(info.srt_walker, info.srt_walker + info.srt_walker_size));
    }
}

// A stored stage brings its walker back as a description: a two-level walk made again runs as
// the one the flattening made, and a description that could reach outside the flat buffer, or
// that the generator cannot follow, is refused before any code is made.
TEST_F(SrtWalkerTest, ADescriptionMakesTheWalkerAgainAndMalformedOnesAreRefused) {
    Pages pages{2};
    PutPointer(pages.Page(0), 2, pages.Page(1));
    pages.Page(1)[5] = 0x1234;
    pages.Page(1)[9] = 0x5678;
    PutPointer(user_data.data(), 0, pages.Page(0));
    user_data[4] = 5;
    // C++ leaves open which of the two reads is emitted first; the slots come out the same because
    // they follow the offsets.
    const Value inner = Base(Read(Base(Ud(0), Ud(1)), At(0).Imm32(2u)),
                             Read(Base(Ud(0), Ud(1)), At(0).Imm32(3u)));
    // Register 4 holds 5, so this read meets 0x1234. Its offset is computed, and it comes after
    // the immediate one: slot 19 against 18, though it was emitted first.
    const U32 at_ud = Read(inner, Ud(4));
    const U32 at_9 = Read(inner, At(0).Imm32(9u));
    Flatten();
    ASSERT_EQ(Flat()[Slot(at_ud)], 0x1234u);
    ASSERT_EQ(Flat()[Slot(at_9)], 0x5678u);
    using namespace Shader::IR::SrtWalkerDesc;
    // Enter Imm 0 goes to the table whose address is at word 0 of the user data, and the second
    // Enter to the one whose address is at word 2 of that table. Copy takes a slot and an offset,
    // either an immediate or a word of the flat buffer, and each Leave closes one Enter.
    const std::vector<u32> expected{Enter, Imm, 0,
                                    Copy, 16, Imm, 2,
                                    Copy, 17, Imm, 3,
                                    Enter, Imm, 2,
                                    Copy, 18, Imm, 9,
                                    Copy, 19, Word, 4,
                                    Leave, Leave};
    EXPECT_EQ(info.srt_walker_desc, expected);

    Shader::Info again;
    again.flat_buffer_size = info.flat_buffer_size;
    ASSERT_TRUE(InstallSrtWalker(again, info.srt_walker_desc));
    // A filler that differs from the words the walker should copy, so a slot it skipped shows in
    // the comparison.
    std::vector<u32> flat(again.flat_buffer_size, 0xFFFFFFFFu);
    std::copy(user_data.begin(), user_data.end(), flat.begin());
    reinterpret_cast<Shader::SrtWalker>(const_cast<u8*>(again.srt_walker))(flat.data(),
                                                                           flat.data());
    EXPECT_EQ(std::vector<u32>(flat.begin() + 16, flat.end()),
              std::vector<u32>(Flat().begin() + 16, Flat().end()));

    const u32 flat_words = info.flat_buffer_size; // 20
    struct Case {
        const char* what;
        std::vector<u32> desc;
    };
    // With 20 words, a copy may go to slots 16 to 19, and Word 20 is already outside. A root
    // address takes two words, so Imm 14 is the last root that fits in the 16 user data words; Imm
    // 15 would need word 16.
    const Case cases[] = {
        {"nothing", {}},
        {"a copy from the flat buffer itself", {Copy, 16, Imm, 0}},
        {"a root past the user data", {Enter, Imm, 15, Leave}},
        {"a computed root", {Enter, Word, 0, Leave}},
        {"a copy over the user data", {Enter, Imm, 0, Copy, 15, Imm, 0, Leave}},
        {"a copy past the flat buffer", {Enter, Imm, 0, Copy, 20, Imm, 0, Leave}},
        {"a word past the flat buffer", {Enter, Imm, 0, Copy, 16, Word, 20, Leave}},
        {"a table never left", {Enter, Imm, 0}},
        {"a table left twice", {Enter, Imm, 0, Leave, Leave}},
        {"an unknown word", {Enter, Imm, 0, 99, Leave}},
        {"a copy cut short", {Enter, Imm, 0, Copy, 16}},
        {"two immediates added", {Enter, Imm, 0, Copy, 16, Add, Imm, 1, Imm, 2, Leave}},
        {"an extract of immediates",
         {Enter, Imm, 0, Copy, 16, Extract, Imm, 1, Imm, 2, Imm, 3, Leave}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(CheckSrtWalkerDesc(c.desc, flat_words)) << c.what;
        Shader::Info refused;
        refused.flat_buffer_size = flat_words;
        EXPECT_FALSE(InstallSrtWalker(refused, c.desc)) << c.what;
        EXPECT_EQ(refused.srt_walker, nullptr) << c.what;
    }
    // Depth bounds: 64 tables, expressions 32 deep.
    const auto nested = [](u32 tables) {
        // Builds as many Leaves as Enters, so the description is well formed and only its depth
        // can be refused: 64 passes and 65 does not.
        std::vector<u32> desc{Enter, Imm, 0};
        for (u32 i = 1; i < tables; ++i) {
            desc.insert(desc.end(), {Enter, Imm, 0});
        }
        desc.insert(desc.end(), tables, Leave);
        return desc;
    };
    EXPECT_TRUE(CheckSrtWalkerDesc(nested(64), flat_words));
    EXPECT_FALSE(CheckSrtWalkerDesc(nested(65), flat_words));
    // Not takes the expression after it, so the chain is nots levels deep above the one Word.
    const auto deep = [](u32 nots) {
        std::vector<u32> desc{Enter, Imm, 0, Copy, 16};
        desc.insert(desc.end(), nots, Not);
        desc.insert(desc.end(), {Word, 4, Leave});
        return desc;
    };
    EXPECT_TRUE(CheckSrtWalkerDesc(deep(32), flat_words));
    EXPECT_FALSE(CheckSrtWalkerDesc(deep(33), flat_words));
}

TEST_F(SrtWalkerTest, WalkerFormOfAComputedOffset) {
    // Word 4 of the flat buffer is loaded from byte 0x10, 2 is added and the sum is shifted left
    // by 2 to count bytes. The mov of r10d to itself clears the upper half of r10 before it is
    // used in a 64-bit address.
    const U32 read = Read(Base(Ud(0), Ud(1)), At(0).IAdd(Ud(4), At(0).Imm32(2u)));
    (void)read;
    // The shl instruction takes a variable count only in cl, so the computed count is moved to ecx
    // before r10d is loaded with the 3.
    const U32 shifted = Read(Base(Ud(0), Ud(1)),
                             U32{At(0).ShiftLeftLogical(At(0).Imm32(3u), Ud(5))});
    (void)shifted;
    Pages pages{1};
    PutPointer(user_data.data(), 0, pages.Page(0));
    Flatten();
    const auto lines = Disassembly();
    const std::vector<std::string> add_form{"mov r10d, [rsi+0x10]", "add r10d, 0x02",
                                            "shl r10d, 0x02", "mov r10d, r10d",
                                            "mov r10d, [rdi+r10*1]"};
    const std::vector<std::string> shift_form{"mov r10d, [rsi+0x14]", "mov ecx, r10d",
                                              "mov r10d, 0x03", "shl r10d, cl"};
    // std::search wants the lines next to each other and in this order, so an instruction in
    // between would fail the test.
    EXPECT_NE(std::search(lines.begin(), lines.end(), add_form.begin(), add_form.end()),
              lines.end());
    EXPECT_NE(std::search(lines.begin(), lines.end(), shift_form.begin(), shift_form.end()),
              lines.end());
}

TEST_F(SrtWalkerTest, AddressFoldAndReadsThatStay) {
    const U32 u = Ud(2);
    const U32 v = Ud(3);
    // An undefined condition: the fold has to recognise the 64-bit addition by the shape of its
    // two halves, low plus an offset and high plus a selected 1 or 0.
    const U1 carry_cond = At(0).UndefU1();
    // The 0x40 bytes added to the pointer become 0x40 / 4 = 16 words, so the read ends at offset 2
    // + 16 = 18 from the plain pair u, v.
    const Value folded_base = Base(At(0).IAdd(u, At(0).Imm32(0x40u)),
                                   At(0).IAdd(v, U32{At(0).Select(carry_cond, At(0).Imm32(1u),
                                                                  At(0).Imm32(0u))}));
    const U32 folded = Read(folded_base, At(0).Imm32(2u));
    // Not a constant, so the fold has to add it to the offset at run time, shifted right by 2 to
    // turn bytes into words.
    const U32 byte_offset = At(0).IAdd(Ud(7), At(0).Imm32(4u));
    const Value computed_base =
        Base(At(0).IAdd(byte_offset, u), // the pointer second
             At(0).IAdd(v, U32{At(0).Select(carry_cond, At(0).Imm32(1u), At(0).Imm32(0u))}));
    const U32 computed = Read(computed_base, At(0).Imm32(2u));
    // A lane's value cannot be known to a walker that runs outside the shader, so this read gets
    // no slot.
    const U32 first_lane = Read(Base(At(0).ReadFirstLane(At(0).UndefU32()), v), At(0).Imm32(0u));
    Pages pages{1};
    PutPointer(user_data.data(), 2, pages.Page(0));
    Flatten();
    EXPECT_EQ(folded.GetInst()->Arg(0).GetInst()->Arg(0), Value{u});
    EXPECT_EQ(folded.GetInst()->Arg(0).GetInst()->Arg(1), Value{v});
    EXPECT_EQ(folded.GetInst()->Arg(1), Value{u32{18}});
    Inst* const sum = computed.GetInst()->Arg(1).GetInst();
    ASSERT_EQ(sum->GetOpcode(), Opcode::IAdd32);
    EXPECT_EQ(sum->Arg(0), Value{u32{2}});
    EXPECT_EQ(sum->Arg(1).GetInst()->GetOpcode(), Opcode::ShiftRightLogical32);
    EXPECT_EQ(sum->Arg(1).GetInst()->Arg(0), Value{byte_offset});
    EXPECT_NE(Slot(folded), 0u);
    EXPECT_NE(Slot(computed), 0u);
    EXPECT_EQ(Slot(first_lane), 0u);
}

TEST_F(SrtWalkerTest, NoReadsNoWalkerAndBadBasesFail) {
    // Uses user data but reads no table, so the flat buffer stays at its 16 user data words and no
    // code is made.
    Sink(0, Ud(2));
    Flatten();
    EXPECT_EQ(info.srt_walker, nullptr);
    EXPECT_EQ(info.srt_walker_size, 0u);
    EXPECT_EQ(info.flat_buffer_size, 16u);
    EXPECT_EQ(Flat().size(), 16u);
    // The low half of this base is a plain number, neither user data nor a word read from a table,
    // and the pass refuses it.
    Read(Base(At(0).Imm32(5u), Ud(3)), At(0).Imm32(0u));
    EXPECT_EQ(ReportOf([&] { FlattenExtendedUserdataPass(program, Shader::Profile{}); }),
              "Assertion Failed!\nReadConst base low not from constant memory");
}

// Flat-buffer offsets are 16 bits wide: the last word a read can have is 65535, and a shader
// that needs one more is refused rather than given a slot that wraps onto another's.
TEST_F(SrtWalkerTest, SlotsEndAtWord65535AndOneMoreIsRefused) {
    constexpr u32 FreeSlots = 0x10000 - 16; // words 16 to 65535
    for (const u32 reads : {FreeSlots, FreeSlots + 1}) {
        SCOPED_TRACE(reads);
        info = Shader::Info{};
        program.blocks.clear();
        program.post_order_blocks.clear();
        Graph(1, {});
        // 65520 words are 262080 bytes, which round up to 64 pages of 4096 bytes; the walker runs
        // over the table, so all of it has to exist.
        Pages pages{(reads * 4) / Pages::PageSize() + 1};
        PutPointer(user_data.data(), 0, pages.Page(0));
        const Value base = Base(Ud(0), Ud(1));
        U32 last;
        for (u32 i = 0; i < reads; ++i) {
            last = Read(base, At(0).Imm32(i));
        }
        info.user_data[0].user_data = user_data;
        // The pass is called directly inside ReportOf and not through RunPass, so the block order
        // is computed here first.
        ComputePostOrder();
        const std::string report =
            ReportOf([&] { FlattenExtendedUserdataPass(program, Shader::Profile{}); });
        if (reads == FreeSlots) {
            EXPECT_EQ(report, "<no report>");
            // The last slot fits in 16 bits, while the buffer's size of 0x10000 no longer does and
            // has to be kept in a wider type.
            EXPECT_EQ(Slot(last), 0xFFFFu);
            EXPECT_EQ(info.flat_buffer_size, 0x10000u);
        } else {
            EXPECT_EQ(report, "Assertion Failed!\nFlat buffer past 65535 words");
        }
    }
}

TEST_F(SrtWalkerTest, RefreshWithoutWalkerLiveDescriptorsAndTooMuchUserData) {
    std::array<u32, 17> words{};
    words[3] = 33;
    info.user_data[0].user_data = std::span<const u32>{words}.first(16);
    info.flat_buffer_size = 20;
    // 18 words of 7 against a size of 20: the refresh overwrites the first 16 with user data,
    // keeps words 16 and 17 and adds 18 and 19 as zeros.
    info.user_data[0].flat_user_data.assign(18, 7);
    info.RefreshFlatBuf();
    ASSERT_EQ(Flat().size(), 20u);
    EXPECT_EQ(Flat()[3], 33u);
    EXPECT_EQ(Flat()[17], 7u); // kept
    EXPECT_EQ(Flat()[19], 0u); // new
    // Live descriptors: the walker is not run (a walker that would crash proves it).
    static const u8 crash[] = {0x0F, 0x0B}; // ud2
    info.srt_walker = crash;
    info.live_descriptors = 1;
    info.RefreshFlatBuf();
    info.srt_walker = nullptr;
    // All 17 words this time, one more than the 16 that the flat buffer sets aside for user data.
    info.user_data[0].user_data = words;
    EXPECT_EQ(ReportOf([&] { info.RefreshFlatBuf(); }), "Assertion Failed!\n");
}

TEST_F(SrtWalkerTest, ShortUserDataLeavesNoStaleWordsForTheWalker) {
    // A root pointer left in words 14 and 15 by an earlier refresh with 16 words.
    Pages pages{1};
    pages.Page(0)[0] = 0x44;
    PutPointer(user_data.data(), 14, pages.Page(0));
    const U32 read = Read(Base(Ud(14), Ud(15)), At(0).Imm32(0u));
    Flatten();
    ASSERT_EQ(Flat()[Slot(read)], 0x44u);
    // Leaves words 14 and 15 uncovered. They have to be zeroed before the walker runs, since it
    // takes its root address from them.
    info.user_data[0].user_data = std::span<const u32>{user_data}.first(14);
    WalkerFaults::Watch(info.srt_walker, info.srt_walker_size);
    info.RefreshFlatBuf();
    EXPECT_EQ(Flat()[14], 0u);
    EXPECT_EQ(Flat()[15], 0u);
    // The walker met a null root, not the stale pointer.
    EXPECT_GT(WalkerFaults::count.load(), 0u);
    EXPECT_EQ(Flat()[Slot(read)], 0u);
}

TEST_F(SrtWalkerTest, UnreadableTableIsPatchedOnceAndRestoredWhenMemoryIsMappedThere) {
    // Page 0 holds the outer table, page 2 the inner one, and page 1 is the place for a mapping
    // that must not restore anything.
    Pages pages{3};
    u32* const outer = pages.Page(0);
    u32* const inner = pages.Page(2);
    inner[0] = 0x77;
    inner[1] = 0x78;
    outer[0] = 0x55;
    PutPointer(outer, 2, inner);
    PutPointer(user_data.data(), 0, outer);
    const Value base = Base(Ud(0), Ud(1));
    const U32 direct = Read(base, At(0).Imm32(0u));
    const U32 nested_base_lo = Read(base, At(0).Imm32(2u));
    const U32 nested_base_hi = Read(base, At(0).Imm32(3u));
    const U32 a = Read(Base(nested_base_lo, nested_base_hi), At(0).Imm32(0u));
    const U32 b = Read(Base(nested_base_lo, nested_base_hi), At(0).Imm32(1u));
    pages.Protect(2, PROT_NONE);
    LogCapture log;
    // Lines of this table's two load sites (other tests' walkers may report late).
    const auto reports = [&] {
        return log.Count(fmt::format("fault address {:#x}", reinterpret_cast<u64>(inner))) +
               log.Count(fmt::format("fault address {:#x}", reinterpret_cast<u64>(inner + 1)));
    };
    Flatten();
    EXPECT_EQ(Flat()[Slot(direct)], 0x55u);
    EXPECT_EQ(Flat()[Slot(a)], 0u);
    EXPECT_EQ(Flat()[Slot(b)], 0u);
    // Two load sites fault (the inner table's two words); each is patched and reported once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reports() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(reports(), 2u);
    const auto lines = Disassembly();
    // A patched load clears r10d instead of reading, and the store after it then writes 0 to the
    // slot.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "xor r10d, r10d"), 2);
    // The patched walker runs without a fault and keeps reading 0 while the table is
    // unreadable, and a mapping elsewhere leaves it so.
    WalkerFaults::Watch(info.srt_walker, info.srt_walker_size);
    info.RefreshFlatBuf();
    EXPECT_EQ(WalkerFaults::count.load(), 0u);
    EXPECT_EQ(Flat()[Slot(a)], 0u);
    Core::SrtWalkerMapWatch watch;
    watch.MapMemory(reinterpret_cast<VAddr>(pages.Page(1)), Pages::PageSize());
    info.RefreshFlatBuf();
    EXPECT_EQ(WalkerFaults::count.load(), 0u);
    EXPECT_EQ(Flat()[Slot(b)], 0u);
    // Once the table is readable and the memory observer hears of it, the walker reads the
    // real words again, without a fault.
    pages.Protect(2, PROT_READ);
    // The order matters: the page becomes readable first and the watch hears of it second, because
    // a load restored over an unreadable page would fault and be patched again.
    watch.ReprotectRange(reinterpret_cast<VAddr>(inner), Pages::PageSize(), true, false, false);
    info.RefreshFlatBuf();
    EXPECT_EQ(WalkerFaults::count.load(), 0u);
    EXPECT_EQ(Flat()[Slot(direct)], 0x55u);
    EXPECT_EQ(Flat()[Slot(a)], 0x77u);
    EXPECT_EQ(Flat()[Slot(b)], 0x78u);
    const auto restored = Disassembly();
    EXPECT_EQ(std::count(restored.begin(), restored.end(), "xor r10d, r10d"), 0);
    // Waits for a late third line, which would mean that a load was reported twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(reports(), 2u);
}

TEST_F(SrtWalkerTest, MappingTheOuterTableRestoresTheLoadsBelowItsClearedAddress) {
    Pages pages{2};
    u32* const outer = pages.Page(0);
    u32* const inner = pages.Page(1);
    inner[0] = 0x61;
    inner[1] = 0x62;
    outer[0] = 0x51;
    PutPointer(outer, 2, inner);
    PutPointer(user_data.data(), 0, outer);
    const Value base = Base(Ud(0), Ud(1));
    const U32 direct = Read(base, At(0).Imm32(0u));
    const Value nested = Base(Read(base, At(0).Imm32(2u)), Read(base, At(0).Imm32(3u)));
    const U32 a = Read(nested, At(0).Imm32(0u));
    const U32 b = Read(nested, At(0).Imm32(1u));
    // The outer table unreadable: its loads are patched, the inner table's address is cleared
    // and the inner loads fault near 0 and are patched too.
    pages.Protect(0, PROT_NONE);
    Flatten();
    EXPECT_EQ(Flat()[Slot(direct)], 0u);
    EXPECT_EQ(Flat()[Slot(a)], 0u);
    const auto patched = Disassembly();
    // The inner table's address is loaded into rdi, so its patched form clears rdi; the root
    // address comes from user data and needs no patch.
    EXPECT_EQ(std::count(patched.begin(), patched.end(), "xor rdi, rdi"), 1);
    pages.Protect(0, PROT_READ);
    // Only the outer range is named. The inner loads faulted near 0 and not at their real
    // addresses, so they have to come back together with the address load above them.
    Shader::IR::RestoreSrtWalkerLoads(reinterpret_cast<VAddr>(outer), Pages::PageSize());
    WalkerFaults::Watch(info.srt_walker, info.srt_walker_size);
    info.RefreshFlatBuf();
    EXPECT_EQ(WalkerFaults::count.load(), 0u);
    EXPECT_EQ(Flat()[Slot(direct)], 0x51u);
    EXPECT_EQ(Flat()[Slot(a)], 0x61u);
    EXPECT_EQ(Flat()[Slot(b)], 0x62u);
}

// The start-up attaches the walkers' map watch to the memory manager, and the renderer then
// attaches its own observer: a walker load patched after a bad pointer is restored once the
// game maps the memory it points at, and the renderer hears of that mapping first.
TEST_F(SrtWalkerTest, TheGamesMappingRestoresPatchedLoadsWithTheRendererAttached) {
    // Where the game's mappings are told to the observers (below 1 TiB), in the fake window.
    constexpr VAddr TableAddress = 0x2F0000000ULL;
    constexpr u64 GuestPage = 0x4000;
    // MAP_FIXED_NOREPLACE refuses to replace a mapping already there, and a kernel that does not
    // know the flag may pick another address; both end in the skip below, the second after an
    // unmap.
    void* const table = mmap(reinterpret_cast<void*>(TableAddress), GuestPage, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (table != reinterpret_cast<void*>(TableAddress)) {
        if (table != MAP_FAILED) {
            munmap(table, GuestPage);
        }
        GTEST_SKIP() << "the host has something at the table's address";
    }
    struct Unmap {
        void* at;
        ~Unmap() { munmap(at, GuestPage); }
    } const unmap{table};
    // The manager works on a fake host here; the real page is the one mapped above, and the test
    // opens it itself with mprotect.
    Core::MemoryManager memory{{.private_memory_size = 0x40000000},
                               std::make_unique<::Test::FakeHost>()};
    memory.SetupMemoryRegions(0x20000000, true, true);
    Core::SrtWalkerMapWatch watch;
    ::Test::RecordingObserver renderer;
    memory.SetObserver(&watch, Core::ObserverSlot::WalkerMapWatch);
    memory.SetObserver(&renderer);
    // The renderer's observer goes before the watch it outlives here; the watch last.
    struct Detach {
        Core::MemoryManager& memory;
        // Runs before the watch, the renderer and the manager are destroyed, since detach is
        // declared after them, so the manager never holds a dead observer.
        ~Detach() {
            memory.SetObserver(nullptr);
            memory.SetObserver(nullptr, Core::ObserverSlot::WalkerMapWatch);
        }
    } const detach{memory};

    PutPointer(user_data.data(), 0, table);
    const U32 a = Read(Base(Ud(0), Ud(1)), At(0).Imm32(0u));
    const U32 b = Read(Base(Ud(0), Ud(1)), At(0).Imm32(1u));
    Flatten();
    EXPECT_EQ(Flat()[Slot(a)], 0u);
    EXPECT_EQ(Flat()[Slot(b)], 0u);
    const auto patched = Disassembly();
    ASSERT_GE(std::count_if(patched.begin(), patched.end(),
                            [](const std::string& line) { return line.starts_with("xor "); }),
              1);
    // The memory exists before the game's mapping call returns; the patched loads still read 0
    // until the memory manager tells of it.
    ASSERT_EQ(mprotect(table, GuestPage, PROT_READ | PROT_WRITE), 0);
    static_cast<u32*>(table)[0] = 0x91;
    static_cast<u32*>(table)[1] = 0x92;
    // The page is readable now, but nobody has told the watch, so the walker still runs its
    // patched loads.
    info.RefreshFlatBuf();
    EXPECT_EQ(Flat()[Slot(a)], 0u);
    VAddr mapped = 0;
    ASSERT_EQ(memory.MapMemory(&mapped, TableAddress, GuestPage, Core::MemoryProt::CpuReadWrite,
                               Core::MemoryMapFlags::Fixed, Core::VMAType::Flexible, "table"),
              Core::VmmStatus::Ok);
    EXPECT_EQ(renderer.Of(::Test::RecordingObserver::Kind::Map),
              (std::vector<::Test::RecordingObserver::Event>{
                  {::Test::RecordingObserver::Kind::Map, TableAddress, GuestPage}}));
    WalkerFaults::Watch(info.srt_walker, info.srt_walker_size);
    info.RefreshFlatBuf();
    EXPECT_EQ(WalkerFaults::count.load(), 0u);
    EXPECT_EQ(Flat()[Slot(a)], 0x91u);
    EXPECT_EQ(Flat()[Slot(b)], 0x92u);
    const auto restored = Disassembly();
    EXPECT_EQ(std::count_if(restored.begin(), restored.end(),
                            [](const std::string& line) { return line.starts_with("xor "); }),
              0);
}

TEST_F(SrtWalkerTest, WalkersRunningOnEightThreadsWhileTheirLoadsArePatchedAndRestored) {
    Pages pages{2};
    for (u32 i = 0; i < 8; ++i) {
        pages.Page(1)[i] = 0x700 + i;
    }
    PutPointer(pages.Page(0), 0, pages.Page(1));
    PutPointer(user_data.data(), 0, pages.Page(0));
    const Value inner = Base(Read(Base(Ud(0), Ud(1)), At(0).Imm32(0u)),
                             Read(Base(Ud(0), Ud(1)), At(0).Imm32(1u)));
    std::vector<U32> reads;
    for (u32 i = 0; i < 8; ++i) {
        reads.push_back(Read(inner, At(0).Imm32(i)));
    }
    Flatten();
    std::vector<u16> slots;
    for (const U32& read : reads) {
        slots.push_back(static_cast<u16>(Slot(read)));
    }
    // Every run reads each word whole or 0, never anything else, and no thread runs a torn
    // instruction while the loads flip between their two forms.
    std::atomic<bool> stop{false};
    std::atomic<u32> wrong{0};
    std::atomic<u32> runs{0};
    std::vector<std::thread> threads;
    // Slot 0 is the main thread's, so the workers take 1 to 8. Each then fills its own flat
    // buffer, while the walker code and the tables are shared.
    for (u32 t = 1; t <= 8; ++t) {
        threads.emplace_back([&, t] {
            Shader::SetCurrentUserDataSlot(t);
            info.user_data[t].user_data = user_data;
            while (!stop.load()) {
                info.RefreshFlatBuf();
                for (u32 i = 0; i < slots.size(); ++i) {
                    const u32 word = info.user_data[t].flat_user_data[slots[i]];
                    // 0 is right while the page is closed or the load is still patched. Wrong
                    // words are counted here and checked after the join.
                    if (word != 0 && word != 0x700 + i) {
                        ++wrong;
                    }
                }
                ++runs;
            }
        });
    }
    // Even rounds close the inner page, odd rounds open it and restore the loads. Round 99 is odd,
    // so the page ends readable.
    for (int round = 0; round < 100; ++round) {
        pages.Protect(1, round % 2 == 0 ? PROT_NONE : PROT_READ);
        if (round % 2 != 0) {
            Shader::IR::RestoreSrtWalkerLoads(reinterpret_cast<VAddr>(pages.Page(1)),
                                              Pages::PageSize());
        }
        // 16 more runs are about two per thread, so that walkers run in both states; the deadline
        // keeps a stuck worker from holding the loop forever.
        const u32 target = runs.load() + 16;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (runs.load() < target && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
    // Readable and restored at the end: the real words.
    info.RefreshFlatBuf();
    EXPECT_EQ(Flat()[slots[5]], 0x705u);
}

TEST_F(SrtWalkerTest, CachedWalkerFaultingOnEightThreadsAtOnceIsPatchedOnce) {
    Pages pages{2};
    PutPointer(pages.Page(0), 0, pages.Page(1));
    PutPointer(user_data.data(), 0, pages.Page(0));
    std::vector<U32> reads;
    const Value inner = Base(Read(Base(Ud(0), Ud(1)), At(0).Imm32(0u)),
                             Read(Base(Ud(0), Ud(1)), At(0).Imm32(1u)));
    for (u32 i = 0; i < 24; ++i) {
        pages.Page(1)[i] = 0x300 + i;
        reads.push_back(Read(inner, At(0).Imm32(i)));
    }
    Flatten();
    ASSERT_EQ(Flat()[Slot(reads[5])], 0x305u);
    // The unpatched bytes, as the pipeline cache would bring them back; the inner table then
    // becomes unreadable.
    const u8* const copy = AppendSrtWalkerCode(info.srt_walker, info.srt_walker_size);
    pages.Protect(1, PROT_NONE);
    LogCapture log;
    // Counts the addresses reported exactly once; a word reported twice drops out and the total
    // stays below 24.
    const auto reported_sites = [&] {
        u32 sites = 0;
        for (u32 i = 0; i < reads.size(); ++i) {
            const auto line =
                fmt::format("fault address {:#x}", reinterpret_cast<u64>(pages.Page(1) + i));
            sites += log.Count(line) == 1 ? 1 : 0;
        }
        return sites;
    };
    WalkerFaults::Watch(copy, info.srt_walker_size);
    const auto run = [&](std::vector<u32>& flat) {
        // Filled with ones, so a 0 in a slot afterwards was written by the walker.
        flat.assign(info.flat_buffer_size, 0xFFFFFFFFu);
        reinterpret_cast<Shader::SrtWalker>(copy)(user_data.data(), flat.data());
    };
    std::vector<std::vector<u32>> flats(8);
    std::atomic<u32> ready{0};
    std::vector<std::thread> threads;
    for (std::vector<u32>& flat : flats) {
        threads.emplace_back([&] {
            // Each thread waits until all eight have started, which makes it likely that several
            // reach the same load before it is patched.
            ++ready;
            while (ready.load() < flats.size()) {
                std::this_thread::yield();
            }
            run(flat);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 24 is the floor, one fault per load; threads that meet a load before its patch is in place
    // add more.
    EXPECT_GE(WalkerFaults::count.load(), 24u);
    // One patch and one line per load, however many threads met it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reported_sites() < reads.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(reported_sites(), reads.size());
    for (const std::vector<u32>& flat : flats) {
        for (const U32& read : reads) {
            EXPECT_EQ(flat[Slot(read)], 0u);
        }
    }
    WalkerFaults::count = 0;
    run(flats[0]);
    EXPECT_EQ(WalkerFaults::count.load(), 0u);
    EXPECT_EQ(flats[0][Slot(reads[23])], 0u);
}

// The root address is not null but points at a closed page, so the walker's first load from the
// table is the one that faults.
TEST_F(SrtWalkerTest, UnmappedRootPointerReadsZero) {
    Pages pages{1};
    pages.Protect(0, PROT_NONE);
    PutPointer(user_data.data(), 0, pages.Page(0));
    const U32 read = Read(Base(Ud(0), Ud(1)), At(0).Imm32(3u));
    Flatten();
    EXPECT_EQ(Flat()[Slot(read)], 0u);
}

TEST_F(SrtWalkerTest, EightThreadsRunWalkersWhileOneIsAppended) {
    Pages pages{1};
    for (u32 i = 0; i < 64; ++i) {
        pages.Page(0)[i] = 0x900 + i;
    }
    PutPointer(user_data.data(), 0, pages.Page(0));
    const U32 read = Read(Base(Ud(0), Ud(1)), At(0).Imm32(5u));
    Flatten();
    const u16 slot = GetFlatbufOffset(*read.GetInst());
    // Nothing was patched in the run above, so these are the walker's plain bytes, copied out
    // before the threads start.
    const std::vector<u8> bytes(info.srt_walker, info.srt_walker + info.srt_walker_size);
    std::atomic<bool> stop{false};
    std::atomic<u32> wrong{0};
    std::atomic<u32> runs{0};
    std::vector<std::thread> threads;
    for (u32 t = 1; t <= 8; ++t) {
        threads.emplace_back([&, t] {
            Shader::SetCurrentUserDataSlot(t);
            info.user_data[t].user_data = user_data;
            while (!stop.load()) {
                info.RefreshFlatBuf();
                // The table stays readable throughout, so here even a 0 would be wrong.
                if (info.user_data[t].flat_user_data[slot] != 0x905) {
                    ++wrong;
                }
                ++runs;
            }
        });
    }
    // Appended copies run at their new address too.
    for (int i = 0; i < 200; ++i) {
        // Appends while the threads run their own walker, which must go on giving 0x905, and the
        // new copy has to work at once.
        const u8* const copy = AppendSrtWalkerCode(bytes.data(), bytes.size());
        std::vector<u32> flat(info.flat_buffer_size);
        reinterpret_cast<Shader::SrtWalker>(copy)(user_data.data(), flat.data());
        EXPECT_EQ(flat[slot], 0x905u);
    }
    // An average of 100 runs per thread, so the walkers get a fair number of runs even if the
    // threads started late.
    while (runs.load() < 800) {
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
}

} // namespace
} // namespace Test::IR
