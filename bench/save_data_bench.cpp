// The save data's costs against the host's own operations in the same run: a save-memory write
// against WriteFileAtomically of the same bytes, the directory search over 100 slots against a
// walk that opens the same param.sfo files, and a 100 MiB slot backup against a recursive
// std::filesystem::copy (peak RSS reported beside it).
#include "common/elf_info.h"
#include "common/host/atomic_file.h"
#include "common/path_util.h"
#include "core/file_format/psf.h"
#include "core/libraries/save_data/save_backup.h"
#include "core/libraries/save_data/save_memory.h"
#include "core/libraries/save_data/savedata.h"
#include "core/signals.h"
#include "ratio_report.h"
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace Libraries::SaveData;

// This title is the serial given to ElfInfo, the folder in TitleFolder and the title of each
// backup request. They must agree, or the backup request would name a slot other than the one
// MakeBigSlot fills.
constexpr const char* kTitle = "CUSA51807";

/// A user root in the temporary folder, initialised once for the whole program.
const fs::path& Root() {
    // Each benchmark calls Root before its loop, so any command-line filter still gets an
    // initialised library and the setup stays out of the timings. The static makes later calls
    // return the same path.
    static const fs::path root = [] {
        // The process id keeps two runs of the program at the same time in separate folders.
        const fs::path path = fs::temp_directory_path() / ("save_data_bench." +
                                                           std::to_string(::getpid()));
        fs::create_directories(path);
        Common::FS::SetUserRoot(path);
        auto& info = Common::ElfInfo::Instance();
        info.initialized = true;
        info.game_serial = kTitle;
        info.firmware_ver = 0x05050000;
        sceSaveDataInitialize3(nullptr);
        std::atexit([] {
            Backup::StopThread();
            std::error_code ec;
            fs::remove_all(Root(), ec);
        });
        return path;
    }();
    return root;
}

// User 1000 must match the id in the memory setup, the search condition and the backup request.
fs::path TitleFolder() {
    return Common::FS::GetSaveDataPath(1000, kTitle);
}

void BM_SaveMemoryWrite(benchmark::State& state) {
    Root();
    const size_t size = static_cast<size_t>(state.range(0));
    OrbisSaveDataMemorySetup2 setup{};
    setup.userId = 1000;
    setup.memorySize = size;
    setup.slotId = 1;
    sceSaveDataSetupSaveDataMemory2(&setup, nullptr);
    std::vector<char> bytes(size, 'm');
    OrbisSaveDataMemoryData data{bytes.data(), size, 0, {}};
    OrbisSaveDataMemorySet2 set{};
    set.data = &data;
    set.slotId = 1;
    for (auto _ : state) {
        // A failed write marks the run as an error. RatioReporter leaves such runs out, so a pair
        // with no good run prints as "(not run)" rather than with a false ratio.
        if (sceSaveDataSetSaveDataMemory2(&set) != 0) {
            state.SkipWithError("write failed");
        }
    }
}
// The arguments and UseRealTime become part of the run name: 1 << 20 gives
// "BM_SaveMemoryWrite/1048576/real_time". The pairs in main look runs up by that exact text, so a
// change here needs the same change there.
BENCHMARK(BM_SaveMemoryWrite)->Arg(4096)->Arg(1 << 20)->UseRealTime();

void BM_AtomicWriteSameBytes(benchmark::State& state) {
    Root();
    const std::string bytes(static_cast<size_t>(state.range(0)), 'm');
    const fs::path path = Root() / "atomic.dat";
    for (auto _ : state) {
        if (Common::Host::WriteFileAtomically(path, bytes, 0644) != 0) {
            state.SkipWithError("write failed");
        }
    }
}
BENCHMARK(BM_AtomicWriteSameBytes)->Arg(4096)->Arg(1 << 20)->UseRealTime();

void MakeHundredSlots() {
    // The library may call a benchmark function several times while it settles the iteration
    // count, and two benchmarks share these slots, so the files are written once per process.
    static bool made = false;
    if (made) {
        return;
    }
    made = true;
    for (int i = 0; i < 100; ++i) {
        const fs::path folder = TitleFolder() / ("SLOT" + std::to_string(i));
        fs::create_directories(folder / "sce_sys");
        PSF sfo;
        sfo.AddString("MAINTITLE", "slot " + std::to_string(i));
        // Since 7919 leaves 19 modulo 100, which shares no factor with 100, the hundred values are
        // all different and out of creation order: slots 0, 1, 2 and 6 get 0, 19, 38 and 14.
        sfo.AddInteger("SAVEDATA_LIST_PARAM", static_cast<u32>(i * 7919 % 100));
        sfo.AddBinary("SAVEDATA_BLOCKS", u64{100});
        sfo.Encode(folder / "sce_sys" / "param.sfo");
        std::ofstream(folder / "data.bin") << std::string(1000, 'd');
    }
}

void BM_DirNameSearch100(benchmark::State& state) {
    Root();
    MakeHundredSlots();
    // The search gets bare pointers and dirNamesNum as the only size, so all three vectors need at
    // least that many elements. They are allocated once, outside the timed loop.
    std::vector<OrbisSaveDataDirName> names(100);
    std::vector<OrbisSaveDataParam> params(100);
    std::vector<OrbisSaveDataSearchInfo> infos(100);
    for (auto _ : state) {
        OrbisSaveDataDirNameSearchCond cond{};
        cond.user_id = 1000;
        cond.key = ORBIS_SAVE_DATA_SORT_KEY_USER_PARAM;
        OrbisSaveDataDirNameSearchResult result{};
        result.dirNames = names.data();
        result.dirNamesNum = 100;
        result.params = params.data();
        result.infos = infos.data();
        // Any count but 100 is an error too, so a search that misses slots can't pass as a fast
        // one.
        if (sceSaveDataDirNameSearch(&cond, &result) != 0 || result.hitNum != 100) {
            state.SkipWithError("search failed");
        }
    }
}
BENCHMARK(BM_DirNameSearch100)->UseRealTime();

void BM_WalkOpeningParamFiles100(benchmark::State& state) {
    Root();
    MakeHundredSlots();
    for (auto _ : state) {
        size_t opened = 0;
        for (const auto& entry : fs::directory_iterator{TitleFolder()}) {
            PSF sfo;
            opened += sfo.Open(entry.path() / "sce_sys" / "param.sfo");
        }
        // Keeps the count observable, so the compiler can't drop work whose result is otherwise
        // unused.
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_WalkOpeningParamFiles100)->UseRealTime();

fs::path MakeBigSlot() {
    const fs::path folder = TitleFolder() / "BIG";
    // Ten files of ten 1 MiB chunks make the 100 MiB. The check on disk lets both 100 MiB
    // benchmarks, and their repetitions, share one source folder.
    if (!fs::exists(folder)) {
        fs::create_directories(folder / "sce_sys");
        const std::string chunk(1 << 20, 'b');
        for (int f = 0; f < 10; ++f) {
            std::ofstream out(folder / ("part" + std::to_string(f)), std::ios::binary);
            for (int i = 0; i < 10; ++i) {
                out << chunk;
            }
        }
    }
    return folder;
}

void ReportPeakRss(benchmark::State& state) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so 204800 reads as 200 MiB. It is the peak of the whole
    // process so far and never falls: a later benchmark reports at least the peak of those before
    // it.
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Backup100MiB(benchmark::State& state) {
    Root();
    const fs::path folder = MakeBigSlot();
    Backup::SetPauseForTesting(std::chrono::milliseconds{0});
    for (auto _ : state) {
        Backup::ResetForTesting();
        // Repeats the request until it is accepted; the wait below then polls for the finished
        // event. Both are inside the timed loop, so an iteration covers the backup from request to
        // completion.
        while (!Backup::NewRequest(1000, kTitle, "BIG", ORBIS_SAVE_DATA_EVENT_TYPE_BACKUP)) {
        }
        while (!Backup::TakeFinishedEvent()) {
            std::this_thread::yield();
        }
    }
    ReportPeakRss(state);
}
// Wall time matters here, as the backup is waited for rather than done by this thread. The fixed
// count adds "/iterations:5" to the run name used in main.
BENCHMARK(BM_Backup100MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FilesystemCopy100MiB(benchmark::State& state) {
    Root();
    const fs::path folder = MakeBigSlot();
    const fs::path target = Root() / "copy";
    for (auto _ : state) {
        // Without the removal the second iteration would throw, because a plain recursive copy
        // refuses to replace existing files. Its time counts towards the anchor.
        fs::remove_all(target);
        fs::copy(folder, target, fs::copy_options::recursive);
    }
    ReportPeakRss(state);
}
BENCHMARK(BM_FilesystemCopy100MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    // As in the program: the fault dispatcher arms the checked copies of the game's buffers,
    // which otherwise take the system-call path.
    Core::SignalDispatch::Instance();
    // The third value is the highest ratio that counts as met: with 1.2, 110 ns against 100 ns
    // prints 1.10x and "met", 130 ns prints "NOT met".
    return Bench::RunWithRatios(argc, argv,
                                {
                                    {"BM_SaveMemoryWrite/4096/real_time",
                                     "BM_AtomicWriteSameBytes/4096/real_time", 1.2},
                                    {"BM_SaveMemoryWrite/1048576/real_time",
                                     "BM_AtomicWriteSameBytes/1048576/real_time", 1.2},
                                    {"BM_DirNameSearch100/real_time",
                                     "BM_WalkOpeningParamFiles100/real_time", 1.5},
                                    {"BM_Backup100MiB/iterations:5/real_time",
                                     "BM_FilesystemCopy100MiB/iterations:5/real_time", 1.5},
                                });
}
