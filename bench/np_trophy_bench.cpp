// The online-services and trophy calls against the host's own work in the same run: a callback
// check with nothing queued against taking two free mutexes together; a trophy query on a
// 100 KB set against pugixml loading its two files; an unlock against pugixml's load and save
// of the user's file with the atomic replace; a notice with a 5 MB MP3 against decoding that
// MP3 alone; and a frame drawing a notice against an empty frame.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <fmt/format.h>
#include <pugixml.hpp>
#include "common/elf_info.h"
#include "common/host/atomic_file.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/libraries/np/np_manager.h"
#include "core/libraries/np/np_trophy.h"
#include "core/libraries/np/trophy_sound.h"
#include "core/libraries/np/trophy_ui.h"
#include "ratio_report.h"
#include "support/imgui_headless.h"

namespace {

namespace fs = std::filesystem;
using namespace Libraries::Np::NpTrophy;

// The trophy benchmarks share one generated set in a temporary user folder, which TheSet builds on
// first use: it moves the user root there, writes the files, then creates and registers the
// context. The user's file changes as benchmarks run, so those that need locked trophies write it
// anew. The order of registration counts too, because the MP3 made for the sound benchmarks is
// deleted by the notice frame benchmark after them. main closes the notice sound once everything
// has run.
constexpr const char* CommId = "NPWR99999_00";
// Ids run from 0 to 119. With 760 letters of detail and some 107 bytes of markup and name each,
// the user's file comes to about 104 KB.
constexpr int Trophies = 120;

/// The set's files: about 100 KB each, trophy 0 the platinum.
std::string UserFile(int unlocked) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<trophyconf version=\"1.1\">\n";
    for (int id = 0; id < Trophies; ++id) {
        // Trophies 1 to unlocked get the unlock mark and a timestamp: UserFile(2) marks 001 and
        // 002, UserFile(0) none. Trophy 0 is never marked, whatever the argument.
        xml += fmt::format("  <trophy id=\"{:03}\" hidden=\"no\" ttype=\"{}\" pid=\"{}\" gid=\"{}\"{}>"
                           "<name>Trophy {}</name><detail>{}</detail></trophy>\n",
                           id, id == 0 ? 'P' : 'B', id == 0 ? -1 : 0, id % 4,
                           id != 0 && id <= unlocked ? " unlockstate=\"true\" timestamp=\"1\"" : "",
                           id, std::string(760, 'd'));
    }
    return xml + "</trophyconf>\n";
}

// The set's text half: the same ids as in UserFile, but with titles and longer details and without
// any unlock state. It comes to about 102 KB.
std::string TextFile() {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<trophyconf>\n"
                      "  <title-name>Bench</title-name><title-detail>set</title-detail>\n";
    for (int id = 0; id < Trophies; ++id) {
        xml += fmt::format("  <trophy id=\"{:03}\"><name>Trophy {}</name><detail>{}</detail>"
                           "</trophy>\n",
                           id, id, std::string(780, 't'));
    }
    return xml + "</trophyconf>\n";
}

// Replaces a file that already exists, so it also serves to reset the user's file. The stream is a
// temporary that closes at the end of its statement, and the text is handed to the system before
// the function returns.
void Store(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The paths and ids the benchmarks share; both ids stay -1 until the trophy calls fill them in.
struct Set {
    fs::path root;
    fs::path user_file;
    fs::path text_file;
    s32 context = -1;
    s32 handle = -1;
};

const Set& TheSet() {
    static const Set set = [] {
        Set s;
        // The process id keeps two runs at the same time out of each other's folder.
        s.root = fs::temp_directory_path() / ("np_trophy_bench." + std::to_string(::getpid()));
        // Has to come before the path lookups below, or they would lead to the user's real
        // folders.
        Common::FS::SetUserRoot(s.root);
        // The final 0 keeps a driver already set in the environment; otherwise SDL plays into its
        // dummy driver and no sound device is needed.
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        const auto set_dir = Common::FS::GetUserPath(Common::FS::PathType::TrophyDir) / CommId;
        s.text_file = set_dir / "Xml" / "TROP.XML";
        Store(s.text_file, TextFile());
        // The folder "1000" is the user id that sceNpTrophyCreateContext gets below; the two have
        // to agree.
        s.user_file = EmulatorSettingsImpl::GetInstance()->GetHomeDir() / "1000" / "trophy" /
                      (std::string{CommId} + ".xml");
        Store(s.user_file, UserFile(0));
        // None of the arguments to sceNpTrophyCreateContext names the set, so the binding to
        // CommId has to be there first.
        Common::ElfInfo::Instance().trophy_bindings = {{0, CommId}};
        sceNpTrophyCreateContext(&s.context, 1000, 0, 0);
        sceNpTrophyCreateHandle(&s.handle);
        sceNpTrophyRegisterContext(s.context, s.handle, 0);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(TheSet().root, ec);
        });
        return s;
    }();
    return set;
}

void BM_NpCheckCallbackEmpty(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Libraries::Np::NpManager::sceNpCheckCallback());
    }
}
BENCHMARK(BM_NpCheckCallbackEmpty);

// Both mutexes are free in each round, so this is the bare cost of locking and unlocking two
// without contention.
void BM_ScopedLockTwoMutexes(benchmark::State& state) {
    std::mutex a;
    std::mutex b;
    for (auto _ : state) {
        std::scoped_lock lock{a, b};
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScopedLockTwoMutexes);

void BM_GetTrophyInfo(benchmark::State& state) {
    const Set& s = TheSet();
    OrbisNpTrophyDetails details{};
    OrbisNpTrophyData data{};
    for (auto _ : state) {
        // Both sizes are set again for each call, so no iteration depends on what the one before
        // left in the structs.
        details.size = sizeof(details);
        data.size = sizeof(data);
        if (sceNpTrophyGetTrophyInfo(s.context, s.handle, 60, &details, &data) != 0) {
            state.SkipWithError("query failed");
        }
    }
}
BENCHMARK(BM_GetTrophyInfo)->UseRealTime();

void BM_PugixmlLoadBothFiles(benchmark::State& state) {
    const Set& s = TheSet();
    for (auto _ : state) {
        // New documents in each iteration, so each load parses from nothing and the freeing of
        // both trees is timed as well.
        pugi::xml_document text;
        pugi::xml_document user;
        benchmark::DoNotOptimize(text.load_file(s.text_file.c_str()));
        benchmark::DoNotOptimize(user.load_file(s.user_file.c_str()));
    }
}
BENCHMARK(BM_PugixmlLoadBothFiles)->UseRealTime();

void BM_UnlockTrophy(benchmark::State& state) {
    const Set& s = TheSet();
    // Without popups the figure covers the unlock itself and no notice.
    EmulatorSettingsImpl::GetInstance()->SetTrophyPopupDisabled(true);
    int next = Trophies; // restore the file before the first unlock
    for (auto _ : state) {
        // The first iteration has next at 120 and so writes a locked file. Ids 1 to 118 are then
        // unlocked in turn; at 119 the file is reset and next returns to 1. Trophy 119 thus stays
        // locked, and the set is never completed. The rewrite happens with the clock stopped.
        if (next >= Trophies - 1) {
            state.PauseTiming();
            Store(s.user_file, UserFile(0));
            next = 1;
            state.ResumeTiming();
        }
        s32 platinum = -1;
        if (sceNpTrophyUnlockTrophy(s.context, s.handle, next++, &platinum) != 0) {
            state.SkipWithError("unlock failed");
        }
    }
    EmulatorSettingsImpl::GetInstance()->SetTrophyPopupDisabled(false);
}
BENCHMARK(BM_UnlockTrophy)->UseRealTime();

void BM_PugixmlLoadSaveAtomic(benchmark::State& state) {
    const Set& s = TheSet();
    // BM_UnlockTrophy may have left unlocked trophies behind; this starts from the plain file
    // again.
    Store(s.user_file, UserFile(0));
    for (auto _ : state) {
        pugi::xml_document doc;
        doc.load_file(s.user_file.c_str());
        std::ostringstream out;
        doc.save(out, "\t");
        // Each iteration loads what the previous one saved, as a series of real unlocks would.
        Common::Host::WriteFileAtomically(s.user_file, out.str(), 0644);
    }
}
BENCHMARK(BM_PugixmlLoadSaveAtomic)->UseRealTime();

/// A 5 MB MP3 in the custom folder, encoded by lame from a tone once per run.
bool MakeMp3() {
    // Runs once and remembers a failure as well. The custom folder is looked up before TheSet is
    // called in here, so callers have to call TheSet first to get the path inside the temporary
    // root.
    static const bool made = [] {
        const fs::path custom = Common::FS::GetUserPath(Common::FS::PathType::CustomTrophyDir);
        fs::create_directories(custom);
        const fs::path raw = TheSet().root / "tone.raw";
        {
            // The block closes the stream, so the raw file is complete on disk before lame reads
            // it.
            std::ofstream out(raw, std::ios::binary);
            // 160 s of a stereo saw-tooth at 44.1 kHz: about 5 MB at 256 kbit/s.
            std::vector<s16> second(44100 * 2);
            // One second of interleaved stereo, 88,200 samples from -10,000 to 9,999. At i = 541
            // the product 20,017 wraps to 17, giving -9,983.
            for (std::size_t i = 0; i < second.size(); ++i) {
                second[i] = static_cast<s16>((i * 37) % 20000 - 10000);
            }
            for (int s = 0; s < 160; ++s) {
                out.write(reinterpret_cast<const char*>(second.data()),
                          static_cast<std::streamsize>(second.size() * 2));
            }
        }
        const std::string command =
            fmt::format("lame --quiet -r -s 44.1 --bitwidth 16 -b 256 '{}' '{}'", raw.string(),
                        (custom / "trophy.mp3").string());
        // A missing lame makes the shell return a nonzero status, and the callers then skip.
        return std::system(command.c_str()) == 0;
    }();
    return made;
}

void BM_NoticeWithMp3(benchmark::State& state) {
    TheSet();
    if (!MakeMp3()) {
        state.SkipWithError("lame is missing");
        return;
    }
    for (auto _ : state) {
        AddTrophyToQueue("/nonexistent.png", "Bench", "B");
    }
    // Ends the last notice here, so that it does not reach into the next benchmark.
    CloseNoticeForTest();
}
// The fixed count becomes part of the name as "/iterations:5", which main has to repeat.
BENCHMARK(BM_NoticeWithMp3)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DecodeMp3Alone(benchmark::State& state) {
    TheSet();
    if (!MakeMp3()) {
        state.SkipWithError("lame is missing");
        return;
    }
    const fs::path mp3 =
        Common::FS::GetUserPath(Common::FS::PathType::CustomTrophyDir) / "trophy.mp3";
    // The file is read once, ahead of the loop, so the decoding alone is timed.
    std::ifstream in(mp3, std::ios::binary);
    const std::vector<u8> bytes{std::istreambuf_iterator<char>(in), {}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeMp3(bytes));
    }
}
BENCHMARK(BM_DecodeMp3Alone)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FrameWithNotice(benchmark::State& state) {
    TheSet();
    std::error_code ec;
    // Drops the MP3 of the earlier benchmarks so this notice comes without it. The error code
    // keeps a missing file from throwing.
    fs::remove(Common::FS::GetUserPath(Common::FS::PathType::CustomTrophyDir) / "trophy.mp3", ec);
    Test::ImGuiHeadless ui;
    ui.ReadTexts(false);
    // Long enough that the notice does not run out during the loop, or later frames would be empty
    // ones.
    EmulatorSettingsImpl::GetInstance()->SetTrophyNotificationDuration(1e9);
    AddTrophyToQueue("/nonexistent.png", "A trophy with a name", "G");
    for (auto _ : state) {
        ui.Frame();
    }
    CloseNoticeForTest();
    // One more frame after the close, before the harness goes away.
    ui.Frame();
    EmulatorSettingsImpl::GetInstance()->SetTrophyNotificationDuration(6.0);
}
BENCHMARK(BM_FrameWithNotice)->UseRealTime();

// Uses the same setup and text setting as BM_FrameWithNotice, so the notice is the difference
// between the two.
void BM_EmptyFrame(benchmark::State& state) {
    TheSet();
    Test::ImGuiHeadless ui;
    ui.ReadTexts(false);
    for (auto _ : state) {
        ui.Frame();
    }
}
BENCHMARK(BM_EmptyFrame)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // The result is held back so that the sound can be closed while main is still running, ahead
    // of the cleanup at exit.
    const int result = Bench::RunWithRatios(
        argc, argv,
        {
            {"BM_NpCheckCallbackEmpty", "BM_ScopedLockTwoMutexes", 1.5},
            {"BM_GetTrophyInfo/real_time", "BM_PugixmlLoadBothFiles/real_time", 1.3},
            {"BM_UnlockTrophy/real_time", "BM_PugixmlLoadSaveAtomic/real_time", 1.3},
            {"BM_NoticeWithMp3/iterations:5/real_time", "BM_DecodeMp3Alone/iterations:5/real_time",
             1.2},
            {"BM_FrameWithNotice/real_time", "BM_EmptyFrame/real_time", 2.0},
        });
    NoticeSound::Instance().Close();
    return result;
}
