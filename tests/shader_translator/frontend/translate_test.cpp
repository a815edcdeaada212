/*
 * Drives TranslateProgram from raw shader words to its result, which is either Ok or an error text
 * naming the step and the reason. Small pass tables made here record their runs in a shared list,
 * which shows order, conditions and where a translation stops. Hand-encoded words, stored programs
 * and randomly built or altered ones exercise the default table instead. Several tests keep the
 * pools and replace the other records between calls, because a shader that fails must not spoil
 * the next one translated with the same pools.
 */
#include "common/assert.h"
#include "gcn_encode.h"
#include "gcn_programs.h"
#include "support/log_capture.h"
#include "translate_test_support.h"
#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace Shader {
namespace {

using Test::LoadProgram;
using Test::PassesNamed;
using Test::Translation;

// Filled by the pass functions below in the order they run. It outlives a single test, so a test
// that reads it clears it first.
std::vector<std::string> ran;

// Each N makes a separate function that leaves its own mark, so Named<3> adds "pass3". That lets
// one table hold several distinguishable passes.
template <int N>
void Named(TranslationContext&) {
    ran.push_back("pass" + std::to_string(N));
}
// Leaves its mark before failing, then fails through an assertion whose formatted text is "pass
// broke at 7".
void Fails(TranslationContext&) {
    ran.push_back("fails");
    ASSERT_MSG(false, "pass broke at {}", 7);
}
// Fails with a standard library exception instead of an assertion, and leaves no mark in the list.
void ThrowsOutOfRange(TranslationContext&) {
    throw std::out_of_range{"no such entry"};
}
// Out of line, like the scopes that set the flag (see throw_scope.cpp).
[[gnu::noinline]] bool ThrowsOnAssert() {
    return Common::ThrowOnAssert;
}
// Conditions for the third field of a TranslationPass. A pass given no condition runs
// unconditionally, as "one" does in the first test.
bool Never(const TranslationContext&) {
    return false;
}
bool Always(const TranslationContext&) {
    return true;
}

TEST(TranslateProgramTest, RunsThePassTableInOrderHonouringConditions) {
    ran.clear();
    // Covers the three forms of a condition: none, false and true. Only the false one may drop its
    // pass, which leaves pass1 and pass3.
    const TranslationPass table[] = {
        {"one", Named<1>}, {"skipped", Named<2>, Never}, {"three", Named<3>, Always}};
    Translation t;
    const TranslationResult result = TranslateProgram(LoadProgram("straight"), t.pools, t.info,
                                                      t.runtime_info, t.profile, table);
    EXPECT_TRUE(result.Ok()) << result.error;
    EXPECT_EQ(ran, (std::vector<std::string>{"pass1", "pass3"}));
}

TEST(TranslateProgramTest, AFailingPassEndsOnlyThisTranslationWithItsReason) {
    // Taken before any translation, so the last check can tell that leaving TranslateProgram
    // through a failure puts the assertion flag back as it was.
    const bool before = ThrowsOnAssert();
    struct Case {
        TranslationPass failing;
        const char* reason;
    };
    // One failure comes from an assertion and one from a plain exception. Both have to come back
    // as an error text rather than leave TranslateProgram.
    const Case cases[] = {{{"breaking pass", Fails}, "pass broke at 7"},
                          {{"lookup pass", ThrowsOutOfRange}, "no such entry"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ran.clear();
        // The failing pass sits between two recording ones, so a pass3 in the list would mean the
        // table went on after the failure.
        const TranslationPass table[] = {{"one", Named<1>}, c.failing, {"after", Named<3>}};
        Translation t;
        const TranslationResult result = TranslateProgram(LoadProgram("straight"), t.pools, t.info,
                                                          t.runtime_info, t.profile, table);
        EXPECT_FALSE(result.Ok());
        EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
        // The reason alone would not say which step broke, so the name of the pass must be in the
        // text too.
        EXPECT_NE(result.error.find(c.failing.name), std::string::npos) << result.error;
        // Looks for pass3 only, because the rest of the list differs by case: Fails records itself
        // and ThrowsOutOfRange does not.
        EXPECT_EQ(std::ranges::count(ran, "pass3"), 0);
    }
    EXPECT_EQ(ThrowsOnAssert(), before);
}

TEST(TranslateProgramTest, FlaggedTranslationRunsNoFurtherPass) {
    ran.clear();
    // The real block step comes first and a recording pass second, so an empty list shows that the
    // table stopped before the second.
    std::vector<TranslationPass> table = PassesNamed({"translate blocks"});
    table.push_back({"after", Named<1>});
    Translation t;
    // Set before the call, so the test also relies on TranslateProgram not clearing the flag on
    // entry.
    t.info.translation_failed = true;
    const TranslationResult result = TranslateProgram(LoadProgram("straight"), t.pools, t.info,
                                                      t.runtime_info, t.profile, table);
    EXPECT_FALSE(result.Ok());
    EXPECT_NE(result.error.find("Shader translation has failed"), std::string::npos);
    EXPECT_TRUE(ran.empty());
}

TEST(TranslateProgramTest, StageAndProfileSelectTheConditionalPasses) {
    // Evaluates the conditions of the default table without running a pass, so an empty program is
    // enough. Passes without a condition are left out, and the result lists just those that this
    // stage and profile switch on.
    const auto runs = [](SwStage stage, bool float64) {
        Translation t;
        t.info.l_stage = stage;
        t.profile.supports_float64 = float64;
        IR::Program program{t.info};
        TranslationContext ctx{program, t.pools, t.info, t.runtime_info, t.profile};
        std::vector<std::string_view> names;
        // The collected names are views into the default table's own entries, so they stay usable
        // after the local records are gone.
        for (const TranslationPass& pass : DefaultPassTable()) {
            if (pass.when && pass.when(ctx)) {
                names.push_back(pass.name);
            }
        }
        return names;
    };
    using Names = std::vector<std::string_view>;
    // With float64 supported the lowering pass stays off, so a tessellation stage yields exactly
    // its own transform.
    EXPECT_EQ(runs(SwStage::TessellationControl, true),
              Names{"tessellation preprocess and hull shader transform"});
    EXPECT_EQ(runs(SwStage::TessellationEval, true),
              Names{"tessellation preprocess and domain shader transform"});
    EXPECT_EQ(runs(SwStage::Fragment, true), Names{});
    // Compute has no conditional pass of its own here, so turning float64 support off leaves the
    // lowering pass as the single entry.
    EXPECT_EQ(runs(SwStage::Compute, false), Names{"lower fp64 to fp32"});
}

TEST(TranslateProgramTest, BadCodeFailsWithAReason) {
    struct Case {
        const char* what;
        std::vector<u32> words;
        const char* reason;
    };
    // Word numbers in the reasons count from 0. 0xBEEB03FF has 255 in its source field, which
    // calls for a literal in the next word, and the program ends there. The illegal word follows
    // an s_endpgm and is still reported, so decoding does not stop at the first end. The branch at
    // offset 0 jumps 0x100 words past offset 4, to 0x404, in a program of 8 bytes.
    const Case cases[] = {
        {"empty", {}, "Empty"},
        {"literal cut off", {0xBEEB03FFu}, "Decoding failed at word 0"},
        {"illegal word", {0xBF810000u, 0xFFFFFFFFu}, "Decoding failed at word 1"},
        {"branch out of the program", {0xBF820100u, 0xBF810000u}, "control flow"},
        {"unknown setpc", {0xBE802000u, 0xBF810000u}, "S_SETPC_B64 without a resolvable"},
        {"no block at all", {0x7E0002F2u}, "no blocks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Translation t;
        const TranslationResult result =
            TranslateProgram(c.words, t.pools, t.info, t.runtime_info, t.profile);
        EXPECT_FALSE(result.Ok());
        EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
    }
}

// Any words a game hands over end in bounded time and memory. Loops whose only way in is the
// program start have no merge block; each program runs in a child an alarm ends.
TEST(TranslateProgramTest, BackEdgesToTheStartEndInBoundedTime) {
    struct Case {
        const char* what;
        std::vector<u32> words;
    };
    // A branch offset counts words from the instruction after the branch. 0xFFFF is -1, so a
    // branch at 0 goes to 0 + 4 - 4 = 0, itself. In the second case 0xFFFE is -2 at offset 4,
    // giving 4 + 4 - 8 = 0. The last case loops on offset 4, which is entered from the block
    // before it, as a contrast to loops on the program start.
    const Case cases[] = {
        {"s_cbranch_scc1 to itself at offset 0", {0xBF85FFFFu, 0xBF810000u}},
        {"a later branch back to the first word", {0xBE800381u, 0xBF85FFFEu, 0xBF810000u}},
        {"across blocks back to the first", {0xBF840001u, 0xBF82FFFEu, 0xBF810000u}},
        {"a later block branching to itself", {0xBF800000u, 0xBF85FFFFu, 0xBF810000u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The statement runs in a child process. If translation hangs, the alarm kills the child
        // by signal, which does not count as exit code 0, so the test fails instead of blocking
        // the run. The empty pattern accepts whatever the child prints.
        EXPECT_EXIT(
            {
                alarm(30);
                Translation t;
                t.info.stage = HwStage::Compute;
                t.info.l_stage = SwStage::Compute;
                t.runtime_info.stage = HwStage::Compute;
                const TranslationResult result =
                    TranslateProgram(c.words, t.pools, t.info, t.runtime_info, t.profile);
                if (!result.Ok()) {
                    // The result lives in the child, so printing to stderr is how its reason
                    // reaches the test output.
                    fprintf(stderr, "%s\n", result.error.c_str());
                }
                _exit(result.Ok() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// An assertion without a message, so the error has to be built from the default text and the
// source position. The expected text contains this file's name.
void FailsBare(TranslationContext&) {
    ASSERT(false);
}

// A failure says where: the step, the source file and line of the check, and the instruction
// being translated.
TEST(TranslateProgramTest, FailuresNameTheirStepSourceLineAndInstruction) {
    struct Case {
        const char* what;
        std::vector<u32> words;
        std::vector<TranslationPass> passes;
        std::vector<const char*> parts;
    };
    // The leading s_nop moves the s_swappc_b64 to the second word, so the expected address is 0x4
    // and cannot be mistaken for a default of 0. The first case copies the whole default table,
    // while the second needs just one pass.
    const Case cases[] = {
        {"an instruction the stage cannot have",
         {0xBF800000u, 0xBE802102u, 0xBF810000u},
         {DefaultPassTable().begin(), DefaultPassTable().end()},
         {"translate blocks: ", "Fetch shader call outside a vertex stage", "(S_SWAPPC_B64 at 0x4)",
          "src/shader_translator/frontend/translate/translate.cpp:"}},
        {"a bare check in a pass",
         {0xBF810000u},
         {{"checking pass", FailsBare}},
         {"checking pass: Assertion Failed! [", "translate_test.cpp:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Translation t;
        t.info.stage = HwStage::Compute;
        t.info.l_stage = SwStage::Compute;
        const TranslationResult result =
            TranslateProgram(c.words, t.pools, t.info, t.runtime_info, t.profile, c.passes);
        // Stops the test on an unexpected success, since the error text has nothing to search in
        // that case.
        ASSERT_FALSE(result.Ok());
        for (const char* part : c.parts) {
            EXPECT_NE(result.error.find(part), std::string::npos) << part << " in " << result.error;
        }
        // The error is kept to one line, even though it joins step, message, position and
        // instruction.
        EXPECT_EQ(result.error.find('\n'), std::string::npos) << result.error;
    }
}

// Each case tightens one limit and leaves the others at their defaults, so the reason must name
// that limit. This needs the "loop" program to have at least 4 instructions, 2 blocks and 9 IR
// values.
TEST(TranslateProgramTest, ProgramsPastTheBudgetFailWithItsName) {
    struct Case {
        const char* what;
        TranslationBudget budget;
        const char* reason;
    };
    const Case cases[] = {
        {"instructions", {.instructions = 3}, "more than 3 instructions"},
        {"graph blocks", {.blocks = 1}, "more than 1 blocks"},
        {"IR values", {.ir_values = 8}, "more than 8 IR values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Translation t;
        t.info.l_stage = SwStage::Compute;
        t.runtime_info.stage = HwStage::Compute;
        const TranslationResult result =
            TranslateProgram(LoadProgram("loop"), t.pools, t.info, t.runtime_info, t.profile,
                             DefaultPassTable(), c.budget);
        EXPECT_FALSE(result.Ok());
        EXPECT_NE(result.error.find("Shader exceeds the translation budget"), std::string::npos)
            << result.error;
        EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
        // The same pools then translate the program in the default budget.
        Translation next;
        // Only the records of `next` are used. The call below takes the pools of `t`, which have
        // just been through the failed translation.
        next.info.l_stage = SwStage::Compute;
        next.runtime_info.stage = HwStage::Compute;
        EXPECT_TRUE(TranslateProgram(LoadProgram("loop"), t.pools, next.info, next.runtime_info,
                                     next.profile)
                        .Ok());
    }
}

} // namespace
} // namespace Shader

namespace Shader {
namespace {

TEST(TranslateProgramTest, AnUnknownOpcodeFailsOnlyItsShaderAndIsLoggedOnce) {
    ::Test::LogCapture log;
    // Declared outside the inner scope so the same pools serve both shaders, while the records of
    // the first are destroyed with that scope.
    TranslatorPools pools;
    {
        Translation t;
        const TranslationResult result =
            TranslateProgram(LoadProgram("llc_ifelse"), pools, t.info, t.runtime_info, t.profile);
        EXPECT_FALSE(result.Ok());
        EXPECT_NE(result.error.find("Shader translation has failed"), std::string::npos)
            << result.error;
        // The log names the opcode, while the returned error carries only the general failure text
        // checked above.
        EXPECT_EQ(log.Count("Unknown opcode S_OR_SAVEEXEC_B64"), 1u);
    }
    // The next shader on the same pools goes through every pass.
    Translation t;
    t.info.l_stage = SwStage::Compute;
    t.runtime_info.stage = HwStage::Compute;
    const TranslationResult result =
        TranslateProgram(LoadProgram("loop"), pools, t.info, t.runtime_info, t.profile);
    EXPECT_TRUE(result.Ok()) << result.error;
}

// Game code is untrusted: random and mutated programs either translate or fail with a reason.
TEST(TranslateProgramTest, RandomProgramsNeverStopTheProcess) {
    // The fixed seed makes the sequence repeat from run to run, so a failing round can be
    // reproduced.
    std::mt19937 random{99};
    Translation t;
    for (int round = 0; round < 2000; ++round) {
        // Gives 1 to 24 words. The s_endpgm added later makes the program 2 to 25 words long.
        std::vector<u32> code(1 + random() % 24);
        for (u32& word : code) {
            // Mostly scalar, memory and flow encodings, so decoding gets past the first words.
            static constexpr u32 kHigh[] = {0x80000000, 0xB0000000, 0xBE800000, 0xBF000000,
                                            0xC0000000, 0xE0000000, 0xE8000000, 0xF0000000};
            // One word in four is fully random. The others take a fixed pattern and OR in 27
            // random low bits, which can set bits of the pattern but not clear them: 0xBE800000
            // yields values from there up to 0xBFFFFFFF, and so reaches several scalar encodings.
            word = random() % 4 == 0 ? static_cast<u32>(random())
                                     : kHigh[random() % 8] | (static_cast<u32>(random()) >> 5);
        }
        code.push_back(0xBF810000); // s_endpgm
        // The records are shared by all rounds, and a flag left set by one round would by itself
        // fail the next.
        t.info.translation_failed = false;
        // The two stages are drawn independently, so pairs that do not belong together occur as
        // well and must also end in a result.
        t.info.l_stage = static_cast<SwStage>(random() % 6);
        t.info.stage = static_cast<HwStage>(random() % 7);
        const TranslationResult result =
            TranslateProgram(code, t.pools, t.info, t.runtime_info, t.profile);
        // Either outcome is fine, but a failure must carry a reason. A crash or an escaping
        // exception would fail the test before this line.
        EXPECT_TRUE(result.Ok() || !result.error.empty());
    }
}

// Game code is untrusted: mutated programs either translate or fail with a reason.
TEST(TranslateProgramTest, MutatedProgramsNeverStopTheProcess) {
    std::mt19937 random{1234};
    Translation t;
    for (const std::string& name : Shader::Test::ProgramNames()) {
        const std::vector<u32> original = LoadProgram(name);
        // Every round starts again from the stored program, so changes do not pile up and the code
        // stays close to something real.
        for (int round = 0; round < 200; ++round) {
            std::vector<u32> code = original;
            const int flips = 1 + static_cast<int>(random() % 3);
            for (int i = 0; i < flips; ++i) {
                // The modulo needs a non-empty program, so the stored programs must hold at least
                // one word.
                u32& word = code[random() % code.size()];
                // Half of the changes replace the whole word, and the others flip a single bit,
                // which often keeps the instruction recognisable and alters one field.
                word = random() % 2 ? static_cast<u32>(random()) : word ^ (1u << (random() % 32));
            }
            // About one round in eight cuts the program to a random length from 0 to its full
            // size, so instructions can lose their literal and the program can be empty.
            code.resize(random() % 8 == 0 ? random() % (code.size() + 1) : code.size());
            const TranslationResult result =
                TranslateProgram(code, t.pools, t.info, t.runtime_info, t.profile);
            EXPECT_TRUE(result.Ok() || !result.error.empty()) << name;
        }
    }
}

} // namespace
} // namespace Shader

namespace Shader {
namespace {

using Test::Join;
using Test::Mimg;
using Test::Mubuf;
using Test::Sop1;
using Test::Words;

// Selects the instruction that uses the descriptor: a buffer load, an image load, a sample or a
// size query.
enum class Resource { Buffer, Image, Sampler, FmaskSize };

/// A compute program using `count` distinct descriptors of one kind. Each is built in
/// s[24:31] (sampler in s[32:35]) from literals, except that an FMASK's word 0 comes from user
/// data register i, so each query has its own location.
Words ManyDescriptors(Resource kind, u32 count) {
    Words code;
    // Source code 255 means that a literal word follows, so each call appends two words.
    const auto set = [&](u32 sgpr, u32 value) {
        code = Join({code, Sop1("S_MOV_B32", sgpr, 255), {value}});
    };
    for (u32 i = 0; i < count; ++i) {
        switch (kind) {
        // Only word 0 differs between buffers, 0x10000 for the first and 0x20000 for the second,
        // which is enough to make them distinct.
        case Resource::Buffer:
            set(24, 0x10000 * (i + 1));
            set(25, 0);
            set(26, 0x100);
            set(27, 4u << 15);
            // The srsrc field counts groups of four registers, so 6 stands for s24 onwards. In the
            // same way ssamp = 8 below stands for s32.
            code = Join({code, Mubuf("BUFFER_LOAD_DWORD", {.vdata = 4, .srsrc = 6})});
            continue;
        case Resource::Image:
        case Resource::Sampler:
        case Resource::FmaskSize: {
            const bool fmask = kind == Resource::FmaskSize;
            if (fmask) {
                // Copies user data register i, so i must stay below the number of user data
                // registers the caller sets up.
                code = Join({code, Sop1("S_MOV_B32", 24, i)});
            } else {
                set(24, kind == Resource::Image ? 0x10000 * (i + 1) : 0x10000);
            }
            set(25, (fmask ? 44u : 10u) << 20);
            set(26, 1023 | (511u << 14));
            set(27, (9u << 28) | 0xFAC);
            for (u32 w = 28; w < 32; ++w) {
                set(w, 0);
            }
            // For samplers the image words are the same in each round and only s33 changes, so the
            // program runs out of samplers and not of images.
            if (kind == Resource::Image) {
                code = Join({code, Mimg("IMAGE_LOAD", {.vdata = 4, .srsrc = 6})});
            } else if (kind == Resource::Sampler) {
                set(32, 0);
                set(33, i); // the lowest level
                set(34, 0);
                set(35, 0);
                code = Join({code, Mimg("IMAGE_SAMPLE", {.vdata = 4, .srsrc = 6, .ssamp = 8})});
            } else {
                code =
                    Join({code, Mimg("IMAGE_GET_RESINFO", {.dmask = 3, .vdata = 4, .srsrc = 6})});
            }
            continue;
        }
        }
    }
    return Join({code, Test::Sopp("S_ENDPGM")});
}

// A game shader may name more distinct descriptors than a stage's binding table holds: that
// shader fails to translate with the container's capacity error, at the limit it still
// translates, and the next shader on the same pools is not affected.
TEST(TranslateProgramTest, MoreDescriptorsThanAStageHoldsFailOnlyThatShader) {
    struct Case {
        const char* what;
        Resource kind;
        u32 fits;
    };
    // `fits` is the largest count that still translates, and the test tries it and one more. The
    // FMASK case reads at most s8, within the 16 user data registers set below.
    const Case cases[] = {
        {"images", Resource::Image, 64},
        {"samplers", Resource::Sampler, 16},
        {"buffers", Resource::Buffer, 40},
        {"FMASK size sources", Resource::FmaskSize, 8},
    };
    TranslatorPools pools;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Builds new records for each call but shares the outer pools. The user data is filled to
        // the same 16 entries that num_user_data announces.
        const auto translate = [&](u32 count) {
            Translation t;
            t.info.stage = HwStage::Compute;
            t.info.l_stage = SwStage::Compute;
            t.runtime_info.stage = HwStage::Compute;
            t.runtime_info.num_user_data = 16;
            t.info.CurrentSlot().flat_user_data.assign(16, 0);
            return TranslateProgram(ManyDescriptors(c.kind, count), pools, t.info, t.runtime_info,
                                    t.profile);
        };
        // The oversized program goes first, so the success at the limit also shows that the pools
        // are usable after the failure.
        const TranslationResult over = translate(c.fits + 1);
        EXPECT_FALSE(over.Ok());
        // Compares the whole text, so it depends on the step's name and on the wording of the
        // Boost exception.
        EXPECT_EQ(over.error, "resource patching: boost::container::bad_alloc thrown");
        const TranslationResult at_limit = translate(c.fits);
        EXPECT_TRUE(at_limit.Ok()) << at_limit.error;
    }
}

} // namespace
} // namespace Shader
