// Native draws through their caves on the host CPU: a fake draw function in the image writes
// PM4 packets into a command buffer the way the game's does, and the tests look at what the
// hooks leave behind (hidden packets, markers, the ring) and at what the checks count.

#include "common/perf_counters.h"
#include "core/game_hooks/native_draws.h"
#include "core/platform/irq_controller.h"
#include "hook_fixture.h"
#include "render/amdgpu/liverpool.h"
#include "render/amdgpu/registers.h"
#include "support/cave_check.h"
#include "support/fake_gpu.h"
#include "support/fake_instanced_draw.h"
#include "support/hook_harness.h"
#include "support/pm4_builder.h"
#include "support/test_env.h"
#include <sys/mman.h>
#include <thread>
#include <xbyak/xbyak.h>

namespace Test {
namespace {

using namespace Core::NativeDraws;

constexpr u64 Entry = DrawEntry;
constexpr u64 EndSite = DrawEndSite;
constexpr u64 AfterEnd = DrawAfterEnd;

class NativeDrawsTest : public HookTest {
protected:
    NativeDrawsTest() {
        PlaceFakeInstancedDraw(image);
        buffer.assign(0x8000, 0);
        ResetBuffer();
        Common::Perf::FlipCount.store(100);
    }
    ~NativeDrawsTest() override {
        ResetForTesting();
        Common::Perf::FlipCount.store(0);
    }

    void Install(const char* stage, const char* check = nullptr) {
        ScopedEnv on("VANTOR_NATIVE_DRAWS", stage);
        ScopedEnv checking("VANTOR_NATIVE_DRAWS_CHECK",
                           check ? std::optional<std::string>(check) : std::nullopt);
        Common::ClearEnvSwitchCache();
        Core::NativeDraws::Install(image.Base(), image.Size());
    }
    void ResetBuffer(u64 skip = 0) {
        u8* const begin =
            buffer_begin != nullptr ? buffer_begin : reinterpret_cast<u8*>(buffer.data());
        call.SetBuffer(begin, buffer_begin != nullptr ? buffer_bytes : buffer.size() * 4, skip);
    }
    u8* WritePosition() const { return call.WritePosition(); }
    void Draw(u32 instances = 3) {
        call.Run(image, instances);
        EXPECT_EQ(writer.seen[1], reinterpret_cast<uintptr_t>(context.data()));
        EXPECT_EQ(writer.seen[2], 0x3333u) << "the game's function gets its arguments";
        EXPECT_EQ(writer.seen[3], instances);
    }

    /// A call's packets the way the engine writes them, with the NOP after the draw.
    static Pm4Builder PlainCall(bool trailing_nop = true) {
        Pm4Builder b;
        b.SetShReg(0x48, {0x11, 0x22});
        b.SetContextReg(0x18, {1, 2});
        b.IndexType(1);
        b.NumInstances(3);
        b.DrawIndex2(64, 0x12345600, 0x8, 36);
        if (trailing_nop) {
            b.Nop(3);
        }
        return b;
    }

    SyntheticImage image;
    DrawWriter writer;
    DrawCall call{writer};
    std::vector<u8>& context = call.context;
    std::vector<u32> buffer;
    u8* buffer_begin = nullptr; // another buffer than the vector, when set
    u64 buffer_bytes = 0;
};

TEST_F(NativeDrawsTest, TheSwitchChoosesTheSites) {
    const std::vector<u8> entry(image.At(Entry), image.At(Entry) + 6);
    const std::vector<u8> end(image.At(EndSite), image.At(EndSite) + 7);
    for (const char* off : {"0", "4", ""}) {
        Install(off);
        EXPECT_FALSE(IsInstalled()) << off;
    }
    image.At(Entry)[5] ^= 1;
    Install("2");
    EXPECT_FALSE(IsInstalled());
    EXPECT_TRUE(log.Contains("Native draws: the instanced draw is not at 0x43d480"));
    image.At(Entry)[5] ^= 1;
    EXPECT_EQ(std::memcmp(image.At(Entry), entry.data(), 6), 0);
    EXPECT_EQ(std::memcmp(image.At(EndSite), end.data(), 7), 0);

    Install("1");
    ASSERT_TRUE(IsInstalled());
    EXPECT_TRUE(CheckOn());
    EXPECT_FALSE(Step2On());
    EXPECT_EQ(image.At(Entry)[0], 0xE9);
    EXPECT_EQ(image.At(Entry)[5], 0x90);
    EXPECT_EQ(std::memcmp(image.At(EndSite), end.data(), 7), 0) << "only the entry";
    EXPECT_TRUE(log.Contains("Native draws: capturing the instanced draw at"));
    EXPECT_FALSE(log.Contains("(step 2)"));
}

TEST_F(NativeDrawsTest, AnEndNotAsExpectedLeavesCaptureOnly) {
    image.At(EndSite)[4] ^= 1;
    Install("3");
    ASSERT_TRUE(IsInstalled());
    EXPECT_FALSE(Step2On());
    EXPECT_FALSE(Step4cOn());
    EXPECT_TRUE(log.Contains("Native draws: the draw's end not hooked, step 2 off"));
}

// Run on the host CPU, the installed end cave and one of each way of keeping the vector state
// the host has.
TEST_F(NativeDrawsTest, TheEndCaveKeepsEveryRegisterTheFlagsAndTheRedZone) {
    Install("2");
    ASSERT_TRUE(Step2On());
    HookHarness harness;
    image.PlaceJump(AfterEnd, harness.Exit());
    CpuState in;
    for (u32 reg = 0; reg < 16; ++reg) {
        in.gpr[reg] = 0x1010101010101010ull * (reg + 1);
        in.xmm[reg] = {reg, reg * 3, reg * 5, 0xFFFF0000u + reg};
    }
    in.gpr[CpuState::Rsp] = 0;
    in.gpr[CpuState::R12] = reinterpret_cast<uintptr_t>(context.data() + 8);
    in.rflags = 0x8D5;
    u8* const rsp = harness.DefaultRsp();
    std::array<u8, 128> red_zone;
    for (u32 i = 0; i < red_zone.size(); ++i) {
        red_zone[i] = static_cast<u8>(i * 7);
    }
    const auto check = [&](const char* name, const u8* start) {
        SCOPED_TRACE(name);
        std::memcpy(rsp - 128, red_zone.data(), red_zone.size());
        const CpuState out = harness.Run(start, in);
        for (u32 reg = 0; reg < 16; ++reg) {
            if (reg == CpuState::Rax || reg == CpuState::Rsp) {
                continue;
            }
            EXPECT_EQ(out.gpr[reg], in.gpr[reg]) << "register " << reg;
            EXPECT_EQ(out.xmm[reg], in.xmm[reg]) << "xmm" << reg;
        }
        EXPECT_EQ(out.gpr[CpuState::Rax], DrawLoadedValue) << "the replaced load";
        EXPECT_EQ(out.rflags & HookHarness::ArithmeticFlags, in.rflags);
        EXPECT_EQ(std::memcmp(rsp - 128, red_zone.data(), red_zone.size()), 0);
    };
    check("installed", image.At(EndSite));
    u8* const piece = Core::GameHooks::TakeTrampoline(image.At(EndSite), 256);
    ASSERT_NE(piece, nullptr);
    for (const VectorSave save : HostVectorSaves()) {
        ExitCave cave(piece, 256, reinterpret_cast<const void*>(&OnDrawMade),
                      reinterpret_cast<const u64*>(image.At(DrawLoadedWord)), image.At(AfterEnd),
                      save);
        check(save.form == VectorSave::Form::Xsavec  ? "xsavec"
              : save.form == VectorSave::Form::Xsave ? "xsave"
                                                     : "fxsave",
              piece);
    }
}

// Decoded, each cave gives back every register that is live where it sits and that its call
// may change: at the function's entry the argument registers (the census's cave, the same
// code with the return address as its third argument, too), mid-function everything but the
// rax of the replaced load.
TEST_F(NativeDrawsTest, TheCavesKeepEveryLiveRegisterTheirCallMayChange) {
    u8* const piece = Core::GameHooks::TakeTrampoline(image.At(Entry), 1024);
    ASSERT_NE(piece, nullptr);
    const u8* const resume = image.At(Entry + 6);
    // Free at a function's entry: the flags, the x87 and MXCSR status and xmm8 to xmm15; the
    // game's prologue then sets rbp and pushes two words.
    std::set<std::string> free_at_entry{"flags", "x87", "rbp"};
    for (int i = 8; i < 16; ++i) {
        free_at_entry.insert("xmm" + std::to_string(i));
    }
    using Third = Core::GameHooks::PrologueCallCave::Third;
    for (const Third third : {Third::Argument, Third::ReturnAddress}) {
        SCOPED_TRACE(third == Third::Argument ? "native draws" : "census");
        Core::GameHooks::PrologueCallCave cave(
            piece, 256, reinterpret_cast<const void*>(&OnDrawEntry), resume, third);
        const CaveFacts facts = DecodeCave(piece, cave.getSize());
        EXPECT_TRUE(facts.decoded);
        EXPECT_TRUE(facts.calls);
        EXPECT_EQ(facts.changed, free_at_entry);
        EXPECT_EQ(facts.exit_depths, std::vector<s64>{16});
        EXPECT_EQ(facts.exits, std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(resume)});
        const std::vector<std::string> prologue(facts.listing.end() - 4, facts.listing.end() - 1);
        EXPECT_EQ(prologue, (std::vector<std::string>{"push rbp", "mov rbp, rsp", "push r15"}));
        EXPECT_EQ(facts.Lists("mov rdx, [rsp+0xC8]"), third == Third::ReturnAddress);
    }
    const u8* const after = image.At(AfterEnd);
    const auto* loaded = reinterpret_cast<const u64*>(image.At(DrawLoadedWord));
    for (const VectorSave save : HostVectorSaves())
        for (const void* quick :
             {static_cast<const void*>(nullptr), reinterpret_cast<const void*>(&OnKeptDrawMade)}) {
            const char* const form = save.form == VectorSave::Form::Xsavec  ? "xsavec64 [rsp]"
                                     : save.form == VectorSave::Form::Xsave ? "xsave64 [rsp]"
                                                                            : "fxsave64 [rsp]";
            SCOPED_TRACE(form);
            SCOPED_TRACE(quick != nullptr ? "with the kept path" : "the full path alone");
            ExitCave cave(piece + 256, 512, reinterpret_cast<const void*>(&OnDrawMade), loaded,
                          after, save, quick);
            const CaveFacts facts = DecodeCave(piece + 256, cave.getSize());
            EXPECT_TRUE(facts.decoded);
            EXPECT_TRUE(facts.calls);
            // Past the kept path's way out the vector state is as any call may leave it; that its
            // code leaves it alone is checked on the compiled function itself.
            std::set<std::string> changed;
            for (const auto& reg : facts.changed) {
                if (quick == nullptr || (reg != "x87" && !reg.starts_with("xmm"))) {
                    changed.insert(reg);
                }
            }
            EXPECT_EQ(changed, std::set<std::string>{"rax"});
            EXPECT_TRUE(facts.balanced);
            EXPECT_EQ(facts.listing.front(), "lea rsp, [rsp-0x80]") << "over the red zone first";
            EXPECT_TRUE(facts.Lists(form));
            EXPECT_TRUE(facts.Lists("mov rdi, r12"));
            EXPECT_EQ(facts.listing[facts.listing.size() - 2], "mov rax, [rax]");
            EXPECT_EQ(facts.exits, std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(after)});
        }
}

// The kept path runs without a save of the vector state: its compiled code may use no vector,
// x87 or MMX register and call nothing (a library call could use any of them).
TEST(NativeDrawsCodeTest, TheKeptPathUsesOnlyGeneralRegistersAndCallsNothing) {
    const FunctionFacts kept = DecodeFunction(reinterpret_cast<const void*>(&OnKeptDrawMade));
    EXPECT_TRUE(kept.decoded);
    EXPECT_GT(kept.listing.size(), 30u) << "the function's own code";
    EXPECT_EQ(kept.vector_uses, std::vector<std::string>{});
    EXPECT_EQ(kept.calls, std::vector<std::string>{});
    // The same reading finds the calls of the full path.
    EXPECT_FALSE(DecodeFunction(reinterpret_cast<const void*>(&OnDrawMade)).calls.empty());
}

// What a call through the end cave finds in and leaves in the vector state.
struct VectorState {
    alignas(32) u8 ymm[16][32];
    double st[2];
    u16 control;
    u32 mxcsr;
};

// Loads the state from in, enters the end cave with r12 the command buffer, and, where the cave
// goes on in the game's function, stores the state into out and returns.
class VectorStateRun : public Xbyak::CodeGenerator {
public:
    VectorStateRun(VectorState* in, VectorState* out, u8* command_buffer)
        : Xbyak::CodeGenerator(4096) {
        using namespace Xbyak::util;
        push(rbx);
        push(rbp);
        push(r12);
        push(r13);
        push(r14);
        push(r15);
        mov(rbx, reinterpret_cast<uintptr_t>(in));
        for (int i = 0; i < 16; ++i) {
            vmovdqu(Xbyak::Ymm(i), yword[rbx + offsetof(VectorState, ymm) + 32 * i]);
        }
        fninit();
        fldcw(word[rbx + offsetof(VectorState, control)]);
        fld(qword[rbx + offsetof(VectorState, st) + 8]);
        fld(qword[rbx + offsetof(VectorState, st)]);
        ldmxcsr(dword[rbx + offsetof(VectorState, mxcsr)]);
        mov(rbx, reinterpret_cast<uintptr_t>(out));
        mov(r12, reinterpret_cast<uintptr_t>(command_buffer));
        mov(rax, ptr[rip + cave]);
        jmp(rax);
        L(back);
        for (int i = 0; i < 16; ++i) {
            vmovdqu(yword[rbx + offsetof(VectorState, ymm) + 32 * i], Xbyak::Ymm(i));
        }
        fnstcw(word[rbx + offsetof(VectorState, control)]);
        fstp(qword[rbx + offsetof(VectorState, st)]);
        fstp(qword[rbx + offsetof(VectorState, st) + 8]);
        stmxcsr(dword[rbx + offsetof(VectorState, mxcsr)]);
        // The host's own state back.
        fninit();
        mov(dword[rsp - 4], 0x1F80);
        ldmxcsr(dword[rsp - 4]);
        vzeroupper();
        pop(r15);
        pop(r14);
        pop(r13);
        pop(r12);
        pop(rbp);
        pop(rbx);
        ret();
        align(8);
        L(cave);
        dq(0);
        ready();
    }
    const u8* Back() const { return back.getAddress(); }
    void SetCave(const u8* entry) { std::memcpy(const_cast<u8*>(cave.getAddress()), &entry, 8); }

private:
    Xbyak::Label back;
    Xbyak::Label cave;
};

// A call whose layout the thread kept goes the kept path, any other call the full one; both
// leave ymm0 to ymm15, the x87 control word and stack and MXCSR as they found them.
TEST_F(NativeDrawsTest, TheKeptPathAndTheFullPathKeepTheVectorState) {
    Install("2");
    const Pm4Builder plain = PlainCall();
    writer.words = plain.Words();
    Draw();
    ASSERT_EQ(ThreadWalksForTesting(), 1u);
    ASSERT_EQ(ThreadKeptDrawsForTesting(), 0u) << "a new layout goes the full path";

    VectorState in{};
    for (u32 r = 0; r < 16; ++r) {
        for (u32 b = 0; b < 32; ++b) {
            in.ymm[r][b] = static_cast<u8>(r * 32 + b + 1);
        }
    }
    in.st[0] = 1.0 / 3.0;
    in.st[1] = -12345.5;
    in.control = 0x0C7F; // round toward zero, 24-bit precision
    in.mxcsr = 0xFFC0;   // flush to zero, denormals are zero, round toward zero, all masked
    VectorState out{};
    VectorStateRun run(&in, &out, context.data() + 8);
    u8* const piece = Core::GameHooks::TakeTrampoline(image.At(EndSite), 512);
    ASSERT_NE(piece, nullptr);
    ExitCave cave(piece, 512, reinterpret_cast<const void*>(&OnDrawMade),
                  reinterpret_cast<const u64*>(image.At(DrawLoadedWord)), run.Back(),
                  HostVectorSaves().front(), reinterpret_cast<const void*>(&OnKeptDrawMade));
    run.SetCave(piece);

    const struct {
        const char* name;
        Pm4Builder packets;
        bool kept;
        bool made;
    } cases[] = {
        {"the kept layout, other values", PlainCall(), true, true},
        {"a changed layout",
         Pm4Builder{}
             .SetShReg(0x48, {0x11, 0x22})
             .SetContextReg(0x17, {1, 2})
             .IndexType(1)
             .NumInstances(3)
             .DrawIndex2(64, 0x12345600, 0x8, 36)
             .Nop(3),
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 walks = ThreadWalksForTesting();
        const u64 kept = ThreadKeptDrawsForTesting();
        ResetBuffer();
        u8* const start = WritePosition();
        OnDrawEntry(call.draw_state.data(), context.data(), 0, 5,
                    reinterpret_cast<const u8*>(call.values.data()));
        std::vector<u32> words = c.packets.Words();
        words[3] = 0x99; // a payload of the call's own
        std::memcpy(start, words.data(), words.size() * 4);
        u8* const end = start + words.size() * 4;
        std::memcpy(context.data() + 0x18, &end, 8);
        out = {};
        run.getCode<void (*)()>()();
        EXPECT_EQ(ThreadKeptDrawsForTesting(), kept + (c.kept ? 1 : 0));
        EXPECT_EQ(ThreadWalksForTesting(), walks + (c.kept ? 0 : 1));
        const u32* const made = reinterpret_cast<const u32*>(start);
        const u32 nop = static_cast<u32>(words.size()) - 4;
        EXPECT_EQ(made[nop + 1] == MarkerNativeDraw, c.made);
        EXPECT_EQ(made[3], 0x99u);
        EXPECT_EQ(std::memcmp(out.ymm, in.ymm, sizeof(in.ymm)), 0) << "ymm0 to ymm15";
        EXPECT_EQ(out.st[0], in.st[0]);
        EXPECT_EQ(out.st[1], in.st[1]);
        EXPECT_EQ(out.control, in.control);
        EXPECT_EQ(out.mxcsr, in.mxcsr);
    }
}

TEST_F(NativeDrawsTest, ACallOfTakenPacketsBecomesHiddenPacketsAndAMarker) {
    Install("2", "1");
    ASSERT_TRUE(Step2On());
    const Pm4Builder plain = PlainCall();
    writer.words = plain.Words();
    const u8* const start = WritePosition();
    Draw();
    const u32* words = reinterpret_cast<const u32*>(start);
    const std::vector<u32>& w = plain.Words();
    // Each taken packet keeps its payload and its header's upper half; the NOP after the draw
    // names the first one.
    constexpr u32 Kinds[] = {0, 1, 3, 4, 8};
    u32 at = 0;
    for (u32 kind : Kinds) {
        EXPECT_EQ(words[at], (w[at] & 0xFFFF0000u) | 0x1080u | (kind << 3)) << "kind " << kind;
        at += ((w[at] >> 16) & 0x3FFF) + 2;
    }
    EXPECT_EQ(words[at], w[at]) << "the NOP keeps its header";
    EXPECT_EQ(words[at + 1], MarkerNativeDraw);
    EXPECT_EQ(u64{words[at + 2]} | u64{words[at + 3]} << 32, reinterpret_cast<uintptr_t>(start));
    Report();
    EXPECT_TRUE(log.Contains("Native draws (10 s): 1 made into markers, 0 left as written (A/B), "
                             "0 not contiguous, 0 with packets not taken"));
    EXPECT_TRUE(log.Contains("VS PGM_LO 1/0/0, VS PGM_HI 1/0/0, VS RSRC1 0/0/1"));
    EXPECT_TRUE(log.Contains("instances 1/0/0, index address 1/0/0, index count 1/0/0"));
    EXPECT_TRUE(log.Contains("Native draws (10 s): 1 instanced draws captured"));
}

TEST_F(NativeDrawsTest, PacketsThatCannotBeTakenStayAsWrittenAndAreCountedByReason) {
    struct Case {
        const char* name;
        Pm4Builder packets;
        const char* counted;
    };
    std::vector<Case> cases;
    cases.push_back({"depth registers",
                     Pm4Builder{}.SetContextReg(0x17, {1, 2}).DrawIndex2(64, 0, 0, 3).Nop(3),
                     "0x100: 1"});
    cases.push_back({"no NOP after the draw", PlainCall(false), "0x104: 1"});
    cases.push_back({"driver payload",
                     Pm4Builder{}.Type3(Pm4Op::SetShReg, {0x68750001, 0}).DrawIndex2(64, 0, 0, 3),
                     "0x101: 1"});
    cases.push_back({"not a packet", Pm4Builder{}.Raw(0x1234).Raw(0).Raw(0).Raw(0), "0x102: 1"});
    cases.push_back({"past the end",
                     Pm4Builder{}.Nop(2).Raw(Type3Header(Pm4Op::SetShReg, 9)).Raw(0x48),
                     "0x103: 1"});
    cases.push_back({"other opcode",
                     Pm4Builder{}.WriteData(0x1000, {1}).DrawIndex2(64, 0, 0, 3).Nop(3),
                     "0x37: 1"});
    cases.push_back(
        {"short draw", Pm4Builder{}.Type3(Pm4Op::DrawIndex2, {64, 0, 0, 3}).Nop(3), "0x27: 1"});
    Install("2");
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        ResetBuffer();
        writer.words = c.packets.Words();
        const u8* const start = WritePosition();
        Draw();
        EXPECT_EQ(std::memcmp(start, c.packets.Words().data(), c.packets.Size() * 4), 0);
        Report();
        EXPECT_TRUE(log.Contains("0 made into markers, 0 left as written (A/B), 0 not "
                                 "contiguous, 1 with packets not taken"));
        EXPECT_TRUE(log.Contains(std::string("Native draws: not taken, by opcode: ") + c.counted));
    }
    log.Clear();
    ResetBuffer();
    writer.words = {Type3Header(Pm4Op::Nop, 1), 0}; // 8 bytes
    Draw();
    Report();
    EXPECT_TRUE(log.Contains("0 made into markers, 0 left as written (A/B), 1 not contiguous"));
}

TEST_F(NativeDrawsTest, ALayoutIsClassifiedOnceAndAgainWhenItChangesInPlace) {
    Install("2");
    // Each call's words at the buffer's start; true when it was made into a marker.
    const auto draw = [&](const Pm4Builder& packets, u32 instances = 3) {
        ResetBuffer();
        writer.words = packets.Words();
        const u8* const start = WritePosition();
        Draw(instances);
        const u32* words = reinterpret_cast<const u32*>(start);
        const u32 nop = static_cast<u32>(packets.Size()) - 4;
        return words[nop + 1] == MarkerNativeDraw &&
               (u64{words[nop + 2]} | u64{words[nop + 3]} << 32) ==
                   reinterpret_cast<uintptr_t>(start);
    };
    const auto header_at = [&](u32 at) { return reinterpret_cast<const u32*>(buffer.data())[at]; };
    const auto call_with = [](u32 context_reg, bool instances_packet, u32 instances) {
        Pm4Builder b;
        b.SetShReg(0x48, {instances * 0x10, 0x22});
        b.SetContextReg(context_reg, {1, 2});
        b.IndexType(1);
        if (instances_packet) {
            b.NumInstances(instances);
        } else {
            b.Type3(Pm4Op::Nop, {0}); // the same two dwords
        }
        b.DrawIndex2(64, 0x12345600 + instances * 0x100, 0x8, 36);
        b.Nop(3);
        return b;
    };
    const u32 instances_at = 4 + 4 + 2; // after the SH, context and index-type packets

    EXPECT_TRUE(draw(call_with(0x18, true, 3)));
    EXPECT_EQ(ThreadWalksForTesting(), 1u);
    // Other values in the same layout: no walk, the same hidden packets and marker.
    EXPECT_TRUE(draw(call_with(0x18, true, 5), 5));
    EXPECT_EQ(ThreadWalksForTesting(), 1u);
    EXPECT_EQ(ThreadKeptDrawsForTesting(), 1u) << "made on the kept path";
    EXPECT_EQ(header_at(instances_at),
              (Type3Header(Pm4Op::NumInstances, 1) & 0xFFFF0000u) | 0x1080u | (4u << 3));
    EXPECT_EQ(header_at(instances_at + 1), 5u) << "payloads are the call's own";

    // Changed in place, the size and the first packet kept: each is classified again.
    const struct {
        const char* name;
        Pm4Builder packets;
        bool made;
    } changed[] = {
        {"a register offset now in the depth registers", call_with(0x17, true, 3), false},
        {"a packet now a NOP", call_with(0x18, false, 3), true},
    };
    u64 walks = ThreadWalksForTesting();
    for (const auto& c : changed) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(draw(c.packets), c.made);
        EXPECT_EQ(ThreadWalksForTesting(), ++walks);
        if (!c.made) {
            EXPECT_EQ(std::memcmp(buffer.data(), c.packets.Words().data(), c.packets.Size() * 4), 0)
                << "left as written";
        }
    }
    EXPECT_EQ(header_at(instances_at), Type3Header(Pm4Op::Nop, 1)) << "a NOP stays a NOP";
    // Kept in its turn: drawn again without a walk.
    EXPECT_TRUE(draw(call_with(0x18, false, 3)));
    EXPECT_EQ(ThreadWalksForTesting(), walks);
    EXPECT_EQ(header_at(instances_at), Type3Header(Pm4Op::Nop, 1));
    Report();
    EXPECT_TRUE(log.Contains("4 made into markers, 0 left as written (A/B), 0 not contiguous, "
                             "1 with packets not taken"));
    EXPECT_TRUE(log.Contains("Native draws: not taken, by opcode: 0x100: 1"));
}

class NativeDrawsRingTest : public NativeDrawsTest {
protected:
    NativeDrawsRingTest() {
        void* mapped = mmap(nullptr, RingSize, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        EXPECT_NE(mapped, MAP_FAILED);
        g_ring = static_cast<u8*>(mapped);
        SetRingMapperForTesting([] { return reinterpret_cast<VAddr>(g_ring); });
        Install("3");
        EXPECT_TRUE(Step4cOn());
    }
    ~NativeDrawsRingTest() override {
        ResetForTesting();
        munmap(g_ring, RingSize);
        g_ring = nullptr;
    }

    /// A call of bytes bytes (a big NOP, the instances and the draw).
    static std::vector<u32> CallOf(u32 bytes) {
        Pm4Builder b;
        b.Nop(bytes / 4 - 8 - 1);
        b.NumInstances(3);
        b.DrawIndex2(64, 0x12345600, 0x8, 36);
        EXPECT_EQ(b.Size() * 4, bytes);
        return b.Words();
    }
    std::array<u32, 5> MarkerAt(const u8* at) const {
        std::array<u32, 5> marker;
        std::memcpy(marker.data(), at, sizeof(marker));
        return marker;
    }

    static inline u8* g_ring = nullptr;
};

TEST_F(NativeDrawsRingTest, ACallGoesToTheRingAndLeavesATwentyByteMarker) {
    writer.words = CallOf(5000);
    const u8* const saved = WritePosition();
    const u8* const end_before = reinterpret_cast<u8*>(buffer.data()) + buffer.size() * 4;
    Draw();
    const u64 ring = reinterpret_cast<uintptr_t>(g_ring);
    EXPECT_EQ(RingBase(), ring);
    EXPECT_TRUE(log.Contains("Native draws: ring of 96 MB at"));
    EXPECT_EQ(MarkerAt(saved),
              (std::array<u32, 5>{0xC0031000u, MarkerNativeDraw, static_cast<u32>(ring),
                                  static_cast<u32>(ring >> 32), 0}));
    EXPECT_EQ(WritePosition(), saved + 20);
    EXPECT_EQ(call.EndPointer(), end_before) << "the buffer's own end again";
    const u32* in_ring = reinterpret_cast<const u32*>(g_ring);
    EXPECT_EQ(in_ring[0], writer.words[0]) << "the NOP stays";
    EXPECT_EQ(in_ring[1242] & 0xFFFF, 0x1080u | (4u << 3)) << "instances, hidden";
    EXPECT_EQ(ThreadWindowForTesting().offset, 5120u);

    // A call that took memory from the end of its chunk is left as written and takes a whole
    // chunk of the window.
    writer.move_end = true;
    writer.words = CallOf(400);
    const u8* const second = WritePosition();
    Draw();
    const u64 p = ring + 5120;
    EXPECT_EQ(MarkerAt(second),
              (std::array<u32, 5>{0xC0031000u, MarkerAsWritten, static_cast<u32>(p),
                                  static_cast<u32>(p >> 32), 100}));
    EXPECT_EQ(ThreadWindowForTesting().offset, 5120u + 65536u);
}

TEST_F(NativeDrawsRingTest, AFullWindowWaitsFourFlipsAfterItsLastUse) {
    writer.move_end = true;
    writer.words = CallOf(400);
    for (int i = 0; i < 128; ++i) {
        ResetBuffer();
        Common::Perf::FlipCount.store(100 + i / 64); // the window fills over two flips
        Draw();
    }
    EXPECT_EQ(ThreadWindowForTesting().offset, 0x800000u);
    EXPECT_EQ(ThreadWindowForTesting().last_use_flip, 101u);
    writer.move_end = false;
    for (u64 flip : {101, 104}) {
        Common::Perf::FlipCount.store(flip);
        ResetBuffer();
        const u8* const saved = WritePosition();
        Draw();
        EXPECT_EQ(std::memcmp(saved, writer.words.data(), 16), 0)
            << "written in place until four flips after the window's last use";
    }
    Common::Perf::FlipCount.store(105);
    ResetBuffer();
    const u8* const saved = WritePosition();
    Draw();
    EXPECT_EQ(MarkerAt(saved)[1], MarkerNativeDraw);
    EXPECT_EQ(ThreadWindowForTesting().offset, 512u);
}

TEST_F(NativeDrawsRingTest, TheThirteenthThreadNeverRedirects) {
    writer.words = CallOf(400);
    for (int thread = 0; thread < 13; ++thread) {
        ResetBuffer();
        const u8* const saved = WritePosition();
        std::array<u32, 5> marker{};
        WindowView window{};
        std::thread([&] {
            Draw();
            window = ThreadWindowForTesting();
            std::memcpy(marker.data(), saved, sizeof(marker));
        }).join();
        if (thread < 12) {
            EXPECT_EQ(window.slot, thread);
            const u64 p = reinterpret_cast<uintptr_t>(g_ring) + u64(thread) * WindowSize;
            EXPECT_EQ(marker[2], static_cast<u32>(p));
        } else {
            EXPECT_EQ(marker[0], writer.words[0]) << "the thirteenth writes in place";
        }
    }
}

// The command processor's view of native draws, as the program wires it.
class ForwardingHooks final : public AmdGpu::GpuHooks {
public:
    bool NativeDrawsInstalled() const override { return IsInstalled(); }
    VAddr NativeDrawRingBase() const override { return RingBase(); }
    bool NativeDrawCheckEnabled() const override { return CheckOn(); }
    void CheckNativeDraw(const u32* packet, u64 index_base, u32 index_count, u32 instance_count,
                         VAddr vs_address, VAddr ps_address) override {
        CheckDraw(reinterpret_cast<VAddr>(packet), index_base, index_count, instance_count,
                  vs_address, ps_address);
    }
    void OnNativeDrawMade() override { NoteNativeDrawMade(); }
};

// Runs a stream through a command processor of its own and its recording renderer.
struct GpuRun {
    explicit GpuRun(FakeGuestMemory& memory, AmdGpu::GpuHooks* hooks)
        : gpu(memory, AmdGpu::LiverpoolConfig{}, irq, hooks) {
        for (u32 id : {8u, 9u, 64u, 1u, 5u}) {
            irq.Register(
                static_cast<Platform::InterruptId>(id), [](Platform::InterruptId) {}, 0x7E57);
        }
        gpu.BindRasterizer(&rasterizer);
    }
    ~GpuRun() { gpu.BindRasterizer(nullptr); }
    bool Run(std::span<const u32> words) {
        if (!gpu.SubmitGraphics(words, {})) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (gpu.NumPendingSubmissions() != 0 || gpu.NumPendingCommands() != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
        return true;
    }
    Platform::IrqController irq;
    FakeRasterizer rasterizer{false};
    AmdGpu::Liverpool gpu;
};

TEST_F(NativeDrawsTest, TheCommandProcessorDrawsTheMarkedCallAsThePlainOne) {
    FakeGuestMemory memory(1_MB);
    buffer_bytes = 0x10000;
    buffer_begin = reinterpret_cast<u8*>(memory.Alloc(buffer_bytes));
    ResetBuffer();
    Install("2", "1");
    Pm4Builder plain;
    plain.SetShReg(0x08, {0xA1, 0xA2}); // the pixel shader, as the engine has it
    const Pm4Builder call = PlainCall();
    for (const u32 word : call.Words()) {
        plain.Raw(word);
    }
    writer.words = plain.Words();
    const u8* const start = WritePosition();
    Draw();
    const std::span<const u32> hooked(reinterpret_cast<const u32*>(start), plain.Size());
    ASSERT_NE(hooked[0], plain.Words()[0]) << "made into hidden packets";

    GpuRun as_written(memory, nullptr);
    ASSERT_TRUE(as_written.Run(memory.Place(plain.Words())));
    ForwardingHooks hooks;
    GpuRun marked(memory, &hooks);
    ASSERT_TRUE(marked.Run(hooked));
    EXPECT_EQ(marked.rasterizer.Calls(), as_written.rasterizer.Calls());
    EXPECT_EQ(marked.rasterizer.Count("Draw(true,0)"), 1u);
    for (u32 reg = 0; reg < AmdGpu::Regs::NumRegs; ++reg) {
        EXPECT_EQ(marked.gpu.regs.reg[reg], as_written.gpu.regs.reg[reg]) << std::hex << reg;
    }
    Report();
    EXPECT_TRUE(log.Contains("1 matched a capture")) << "the check met the draw in the buffer";
    EXPECT_TRUE(log.Contains("1 made into markers") && log.Contains("1 native draws made"));
}

TEST_F(NativeDrawsTest, TheCheckFindsTheCaptureBeforeADecodedDrawWithinItsReach) {
    Install("1");
    writer.words = PlainCall().Words();
    const u64 w = reinterpret_cast<uintptr_t>(WritePosition());
    const u64 index = 0x812345600;
    const u64 vs_address = u64{0x11} << 8 | u64{0x22} << 40;
    const u64 ps_address = u64{0xA1} << 8 | u64{0xA2} << 40;
    Draw(0);
    CheckDraw(w + 8193, index, 36, 1, vs_address, ps_address);
    CheckDraw(w - 4, index, 36, 1, vs_address, ps_address);
    CheckDraw(w + 8192, index + 0x100, 36, 1, vs_address, ps_address);
    CheckDraw(w + 8192, index, 36, 1, vs_address, ps_address); // instances 0 and 1 agree
    CheckDraw(w + 8192, index, 36, 1, vs_address, ps_address); // the capture was used
    ResetBuffer();
    Draw(2);
    CheckDraw(w + 4, index, 35, 1, vs_address, 0);
    Report();
    EXPECT_TRUE(log.Contains(
        "Native draws (10 s): 2 instanced draws captured; of 6 indexed draws decoded, 1 matched a "
        "capture and 1 found one with something different (index count 1, instances 1, VS 0, PS "
        "1), 1 had another index buffer than the capture before them; 0 captures dropped "
        "unmatched, 0 waiting"));
    EXPECT_FALSE(log.Contains("made into markers")) << "no step 2";
}

TEST_F(NativeDrawsTest, TheOldestOfTooManyUnmatchedCapturesIsDropped) {
    Install("1");
    u8* const begin = reinterpret_cast<u8*>(buffer.data());
    for (u64 i = 0; i <= 65536; ++i) {
        u8* const write = begin + 4 * (i % 4096) + (i / 4096) * 0x10000;
        std::memcpy(context.data() + 0x18, &write, 8);
        OnDrawEntry(call.draw_state.data(), context.data(), 0, 1, call.values.data());
    }
    Report();
    EXPECT_TRUE(log.Contains("65537 instanced draws captured"));
    EXPECT_TRUE(log.Contains("1 captures dropped unmatched, 65536 waiting"));
}

} // namespace
} // namespace Test
