// The frame every hook shares, checked over every built hook and every byte it compares.

#include "common/host/code_write.h"
#include "hook_fixture.h"
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>

namespace Test {
namespace {

using Core::GameHooks::HookCode;

// The host's access letters ("r-xp") of the mapping that holds the address.
std::string AccessOf(const void* address) {
    // If the list can't be opened or no mapping holds the address, the result is an empty string,
    // which fails a comparison with any real access letters.
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    char line[512];
    std::string access;
    const auto at = reinterpret_cast<unsigned long>(address);
    while (maps != nullptr && std::fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        // The end address is exclusive: an address equal to it belongs to the next mapping, if
        // there is one.
        if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) == 3 && at >= start && at < end) {
            access = perms;
            break;
        }
    }
    if (maps != nullptr) {
        std::fclose(maps);
    }
    return access;
}

// Adds nothing to HookTest but a suite name. The base resets all hooks before and after each test,
// so no installed state leaks between them.
class HookFrameTest : public HookTest {};

// One image serves every iteration. That works only because a refused install writes nothing and
// each flipped byte is put back.
TEST_F(HookFrameTest, AnyDifferingByteLeavesTheImageUnchangedAndSaysSo) {
    SyntheticImage image;
    PlaceAll(image);
    for (const BuiltHook& hook : BuiltHooks()) {
        const HookCode& code = hook.code();
        for (const auto& range : code.ranges) {
            for (u64 i = 0; i < range.bytes.size(); ++i) {
                SCOPED_TRACE(testing::Message()
                             << hook.name << " at " << std::hex << range.offset + i);
                // Flipping the lowest bit always gives a different value, and flipping it again
                // restores it: 0x41 becomes 0x40, then 0x41.
                u8* const byte = image.At(range.offset + i);
                *byte ^= 0x01;
                // Copied after the flip, so the comparison below expects the altered byte to
                // remain too.
                const std::vector<u8> before = image.CopyPages(code);
                // Without this, a message from the previous byte would satisfy the check.
                log.Clear();
                hook.install(image.Base(), image.Size());
                EXPECT_FALSE(hook.installed());
                EXPECT_EQ(image.CopyPages(code), before);
                EXPECT_TRUE(log.Contains(hook.mismatch));
                *byte ^= 0x01;
            }
        }
    }
}

TEST_F(HookFrameTest, AnImageOneByteShortLeavesOnlyTheHooksThatNeedMoreOut) {
    for (const BuiltHook& short_one : BuiltHooks()) {
        SCOPED_TRACE(short_one.name);
        ResetAllHooks();
        SyntheticImage image;
        PlaceAll(image);
        // One byte below this hook's minimum. Hooks with a smaller minimum must still go in; those
        // with the same or a larger one stay out with it.
        const u64 size = short_one.code().min_image_size - 1;
        for (const BuiltHook& hook : BuiltHooks()) {
            hook.install(image.Base(), size);
        }
        for (const BuiltHook& hook : BuiltHooks()) {
            EXPECT_EQ(hook.installed(), hook.code().min_image_size <= size) << hook.name;
        }
    }
}

// The hooks that read game data far past their code: each needs the image to hold the last
// byte it reads, and the size of that is fixed here rather than read back from the hook.
TEST_F(HookFrameTest, AHookThatReadsGameDataNeedsTheImageToHoldIt) {
    // The size is the smallest image the install accepts: with 0xD9DE08 the last byte it holds is
    // at 0xD9DE07.
    struct Case {
        const char* name;
        u64 size;
        void (*install)(u8* base, u64 size);
        bool (*in)();
    };
    const Case cases[] = {
        {"native draws' end", 0xD9DE08,
         [](u8* base, u64 size) {
             // The value 2 is used because Step2On is what gets checked; BuiltHooks installs the
             // same hook with 1, for its entry only.
             InstallSwitched<&Core::NativeDraws::Install>("VANTOR_NATIVE_DRAWS", "2", base, size);
         },
         &Core::NativeDraws::Step2On},
        {"cutscene skip", 0x1D1CB94, &Core::CutsceneSkip::InstallMovieHook,
         [] { return Core::CutsceneSkip::Mailbox() != nullptr; }},
        {"game UI", 0x7F78BE8, &Core::GameUi::Install, &Core::GameUi::IsInstalled},
        {"game waits", 0x7D3EAA0, &Core::GameWaits::Install, &Core::GameWaits::IsInstalled},
    };
    for (const Case& c : cases) {
        for (const u64 size : {c.size - 1, c.size}) {
            SCOPED_TRACE(testing::Message() << c.name << " in " << std::hex << size);
            ResetAllHooks();
            // A fresh image each time: an install that went in in part has patched its code.
            SyntheticImage image;
            PlaceAll(image);
            // PlaceAll puts in only the entry code of native draws. Without the end code, that
            // case would fail at the full size as well.
            image.Place(Core::NativeDraws::EndCode());
            c.install(image.Base(), size);
            EXPECT_EQ(c.in(), size == c.size);
        }
    }
}

TEST_F(HookFrameTest, ASecondInstallChangesNothing) {
    SyntheticImage image;
    PlaceAll(image);
    for (const BuiltHook& hook : BuiltHooks()) {
        SCOPED_TRACE(hook.name);
        hook.install(image.Base(), image.Size());
        ASSERT_TRUE(hook.installed());
        const std::vector<u8> after_first = image.CopyPages(hook.code());
        // The site's bytes alone would not show a second cave written to the trampoline space, so
        // its first 64 KiB are compared too.
        std::vector<u8> space(image.Space(), image.Space() + 64 * 1024);
        log.Clear();
        hook.install(image.Base(), image.Size());
        EXPECT_EQ(image.CopyPages(hook.code()), after_first);
        EXPECT_EQ(0, std::memcmp(space.data(), image.Space(), space.size()));
        EXPECT_FALSE(log.Contains(hook.success));
    }
}

TEST_F(HookFrameTest, AFullTrampolineSpaceLeavesTheGameUnpatched) {
    SyntheticImage image;
    PlaceAll(image);
    image.ExhaustSpace();
    for (const BuiltHook& hook : BuiltHooks()) {
        SCOPED_TRACE(hook.name);
        const std::vector<u8> before = image.CopyPages(hook.code());
        // The menu hook swaps a pointer and needs no trampoline, so a full space says nothing
        // about it.
        if (!hook.uses_space) {
            continue;
        }
        log.Clear();
        hook.install(image.Base(), image.Size());
        EXPECT_FALSE(hook.installed());
        EXPECT_EQ(image.CopyPages(hook.code()), before);
        // A null message means the hook stays silent here; the unchanged pages are then the whole
        // check.
        if (hook.no_space != nullptr) {
            EXPECT_TRUE(log.Contains(hook.no_space));
        }
    }
}

// Each site after a successful install: the jump into the trampoline space, the fill, and the
// game's next instruction as it was.
TEST_F(HookFrameTest, ASiteBecomesAJumpIntoTheTrampolineSpaceAndItsFill) {
    // The jump takes 5 bytes and the fill covers the rest of the replaced instructions, so next is
    // offset + 5 + the fill's size. For mouse aim: 0x14EBCE + 5 + 4 = 0x14EBD7.
    struct Site {
        const char* name;
        u64 offset;
        std::vector<u8> fill;
        u64 next; ///< offset of the untouched instruction after the patch
        u8 next_byte;
    };
    const Site sites[] = {
        {"mouse aim", 0x14EBCE, {0x0F, 0x1F, 0x40, 0x00}, 0x14EBD7, 0xC4},
        {"jitter offset", 0x472994, std::vector<u8>(15, 0x90), 0x4729A8, 0x00},
        {"jitter index", 0x472252, {0x90, 0x90, 0x90}, 0x47225A, 0x00},
        {"pad motion roll", 0x24DEE0, {0x66, 0x90}, 0x24DEE7, 0x00},
        {"pad motion heading reset", 0x24E0A0, {0x66, 0x90}, 0x24E0A7, 0x00},
        {"game waits", 0x53B2B0, {}, 0x53B2B5, 0x50},
        {"cutscene skip", 0x28D720, {0x90}, 0x28D726, 0x41},
        {"script dispatch", 0x1AEB5E, {0x0F, 0x1F, 0x40, 0x00}, 0x1AEB67, 0x00},
        {"text lookup", 0x535FA0, {0x90}, 0x535FA6, 0x41},
        {"draw list census", 0x198670, {0x90}, 0x198676, 0x00},
        {"native draws", 0x43D480, {0x90}, 0x43D486, 0x00},
    };
    SyntheticImage image;
    PlaceAll(image);
    // All hooks go in before any site is checked, so a patch that overwrote another hook's site
    // would be noticed.
    for (const BuiltHook& hook : BuiltHooks()) {
        hook.install(image.Base(), image.Size());
        ASSERT_TRUE(hook.installed()) << hook.name;
    }
    for (const Site& site : sites) {
        SCOPED_TRACE(site.name);
        const u8* at = image.At(site.offset);
        EXPECT_EQ(at[0], 0xE9);
        s32 displacement = 0;
        std::memcpy(&displacement, at + 1, 4);
        // The displacement is signed and counts from the end of the 5-byte jump, not from its
        // start.
        const u8* cave = at + 5 + displacement;
        EXPECT_GE(cave, image.Space());
        EXPECT_LT(cave, image.Space() + SyntheticImage::SpaceSize);
        EXPECT_EQ(std::vector<u8>(at + 5, at + 5 + site.fill.size()), site.fill);
        EXPECT_EQ(*image.At(site.next), site.next_byte);
    }
}

TEST(CodeWriteTest, WritesThroughReadOnlyCodeAndKeepsItsAccess) {
    SyntheticImage image(0x10000);
    const u8 ret[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3}; // mov eax, 42; ret
    image.Write(0x1000, ret);
    // With write access gone, a plain store to this page would fault; the writer has to get around
    // that and put the access back.
    ASSERT_EQ(0, mprotect(image.At(0x1000), 0x1000, PROT_READ | PROT_EXEC));
    const u8 patch[] = {0x07};
    // 0x1001 is the low byte of the mov's immediate, so the function's result changes from 42 to
    // 7.
    ASSERT_TRUE(Common::Host::WriteCodeBytes(image.At(0x1001), patch, 1));
    EXPECT_EQ(reinterpret_cast<int (*)()>(image.At(0x1000))(), 7);
    EXPECT_EQ(AccessOf(image.At(0x1000)), "r-xp");
    // A range that reaches an unmapped page is refused before anything is written.
    ASSERT_EQ(0, munmap(image.At(0x3000), 0x1000));
    const u8 two[2] = {5, 5};
    // The two bytes straddle a page edge: 0x2FFF is mapped, 0x3000 is not. The first byte staying
    // 0 shows that no partial write took place.
    EXPECT_FALSE(Common::Host::WriteCodeBytes(image.At(0x2FFF), two, 2));
    EXPECT_EQ(*image.At(0x2FFF), 0);
}

} // namespace
} // namespace Test
