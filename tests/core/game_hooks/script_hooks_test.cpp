// The game UI's two caves on the host CPU: the text cave answering registered hashes through
// the game's own lookup, and the script dispatch cave with its notes, the redirect into our
// copy and the step trace with its files; the prompt on the pause screen; the Options
// script's selection and Down step.

#include "common/path_util.h"
#include "game_ui_fixture.h"
#include "support/hook_harness.h"
#include "support/test_env.h"
#include <filesystem>
#include <fstream>
#include <iterator>

namespace Test {
namespace {

using namespace Core::GameUi;

constexpr u64 TemplateHash = 0xC6625C1FB39DFEBA;
constexpr u64 PromptHash = 0xF7FB63FFB7FB4FDC;

class ScriptHooksTest : public GameUiHookTest {
protected:
    // The constructor runs before the test body, so with_scripts and both texts are in place by
    // the time a test calls Install().
    ScriptHooksTest() {
        with_scripts = true;
        game_texts.Add(TemplateHash, "u_template", "T");
        game_texts.Add(PromptHash, "u_pause_prompt", "Resume");
    }
};

TEST_F(ScriptHooksTest, TheTextCaveAnswersRegisteredHashesAndRingsTheLast256Hits) {
    Install();
    ASSERT_NE(Texts(), nullptr);
    ASSERT_NE(Mailbox(), nullptr);
    EXPECT_TRUE(log.Contains("Game UI: script hooks in (Options rows); cave at"));
    EXPECT_EQ(RegisterText(0x1234, "early"), -1) << "no template record yet";
    // The game's own lookup runs on for every hash we don't answer.
    EXPECT_EQ(Lookup(TemplateHash), game_texts.Find(TemplateHash));
    EXPECT_EQ(Lookup(0x999), nullptr);

    // Registrations succeed from here on and return the entry's index. The attempt refused above
    // used up no entry, so the first success is 0.
    SetTemplateRecord(game_texts.Find(TemplateHash));
    EXPECT_EQ(RegisterText(0x1234, "first"), 0);
    // A hash that is already registered is refused with -1 and its record keeps its text, which
    // the RecordText check below confirms.
    EXPECT_EQ(RegisterText(0x1234, "second"), -1) << "the first text stays";
    const u8* record = Lookup(0x1234);
    ASSERT_NE(record, nullptr);
    // The answer is a record of its own: another address than the template's, the same first byte
    // 0x5A, and the registered text in place of the template's "T".
    EXPECT_NE(record, game_texts.Find(TemplateHash));
    EXPECT_EQ(record[0], 0x5A) << "a copy of the template";
    EXPECT_EQ(RecordText(record), "first");

    // Entry 0 already belongs to 0x1234, so i starts at 1 and hash 0x10000 + i lands in entry i.
    // The loop leaves the table full.
    for (u32 i = 1; i < MaxTexts; ++i) {
        ASSERT_EQ(RegisterText(0x10000 + i, "t"), static_cast<s32>(i));
    }
    // A full table refuses the text. The hash then goes unanswered, the lookup falls through to
    // the game's own, and that finds nothing.
    EXPECT_EQ(RegisterText(0x20000, "one too many"), -1);
    EXPECT_EQ(Lookup(0x20000), nullptr);
    EXPECT_NE(Lookup(0x10000 + MaxTexts - 1), nullptr) << "the last entry is searched";

    // The lookups above have already moved the counter, so hits are measured from this value.
    const u64 before = Texts()->hits.load();
    for (u64 i = 0; i < 300; ++i) {
        // With i below 300 the modulo changes nothing: the hashes run from 0x10001 to 0x1012C, one
        // hit each on entries 1 to 300.
        Lookup(0x10001 + i % 400);
    }
    EXPECT_EQ(Texts()->hits.load(), before + 300);
    // Hit number k sits in slot k % 256, so the first 44 of the 300 hits have been overwritten.
    // The oldest survivor is k = before + 44, which must hold 0x10001 + 44 = 0x1002D.
    for (u64 k = before + 300 - 256; k < before + 300; ++k) {
        EXPECT_EQ(Texts()->ring[k % 256].load(), 0x10001 + (k - before) % 400);
    }
}

TEST_F(ScriptHooksTest, ThePausePromptGetsTheHintOnlyForKeyboardAndMouse) {
    Install();
    Update(menu.data());
    EXPECT_TRUE(log.Contains(
        "Game UI: pause screen prompt \"Resume\" gets \"[P] PC Settings\""));
    // The prompt's hash now leads to a record of ours, no longer to the game's own.
    ASSERT_NE(Lookup(PromptHash), game_texts.Find(PromptHash));
    EXPECT_EQ(RecordText(Lookup(PromptHash)), "Resume     [P] PC Settings");

    // The hint goes after Tick(1) and returns after Tick(0). Each change is followed by an Update,
    // which is where the prompt text is built again.
    Core::DeviceText::Tick(1);
    Update(menu.data());
    EXPECT_EQ(RecordText(Lookup(PromptHash)), "Resume");
    Core::DeviceText::Tick(0);
    Update(menu.data());
    EXPECT_EQ(RecordText(Lookup(PromptHash)), "Resume     [P] PC Settings");

    // The game's own text changed in place: the prompt is built from the new one.
    u64 key = 0;
    // Bytes 8 to 15 of a text record point at its key string, and the display text follows
    // directly after the key's terminating zero.
    std::memcpy(&key, game_texts.Find(PromptHash) + 8, 8);
    char* const display = reinterpret_cast<char*>(key) + std::strlen("u_pause_prompt") + 1;
    // The new text has the same six characters' length as "Resume", so the terminator stays where
    // it was.
    std::memcpy(display, "Resumf", 6);
    Update(menu.data());
    EXPECT_EQ(RecordText(Lookup(PromptHash)), "Resumf     [P] PC Settings");
    EXPECT_EQ(update_calls.count, 4u) << "the game's update runs every time";
}

// The interpreter at its dispatch, on the host CPU: the cave ends in the site's own jump
// through the dispatch table, here to the harness's exit.
class DispatchCaveTest : public ScriptHooksTest {
protected:
    static constexpr u64 TableOffset = 0x1B0000;
    static constexpr u64 ExitOffset = 0x1B1000;

    // Sixteen opcodes get the same table entry, so whichever one a test dispatches, the
    // interpreter's jump ends at the harness's exit. An entry is a signed 32-bit distance from the
    // table's start, here 0x1B1000 - 0x1B0000 = 0x1000.
    void SetUp() override {
        image.PlaceJump(ExitOffset, harness.Exit());
        for (u32 opcode = 0; opcode < 16; ++opcode) {
            const s32 entry = static_cast<s32>(ExitOffset - TableOffset);
            std::memcpy(image.At(TableOffset + 4 * opcode), &entry, 4);
        }
    }

    /// Dispatches the opcode of the instruction at r12.
    CpuState Dispatch(u32 opcode, const u64* instruction) {
        // The interpreter's registers at the dispatch: opcode in rax, jump table in rdi, current
        // instruction in r12 and the interpreter's state in r15.
        CpuState in;
        in.gpr[CpuState::Rax] = opcode;
        in.gpr[CpuState::Rdi] = reinterpret_cast<uintptr_t>(image.At(TableOffset));
        in.gpr[CpuState::R12] = reinterpret_cast<uintptr_t>(instruction);
        in.gpr[CpuState::R15] = reinterpret_cast<uintptr_t>(vm.data());
        // Recognisable values in registers the dispatch doesn't need: if the cave uses one without
        // restoring it, the loop below names it.
        in.gpr[CpuState::Rbx] = 0xB0B;
        in.gpr[CpuState::R11] = 0x1111;
        in.gpr[CpuState::Rsi] = 0x5151;
        in.gpr[CpuState::Rdx] = 0xD0D0;
        in.rflags = 0x1; // CF
        const CpuState out = harness.Run(image.At(0x1AEB5E), in);
        for (u32 reg = 0; reg < 16; ++reg) {
            // rcx is left out because the dispatch leaves its jump target there. That value is
            // compared separately, with the exit's address.
            if (reg != CpuState::Rcx && reg != CpuState::Rsp) {
                EXPECT_EQ(out.gpr[reg], in.gpr[reg]) << "register " << reg;
            }
        }
        EXPECT_EQ(out.gpr[CpuState::Rcx], reinterpret_cast<uintptr_t>(image.At(ExitOffset)));
        return out;
    }

    HookHarness harness;
    // The interpreter's state, indexed as byte offset / 8: 0x20 is the code position, 0x38 and
    // 0x40 the stack's start and end, 0x78 the variables.
    std::array<u64, 32> vm{};
    // The first words are what the cave recognises a sequence by. The 0x400 words make 0x2000
    // bytes, which leaves room for the instruction at 0x1800.
    alignas(8) std::array<u64, 0x400> builder{8, 0, 40, 0x41E00000421, 0};
    alignas(8) std::array<u64, 5> anchor{0x100008, 0x4000000000, 0x82100000000, 0x1A0D0004039E,
                                         0x81B20940078};
    alignas(8) std::array<u64, 4> push{0x1, 0xC15D4180F649637C};
};

TEST_F(DispatchCaveTest, NotesTheBuilderAnchorAndVariablesAndRedirectsIntoTheCopy) {
    Install();
    ScriptMailbox& mailbox = *Mailbox();
    // Set before the first dispatch, so the zero expected in mailbox.variables further down shows
    // that noting the builder doesn't note the variables too.
    vm[0x78 / 8] = 0xAAAA;
    Dispatch(3, builder.data());
    EXPECT_EQ(mailbox.builder.load(), 0u) << "only opcode 8 is looked at";
    Dispatch(8, anchor.data());
    EXPECT_EQ(mailbox.anchor.load(), reinterpret_cast<uintptr_t>(anchor.data()));
    Dispatch(8, builder.data());
    EXPECT_EQ(mailbox.builder.load(), reinterpret_cast<uintptr_t>(builder.data()));
    EXPECT_EQ(mailbox.redirect_count.load(), 0u);
    EXPECT_EQ(mailbox.variables.load(), 0u);

    // Code 0x1000 to 0x1FFF bytes into the builder runs with the Options page's variables.
    builder[0x1800 / 8] = 8;
    // Word 0x300 is byte 0x1800, inside the range. The builder was dispatched earlier, so its
    // address is known when this instruction is measured against it.
    Dispatch(8, builder.data() + 0x1800 / 8);
    EXPECT_EQ(mailbox.variables.load(), 0xAAAAu);

    // The target goes in before the source, because a nonzero source is what arms the redirect.
    // The other way round, a dispatch in between would jump to a stale target.
    mailbox.redirect_target.store(0x7000);
    mailbox.redirect_source.store(reinterpret_cast<uintptr_t>(builder.data()));
    vm[0x20 / 8] = 0x42;
    Dispatch(8, builder.data());
    // The code position becomes the target plus 4, 0x7000 + 4 = 0x7004, in place of the 0x42
    // planted above.
    EXPECT_EQ(vm[0x20 / 8], 0x7004u);
    EXPECT_EQ(mailbox.redirect_count.load(), 1u);
    // The cave just counts its redirects; the log line comes from the next OnFrame.
    OnFrame(false, 1);
    EXPECT_TRUE(log.Contains("Game UI: Options page built from our copy (1 times)"));
}

TEST_F(DispatchCaveTest, TheTraceRecordsAKeysWindowAndWritesItsFiles) {
    ScopedEnv trace("VANTOR_UI_TRACE", "1");
    // Switches read from the environment are cached. The cache has to be dropped after the
    // variable is set and before Install(), which decides whether the trace goes in.
    Common::ClearEnvSwitchCache();
    Install();
    EXPECT_TRUE(log.Contains("Game UI: script hooks in (Options rows, script trace)"));
    TraceHeader& header = *Trace();
    Dispatch(1, push.data());
    // The push's address and the interpreter's state are noted even though no key has opened a
    // recording window.
    EXPECT_EQ(header.push_address.load(), reinterpret_cast<uintptr_t>(push.data()));
    EXPECT_EQ(header.vm.load(), reinterpret_cast<uintptr_t>(vm.data()));
    Dispatch(3, builder.data());
    EXPECT_EQ(header.step_count.load(), 0u) << "no recording before a key";

    Core::GameUi::OnMenuKey("Down", 100);
    EXPECT_TRUE(log.Contains("Game UI: key Down at frame 100"));
    // The frame number given here is the one stamped on the steps that follow, 101 below.
    Core::GameUi::OnFrame(true, 101);
    std::array<u64, 4> stack{11, 22, 33, 44};
    vm[0x38 / 8] = reinterpret_cast<uintptr_t>(stack.data());
    // The stack's end points one past its last value, so the word below the top is 44 and the one
    // below that 33.
    vm[0x40 / 8] = reinterpret_cast<uintptr_t>(stack.data() + 4);
    vm[0x78 / 8] = 0xBEEF;
    Dispatch(3, builder.data());
    ASSERT_EQ(header.step_count.load(), 1u);
    // The steps lie in memory directly after the header, the first one at &header + 1.
    const auto* step = reinterpret_cast<const TraceStep*>(&header + 1);
    EXPECT_EQ(step->instruction, reinterpret_cast<uintptr_t>(builder.data()));
    EXPECT_EQ(step->first_bytes, 8u);
    EXPECT_EQ(step->below_top, 44u);
    EXPECT_EQ(step->below_that, 33u);
    EXPECT_EQ(step->variables, 0xBEEFu);
    EXPECT_EQ(step->frame, 101u);

    // The window closes at the key's frame + 24: its steps go to the first trace file.
    Core::GameUi::OnFrame(true, 124);
    const auto logs = Common::FS::GetUserPath(Common::FS::PathType::LogDir);
    std::ifstream file(logs / "ui_trace_0.bin", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    // One step is 64 bytes and the file holds nothing else, so its size is 64 times the step
    // count.
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_EQ(std::memcmp(bytes.data(), step, 64), 0);
    EXPECT_TRUE(log.Contains("Game UI: 1 script steps written to ui_trace_0.bin"));
    EXPECT_EQ(header.step_count.load(), 0u);
    EXPECT_TRUE(log.Contains("Game UI: Options page code: Brightness push at"));
    std::ifstream code(logs / "ui_code.bin", std::ios::binary);
    // The code file opens with two 64-bit addresses: where the saved code starts and where the
    // Brightness push lies, which can't come before that start.
    u64 start = 0, at = 0;
    code.read(reinterpret_cast<char*>(&start), 8).read(reinterpret_cast<char*>(&at), 8);
    EXPECT_EQ(at, reinterpret_cast<uintptr_t>(push.data()));
    EXPECT_LE(start, at);
}

// The Options script's selected line, read only while the pause screen shows, and the step of
// its Down handler.
TEST_F(ScriptHooksTest, TheOptionsSelectionIsReadThroughItsChecks) {
    Install();
    alignas(8) std::array<u8, 0x1200> options{};
    alignas(8) std::array<u8, 0x200> variables{};
    alignas(8) std::array<u8, 0x100> table{};
    // The bytes the Down handler is recognised by, at 0x11CC, 0x11D4 and 0x11DC. The four bytes at
    // 0x11D8 between them hold the step and stay zero until SetDownStep writes them.
    const u64 down = 0xD804010407;
    const u32 half = 0x40401;
    std::memcpy(options.data() + 0x11CC, &down, 8);
    std::memcpy(options.data() + 0x11D4, &half, 4);
    options[0x11DC] = 0x33;
    EXPECT_FALSE(ReadOptionsSelection().read) << "no menu seen";
    Update(menu.data());
    EXPECT_FALSE(ReadOptionsSelection().read);
    EXPECT_TRUE(log.Contains("Game UI: Options selection unread: the Down handler isn't as "
                             "expected (0x0, builder 0x0)"));
    Mailbox()->builder.store(reinterpret_cast<uintptr_t>(options.data()));
    EXPECT_FALSE(ReadOptionsSelection().read);
    EXPECT_TRUE(log.Contains("no script variables yet"));

    Mailbox()->variables.store(reinterpret_cast<uintptr_t>(variables.data()));
    // The table's address is read from the variables at 0x48. One that leads to no readable memory
    // must end in a refusal, not a crash.
    const u64 unmapped = 0x7000'0000'0000;
    std::memcpy(variables.data() + 0x48, &unmapped, 8);
    EXPECT_FALSE(ReadOptionsSelection().read);
    EXPECT_TRUE(log.Contains("no script variables behind"));

    const u64 table_address = reinterpret_cast<uintptr_t>(table.data());
    std::memcpy(variables.data() + 0x48, &table_address, 8);
    // The table is still all zero, so its line count is 0 and the selection is refused before any
    // line is returned.
    EXPECT_FALSE(ReadOptionsSelection().read);
    EXPECT_TRUE(log.Contains("no lines in the variables at"));
    const u32 lines = 9, selected = 4, too_far = 256;
    std::memcpy(table.data() + 0xD4, &lines, 4);
    std::memcpy(table.data() + 0xD8, &selected, 4);
    const OptionsSelection read = ReadOptionsSelection();
    EXPECT_TRUE(read.read);
    EXPECT_EQ(read.line, 4u);
    std::memcpy(table.data() + 0xD8, &too_far, 4);
    EXPECT_FALSE(ReadOptionsSelection().read);
    EXPECT_TRUE(log.Contains("selected line out of range (0x100"));

    // The step is written into the script's own code at 0x11D8, even while the selected line is
    // out of range.
    EXPECT_TRUE(SetDownStep(3));
    u32 step = 0;
    std::memcpy(&step, options.data() + 0x11D8, 4);
    EXPECT_EQ(step, 3u);
    // One log line for each of the five failed checks: handler, variables missing, variables
    // unreadable, no lines, line out of range. The very first call, before a menu was seen, logged
    // nothing.
    EXPECT_EQ(log.Count("Game UI: Options selection unread"), 5u);
    Set<u64>(0x28, 0); // off the pause screen: nothing is read
    Update(menu.data());
    EXPECT_FALSE(ReadOptionsSelection().read);
    EXPECT_EQ(log.Count("Game UI: Options selection unread"), 5u);
}

} // namespace
} // namespace Test
