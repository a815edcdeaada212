// PlayGo over chunk files made in memory and mounted as the game's: the game always fully
// installed, the argument and state checks in their order, and the install speed's 30-second
// resume on an injected steady clock.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include "core/emulator_settings.h"
#include "core/file_sys/mount_table.h"
#include "core/libraries/playgo/playgo.h"
#include "core/loader/symbols_resolver.h"
#include "support/log_capture.h"
#include "support/playgo_builder.h"
#include "support/test_env.h"

namespace {

using namespace Libraries::PlayGo;

// Drives the PlayGo calls through a session: initialize with a buffer, open handle 1, then query
// chunks, progress and install speed. The library's state outlives a single test, so the fixture
// ends any earlier session, mounts a temporary directory as /app0 and swaps in a clock that moves
// only when a test adds to this counter. The chunk file is looked for during initialization, so a
// test that wants chunks writes it first. The language test runs outside the fixture and ends its
// own session.
std::atomic<s64> g_now_ms{1'000'000};
s64 FakeClock() {
    return g_now_ms.load();
}

class PlayGo : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(game.Path() / "sce_sys");
        Core::FileSys::GetMountTable().Mount(game.Path(), "/app0", true);
        SetSteadyClockForTests(&FakeClock);
        // Terminate returns 0 only while a session is open, so this loop drains one left by an
        // earlier test; otherwise the next Init would report ALREADY_INITIALIZED.
        while (scePlayGoTerminate() == 0) {
        }
    }
    void TearDown() override {
        // The result is ignored because a test may already have terminated the library itself.
        scePlayGoTerminate();
        SetSteadyClockForTests(nullptr);
        Core::FileSys::GetMountTable().Unmount("/app0");
    }
    /// Five chunks: chunk c holds mchunk c, of size (c + 1) * 0x1000.
    void WriteChunkFile() {
        const auto bytes = ::Test::MakePlaygo({{0}, {1}, {2}, {3}, {4}}, 5);
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before a following Init looks for them.
        std::ofstream{game.Path() / "sce_sys" / "playgo-chunk.dat", std::ios::binary}.write(
            reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static s32 Init(u32 size = MinBufferSize) {
        const OrbisPlayGoInitParams params{0x10000, size, 0};
        return scePlayGoInitialize(&params);
    }
    ::Test::TempDir game;
};

TEST_F(PlayGo, WithoutAChunkFileTheGameLearnsThereIsNoPlayGo) {
    ::Test::LogCapture log;
    EXPECT_EQ(scePlayGoInitialize(nullptr), ORBIS_PLAYGO_ERROR_BAD_POINTER);
    // A null params pointer is still logged, with a size of 0, before the call is refused.
    EXPECT_TRUE(log.Contains("bufSize = 0"));
    EXPECT_EQ(Init(MinBufferSize - 1), ORBIS_PLAYGO_ERROR_BAD_SIZE);
    const u16 ids[] = {0};
    s64 eta = 5;
    EXPECT_EQ(scePlayGoGetEta(1, ids, 1, &eta), 0) << "no state needed";
    EXPECT_EQ(eta, 0);
    u32 handle = 0;
    EXPECT_EQ(scePlayGoOpen(&handle, nullptr), ORBIS_PLAYGO_ERROR_NOT_INITIALIZED);

    // Initialization succeeds without a chunk file and just logs it; the game is told later, by
    // Open.
    ASSERT_EQ(Init(), 0);
    EXPECT_TRUE(log.Contains("Could not open PlayGo file"));
    EXPECT_EQ(Init(), ORBIS_PLAYGO_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(scePlayGoOpen(&handle, nullptr), ORBIS_PLAYGO_ERROR_NOT_SUPPORT_PLAYGO);
    u32 count = 9;
    // Handle 1 is accepted here although Open has just failed. A null list asks for the number of
    // chunks, which overwrites the 9 with 0.
    ASSERT_EQ(scePlayGoGetChunkId(1, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0u);
    u8 loci[1];
    EXPECT_EQ(scePlayGoGetLocus(1, ids, 1, loci), ORBIS_PLAYGO_ERROR_NOT_SUPPORT_PLAYGO);
    OrbisPlayGoProgress progress{};
    // With no chunks even id 0 is out of range, so progress answers BAD_CHUNK_ID where GetLocus
    // answers NOT_SUPPORT_PLAYGO.
    EXPECT_EQ(scePlayGoGetProgress(1, ids, 1, &progress), ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID);
    u8 todo[64];
    count = 9;
    ASSERT_EQ(scePlayGoGetToDoList(1, todo, 4, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(scePlayGoTerminate(), 0);
    EXPECT_EQ(scePlayGoTerminate(), ORBIS_PLAYGO_ERROR_NOT_INITIALIZED);
}

TEST_F(PlayGo, EveryChunkOfTheFileIsPresent) {
    WriteChunkFile();
    ASSERT_EQ(Init(), 0);
    u32 handle = 0;
    ASSERT_EQ(scePlayGoOpen(&handle, nullptr), 0);
    EXPECT_EQ(handle, 1u);
    // The second argument must be null; the address of handle merely serves as a non-null pointer.
    EXPECT_EQ(scePlayGoOpen(&handle, &handle), ORBIS_PLAYGO_ERROR_BAD_VALUE);

    u32 count = 0;
    ASSERT_EQ(scePlayGoGetChunkId(1, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 5u);
    u16 ids[8] = {99, 99, 99, 99, 99, 99, 99, 99};
    // Room for three of five chunks: ids 0, 1 and 2 are copied, count becomes the number written,
    // and ids[3] keeps its 99.
    ASSERT_EQ(scePlayGoGetChunkId(1, ids, 3, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ids[2], 2);
    EXPECT_EQ(ids[3], 99);
    ASSERT_EQ(scePlayGoGetChunkId(1, ids, 8, &count), 0);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(ids[4], 4);
    EXPECT_EQ(ids[5], 99);
    // Zero entries are allowed only with a null list, the form that asks for the count.
    EXPECT_EQ(scePlayGoGetChunkId(1, ids, 0, &count), ORBIS_PLAYGO_ERROR_BAD_SIZE);

    // Id 7 lies outside the five chunks. Entry 0 gets locus 3, entry 1 gets 0, and the walk stops
    // there, so entry 2 keeps its 9.
    const u16 asked[] = {0, 7, 1};
    u8 loci[3] = {9, 9, 9};
    EXPECT_EQ(scePlayGoGetLocus(1, asked, 3, loci), ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID);
    EXPECT_EQ(loci[0], 3);
    EXPECT_EQ(loci[1], 0);
    EXPECT_EQ(loci[2], 9);

    // A repeated id is counted each time: chunk 1 has (1 + 1) * 0x1000 = 0x2000 bytes, so the
    // total is 0x4000.
    const u16 twice[] = {1, 1};
    OrbisPlayGoProgress progress{};
    ASSERT_EQ(scePlayGoGetProgress(1, twice, 2, &progress), 0);
    EXPECT_EQ(progress.total_size, 2 * 0x2000u);
    EXPECT_EQ(progress.progress_size, progress.total_size);
    EXPECT_EQ(scePlayGoGetProgress(1, asked, 3, &progress), ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID);
    // The failed call clears the 0x4000 left by the previous one instead of leaving a stale or
    // partial sum.
    EXPECT_EQ(progress.total_size, 0u);

    // Handles other than 1 are refused by every call, also after Open and Close.
    for (const u32 bad : {0u, 2u}) {
        EXPECT_EQ(scePlayGoClose(bad), ORBIS_PLAYGO_ERROR_BAD_HANDLE);
        EXPECT_EQ(scePlayGoGetLocus(bad, asked, 1, loci), ORBIS_PLAYGO_ERROR_BAD_HANDLE);
        EXPECT_EQ(scePlayGoSetInstallSpeed(bad, 1), ORBIS_PLAYGO_ERROR_BAD_HANDLE);
    }
    EXPECT_EQ(scePlayGoClose(1), 0);
    // Close does not invalidate the handle; 1 goes on working afterwards.
    EXPECT_EQ(scePlayGoGetLocus(1, asked, 1, loci), 0);
    for (const u8 locus : {u8{1}, u8{4}}) {
        EXPECT_EQ(scePlayGoPrefetch(1, asked, 1, locus), ORBIS_PLAYGO_ERROR_BAD_LOCUS);
    }
    for (const u8 locus : {u8{0}, u8{2}, u8{3}}) {
        EXPECT_EQ(scePlayGoPrefetch(1, asked, 1, locus), 0);
    }
}

// Speed 1 is the starting value and 0 suspends. Ten seconds after suspending it still reads 0; at
// 10 + 21 = 31 seconds the limit has passed and the read gives 1. No chunk file is needed.
TEST_F(PlayGo, ASuspendedInstallResumesAfterThirtySeconds) {
    ASSERT_EQ(Init(), 0);
    u32 speed = 9;
    ASSERT_EQ(scePlayGoGetInstallSpeed(1, &speed), 0);
    EXPECT_EQ(speed, 1u);
    EXPECT_EQ(scePlayGoSetInstallSpeed(1, 3), ORBIS_PLAYGO_ERROR_BAD_VALUE);
    ASSERT_EQ(scePlayGoSetInstallSpeed(1, 0), 0);
    g_now_ms += 10'000;
    ASSERT_EQ(scePlayGoGetInstallSpeed(1, &speed), 0);
    EXPECT_EQ(speed, 0u);
    g_now_ms += 21'000;
    ASSERT_EQ(scePlayGoGetInstallSpeed(1, &speed), 0);
    EXPECT_EQ(speed, 1u);
    ASSERT_EQ(scePlayGoGetInstallSpeed(1, &speed), 0);
    EXPECT_EQ(speed, 1u);
    EXPECT_EQ(scePlayGoGetInstallSpeed(1, nullptr), ORBIS_PLAYGO_ERROR_BAD_POINTER);
}

TEST(PlayGoLanguage, MasksOfTheSystemLanguage) {
    struct Case {
        s32 language;
        u64 mask;
    };
    // Languages 0 to 31 select bit 31 - n, so 1 gives 1 << 30 = 0x40000000. Bit 31 comes
    // sign-extended to 64 bits, hence the high ones for 0. From 32 the shift wraps: 47 gives bit
    // 16, or 0x10000. 48 and -1 give no bits.
    for (const Case c : {Case{0, 0xFFFFFFFF80000000ull}, Case{1, 0x40000000}, Case{31, 1},
                         Case{32, 0xFFFFFFFF80000000ull}, Case{47, 0x10000}, Case{48, 0},
                         Case{-1, 0}}) {
        EXPECT_EQ(LanguageMask(c.language), c.mask) << c.language;
    }
    auto settings = EmulatorSettingsImpl::GetInstance();
    settings->SetConsoleLanguage(1);
    const OrbisPlayGoInitParams params{0x10000, MinBufferSize, 0};
    ASSERT_EQ(scePlayGoInitialize(&params), 0);
    u64 mask = 0;
    ASSERT_EQ(scePlayGoGetLanguageMask(1, &mask), 0);
    EXPECT_EQ(mask, 0x40000000u);
    // A mask set by the game replaces the one derived from the system language, and is returned
    // unchanged.
    ASSERT_EQ(scePlayGoSetLanguageMask(1, 0x1234), 0);
    ASSERT_EQ(scePlayGoGetLanguageMask(1, &mask), 0);
    EXPECT_EQ(mask, 0x1234u);
    EXPECT_EQ(scePlayGoTerminate(), 0);
}

TEST(PlayGoRegistration, SeventeenFunctions) {
    constexpr const char* Nids[] = {
        "uEqMfMITvEI", "vU+FqrH+pEY", "Uco1I0dlDi8", "73fF1MFU8hA", "v6EZ-YWRdMs", "rvBSfTimejE",
        "3OMbYZBaa50", "uWIYLFkkwqk", "-RJWNMK3fC8", "Nn7zKwnA5q0", "ts6GlZOKRrE", "M1Gma1ocrGE",
        "-Q1-u1a7p0g", "4AAcTU9R3XM", "LosLlHOpNqQ", "gUPGiOQ1tmQ", "MPe0EeBGM-E"};
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    // The size is asserted first because the loop below indexes the symbols by position.
    ASSERT_EQ(sym.Size(), std::size(Nids));
    for (std::size_t i = 0; i < std::size(Nids); ++i) {
        EXPECT_EQ(sym.GetSymbols()[i].nid, Nids[i]);
        // The first two entries belong to the debug library, yet share the module name with the
        // rest, so registration order matters here.
        EXPECT_EQ(sym.GetSymbols()[i].library, i < 2 ? "libSceDbgPlayGo" : "libScePlayGo");
        EXPECT_EQ(sym.GetSymbols()[i].module, "libScePlayGo");
    }
}

} // namespace
