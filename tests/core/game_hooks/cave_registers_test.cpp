// Every other cave decoded: what may leave it changed (written by it, or free for what it
// calls to change, and not brought back), that its stack is where it should be at each way
// out, where it goes, and that the game's replaced instructions are in it. The mouse aim,
// jitter, pad motion and native draws caves have theirs beside their other tests.

#include "core/game_hooks/game_waits.h"
#include "core/game_hooks/movie_hook.h"
#include "core/game_hooks/native_shadows.h"
#include "core/game_hooks/script_hooks.h"
#include "support/cave_check.h"
#include "support/synthetic_image.h"
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace Test {
namespace {

// What a call may change at a function's entry that no one there relies on.
std::set<std::string> WithCallScratch(std::set<std::string> regs) {
    regs.insert("x87");
    for (int i = 8; i < 16; ++i) {
        regs.insert("xmm" + std::to_string(i));
    }
    return regs;
}

TEST(CaveRegistersTest, EachCaveLeavesOnlyItsRegistersChangedAndEndsWhereItShould) {
    SyntheticImage image;
    u8* const space = Core::GameHooks::TakeTrampoline(image.At(0x100000), 8 * 1024);
    ASSERT_NE(space, nullptr);
    const u8* const resume = image.At(0x100006);
    const uintptr_t back = reinterpret_cast<uintptr_t>(resume);
    auto movie = std::make_unique<Core::CutsceneSkip::MovieMailbox>();
    auto script = std::make_unique<Core::GameUi::ScriptMailbox>();
    auto trace = std::make_unique<Core::GameUi::TraceHeader>();
    auto texts = std::make_unique<Core::GameUi::TextTable>();
    u32 counters[8] = {};
    const std::atomic<bool> off_window{false};
    const std::vector<std::string> prologue{"push rbp", "mov rbp, rsp", "push r15"};

    struct Case {
        const char* name;
        std::function<std::size_t(u8*)> generate; // returns the code's size
        std::set<std::string> changed;
        bool calls;
        std::vector<uintptr_t> exits; // 0: a ret or an indirect jump
        std::vector<s64> exit_depths;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"cutscene movie",
         [&](u8* at) {
             return Core::CutsceneSkip::MovieCave(at, 960, movie.get(), image.At(0x28A5C0), resume)
                 .getSize();
         },
         // The first movie goes to r11; a stop keeps the update's arguments.
         WithCallScratch({"rax", "r11", "r10", "flags", "rbp"}),
         true,
         {back},
         {16},
         prologue},
        {"game waits",
         [&](u8* at) {
             return Core::GameWaits::SpinCave(at, 960, image.At(0x200000), resume).getSize();
         },
         // The wait's answer in rax; the game's own wait gets its registers back.
         WithCallScratch({"rax", "flags", "rbp"}),
         true,
         {0, back},
         {0, 16},
         {"push rbp", "mov rbp, rsp", "push rbx", "ret"}},
        {"shadow probe, skipping",
         [&](u8* at) {
             return Core::NativeShadows::ProbeCave(at, 960, &counters[0], &counters[7], &off_window,
                                                   image.At(0x442D3E), resume)
                 .getSize();
         },
         {"rax", "r10", "r11", "flags", "rbp"},
         false,
         {0, back},
         {0, 16},
         prologue},
        {"shadow probe",
         [&](u8* at) {
             return Core::NativeShadows::ProbeCave(at, 960, &counters[1], nullptr, &off_window,
                                                   image.At(0x442D3E), resume)
                 .getSize();
         },
         {"rax", "flags", "rbp"},
         false,
         {back},
         {16},
         prologue},
        {"script dispatch",
         [&](u8* at) {
             return Core::GameUi::DispatchCave(at, 960, script.get(), trace.get(), 64, at + 960)
                 .getSize();
         },
         // Both ways end with the site's own indirect jump to the handler.
         {"rcx", "flags"},
         false,
         {0, 0},
         {0, 0},
         {"jmp rcx", "lea rsp, [rsp-0x80]"}},
        {"text lookup",
         [&](u8* at) { return Core::GameUi::TextCave(at, 960, texts.get(), resume).getSize(); },
         // A hit returns the record in rax to the lookup's caller.
         {"rax", "rcx", "r8", "r9", "r10", "flags", "rbp"},
         false,
         {0, back},
         {0, 16},
         prologue},
    };
    u8* at = space;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t size = c.generate(at);
        const CaveFacts facts = DecodeCave(at, size);
        EXPECT_TRUE(facts.decoded);
        EXPECT_EQ(facts.changed, c.changed);
        EXPECT_EQ(facts.calls, c.calls);
        EXPECT_EQ(facts.exits, c.exits);
        EXPECT_EQ(facts.exit_depths, c.exit_depths);
        for (const std::string& instruction : c.listed) {
            EXPECT_TRUE(facts.Lists(instruction)) << instruction;
        }
        at += 1024;
    }
}

} // namespace
} // namespace Test
