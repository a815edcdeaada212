// The host-pass registry: which entries the switches choose, their order, the draw matching
// and the run's bookkeeping; and the framework's tables, reports and guest lookups, with
// guest memory and images served by doubles.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "common/env_switch.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/registers.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "shader_translator/info.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

using namespace HostPasses;
namespace Regs = AmdGpu::Regs;

// Both variables are shared by the tests that use Stub and keep their values from one test to the
// next. A test that counts calls sets g_runs to 0 first, and one that makes Stub decline has to
// put g_answer back to true before it ends.
int g_runs = 0;
bool g_answer = true;
bool Stub(HostPassContext*, const HostPassDraw*) {
    ++g_runs;
    return g_answer;
}
// Holds the shader hash of the last draw NamedStub took, as hex text such as "0x10". A test clears
// it first, so text that is still empty shows that the entry was passed over.
std::string g_last;
bool NamedStub(HostPassContext*, const HostPassDraw* draw) {
    g_last = fmt::format("{:#x}", draw->ps_hash);
    return true;
}

/// The static table with every run function set, so that "all" takes all 39.
std::vector<HostPassEntry> RunnableTable() {
    // Works on a copy, since the run functions are replaced. The registry drops entries without a
    // run function, so without the stub "all" could choose fewer than the whole table.
    std::vector<HostPassEntry> table{HostPassTable().begin(), HostPassTable().end()};
    for (HostPassEntry& entry : table) {
        entry.run = &Stub;
    }
    return table;
}

// Keeps the registry's order, which is by hash, and repeats a name once for each entry that bears
// it.
std::vector<std::string> Names(const HostPassRegistry& registry) {
    std::vector<std::string> names;
    for (const HostPassEntry& entry : registry.Entries()) {
        names.emplace_back(entry.name);
    }
    return names;
}

// Order among equal hashes matters because Run takes the first entry that matches a draw. The
// pairs below share a hash, so the entry that comes first in the table must also be the one Find
// lands on.
TEST(HostPassRegistry, AllTakesTheWholeTableSortedWithEqualHashesInTableOrder) {
    const auto table = RunnableTable();
    ASSERT_EQ(table.size(), 39u);
    const HostPassRegistry registry{table, "all", nullptr};
    const auto entries = registry.Entries();
    ASSERT_EQ(entries.size(), 39u);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const auto& a, const auto& b) { return a.ps_hash < b.ps_hash; }));
    const std::size_t fog = registry.Find(0xf3ce73fa);
    EXPECT_EQ(entries[fog].name, "scene_fog");
    EXPECT_EQ(entries[fog + 1].name, "rain");
    const std::size_t motion = registry.Find(0x2bb2320e);
    EXPECT_EQ(entries[motion].name, "camera_motion");
    EXPECT_EQ(entries[motion + 1].name, "rain");
    // A hash that is not there gives the number of entries, one past the last index, so a caller
    // must compare the result with the size before indexing with it.
    EXPECT_EQ(registry.Find(0xffffffffffffffffull), entries.size());
}

TEST(HostPassRegistry, ListsCompareWholeNamesAndUnsetOrEmptyChooseNothing) {
    const auto table = RunnableTable();
    struct Case {
        const char* passes;
        std::vector<std::string> names;
    };
    // Names are compared by case and in full, with no trimming: "fil" is no prefix match for
    // "fill", and a space on either side spoils the name. The empty item in "fill,,final_copy" is
    // skipped without losing its neighbours.
    const Case cases[] = {
        {"rain,fill", {"rain", "rain", "fill", "rain"}}, // sorted: 0x2bb2320e, 0x9215a6e8, ...
        {"All", {}},
        {" fill", {}},
        {"fill ", {}},
        {"fil", {}},
        {"fill,,final_copy", {"final_copy", "fill"}},
        {"", {}},
        {nullptr, {}},
    };
    for (const Case& c : cases) {
        const HostPassRegistry registry{table, c.passes, nullptr};
        auto names = Names(registry);
        auto expected = c.names;
        // The registry orders by hash and the cases do not, so both sides are sorted by name.
        // Repeats still count: "rain" has to appear three times, once for each of its entries.
        std::sort(names.begin(), names.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected) << (c.passes ? c.passes : "(unset)");
    }
    const HostPassRegistry none{table, nullptr, nullptr};
    for (const HostPassEntry& entry : table) {
        EXPECT_FALSE(none.Contains(entry.ps_hash));
    }
    // Hash 0 stands for a draw without a pixel shader, so even "all" must not contain it.
    EXPECT_FALSE(HostPassRegistry(table, "all", nullptr).Contains(0));
}

TEST(HostPassRegistry, EntriesWithoutRunFunctionOrNameAreNeverChosen) {
    // Entry "a" lacks a run function and the second lacks a name; only "b" has both. Asking for
    // "a" by name does not bring it back either.
    const HostPassEntry table[] = {{"a", 1, 0, 0, 0, nullptr}, {"", 2, 0, 0, 0, &Stub},
                                   {"b", 3, 0, 0, 0, &Stub}};
    EXPECT_EQ(Names(HostPassRegistry(table, "all", nullptr)), std::vector<std::string>{"b"});
    EXPECT_TRUE(Names(HostPassRegistry(table, "a", nullptr)).empty());
}

TEST(HostPassRegistry, ProbeTakesAHashAndAnOptionalTargetKeyAfterTheOthers) {
    const auto table = RunnableTable();
    struct Case {
        const char* probe;
        bool made;
        u64 hash;
        u64 key;
    };
    // Both numbers are hexadecimal, with or without 0x. A hash of 0 is refused, and so is a bad or
    // absent key after the @: "abc@" makes no entry at all rather than one that takes every
    // target. A probe without an @ gets key 0.
    const Case cases[] = {
        {"abc@def", true, 0xabc, 0xdef},     {"0x6ad2f056", true, 0x6ad2f056, 0},
        {"6ad2f056@1f400000", true, 0x6ad2f056, 0x1f400000},
        {"xyz", false, 0, 0},                {"0", false, 0, 0},
        {"abc@", false, 0, 0},               {"abc@zz", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        // No passes are chosen here, so an entry in the registry can only be the probe.
        const HostPassRegistry registry{table, nullptr, c.probe};
        ASSERT_EQ(registry.Entries().size(), c.made ? 1u : 0u) << c.probe;
        if (c.made) {
            EXPECT_EQ(registry.Entries()[0].name, "probe");
            EXPECT_EQ(registry.Entries()[0].ps_hash, c.hash);
            EXPECT_EQ(registry.Entries()[0].target_key, c.key);
        }
    }
    // With every pass on, the probe of post_blur's hash follows it and never runs for it.
    const HostPassRegistry both{table, "all", "0x6ad2f056"};
    const std::size_t i = both.Find(0x6ad2f056);
    EXPECT_EQ(both.Entries()[i].name, "post_blur");
    EXPECT_EQ(both.Entries()[i + 1].name, "probe");
}

TEST(HostPassRegistry, EveryEntryKeptIsLoggedWithItsKey) {
    ::Test::LogCapture log;
    const auto table = RunnableTable();
    // The lines are written while the registry is built, so the capture has to exist before this
    // point. The word "into" appears for the probe, which has a target key, and not for fill,
    // which has none.
    const HostPassRegistry registry{table, "fill", "abc@def"};
    EXPECT_TRUE(log.Contains("Host pass 'fill': ps 0xfa2ea78e made natively"));
    EXPECT_TRUE(log.Contains("Host pass 'probe': ps 0xabc into 0xdef made natively"));
}

/// A draw of registers, extents and shaders that tests fill in.
struct DrawFixture {
    std::unique_ptr<AmdGpu::RegisterFile> regs = std::make_unique<AmdGpu::RegisterFile>();
    std::array<u32, 8> extents{};
    Shader::Info ps;
    Shader::Info vs;
    HostPassContext context;

    // The context keeps raw pointers into this object, so the fixture must outlive each use of its
    // context and must not be moved. Hash 0 makes a draw without a pixel shader.
    DrawFixture(u64 ps_hash, u32 base = 0x1f4000, u32 width = 64, u32 height = 36) {
        ps.pgm_hash = ps_hash;
        vs.pgm_hash = 0x1234;
        (*regs)[Regs::CB_COLOR0_BASE] = base;
        (*regs)[Regs::CB_COLOR0_BASE + 4] = 10u << 2; // FORMAT 10
        // Width lies in the low half and height in the high half: 64x36 gives 0x00240040.
        extents[0] = width | (height << 16);
        context.ps_info = &ps;
        context.vs_info = &vs;
        context.regs = regs->reg.data();
        context.color_extents = extents.data();
    }
};

TEST(HostPassRegistry, DrawRecordCarriesTheTargetKeyAndSize) {
    DrawFixture f{1};
    HostPassDraw draw = MakeHostPassDraw(f.context.regs, f.extents.data(), 1, 2);
    // The key is the base register shifted left by 8 bits: 0x1f4000 becomes 0x1f400000.
    EXPECT_EQ(draw.target_key, 0x1f400000u);
    EXPECT_EQ(draw.width, 64u);
    EXPECT_EQ(draw.height, 36u);
    // Linear general: the view's low byte joins the key.
    (*f.regs)[Regs::CB_COLOR0_BASE + 4] |= 1u << 7;
    (*f.regs)[Regs::CB_COLOR0_BASE + 3] = 0x1234;
    // Bit 7 of the info word switches this on: of the view 0x1234 only 0x34 is added, which gives
    // 0x1f400034.
    EXPECT_EQ(MakeHostPassDraw(f.context.regs, f.extents.data(), 1, 2).target_key, 0x1f400034u);
    // FORMAT 0: no target at all.
    (*f.regs)[Regs::CB_COLOR0_BASE + 4] = 0;
    draw = MakeHostPassDraw(f.context.regs, f.extents.data(), 1, 2);
    // The base register and the extents still hold their old values. The zero format alone must
    // clear both the key and the size, or a stale target could match a keyed entry.
    EXPECT_EQ(draw.target_key, 0u);
    EXPECT_EQ(draw.width, 0u);
}

TEST(HostPassRegistry, RunMatchesKeyAndSizeTakesTheFirstMatchAndCountsRuns) {
    // The three entries share a hash and differ in their limits, where 0 means no limit. "sized"
    // wants a 128x72 draw, "keyed" wants the target 0x1f400000, and "any" takes every draw with
    // the hash. Equal hashes keep table order, so the indices given to RunCount below are those of
    // this table.
    const HostPassEntry table[] = {
        {"sized", 0x10, 0, 128, 72, &NamedStub},
        {"keyed", 0x10, 0x1f400000, 0, 0, &Stub},
        {"any", 0x10, 0, 0, 0, &Stub},
    };
    HostPassRegistry registry{table, "sized,keyed,any", nullptr};
    ::Test::LogCapture log;
    g_runs = 0;
    g_answer = true;
    g_last.clear();

    DrawFixture keyed{0x10};
    // The fixture draws 64x36 into 0x1f400000: "sized" fails on the size and "keyed" is the first
    // to match.
    EXPECT_TRUE(registry.Run(keyed.context));
    EXPECT_EQ(g_runs, 1);
    EXPECT_TRUE(g_last.empty()) << "the sized entry does not take a 64x36 draw";
    EXPECT_EQ(registry.RunCount(1), 1u);

    // This draw fits all three entries, since its target is still 0x1f400000 and its size is now
    // 128x72. The earliest in the table wins.
    DrawFixture sized{0x10, 0x1f4000, 128, 72};
    EXPECT_TRUE(registry.Run(sized.context));
    EXPECT_EQ(g_last, "0x10");
    EXPECT_EQ(registry.RunCount(0), 1u);

    // A declining entry stops the search: the "any" entry is not tried.
    g_answer = false;
    g_runs = 0;
    EXPECT_FALSE(registry.Run(keyed.context));
    EXPECT_EQ(g_runs, 1);
    // The count stays at 1 although the function was called again: a run that answers false is not
    // counted as made.
    EXPECT_EQ(registry.RunCount(1), 1u);
    EXPECT_EQ(registry.RunCount(2), 0u);

    DrawFixture unknown{0x11};
    EXPECT_FALSE(registry.Run(unknown.context));
    DrawFixture no_shader{0};
    EXPECT_FALSE(registry.Run(no_shader.context));
    // Restores the shared answer, which would otherwise make Stub decline in later tests that do
    // not set it.
    g_answer = true;
}

TEST(HostPassRegistry, RunLinesAtPowersOfTwoAndTheFrameCounter) {
    const HostPassEntry table[] = {{"counted", 0x20, 0, 0, 0, &Stub}};
    HostPassRegistry registry{table, "all", nullptr};
    ::Test::LogCapture log;
    g_answer = true;
    DrawFixture f{0x20};
    // The counter belongs to the whole process and may already hold runs from other tests, so only
    // the difference is checked.
    const u64 before = Common::Perf::SumCounter(Common::Perf::Counter::HostPassRuns);
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(registry.Run(f.context));
    }
    // Nine runs pass the powers 1, 2, 4 and 8, which makes four lines. The ninth adds to the
    // counter but logs nothing.
    EXPECT_EQ(log.Count("Host pass 'counted' made"), 4u);
    for (const char* line : {"made 1 times", "made 2 times", "made 4 times", "made 8 times"}) {
        EXPECT_TRUE(log.Contains(line)) << line;
    }
    EXPECT_EQ(Common::Perf::SumCounter(Common::Perf::Counter::HostPassRuns), before + 9);
}

// A run is held back only when two things hold together: the variant is "host_passes" and the off
// window is open. Of the three runs below, the first meets both, the second has the window closed
// and the third names another variant, so g_runs ends at 2.
TEST(HostPassRegistry, AbOffWindowOfTheHostPassesVariantRunsNothing) {
    const HostPassEntry table[] = {{"ab", 0x30, 0, 0, 0, &Stub}};
    HostPassRegistry registry{table, "all", nullptr};
    DrawFixture f{0x30};
    g_answer = true;
    g_runs = 0;
    Common::SetEnvSwitchForTesting("VANTOR_AB", "host_passes");
    Common::Perf::AbOffWindow.store(true);
    EXPECT_FALSE(registry.Run(f.context));
    Common::Perf::AbOffWindow.store(false);
    EXPECT_TRUE(registry.Run(f.context));
    Common::SetEnvSwitchForTesting("VANTOR_AB", "fast_paths");
    Common::Perf::AbOffWindow.store(true);
    EXPECT_TRUE(registry.Run(f.context));
    Common::Perf::AbOffWindow.store(false);
    // The window flag and the switch outlive this test, so both are put back; left as they were,
    // they could hold back runs in later tests.
    Common::SetEnvSwitchForTesting("VANTOR_AB", std::nullopt);
    EXPECT_EQ(g_runs, 2);
}

// The answer has three values so that a caller can tell "native" (0) from a text that is unset or
// not recognised (-1). The comparison heeds case.
TEST(HostPassRegistry, EffectsSwitchTexts) {
    EXPECT_EQ(ReadEffectsSwitch("enhanced"), 1);
    EXPECT_EQ(ReadEffectsSwitch("native"), 0);
    EXPECT_EQ(ReadEffectsSwitch("Enhanced"), -1);
    EXPECT_EQ(ReadEffectsSwitch(""), -1);
    EXPECT_EQ(ReadEffectsSwitch(nullptr), -1);
}

// ---- Framework ----

TEST(HostPassFramework, ExportMapAndSwizzleOverEveryFormatAndSwap) {
    // Packs the two fields where the info word keeps them: format from bit 2 and swap from bit 11.
    const auto info = [](u32 format, u32 swap) { return (format << 2) | (swap << 11); };
    struct Case {
        u32 format, swap;
        std::array<u8, 4> selectors;
        u32 map;
    };
    // Selectors 4 to 7 name the four components and 0 means the channel is absent. Byte i of the
    // map, counted from the lowest, is selector i minus 4, or i itself where the selector is 0.
    // Format 3 with swap 3 has selectors 7, 4, 0, 0, so its bytes are 3, 0, 2, 3 and the map is
    // 0x03020003.
    const Case cases[] = {
        {10, 0, {4, 5, 6, 7}, 0x03020100}, {10, 1, {6, 5, 4, 7}, 0x03000102},
        {8, 0, {7, 6, 5, 4}, 0x00010203},  {1, 3, {4, 0, 0, 0}, 0x03020100},
        {0, 2, {0, 0, 0, 0}, 0x03020100},  {19, 0, {5, 6, 7, 4}, 0x00030201},
        {7, 0, {6, 5, 4, 0}, 0x03000102},  {3, 3, {7, 4, 0, 0}, 0x03020003},
    };
    for (const Case& c : cases) {
        std::array<u32, 5> cb{0x100, 0, 0, 0, info(c.format, c.swap)};
        std::array<u8, 4> s{};
        TargetSwizzle(cb.data(), s);
        EXPECT_EQ(s, c.selectors) << c.format << " " << c.swap;
        EXPECT_EQ(ExportMap(info(c.format, c.swap)), c.map) << c.format << " " << c.swap;
    }
    // Every format and swap: each byte names a component, four-component targets a
    // permutation.
    const u8 four[] = {8, 9, 10, 12, 14, 17, 18, 19};
    for (u32 format = 0; format < 32; ++format) {
        for (u32 swap = 0; swap < 4; ++swap) {
            // The extra ones lie outside the format and swap fields, so code that fails to mask a
            // field would read a wrong format or swap.
            const u32 map = ExportMap(info(format, swap) | 0xFFFF0003u);
            u32 seen = 0;
            for (u32 i = 0; i < 4; ++i) {
                const u32 byte = (map >> (8 * i)) & 0xFF;
                ASSERT_LE(byte, 3u) << format << " " << swap;
                seen |= 1u << byte;
            }
            // Four bytes that set all four bits of `seen` must each name a different component.
            // Targets with fewer channels are left out because they may name one twice, as format
            // 3 with swap 3 names component 3.
            if (std::find(std::begin(four), std::end(four), format) != std::end(four)) {
                EXPECT_EQ(seen, 0xFu) << format << " " << swap;
            }
        }
    }
}

// The number type as the texture numbering has it, and the conversion a shader applies to the
// target's values: 32-bit unsigned channels read as unorm, integers as scaled; other fields of
// the info word (here all ones) change nothing.
TEST(HostPassFramework, TargetNumberFormatAndConversionByFormatAndNumberType) {
    struct Case {
        u32 format, number, want_format, want_conversion;
    };
    const Case cases[] = {
        {4, 0, 4, 6},   {11, 0, 4, 6}, {13, 0, 4, 6}, {14, 0, 4, 6}, {10, 0, 0, 0},
        {12, 0, 0, 0},  {10, 1, 1, 0}, {10, 2, 4, 1}, {14, 2, 4, 1}, {10, 3, 5, 2},
        {4, 3, 5, 2},   {10, 4, 4, 0}, {10, 5, 5, 0}, {10, 6, 9, 0}, {1, 7, 4, 0},
        {10, 7, 7, 0},  {4, 7, 7, 0},  {1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "format " << c.format << " number " << c.number);
        std::array<u32, 15> cb{};
        // The constant has zeros only at bits 2 to 6 and 8 to 10, where format and number go.
        // Format 10 with number 7 gives 0xFFFFFFAB.
        cb[4] = 0xFFFFF883u | (c.format << 2) | (c.number << 8);
        EXPECT_EQ(TargetNumberFormat(cb.data()), c.want_format);
        EXPECT_EQ(TargetNumberConversion(cb.data()), c.want_conversion);
    }
}

TEST(HostPassFramework, LeftToGameLogsEightPerCounterAndLogOnceTwo) {
    ::Test::LogCapture log;
    u32 counter = 0;
    for (u32 i = 0; i < 10; ++i) {
        LeftToGame(&counter, "test_pass", "reason {}", i);
    }
    // The counter goes on past the limit, so it tells how often the pass was left even though
    // lines stop after reasons 0 to 7.
    EXPECT_EQ(counter, 10u);
    EXPECT_EQ(log.Count("Host pass test_pass: left to the game, reason "), 8u);
    EXPECT_FALSE(log.Contains("reason 8"));
    // The limit belongs to the counter and not to the pass name, so a fresh counter logs again for
    // the same pass.
    u32 other = 0;
    LeftToGame(&other, "test_pass", "no sampler");
    EXPECT_TRUE(log.Contains("Host pass test_pass: left to the game, no sampler"));

    u32 once = 0;
    const HostPassDraw draw{nullptr, 1, 2, 0, 64, 36};
    for (int i = 0; i < 3; ++i) {
        LogOnce(&once, "test_pass", draw, VK_FORMAT_B8G8R8A8_UNORM, 0x03000102, ", strength 2");
    }
    // Two lines are allowed despite the name, and this counter stops at its limit, unlike the one
    // of LeftToGame.
    EXPECT_EQ(once, 2u);
    EXPECT_EQ(log.Count("Host pass test_pass: 64x36 B8G8R8A8Unorm, export map 0x03000102, "
                        "strength 2"),
              2u);
}

/// Guest memory serving the ranges a test placed.
class ChosenMemory final : public AmdGpu::GuestMemory {
public:
    // Ranges are keyed by their start, so placing at the same address replaces the old bytes.
    // Ranges must not overlap: a lookup considers only the nearest one that starts at or below the
    // address.
    void Place(VAddr address, std::vector<u8> bytes) { ranges[address] = std::move(bytes); }
    template <typename T>
    void PlaceWords(VAddr address, const std::vector<T>& values) {
        std::vector<u8> bytes(values.size() * sizeof(T));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        Place(address, std::move(bytes));
    }

protected:
    // Finds the one range that holds all the bytes asked for, or nullptr. A read that runs from
    // one range into the next is refused even if the two touch. With 20 bytes at 0x10000, a read
    // of 4 at 0x1000C has offset 12 and ends at 16, so it is found.
    const std::vector<u8>* Covering(VAddr addr, u64 size) const {
        // upper_bound gives the first range that starts after the address, so the one before it is
        // the candidate. If it is already the first range, nothing starts low enough and stepping
        // back would leave the map.
        auto it = ranges.upper_bound(addr);
        if (it == ranges.begin()) {
            return nullptr;
        }
        --it;
        const u64 offset = addr - it->first;
        // The size is also compared alone because offset + size can wrap round to a small number
        // when the size is huge.
        return offset + size <= it->second.size() && size <= it->second.size() ? &it->second
                                                                               : nullptr;
    }
    bool OnIsMapped(VAddr addr, u64 size) override { return Covering(addr, size) != nullptr; }
    bool OnRead(VAddr addr, void* dst, u64 size) override {
        auto it = ranges.upper_bound(addr);
        if (!Covering(addr, size)) {
            return false;
        }
        // Stepping back is valid only after Covering has succeeded, which proves that a range
        // starts at or below the address.
        --it;
        std::memcpy(dst, it->second.data() + (addr - it->first), size);
        return true;
    }
    bool OnWrite(VAddr, const void*, u64) override { return false; }

private:
    std::map<VAddr, std::vector<u8>> ranges;
};

/// A buffer resource whose descriptor lies at `offset` of the flat user data.
Shader::BufferResource BufferAt(u16 offset) {
    Shader::BufferResource b{};
    b.source = Shader::SharpSource::UserData;
    b.ud_offsets = {offset, 0, 0, 0};
    return b;
}

/// Four descriptor words of a buffer: base (40 bits), stride, records.
std::array<u32, 4> BufferWords(VAddr base, u32 stride, u32 records) {
    // The second word shares its bits between the top of the address and the stride, so the base
    // must fit in 40 bits. Base 0xFF00000000 with stride 0x3FFF gives 0x3FFF00FF.
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) | (stride << 16), records,
            0x00077FAC};
}

// Replaces all the words of the slot that is current at the call. A test can thus point the same
// buffer resource at another descriptor without touching info.buffers.
void SetUserData(Shader::Info& info, std::vector<u32> words) {
    info.user_data[Shader::CurrentUserDataSlot()].flat_user_data = std::move(words);
}

TEST(HostPassFramework, ReadConstantChecksTheBufferSizeAndGuestMemory) {
    ChosenMemory memory;
    // Five words, 20 bytes, are placed while the descriptor allows 16. The read of word 4 below
    // therefore fails on the buffer's size and not on memory.
    memory.PlaceWords<u32>(0x10000, {10, 11, 12, 13, 14});
    Shader::Info info;
    info.buffers.push_back(BufferAt(0));
    const auto words = BufferWords(0x10000, 0, 16); // stride 0: one byte a record
    SetUserData(info, {words.begin(), words.end()});
    HostPassContext context;
    context.memory = &memory;
    u32 out = 0;
    EXPECT_TRUE(ReadConstant(context, info, 3, out));
    EXPECT_EQ(out, 13u);
    EXPECT_FALSE(ReadConstant(context, info, 4, out)) << "past the 16 bytes";
    std::array<u32, 4> four{};
    EXPECT_TRUE(ReadConstants(context, info, 0, 0, four));
    EXPECT_EQ(four, (std::array<u32, 4>{10, 11, 12, 13}));
    EXPECT_FALSE(ReadConstants(context, info, 1, 0, four)) << "no second buffer";

    // A buffer whose bytes are not mapped: the size check passes, the read does not.
    const auto far = BufferWords(0x900000, 16, 1000);
    SetUserData(info, {far.begin(), far.end()});
    EXPECT_FALSE(ReadConstant(context, info, 3, out));
    // A 40-bit address and a size beyond 32 bits: read from the right place.
    memory.PlaceWords<u32>(0xFF00000000ull, {7, 8});
    // Cut to 32 bits this address would be 0, where nothing is placed, so the read succeeds only
    // if the high bits are kept. Stride times records also needs 64-bit arithmetic.
    const auto high = BufferWords(0xFF00000000ull, 0x3FFF, 0xFFFFFFFF);
    SetUserData(info, {high.begin(), high.end()});
    EXPECT_TRUE(ReadConstant(context, info, 1, out));
    EXPECT_EQ(out, 8u);
    // No constant buffer at all.
    Shader::Info empty;
    EXPECT_FALSE(ReadConstant(context, empty, 0, out));
}

TEST(HostPassFramework, FullScreenTriangleIsMatchedExactly) {
    std::vector<float> triangle(32, 0.0f);
    // Positions start at floats 0, 4 and 8: (3,-1), (-1,3) and (-1,-1). Their texture coordinates
    // start at 16, 20 and 24: (2,1), (0,-1) and (0,1). They follow u = (x + 1) / 2 and v = (1 - y)
    // / 2, so the part on screen spans 0 to 1.
    const std::pair<u32, float> values[] = {{0, 3},  {1, -1},  {4, -1},  {5, 3},
                                            {8, -1}, {9, -1},  {16, 2},  {17, 1},
                                            {20, 0}, {21, -1}, {24, 0},  {25, 1}};
    for (const auto& [i, v] : values) {
        triangle[i] = v;
    }
    struct Case {
        const char* what;
        u32 index;
        float value;
        u32 records;
        bool found;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case overwrites one float, and "exact" writes the value already there. NaN needs its
    // own case because a test of the form "difference greater than a limit" is false for it and
    // would let it through. With stride 0, 127 records are 127 bytes, one short of the 32 floats.
    const Case cases[] = {
        {"exact", 0, 3.0f, 128, true},
        {"a texture coordinate of 0.999", 17, 0.999f, 128, false},
        {"NaN", 0, nan, 128, false},
        {"under 128 bytes", 0, 3.0f, 127, false},
    };
    for (const Case& c : cases) {
        ChosenMemory memory;
        auto data = triangle;
        data[c.index] = c.value;
        memory.PlaceWords(0x20000, data);
        Shader::Info vs;
        vs.buffers.push_back(BufferAt(0));
        const auto words = BufferWords(0x20000, 0, c.records);
        SetUserData(vs, {words.begin(), words.end()});
        HostPassContext context;
        context.memory = &memory;
        context.vs_info = &vs;
        EXPECT_EQ(FindFullScreenTriangle(context).has_value(), c.found) << c.what;
    }
    // The second buffer holds it: its address is returned.
    ChosenMemory memory;
    // The first buffer is readable and long enough but holds zeros, so the search has to go on
    // after a mismatch in the contents, not just after a failed read.
    memory.PlaceWords(0x30000, std::vector<float>(32, 0.0f));
    memory.PlaceWords(0x40000, triangle);
    Shader::Info vs;
    vs.buffers.push_back(BufferAt(0));
    vs.buffers.push_back(BufferAt(4));
    const auto a = BufferWords(0x30000, 0, 128);
    const auto b = BufferWords(0x40000, 0, 128);
    SetUserData(vs, {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]});
    HostPassContext context;
    context.memory = &memory;
    context.vs_info = &vs;
    EXPECT_EQ(FindFullScreenTriangle(context), std::optional<VAddr>{0x40000});
}

TEST(HostPassFramework, SamplerDescriptorKindsAndFixUps) {
    Shader::Info info;
    // The first four words are the sampler. Words 4 and 5 are only there to be tested: word 4 has
    // bits 12 to 19 set and word 5 has them clear.
    SetUserData(info, {0x0000FFFF, 0x11111111, 0x22222222, 0x33333333, 0x000FF000, 0});
    Shader::SamplerResource s{};
    s.source = Shader::SharpSource::UserData;
    s.ud_offsets = {0, 0, 0, 0};
    s.tested_word_offset = Shader::NoTestedWord;
    EXPECT_EQ(ReadSamplerSharp(s, info),
              (std::array<u32, 4>{0x0000FFFF, 0x11111111, 0x22222222, 0x33333333}));
    s.source = Shader::SharpSource::WordByWord;
    s.inline_words = {0xA, 0xB, 0xC, 0xD};
    s.ud_offsets = {0, 1, 2, 3};
    // A set bit takes the word from the user data and a clear bit takes the inline one: words 0
    // and 2 come from the data, words 1 and 3 are 0xB and 0xD.
    s.override_mask = 0b0101;
    EXPECT_EQ(ReadSamplerSharp(s, info), (std::array<u32, 4>{0x0000FFFF, 0xB, 0x22222222, 0xD}));
    s.source = Shader::SharpSource::Null;
    EXPECT_EQ(ReadSamplerSharp(s, info), (std::array<u32, 4>{}));

    // The source has to leave Null again, which gives zeros whatever the other fields say, before
    // the modifiers can show an effect.
    s.source = Shader::SharpSource::UserData;
    s.ud_offsets = {0, 0, 0, 0};
    struct Case {
        Shader::SharpModifier modifier;
        u16 tested;
        u32 word0;
    };
    // Word 0 starts as 0x0000FFFF. Clearing the ratio removes bits 9 to 11, which leaves 0xF1FF;
    // clearing the clamp removes the low nine bits, which leaves 0xFE00; replacing the clamp puts
    // 0x012 in those nine bits.
    const Case cases[] = {
        {Shader::SharpModifier::ClearAnisoIfZero, 5, 0x0000F1FF}, // word 5 bits 12-19 zero
        {Shader::SharpModifier::ClearAnisoIfZero, 4, 0x0000FFFF}, // word 4 has them
        // No tested word: the ratio stays, as the bound sampler and the variant key read it.
        {Shader::SharpModifier::ClearAnisoIfZero, Shader::NoTestedWord, 0x0000FFFF},
        {Shader::SharpModifier::ClearClamp, 0, 0x0000FE00},
        {Shader::SharpModifier::ReplaceClamp, 0, 0x0000FE12},
        {Shader::SharpModifier::ClearFilter, 0, 0x0000F1FF & ~(7u << 16)},
    };
    for (const Case& c : cases) {
        s.modifier = c.modifier;
        s.tested_word_offset = c.tested;
        EXPECT_EQ(ReadSamplerSharp(s, info)[0], c.word0) << static_cast<int>(c.modifier);
    }
}

/// Images served from a list; no Vulkan objects behind them.
class NoImages final : public HostPassImages {
public:
    Image* FindTexture(const std::array<u32, 8>&, const Shader::ImageResource&,
                       VkImageView&) override {
        ++texture_calls;
        return nullptr;
    }
    Image* FindTarget(const HostPassContext&, u32) override {
        ++target_calls;
        return nullptr;
    }
    Image* FindDepthTarget(const HostPassContext&, ImageViewInfo&) override { return nullptr; }
    // The counts tell a lookup that found nothing from one that was not made, since both give the
    // caller nullptr.
    int texture_calls = 0;
    int target_calls = 0;
};

TEST(HostPassFramework, LookupsOfMissingImagesAndTargets) {
    NoImages images;
    DrawFixture f{0x40};
    f.context.images = &images;
    // The fixture sets neither the images nor this function, so a test that looks up targets
    // through the context supplies both.
    f.context.find_color_target = &TargetImage;
    VkImageView view = VK_NULL_HANDLE;
    // A slot past the shader's images makes no lookup.
    EXPECT_EQ(FindInputImage(f.context, 0, view), nullptr);
    EXPECT_EQ(images.texture_calls, 0);
    // Unbound targets and indices above 7 make none either.
    EXPECT_EQ(TargetImage(f.context, 8), nullptr);
    // The fixture fills in the registers of target 0 only, so index 1 is in range but unbound.
    EXPECT_EQ(TargetImage(f.context, 1), nullptr);
    EXPECT_EQ(images.target_calls, 0);
    EXPECT_EQ(TargetImage(f.context, 0), nullptr);
    EXPECT_EQ(images.target_calls, 1);

    ::Test::LogCapture log;
    u32 counter = 0;
    const HostPassDraw draw = MakeHostPassDraw(f.context.regs, f.extents.data(), 0x40, 0);
    EXPECT_EQ(FindFullScreenTarget(f.context, draw, "test_pass", &counter), nullptr);
    EXPECT_TRUE(log.Contains("left to the game, target not found (draw 64x36)"));
    EXPECT_EQ(counter, 1u);
}

/// Images by slot of the game's pixel shader, as opaque pointers; counts the lookups.
class SlotImages final : public HostPassImages {
public:
    // Must point at the shader whose resources are passed to FindTexture, and be set before the
    // first lookup, because the slot is worked out from its image list.
    const Shader::Info* ps = nullptr;
    std::array<Image*, 4> slots{};
    int texture_calls = 0;
    Image* FindTexture(const std::array<u32, 8>&, const Shader::ImageResource& resource,
                       VkImageView& view) override {
        ++texture_calls;
        // The slot is the distance of the resource from the start of the shader's list. This holds
        // only while the caller passes a reference into that list and not a copy.
        Image* image = slots[static_cast<std::size_t>(&resource - ps->images.data())];
        // The view is made from the image's own address, so a test can check that image and view
        // belong together without a Vulkan object.
        view = image ? reinterpret_cast<VkImageView>(image) : VK_NULL_HANDLE;
        return image;
    }
    Image* FindTarget(const HostPassContext&, u32) override { return nullptr; }
    Image* FindDepthTarget(const HostPassContext&, ImageViewInfo&) override { return nullptr; }
};

TEST(HostPassFramework, FourInputsStopAtTheFirstMissingSlotOrTheTarget) {
    DrawFixture f{0x40};
    std::vector<u32> words;
    for (u16 i = 0; i < 4; ++i) {
        Shader::ImageResource image{};
        image.source = Shader::SharpSource::UserData;
        for (u16 w = 0; w < 8; ++w) {
            // Each slot has eight words of its own in the user data: slot 2 reads words 16 to 23.
            image.ud_offsets[w] = static_cast<u16>(8 * i + w);
        }
        f.ps.images.push_back(image);
        words.insert(words.end(), {0x1000u + i, 0, 0, 0x90000000u, 0, 0, 0, 0});
    }
    SetUserData(f.ps, words);
    SlotImages images;
    images.ps = &f.ps;
    f.context.images = &images;
    // No Image is constructed in this storage; the test uses the addresses as identities to
    // compare. The fifth one plays the target.
    alignas(Image) std::byte storage[5][sizeof(Image)]{};
    const auto image = [&](int i) { return reinterpret_cast<Image*>(storage[i]); };
    Image& target = *image(4);

    struct Case {
        std::array<Image*, 4> slots;
        int lookups;
        const char* line; ///< nullptr: all four found
    };
    // The number of lookups is the failing slot's index plus one, which shows that later slots are
    // not tried. With the target in slot 1 the lookup itself succeeds, so two are made before the
    // refusal.
    const Case cases[] = {
        {{image(0), image(1), image(2), image(3)}, 4, nullptr},
        {{image(0), image(1), nullptr, image(3)}, 3, "input 2 not found"},
        {{image(0), &target, image(2), image(3)}, 2, "input 1 is the target"},
        {{nullptr, image(1), image(2), image(3)}, 1, "input 0 not found"},
    };
    ::Test::LogCapture log;
    u32 counter = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lookups);
        images.slots = c.slots;
        images.texture_calls = 0;
        // Cleared for each case, so that a line from an earlier refusal cannot satisfy this one.
        log.Clear();
        std::array<PassInput, 4> inputs{};
        EXPECT_EQ(FindFourInputs(f.context, target, inputs, "test_pass", &counter), !c.line);
        EXPECT_EQ(images.texture_calls, c.lookups);
        if (c.line) {
            EXPECT_TRUE(log.Contains(std::string{"Host pass test_pass: left to the game, "} +
                                     c.line));
        } else {
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(inputs[i].image, image(i));
                EXPECT_EQ(inputs[i].view, reinterpret_cast<VkImageView>(image(i)));
            }
        }
    }
    // The three refusals count once each and the case that finds all four inputs adds nothing.
    EXPECT_EQ(counter, 3u);
}

TEST(HostPassFramework, CopyTargetRefusesReservedSelectorsBeforeAnyWork) {
    HostPassContext context; // no device: a refusal must not reach it
    VkImageView view = VK_NULL_HANDLE;
    alignas(Image) std::byte storage[sizeof(Image)]{};
    Image& target = *reinterpret_cast<Image*>(storage);
    // Each word has one bad byte, 2, 3, 8 or 0xFF, at its lowest or highest end, while the other
    // three are valid component selectors from 4 to 7. A check that skipped an end byte would let
    // one of them through.
    for (const u32 selectors : {0x07060502u, 0x03050607u, 0x08050607u, 0x040506FFu}) {
        EXPECT_FALSE(CopyTarget(view, context, target, selectors)) << std::hex << selectors;
    }
}

TEST(HostPassFramework, TheStateBelongsToTheThreadThatMadeIt) {
    // An earlier test in this process may have left a state behind, so it is released before the
    // check for no owner.
    ReleaseState();
    const auto elsewhere = [] {
        bool on = true;
        // The join makes the thread's answer complete before it is read, and keeps the local
        // variable alive for as long as the thread uses it.
        std::thread{[&] { on = OnStateThread(); }}.join();
        return on;
    };
    EXPECT_TRUE(elsewhere()) << "nobody owns it before it is made";
    // Making the state ties it to the calling thread, so from here until ReleaseState the other
    // thread must get false.
    GetState();
    EXPECT_TRUE(OnStateThread());
    EXPECT_FALSE(elsewhere());
    ReleaseState();
    EXPECT_TRUE(elsewhere());
}

} // namespace
} // namespace Render::Vk
