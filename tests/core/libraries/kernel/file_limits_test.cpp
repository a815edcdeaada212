// The descriptors the mount table keeps for folders it remembers, against the process's limit:
// each case runs in a child process of its own, whose soft limit it lowers.
#include "file_fixture.h"
#include "common/host/descriptors.h"
#include <atomic>
#include <climits>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <thread>
#include <unistd.h>

namespace Kernel = Libraries::Kernel;

namespace {

class KernelFileLimits : public Test::KernelFileTest {
protected:
    /// Runs a case in a child process (a fresh mount table); its text is what went wrong.
    template <typename Case>
    static void InChild(Case&& run) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                const std::string failed = run();
                if (!failed.empty()) {
                    std::fprintf(stderr, "%s\n", failed.c_str());
                    std::_Exit(1);
                }
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }

    static bool LowerSoftLimit(u64 soft) {
        return Common::Host::SetSoftDescriptorLimitForTesting(soft) == 0;
    }

    /// "/app0" on a game folder with an update layer, each with folders f0, f1, ...: a file
    /// x.bin in the game's, u.bin in the update's.
    void MountGame(int folders) {
        for (int i = 0; i < folders; ++i) {
            const std::string folder = "f" + std::to_string(i);
            WriteHost(Game() / folder / "x.bin", "x");
            WriteHost(Update() / folder / "u.bin", "u");
        }
        Core::FileSys::GetMountTable().Mount(Game(), "/app0", true);
    }
    std::filesystem::path Game() const { return temp.Path() / "game"; }
    std::filesystem::path Update() const { return temp.Path() / "game-UPDATE"; }

    static s32 StatGameFile(int folder) {
        Kernel::OrbisKernelStat sb{};
        return Kernel::sceKernelStat(fmt::format("/app0/f{}/x.bin", folder).c_str(), &sb);
    }

    /// The folders in the game and its update that the process holds a descriptor of (their
    /// roots left out), with the descriptor, as "game/f3" or "game-UPDATE/f3".
    std::map<std::string, int> HeldFolders() const {
        std::map<std::string, int> held;
        const std::string prefix = temp.Path().string() + "/";
        for (const auto& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
            const std::string name =
                target.starts_with(prefix) ? target.substr(prefix.size()) : std::string{};
            if (!ec && name.find('/') != std::string::npos &&
                std::filesystem::is_directory(target, ec)) {
                held[name] = std::stoi(entry.path().filename());
            }
        }
        return held;
    }
    static std::map<std::string, int> Both(std::initializer_list<int> folders,
                                           const std::map<std::string, int>& held) {
        std::map<std::string, int> out;
        for (const int folder : folders) {
            for (const char* layer : {"game/f", "game-UPDATE/f"}) {
                const std::string name = layer + std::to_string(folder);
                out[name] = held.contains(name) ? held.at(name) : -1;
            }
        }
        return out;
    }
};

} // namespace

// A game stats a file in each of 255 folders (on "/app0", whose update layer has the folders
// too), then holds 64 files open and writes a save in "/data", at a soft limit of 300
// descriptors: the remembered folders leave it room. When it opens more than the process can
// hold, it is told EMFILE, as the console says it.
TEST_F(KernelFileLimits, RememberedFoldersLeaveTheGameItsDescriptors) {
    InChild([&]() -> std::string {
        if (!LowerSoftLimit(300)) {
            return "the soft limit could not be lowered";
        }
        MountGame(255);
        for (int i = 0; i < 255; ++i) {
            if (const s32 result = StatGameFile(i); result != 0) {
                return fmt::format("stat in folder {} failed: {:#x}", i, static_cast<u32>(result));
            }
        }
        std::vector<s32> open;
        for (int i = 0; i < 64; ++i) {
            const s32 fd = Kernel::sceKernelOpen(fmt::format("/app0/f{}/x.bin", i).c_str(), 0, 0);
            if (fd < 0) {
                return fmt::format("open {} of 64 failed: {:#x}", i + 1, static_cast<u32>(fd));
            }
            open.push_back(fd);
        }
        const s32 save = Kernel::sceKernelOpen(
            "/data/save.bin", Kernel::OrbisOpenWriteOnly | Kernel::OrbisOpenCreate, 0666);
        if (save < 0 || Kernel::sceKernelWrite(save, "saved", 5) != 5) {
            return fmt::format("the save in /data failed: {:#x}", static_cast<u32>(save));
        }
        open.push_back(save);
#if defined(VANTOR_SANITIZED)
        // The sanitizers' runtime needs descriptors of its own to check a call (it probes memory
        // through a pipe): out of them, it takes every virtual call for one made on no object.
        // The refusal's code is checked in the plain build.
        constexpr bool exhaust = false;
#else
        constexpr bool exhaust = true;
#endif
        s32 refused = 0;
        while (exhaust && refused == 0 && open.size() < 1000) {
            const s32 fd = Kernel::sceKernelOpen("/app0/f0/x.bin", 0, 0);
            if (fd < 0) {
                refused = fd;
            } else {
                open.push_back(fd);
            }
        }
        for (const s32 fd : open) {
            Kernel::sceKernelClose(fd);
        }
        if (exhaust && static_cast<u32>(refused) != 0x80020018u) {
            return fmt::format("an open past the limit was told {:#x} after {} opens",
                               static_cast<u32>(refused), open.size());
        }
        return ReadHost(Data() / "save.bin") == "saved" ? "" : "the save was not written";
    });
}

// At a soft limit of 128 the mount table remembers 32 folders, for its back ends together:
// after stats in 40 folders of "/app0" (each in the game and in its update), the 16 folders
// used last are held in both layers, and stats in them again answer from the same
// descriptors. A folder used again stays while the one used least recently goes.
TEST_F(KernelFileLimits, TheFoldersUsedLastAreRemembered) {
    InChild([&]() -> std::string {
        if (!LowerSoftLimit(128)) {
            return "the soft limit could not be lowered";
        }
        MountGame(40);
        for (int i = 0; i < 40; ++i) {
            if (StatGameFile(i) != 0) {
                return fmt::format("stat in folder {} failed", i);
            }
        }
        const auto held = HeldFolders();
        std::map<std::string, int> recent;
        for (int i = 24; i < 40; ++i) {
            const auto both = Both({i}, held);
            recent.insert(both.begin(), both.end());
        }
        if (held != recent) {
            std::string names;
            for (const auto& [name, fd] : held) {
                names += " " + name;
            }
            return fmt::format("{} folders held, not the last 16 in both layers:{}", held.size(),
                               names);
        }
        for (int i = 24; i < 40; ++i) {
            StatGameFile(i);
        }
        if (HeldFolders() != held) {
            return "a stat in a remembered folder opened it again";
        }
        StatGameFile(24);
        StatGameFile(0);
        const auto after = HeldFolders();
        const auto kept = Both({24, 0}, after);
        const auto gone = Both({25}, after);
        for (const auto& [name, fd] : kept) {
            if (fd < 0) {
                return name + " went, though it was used last";
            }
        }
        for (const auto& [name, fd] : gone) {
            if (fd >= 0) {
                return name + " stayed, though it was used least recently";
            }
        }
        return after.size() == 32 ? "" : fmt::format("{} folders held, not 32", after.size());
    });
}

// The bound is kept from the limit it was read at, and follows the program's raise of the limit
// at start: at a soft limit of 128 the stats in 40 folders leave 16 held, and once the limit is
// raised the next 40 folders are all held beside them.
TEST_F(KernelFileLimits, TheBoundFollowsARaisedLimit) {
    InChild([&]() -> std::string {
        if (!LowerSoftLimit(128)) {
            return "the soft limit could not be lowered";
        }
        MountGame(80);
        for (int i = 0; i < 40; ++i) {
            StatGameFile(i);
        }
        if (const auto held = HeldFolders().size(); held != 32) {
            return fmt::format("{} folders held at the low limit, not 32", held);
        }
        Common::Host::DescriptorLimit limit;
        if (Common::Host::RaiseDescriptorLimit(limit) != 0 || limit.soft < 512) {
            return fmt::format("the limit could not be raised to 512 ({})", limit.soft);
        }
        for (int i = 40; i < 80; ++i) {
            StatGameFile(i);
        }
        const auto held = HeldFolders();
        const auto recent = Both({40, 79}, held);
        for (const auto& [name, fd] : recent) {
            if (fd < 0) {
                return name + " is not held after the raise";
            }
        }
        return held.size() == 112 ? "" : fmt::format("{} folders held, not 112", held.size());
    });
}

// Four threads stat over more folders than are remembered, so folders come, are used and go
// at once on several threads: every stat gives the file's size.
TEST_F(KernelFileLimits, StatsFromSeveralThreadsWhileFoldersComeAndGo) {
    InChild([&]() -> std::string {
        if (!LowerSoftLimit(128)) {
            return "the soft limit could not be lowered";
        }
        MountGame(48);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 2000; ++i) {
                    const int folder = (i * (t + 1) + t * 7) % 48;
                    Kernel::OrbisKernelStat sb{};
                    const auto path = fmt::format("/app0/f{}/x.bin", folder);
                    if (Kernel::sceKernelStat(path.c_str(), &sb) != 0 || sb.st_size != 1) {
                        wrong.fetch_add(1);
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        return wrong.load() == 0 ? "" : fmt::format("{} stats went wrong", wrong.load());
    });
}
