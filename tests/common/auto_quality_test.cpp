/*
 * Tests how the automatic quality level is chosen, stored and corrected from one session to the
 * next. A decision starts from the video memory and card name, or from the record file if it
 * belongs to the same card, and the last session's counters then move the level by at most one
 * step. A running session counts frames into a new record and writes it out periodically. The
 * later tests cover the source of the card data, namely device nodes and the Vulkan query, and the
 * smoothed GPU-limit state. Session, decision and query overrides are process-wide, so tests reset
 * them around their work.
 */
#include "common/auto_quality.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "common/path_util.h"
#include "common/perf.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace {

using AutoQuality::Decision;
using AutoQuality::DecideFrom;
using AutoQuality::Record;

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces the whole file and closes it on return, so a later reader, including a child process,
// sees the complete text.
void WriteText(const std::filesystem::path& path, std::string_view text) {
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file << text;
}

// The arguments follow the field order of Record: the two counts are frames and bound_frames, and
// load_sum is the sum of the busy shares, so load_sum divided by frames is the average load.
Record FileRecord(std::string gpu, s32 level, s32 ceiling, s32 moved, u64 frames, u64 bound,
                  double load_sum) {
    return Record{std::move(gpu), level, ceiling, moved, frames, bound, load_sum};
}

TEST(AutoQualityFreshLevel, VideoMemoryAndOlderCardsPickTheStartingLevel) {
    struct Case {
        u64 mb;
        const char* name;
        s32 want;
    };
    // The rows sit on both sides of each limit: below 2000 MB gives 0, from 2000 gives 1, from
    // 5000 gives 2 and from 7000 gives 3. Zero means the size is unknown and gives the middle
    // level 2. An older card's name forces 0 only below 7000 MB: the RX 580 gets 0 at 6999, while
    // the GTX 1080 Ti gets 3 at 7000. The name in capitals shows that case does not matter.
    constexpr Case cases[] = {
        {0, "", 2},
        {1999, "Some Card", 0},
        {2000, "NVIDIA GeForce GTX 1060 6GB", 0},
        {2000, "Some Card", 1},
        {4999, "Some Card", 1},
        {5000, "Some Card", 2},
        {6999, "Some Card", 2},
        {6999, "AMD Radeon RX 580", 0},
        {7000, "Some Card", 3},
        {7000, "NVIDIA GeForce GTX 1080 Ti", 3},
        {8192, "Intel(R) Arc(TM) A770", 3},
        {4096, "INTEL(R) UHD GRAPHICS", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mb << " MB " << c.name);
        EXPECT_EQ(AutoQuality::FreshLevel(c.mb, c.name), c.want);
    }
    // Fragments with a trailing blank need it: "r9 " is not in "r9x".
    EXPECT_TRUE(AutoQuality::IsOlderGpuName("AMD Radeon R9 290"));
    EXPECT_FALSE(AutoQuality::IsOlderGpuName("Radeon R9X"));
}

TEST(AutoQualityDecide, ASessionMovesTheLevelByAtMostOneStep) {
    constexpr const char* Gpu = "Test GPU";
    constexpr u64 Mb = 6000; // fresh level 2
    struct Case {
        const char* name;
        Record file;
        s32 level, ceiling, moved;
        const char* reason;
    };
    // Two ratios decide: bound_frames / frames above 0.35 steps down, and load_sum / frames below
    // 0.45 may step up. 1890 / 5400 is exactly 0.35 and keeps the level; 1891 / 5400 is just over
    // and steps down, though both print as 35%. A session under 5400 frames is not judged. A step
    // down right after a step up also lowers the ceiling, so the level does not swing back. Minus
    // infinity is below any limit, so it has to be turned away on its own.
    const Case cases[] = {
        {"too few frames", FileRecord(Gpu, 3, 3, 1, 5399, 5399, 5399.0), 3, 3, 0,
         "kept: last session had 5399 gameplay frames, too few to judge"},
        {"exactly 35 % bound is kept", FileRecord(Gpu, 2, 3, 0, 5400, 1890, 2700.0), 2, 3, 0,
         "kept after a session where the GPU was the limit in 35% of 5400 gameplay frames, busy "
         "50% of the time"},
        {"one frame more steps down", FileRecord(Gpu, 2, 3, 0, 5400, 1891, 2700.0), 1, 3, -1,
         "stepped down after a session where the GPU was the limit in 35% of 5400 gameplay "
         "frames, busy 50% of the time"},
        {"down after up lowers the ceiling", FileRecord(Gpu, 3, 3, 1, 6000, 3000, 5000.0), 2, 2,
         -1, nullptr},
        {"busy 0.45 is kept", FileRecord(Gpu, 1, 3, 0, 10000, 400, 4500.0), 1, 3, 0, nullptr},
        {"busy 0.44 steps up", FileRecord(Gpu, 1, 3, 0, 10000, 400, 4400.0), 2, 3, 1,
         "stepped up after a session where the GPU was the limit in 4% of 10000 gameplay "
         "frames, busy 44% of the time"},
        {"no step above the ceiling", FileRecord(Gpu, 2, 2, -1, 10000, 0, 100.0), 2, 2, 0,
         nullptr},
        {"level 0 stays when bound", FileRecord(Gpu, 0, 3, 0, 9000, 9000, 9000.0), 0, 3, 0,
         nullptr},
        {"more bound than counted frames steps down",
         FileRecord(Gpu, 2, 3, 0, 5400, 99999, 0.0), 1, 3, -1, nullptr},
        {"a sum that is not a number never steps up",
         FileRecord(Gpu, 1, 3, 0, 6000, 0, std::numeric_limits<double>::quiet_NaN()), 1, 3, 0,
         nullptr},
        {"nor does minus infinity",
         FileRecord(Gpu, 1, 3, 0, 6000, 0, -std::numeric_limits<double>::infinity()), 1, 3, 0,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decision d = DecideFrom(Mb, Gpu, c.file);
        EXPECT_EQ(d.record.gpu, Gpu);
        EXPECT_EQ(d.record.level, c.level);
        EXPECT_EQ(d.record.ceiling, c.ceiling);
        EXPECT_EQ(d.record.moved, c.moved);
        // The decision's record opens the next session, so the old session's counters must not
        // remain in it.
        EXPECT_EQ(d.record.frames, 0u);
        EXPECT_EQ(d.record.bound_frames, 0u);
        EXPECT_EQ(d.record.load_sum, 0.0);
        // A null reason means the row leaves the wording unchecked.
        if (c.reason != nullptr) {
            EXPECT_EQ(d.reason, c.reason);
        }
    }
}

TEST(AutoQualityDecide, AnotherCardsFileIsIgnoredAndOlderCardsStartLow) {
    // The file would hold the level at 0 with a ceiling of 0, but it names another card, so 8000
    // MB alone decides and the ceiling is back at 3.
    const Decision other =
        DecideFrom(8000, "New Card", FileRecord("Old Card", 0, 0, -1, 9000, 9000, 0.0));
    EXPECT_EQ(other.record.level, 3);
    EXPECT_EQ(other.record.ceiling, 3);
    EXPECT_EQ(other.reason, "8000 MB of video memory on New Card");

    const Decision none = DecideFrom(0, "", std::nullopt);
    EXPECT_EQ(none.record.gpu, "unknown");
    EXPECT_EQ(none.record.level, 2);
    EXPECT_EQ(none.reason, "0 MB of video memory on unknown");

    // The file is this card's own, and its idle session (0 of 9000 frames bound, no load) would by
    // the usual rule step 2 up to 3. The older card starts at 0 instead, with a ceiling of 2.
    const Decision older = DecideFrom(6000, "NVIDIA GeForce GTX 980",
                                      FileRecord("NVIDIA GeForce GTX 980", 2, 3, 0, 9000, 0, 0.0));
    EXPECT_EQ(older.record.level, 0);
    EXPECT_EQ(older.record.ceiling, 2);
    EXPECT_EQ(older.record.moved, 0);
    EXPECT_EQ(older.reason, "started at the lowest on NVIDIA GeForce GTX 980");
}

TEST(AutoQualityFile, BadLinesAndNumbersLeaveDefaults) {
    // Lines without " = " are not read: no gpu, no record.
    EXPECT_FALSE(AutoQuality::ParseRecord("gpu=Card\nlevel=1\n"));
    // A level outside 0 to 3 spoils the record; a ceiling outside is held to 3.
    EXPECT_FALSE(AutoQuality::ParseRecord("gpu = Card\nlevel = 4\n"));
    EXPECT_FALSE(AutoQuality::ParseRecord("gpu = Card\nlevel = -1\n"));
    const auto ceiling = AutoQuality::ParseRecord("gpu = Card\nlevel = 1\nceiling = 7\n");
    ASSERT_TRUE(ceiling);
    EXPECT_EQ(ceiling->ceiling, 3);
    // A ceiling of 7 never lets the level pass 3.
    const Decision d =
        DecideFrom(6000, "Card", AutoQuality::ParseRecord("gpu = Card\nlevel = 3\nceiling = 7\n"
                                                          "frames = 9000\n"));
    EXPECT_EQ(d.record.level, 3);

    // A line is split at its first " = ", so the card name keeps the second one, and the carriage
    // return is dropped. A level that does not fit falls back to its default, whereas one that
    // fits but lies outside 0 to 3 rejects the record. Of a repeated key the last line wins, and
    // load_sum takes the number in front of the stray letters.
    const auto parsed = AutoQuality::ParseRecord(
        "; comment = yes\r\n"
        "gpu = Card = X\r\n"
        "level = 99999999999\n"     // does not fit in 32 bits: default 2
        "moved = -1\n"
        "frames = -5\n"             // no unsigned number: default 0
        "bound_frames = 18446744073709551616\n" // 2^64: default 0
        "load_sum = 12.5abc\n"
        "unknown = 3\n"
        "ceiling = 1\nceiling = 2\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->gpu, "Card = X");
    EXPECT_EQ(parsed->level, 2);
    EXPECT_EQ(parsed->ceiling, 2);
    EXPECT_EQ(parsed->moved, -1);
    EXPECT_EQ(parsed->frames, 0u);
    EXPECT_EQ(parsed->bound_frames, 0u);
    EXPECT_EQ(parsed->load_sum, 12.5);
}

TEST(AutoQualityFile, TheWrittenFileIsTheGoldenAndReadsBack) {
    const Record record = FileRecord("Test GPU", 1, 2, -1, 2700, 1350, 1234567.0);
    const std::string golden = "; Written by the game for quality = auto; delete to start over.\n"
                               "gpu = Test GPU\n"
                               "level = 1\n"
                               "ceiling = 2\n"
                               "moved = -1\n"
                               "frames = 2700\n"
                               "bound_frames = 1350\n"
                               "load_sum = 1.23457e+06\n";
    EXPECT_EQ(AutoQuality::FormatRecord(record), golden);
    const auto back = AutoQuality::ParseRecord(golden);
    ASSERT_TRUE(back);
    // The sum is written with six significant digits, so 1234567 becomes 1.23457e+06 and reads
    // back as 1234570. Counts and levels are whole numbers and come back exactly.
    EXPECT_EQ(back->load_sum, 1234570.0);
    EXPECT_EQ(back->moved, -1);
}

class AutoQualitySession : public testing::Test {
protected:
    // The user root moves to a temporary folder first, so the record file is never the player's
    // own. The reset drops state that an earlier test in this process may have left.
    void SetUp() override {
        Common::FS::SetUserRoot(root.Path());
        AutoQuality::ResetSessionForTesting();
    }
    void TearDown() override {
        AutoQuality::ResetSessionForTesting();
        AutoQuality::SetVideoMemoryQueryForTesting(nullptr);
    }
    ::Test::TempDir root;
};

TEST_F(AutoQualitySession, StartsWithEmptyCountersAndWritesEveryPeriod) {
    Decision decision = DecideFrom(6000, "Test GPU", std::nullopt);
    decision.record.frames = 77; // a decision's counters never carry into the session
    AutoQuality::BeginSession(decision);
    // The file already exists before any frame is noted, so BeginSession itself writes the record,
    // with its counters at zero.
    auto file = AutoQuality::Load();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->frames, 0u);
    EXPECT_EQ(file->level, 2);

    double sum = 0.0;
    std::string shares; // each as a hex float, for Python to sum
    // Two full write periods and five frames more. Every third frame counts as bound, which makes
    // 900 of the 2700 written frames, and the last five show what stays in memory only. The shares
    // vary from 0.1 to 0.778, so a frame left out or counted twice changes the sum.
    for (u32 i = 0; i < 2 * AutoQuality::FramesPerWrite + 5; ++i) {
        const double share = 0.1 + (i % 7) * 0.113;
        sum += share;
        AutoQuality::NoteFrame(i % 3 == 0, share);
        char text[32];
        // A hex float holds the double exactly, so Python adds the very same values.
        std::snprintf(text, sizeof(text), "%a\n", share);
        shares += text;
    }
    AutoQuality::EndSession();
    file = AutoQuality::Load();
    ASSERT_TRUE(file);
    // The file holds the record as of the last period; later frames are not written.
    EXPECT_EQ(file->frames, 2 * AutoQuality::FramesPerWrite);
    EXPECT_EQ(file->bound_frames, 900u);
    // The record in memory outlives EndSession and still has the five frames that the file lacks.
    const auto session = AutoQuality::SessionRecordForTesting();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->frames, 2 * AutoQuality::FramesPerWrite + 5);
    EXPECT_DOUBLE_EQ(session->load_sum, sum);

    // Python's configparser reads the file after a section line, and its load_sum is Python's
    // own "%g" of the shares given over the written frames, summed in their order.
    if (std::system("/usr/bin/python3 -c pass") != 0) {
        GTEST_SKIP() << "no /usr/bin/python3";
    }
    const auto script = root.Path() / "read.py";
    const auto share_file = root.Path() / "shares.txt";
    WriteText(share_file, shares);
    // Only as many shares are summed as the file has frames, 2700 of the 2705 given. Added in the
    // same order as doubles, they give the same sum, which "%g" then rounds to the same six
    // digits.
    WriteText(script, "import configparser, sys\n"
                      "p = configparser.ConfigParser(interpolation=None)\n"
                      "p.read_string('[top]\\n' + open(sys.argv[1]).read())\n"
                      "t = p['top']\n"
                      "given = [float.fromhex(x) for x in open(sys.argv[2]).read().split()]\n"
                      "s = 0.0\n"
                      "for share in given[:int(t['frames'])]:\n"
                      "    s += share\n"
                      "print(t['gpu'], t['level'], t['frames'], t['bound_frames'],\n"
                      "      t['load_sum'], '%g' % s)\n");
    const auto out = root.Path() / "out.txt";
    const std::string command = "/usr/bin/python3 " + script.string() + " " +
                                AutoQuality::FilePath().string() + " " + share_file.string() +
                                " > " + out.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::istringstream fields{ReadText(out)};
    // The card name "Test GPU" contains a blank, so reading by words splits it over the first two
    // variables, and the check joins them again.
    std::string gpu, test_word, level, frames, bound, written, python_g;
    fields >> gpu >> test_word >> level >> frames >> bound >> written >> python_g;
    EXPECT_EQ(gpu + " " + test_word, "Test GPU");
    EXPECT_EQ(level, "2");
    EXPECT_EQ(frames, "2700");
    EXPECT_EQ(bound, "900");
    EXPECT_EQ(written, python_g);
}

TEST_F(AutoQualitySession, NothingIsCountedWithoutASession) {
    // Without BeginSession a noted frame is dropped: it creates neither a record nor a file.
    AutoQuality::NoteFrame(true, 1.0);
    EXPECT_FALSE(AutoQuality::SessionRecordForTesting());
    EXPECT_FALSE(std::filesystem::exists(AutoQuality::FilePath()));
}

TEST_F(AutoQualitySession, DecideReadsTheFileForThisCard) {
    AutoQuality::SetVideoMemoryQueryForTesting(
        [] { return std::pair<u64, std::string>{6000, "Test GPU"}; });
    WriteText(AutoQuality::FilePath(),
              AutoQuality::FormatRecord(FileRecord("Test GPU", 2, 3, 0, 6000, 3000, 3000.0)));
    // The stored session was bound in 3000 of 6000 frames, which is 50% and over the 35% limit, so
    // level 2 becomes 1.
    const Decision& d = AutoQuality::Decide();
    EXPECT_EQ(d.record.level, 1);
    EXPECT_EQ(d.record.moved, -1);
    EXPECT_EQ(&AutoQuality::Decide(), &d); // decided once
}

TEST_F(AutoQualitySession, ACpuDeviceIsNoCard) {
    // This machine's only Vulkan device is a software one.
    const auto [mb, name] = QueryVideoMemory();
    EXPECT_EQ(mb, 0u);
    EXPECT_EQ(name, "");
    const Decision& d = AutoQuality::Decide();
    EXPECT_EQ(d.record.level, 2);
    EXPECT_EQ(d.reason, "0 MB of video memory on unknown");
}

/// Whether the Vulkan loader is mapped into this process (the test does not link it).
bool LoaderMapped() {
    // Linux lists each mapped file here with its path. The search text has no ending after ".so",
    // so a versioned library name matches too.
    std::ifstream maps{"/proc/self/maps"};
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/libvulkan.so") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The query's instance (and with it the loader and the drivers) stays until the renderer has
// made its own, which then finds them loaded; the release lets them go and the answer stays.
// The answer also says whether the renderer will draw on the processor: this machine's only
// Vulkan device is a software one, which the devices' answer tells where a card's node would
// have had them asked.
TEST(VideoMemoryQuery, KeepsTheDriversLoadedUntilReleased) {
    EXPECT_TRUE(OnlySoftwareDevices()); // no card's node here: known without the drivers
    ::Test::TempDir dev;
    std::filesystem::create_directories(dev.Path() / "dri");
    // An empty ordinary file is enough, as the check goes by name. It makes the query go to the
    // drivers, which the null query function leaves as the real one.
    WriteText(dev.Path() / "dri" / "card0", "");
    SetGraphicsCardsQueryForTesting(dev.Path(), nullptr);
    const auto answer = AskTheGraphicsCards();
    EXPECT_TRUE(LoaderMapped());
    EXPECT_TRUE(OnlySoftwareDevices());
    ReleaseVideoMemoryQuery();
    EXPECT_FALSE(LoaderMapped());
    // The answer is remembered apart from the loader, so it is the same after the release.
    EXPECT_EQ(AskTheGraphicsCards(), answer);
    EXPECT_TRUE(OnlySoftwareDevices());
    ReleaseVideoMemoryQuery();
    SetGraphicsCardsQueryForTesting({}, nullptr);
}

// Only names that stand for a card count: a number must follow "card" or "nvidia", so cardX,
// nvidiactl and nvidia-uvm do not. An entry ending in a slash is made as a folder, the others as
// empty files.
TEST(VideoMemoryQuery, ACardIsKnownByItsDeviceNode) {
    const struct {
        std::vector<const char*> entries;
        bool card;
    } cases[] = {
        {{}, false},
        {{"null", "zero", "dri/", "nvidiactl", "nvidia-uvm", "fb0"}, false},
        {{"dri/by-path", "dri/cardX"}, false},
        {{"dri/renderD128"}, true},
        {{"dri/card1"}, true},
        {{"nvidia0"}, true},
        {{"dxg"}, true},
        {{"kgsl-3d0"}, true},
        {{"mali0"}, true},
    };
    for (const auto& c : cases) {
        ::Test::TempDir dev;
        std::string listed;
        for (const std::string entry : c.entries) {
            listed += entry + " ";
            const auto path = dev.Path() / entry;
            std::filesystem::create_directories(entry.ends_with('/') ? path : path.parent_path());
            if (!entry.ends_with('/')) {
                WriteText(path, "");
            }
        }
        EXPECT_EQ(HasGraphicsDeviceNode(dev.Path()), c.card) << listed;
    }
}

/// A devices' query that holds until the test lets it go.
struct HeldQuery {
    static inline std::mutex mutex;
    // One condition serves both directions, the query saying it was asked and the test letting it
    // go, so each side waits with its own predicate and everyone is woken.
    static inline std::condition_variable released;
    static inline bool held = false;
    static inline bool asked = false;
    // Reports that it was asked before it waits, both under the mutex, so a test that saw the
    // report knows the query is under way. When nothing is held it returns at once.
    static std::pair<u64, std::string> Ask() {
        std::unique_lock lock{mutex};
        asked = true;
        released.notify_all();
        released.wait(lock, [] { return !held; });
        return {8192, "Test card"};
    }
    static void Hold(bool hold) {
        std::scoped_lock lock{mutex};
        held = hold;
        // Clearing this on each call keeps an earlier query from satisfying the next
        // WaitUntilAsked.
        asked = false;
        released.notify_all();
    }
    static void WaitUntilAsked() {
        std::unique_lock lock{mutex};
        released.wait(lock, [] { return asked; });
    }
};

// The start asks the cards on a thread of its own; while that query is held, the settings on
// a host without a card's device node have their answer and their decision at once (every
// device is a software one there), and on a host with one they get the query's answer.
TEST_F(AutoQualitySession, WithoutACardTheSettingsDoNotWaitForTheDevicesQuery) {
    ::Test::TempDir dev;
    // The hold must be in place before the thread starts, or the query could run through before
    // the settings are asked.
    HeldQuery::Hold(true);
    SetGraphicsCardsQueryForTesting(dev.Path(), &HeldQuery::Ask);
    std::thread start_query{[] { AskTheGraphicsCards(); }};
    HeldQuery::WaitUntilAsked();
    // The settings run on another thread so that a wait on the held query shows up as a timeout
    // here and does not hang the test.
    auto settings = std::async(std::launch::async, [] {
        const auto memory = QueryVideoMemory();
        return std::pair{memory, AutoQuality::Decide().reason};
    });
    const bool answered = settings.wait_for(::Test::HangLimit) == std::future_status::ready;
    // The result is taken first, then the query is let go and its thread joined, and only then
    // comes the assertion. A fatal assertion returns from the test, and destroying a thread that
    // was not joined would end the process.
    HeldQuery::Hold(false);
    start_query.join();
    ASSERT_TRUE(answered) << "the settings waited for the held query";
    const auto [memory, reason] = settings.get();
    EXPECT_EQ(memory, (std::pair<u64, std::string>{0, ""}));
    EXPECT_EQ(reason, "0 MB of video memory on unknown");

    std::filesystem::create_directories(dev.Path() / "dri");
    WriteText(dev.Path() / "dri" / "renderD128", "");
    // The folder now has a card's node, so the answer must come from the query, which is no longer
    // held. Setting the queries again also drops the decision cached above; otherwise Decide would
    // still give the 0 MB reason.
    SetGraphicsCardsQueryForTesting(dev.Path(), &HeldQuery::Ask);
    AutoQuality::SetVideoMemoryQueryForTesting(nullptr);
    EXPECT_EQ(QueryVideoMemory(), (std::pair<u64, std::string>{8192, "Test card"}));
    EXPECT_EQ(AutoQuality::Decide().reason, "8192 MB of video memory on Test card");
    SetGraphicsCardsQueryForTesting({}, nullptr);
}

TEST(GpuLimitState, SmoothedBusyShareWithHysteresis) {
    Common::Perf::GpuLimitState state;
    constexpr u64 Frame = 16'000'000;
    // Busy share is capped at 1.5 and reported for gameplay frames only.
    const auto capped = state.OnFrame(Frame, 1500, 10 * Frame);
    ASSERT_TRUE(capped);
    EXPECT_DOUBLE_EQ(capped->busy_share, 1.5);
    EXPECT_FALSE(state.OnFrame(Frame, 1499, Frame));
    EXPECT_FALSE(state.OnFrame(0, 5000, Frame));
    // Fully busy frames turn the state on once the average passes 0.85, not before.
    int frames_to_on = 0;
    // The bound of 1000 turns a state that never comes on into a failure, not an endless loop.
    // Needing more than 10 frames shows that a short burst does not switch it.
    while (!state.Limited() && frames_to_on < 1000) {
        state.OnFrame(Frame, 2000, Frame);
        ++frames_to_on;
    }
    EXPECT_TRUE(state.Limited());
    EXPECT_GT(frames_to_on, 10);
    // Half-busy frames bring it below 0.85 but it stays on until under 0.6.
    for (int i = 0; i < 15; ++i) {
        // Half the frame length is a share of 0.5, below both limits, yet after 15 frames the
        // average has not sunk under 0.6. Reading the result directly relies on these being
        // gameplay frames.
        EXPECT_TRUE(state.OnFrame(Frame, 2000, Frame / 2)->gpu_limited);
    }
    int frames_to_off = 0;
    while (state.Limited() && frames_to_off < 1000) {
        state.OnFrame(Frame, 2000, 0);
        ++frames_to_off;
    }
    EXPECT_FALSE(state.Limited());
    EXPECT_LT(frames_to_off, 1000);
}

} // namespace
