#include <atomic>
#include <cstdio>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "common/logging/backend.h"
#include "common/logging/filter.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "support/fifo_watch.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

using Common::Log::Class;
using Common::Log::Level;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::size_t CountOf(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + what.size())) {
        ++count;
    }
    return count;
}

/// Runs fn on a fresh thread with the given name.
template <typename Fn>
void OnNamedThread(std::string_view name, Fn&& fn) {
    std::thread thread([&] {
        Common::SetCurrentThreadName(name);
        fn();
    });
    thread.join();
}

/// A log set up in a temporary user folder, without console output.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        Common::FS::SetUserRoot(root.Path());
        log_dir = Common::FS::GetUserPath(Common::FS::PathType::LogDir);
        config.type = "none";
    }
    void TearDown() override { Common::Log::DestroyLoggers(); }

    void Start() { Common::Log::Initialize("startup.log", config); }
    void StartRun(bool append = false, std::string_view name = "VantorEmberlin.log") {
        Common::Log::Setup(name, append, config);
    }
    std::string Log(std::string_view name) {
        Common::Log::FlushAll();
        return ReadFile(log_dir / name);
    }
    std::string RunLog() { return Log("VantorEmberlin.log"); }

    ::Test::TempDir root;
    std::filesystem::path log_dir;
    Common::Log::Config config;
};

TEST(LogClassNames, TableEndsWithCountThenUnknown) {
    EXPECT_EQ(Common::Log::GetLogClassName(0), "Log");
    EXPECT_EQ(Common::Log::GetLogClassName(2), "Common.Filesystem");
    EXPECT_EQ(Common::Log::GetLogClassName(103), "online service");
    EXPECT_EQ(Common::Log::GetLogClassName(107), "Tty");
    EXPECT_EQ(Common::Log::GetLogClassName(108), "Count");
    EXPECT_EQ(Common::Log::GetLogClassName(109), "Unknown");
    EXPECT_EQ(Common::Log::GetLevelName(5), "FATAL");
    EXPECT_EQ(Common::Log::GetLevelName(9), "OFF  ");
}

TEST(LogLevelWords, AnyCaseKnownWordsElseOff) {
    struct Case {
        const char* word;
        Level want;
    };
    constexpr Case Cases[] = {
        {"trace", Level::Trace},  {"DEBUG", Level::Debug},
        {"Info", Level::Info},    {"warning", Level::Warning},
        {"warn", Level::Warning}, {"err", Level::Error},
        {"error", Level::Error},  {"critical", Level::Critical},
        {"fatal", Level::Off},    {"", Level::Off},
        {"off", Level::Off},      {"inf", Level::Off},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(Common::Log::ParseLevelWord(c.word), c.want);
    }
}

TEST(LogClassLevels, FilterItems) {
    const auto at = [](const std::array<Level, Common::Log::NumClasses>& levels, Class c) {
        return levels[static_cast<u8>(c)];
    };
    struct Case {
        const char* name;
        bool enable;
        const char* filter;
        int bad_items;
        Level vmm, vulkan, loader;
    };
    constexpr Case Cases[] = {
        {"empty filter: Info", true, "", 0, Level::Info, Level::Info, Level::Info},
        {"default and overrides", true, "*:warn Kernel.Vmm:trace Render.Vulkan:off", 0,
         Level::Trace, Level::Off, Level::Warning},
        {"double blank is one bad item", true, "Kernel.Vmm:debug  Loader:error", 1, Level::Debug,
         Level::Info, Level::Error},
        {"trailing blank is a bad item", true, "Loader:error ", 1, Level::Info, Level::Info,
         Level::Error},
        {"no colon and two colons rejected", true, "Loader Kernel.Vmm:a:b Render.Vulkan:err", 2,
         Level::Info, Level::Error, Level::Info},
        {"name and colon only: Off", true, "Loader:", 0, Level::Info, Level::Info, Level::Off},
        {"names are case-sensitive, words not", true, "loader:trace Kernel.Vmm:TRACE", 0,
         Level::Trace, Level::Info, Level::Info},
        {"later star item wins", true, "*:error Loader:debug *:trace", 0, Level::Trace,
         Level::Trace, Level::Debug},
        {"star prefix counts", true, "*anything:err", 0, Level::Error, Level::Error, Level::Error},
        {"disabled ignores a bad filter", false, "bad", 0, Level::Off, Level::Off, Level::Off},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        int bad = 0;
        const auto levels = Common::Log::ComputeClassLevels(c.enable, c.filter, [&] { ++bad; });
        EXPECT_EQ(bad, c.bad_items);
        EXPECT_EQ(at(levels, Class::Kernel_Vmm), c.vmm);
        EXPECT_EQ(at(levels, Class::Render_Vulkan), c.vulkan);
        EXPECT_EQ(at(levels, Class::Loader), c.loader);
    }
}

TEST_F(LogTest, LineCarriesLevelClassThreadAndSourceFromWarningsUp) {
    Start();
    ::Test::LogCapture capture;
    OnNamedThread("VantorEmberlin:Main", [] {
        LOG_INFO(Loader, "loaded {} modules", 3);
        Common::Log::FmtLogMessage(Class::Core_Linker, Level::Warning, "C:\\src\\core\\linker.cpp",
                                   77, "f", "slash {}", "back");
        Common::Log::FmtLogMessage(Class::Core_Linker, Level::Error, "src/core/memory.cpp", 12, "f",
                                   "forward");
        Common::Log::FmtLogMessage(Class::Core, Level::Critical, "bare.cpp", 5, "f", "none");
    });
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string thread = "Main" + std::string(12, ' ');
    EXPECT_EQ(lines[0].text,
              "INFO  Loader" + std::string(8, ' ') + " " + thread + " loaded 3 modules");
    EXPECT_EQ(lines[1].text, "WARN  Core.Linker    " + thread + " slash back (linker.cpp:77)");
    EXPECT_EQ(lines[2].text, "ERROR Core.Linker    " + thread + " forward (memory.cpp:12)");
    EXPECT_EQ(lines[3].text, "FATAL Core           " + thread + " none (bare.cpp:5)");
    EXPECT_EQ(lines[3].level, Level::Critical);
}

TEST_F(LogTest, ThreadNamesLoseOnlyTheProgramPrefix) {
    Start();
    ::Test::LogCapture capture;
    struct Case {
        const char* name;
        std::string shown;
    };
    const Case cases[] = {
        {"VantorEmberlin:Logger", "Logger" + std::string(10, ' ')},
        {"VantorEmberlin:", std::string(16, ' ')},
        {"Game:Main", "Game:Main" + std::string(7, ' ')},
        {"VantorEmberlin:GpuSchedPriorityPendingOpsRunner", "GpuSchedPriorityPendingOpsRunner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.Clear();
        OnNamedThread(c.name, [] { LOG_DEBUG(Tty, "x"); });
        const auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "DEBUG Tty            " + c.shown + " x");
    }
}

TEST_F(LogTest, BrokenFormatKeepsTheReport) {
    Start();
    ::Test::LogCapture capture;
    Common::Log::LogMessage(Class::Core, Level::Info, "a.cpp", 1, "f", "value {} {}",
                            fmt::make_format_args(1));
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_TRUE(capture.Contains("value {} {} [bad log format"));
}

TEST_F(LogTest, NothingIsWrittenAfterDestroy) {
    ::Test::LogCapture capture; // starts a file-less log of its own
    Common::Log::DestroyLoggers();
    LOG_ERROR(Core, "after destroy");
    Common::Log::FlushAll();
    EXPECT_EQ(capture.Lines().size(), 0u);
    EXPECT_FALSE(Common::Log::IsInitialized());
}

TEST_F(LogTest, AForkedChildTearsTheLogDownWithoutTheWritersThread) {
    Start();
    LOG_INFO(Core, "before the fork");
    Common::Log::FlushAll(); // the writer waits for the next line when the child is made
    // The child has no writer thread: a wait for it would never end (the alarm ends it).
    EXPECT_EXIT(
        {
            alarm(10);
            Common::Log::DestroyLoggers();
            std::fprintf(stderr, "torn down\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "torn down");
    EXPECT_EQ(CountOf(Log("startup.log"), "before the fork"), 1u) << "written once";
}

TEST_F(LogTest, StartupLinesThenRunLinesInTheFileFormat) {
    Start();
    LOG_INFO(Loader, "before setup");
    StartRun();
    LOG_INFO(Loader, "after setup");
    const std::string startup = Log("startup.log");
    const std::string run = RunLog();
    EXPECT_NE(startup.find("before setup"), std::string::npos);
    EXPECT_EQ(startup.find("after setup"), std::string::npos);
    EXPECT_EQ(run.find("before setup"), std::string::npos);
    ASSERT_EQ(CountOf(run, "after setup"), 1u);

    // "HH:MM:SS.mmm " before the line; lines end with a line feed only.
    const std::size_t start = run.rfind('\n', run.find("after setup"));
    const std::string line = run.substr(start == std::string::npos ? 0 : start + 1);
    ASSERT_GE(line.size(), 13u);
    EXPECT_EQ(line[2], ':');
    EXPECT_EQ(line[5], ':');
    EXPECT_EQ(line[8], '.');
    EXPECT_EQ(line[12], ' ');
    EXPECT_EQ(line.substr(13, 20), "INFO  Loader        ");
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.back(), '\n');
}

TEST_F(LogTest, WriterThreadNamesItself) {
    Start();
    Common::Log::FlushAll(); // the writer has started and named itself by now
    std::size_t named = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm = ReadFile(task.path() / "comm");
        if (comm == "Logger\n") {
            ++named;
        }
    }
    EXPECT_EQ(named, 1u);
}

TEST_F(LogTest, StartupLogIsAppendedAcrossInitializations) {
    Start();
    LOG_INFO(Core, "first process");
    Common::Log::FlushAll();
    Common::Log::DestroyLoggers();
    Start();
    LOG_INFO(Core, "second process");
    const std::string startup = Log("startup.log");
    EXPECT_LT(startup.find("first process"), startup.find("second process"));
}

TEST_F(LogTest, EarlierRunLogMovesToPreviousUnlessAppending) {
    Start();
    StartRun();
    LOG_INFO(Core, "run one");
    Common::Log::FlushAll();
    EXPECT_FALSE(std::filesystem::exists(log_dir / "VantorEmberlin.previous.log"));

    StartRun();
    LOG_INFO(Core, "run two");
    EXPECT_EQ(CountOf(RunLog(), "run one"), 0u);
    EXPECT_EQ(CountOf(Log("VantorEmberlin.previous.log"), "run one"), 1u);

    StartRun();
    LOG_INFO(Core, "run three");
    EXPECT_EQ(CountOf(Log("VantorEmberlin.previous.log"), "run one"), 0u);
    EXPECT_EQ(CountOf(Log("VantorEmberlin.previous.log"), "run two"), 1u);

    // Appending by the flag or by the setting: the log grows, the copy stays as it was.
    StartRun(/*append=*/true);
    LOG_INFO(Core, "run four");
    config.append = true;
    StartRun();
    LOG_INFO(Core, "run five");
    const std::string run = RunLog();
    EXPECT_EQ(CountOf(run, "run three"), 1u);
    EXPECT_EQ(CountOf(run, "run four"), 1u);
    EXPECT_EQ(CountOf(run, "run five"), 1u);
    EXPECT_EQ(CountOf(Log("VantorEmberlin.previous.log"), "run two"), 1u);
}

TEST_F(LogTest, SizeCapDropsLinesButKeepsFatalOnes) {
    config.size_limit = 1000;
    Start();
    StartRun();
    for (int i = 0; i < 20; ++i) {
        LOG_INFO(Core, "filler line number {:03}", i);
    }
    LOG_ERROR(Core, "error past the cap");
    LOG_CRITICAL(Core, "fatal past the cap");
    const std::string run = RunLog();
    EXPECT_GE(run.size(), 1000u);
    EXPECT_LT(run.size(), 1400u);
    EXPECT_EQ(CountOf(run, "error past the cap"), 0u);
    EXPECT_EQ(CountOf(run, "fatal past the cap"), 1u);
    // Nothing spills into the start-up log once the run's log is open.
    EXPECT_EQ(CountOf(Log("startup.log"), "filler"), 0u);
}

TEST_F(LogTest, DuplicateLinesWithinTheWindowCollapseIntoANotice) {
    Start();
    StartRun();
    for (int i = 0; i < 5; ++i) {
        LOG_INFO(Core, "same line");
    }
    LOG_INFO(Core, "other line");
    const std::string run = RunLog();
    EXPECT_EQ(CountOf(run, "same line"), 1u);
    EXPECT_EQ(CountOf(run, "Skipped 4 duplicate messages.."), 1u);
    EXPECT_LT(run.find("Skipped 4"), run.find("other line"));
}

TEST_F(LogTest, DuplicatesFurtherApartThanTheWindowOrWithTheFilterOffAreKept) {
    config.max_skip_duration = 1;
    Start();
    StartRun();
    for (int i = 0; i < 3; ++i) {
        LOG_INFO(Core, "spaced line");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    config.skip_duplicate = false;
    config.max_skip_duration = 5000;
    Common::Log::UpdateSinks(config);
    for (int i = 0; i < 3; ++i) {
        LOG_INFO(Core, "unfiltered line");
    }
    const std::string run = RunLog();
    EXPECT_EQ(CountOf(run, "spaced line"), 3u);
    EXPECT_EQ(CountOf(run, "unfiltered line"), 3u);
    EXPECT_EQ(CountOf(run, "Skipped"), 0u);
}

TEST_F(LogTest, FilterSettingsApplyAtSetup) {
    config.filter = "*:warn Kernel.Vmm:trace  Render.Vulkan:off";
    Start();
    ::Test::LogCapture capture;
    LOG_INFO(Loader, "before setup, every class at trace");
    StartRun();
    EXPECT_EQ(capture.Count("bad log filter provided"), 1u);
    LOG_INFO(Loader, "info filtered");
    LOG_WARNING(Loader, "warning kept");
    LOG_TRACE(Kernel_Vmm, "vmm trace kept");
    LOG_CRITICAL(Render_Vulkan, "vulkan fatal dropped");
    EXPECT_FALSE(Common::Log::IsEnabled(Class::Loader, Level::Info));
    EXPECT_TRUE(Common::Log::IsEnabled(Class::Kernel_Vmm, Level::Trace));
    EXPECT_TRUE(capture.Contains("before setup"));
    EXPECT_FALSE(capture.Contains("info filtered"));
    EXPECT_TRUE(capture.Contains("warning kept"));
    EXPECT_TRUE(capture.Contains("vmm trace kept"));
    EXPECT_FALSE(capture.Contains("vulkan fatal dropped"));

    config.enable = false;
    config.filter = "malformed";
    capture.Clear();
    StartRun();
    LOG_CRITICAL(Core, "nothing at all");
    EXPECT_EQ(capture.Lines().size(), 0u);
}

TEST_F(LogTest, FlushLevelWritesErrorsThroughAtOnce) {
    config.flush_level = "error";
    Start();
    StartRun();
    LOG_ERROR(Core, "flushed without asking");
    // The writer flushes right after the line; no FlushAll here.
    bool seen = false;
    for (int i = 0; i < 400 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen = ReadFile(log_dir / "VantorEmberlin.log").find("flushed without asking") !=
               std::string::npos;
    }
    EXPECT_TRUE(seen);
}

TEST_F(LogTest, FullQueueMakesLoggersWaitAndLosesNothing) {
    config.skip_duplicate = false;
    Start();
    StartRun();
    constexpr int Threads = 4;
    constexpr int PerThread = 12000; // together more than the queue holds
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < PerThread; ++i) {
                LOG_INFO(Core, "burst {} {}", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(CountOf(RunLog(), " burst "), static_cast<std::size_t>(Threads * PerThread));
}

TEST_F(LogTest, ConsoleTypeTakesEffectAtSetup) {
    // "color", and "wincolor" as older settings files name it, are the coloured console.
    config.type = "color";
    Start();
    testing::internal::CaptureStdout();
    LOG_INFO(Core, "to the coloured console");
    Common::Log::FlushAll();
    config.type = "wincolor";
    StartRun();
    LOG_INFO(Core, "to the console by the older name");
    Common::Log::FlushAll();
    config.type = "Color"; // anything else: debugger output, silent here
    StartRun();
    LOG_INFO(Core, "to the debugger output");
    Common::Log::FlushAll();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("to the coloured console"), std::string::npos);
    EXPECT_NE(out.find("to the console by the older name"), std::string::npos);
    EXPECT_EQ(out.find("to the debugger output"), std::string::npos);
    EXPECT_NE(RunLog().find("to the debugger output"), std::string::npos);
}

/// Puts a regular file where the log folder is, so that no log file can be opened in it.
void BlockLogFolder(const std::filesystem::path& log_dir) {
    std::filesystem::remove_all(log_dir);
    std::ofstream{log_dir} << "no folder";
}

TEST_F(LogTest, UnopenableLogFilesKeepLoggingAlive) {
    BlockLogFolder(log_dir);
    ::Test::LogCapture capture;
    Start();
    EXPECT_TRUE(capture.Contains("Logging to the console only"));
    StartRun(/*append=*/true, "blocked.log");
    EXPECT_TRUE(capture.Contains("Keeping the start-up log"));
    LOG_INFO(Core, "still logging");
    Common::Log::FlushAll();
    EXPECT_TRUE(capture.Contains("still logging"));
}

TEST_F(LogTest, RunLogFailureFallsBackToTheStartupLog) {
    Start();
    // The open start-up log goes along with its folder; the run's log then cannot be opened.
    const auto moved = root.Path() / "moved";
    std::filesystem::rename(log_dir, moved);
    BlockLogFolder(log_dir);
    StartRun(/*append=*/true, "blocked.log");
    LOG_INFO(Core, "kept in the start-up log");
    Common::Log::FlushAll();
    EXPECT_EQ(CountOf(ReadFile(moved / "startup.log"), "kept in the start-up log"), 1u);
}

TEST_F(LogTest, WhatStandsAtALogsNameIsSetAsideAndItsTargetLeftAsItWas) {
    enum class Kind { FileLink, DanglingLink, Fifo, Folder };
    struct Case {
        const char* name;
        bool append;
        Kind kind;
    };
    const Case cases[] = {
        {"startup.log", false, Kind::FileLink},       {"startup.log", false, Kind::DanglingLink},
        {"startup.log", false, Kind::Fifo},           {"startup.log", false, Kind::Folder},
        {"VantorEmberlin.log", false, Kind::FileLink}, {"VantorEmberlin.log", false, Kind::DanglingLink},
        {"VantorEmberlin.log", true, Kind::DanglingLink}, {"VantorEmberlin.log", true, Kind::Fifo},
        {"VantorEmberlin.log", false, Kind::Folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.name} + (c.append ? " (appending)" : "") + " kind " +
                     std::to_string(static_cast<int>(c.kind)));
        std::filesystem::remove_all(root.Path());
        std::filesystem::create_directories(log_dir);
        const auto at = log_dir / c.name;
        const auto target = root.Path() / "elsewhere.txt";
        std::optional<::Test::FifoWatch> watch;
        switch (c.kind) {
        case Kind::FileLink:
            std::ofstream{target} << "the player's own text\n";
            std::filesystem::create_symlink(target, at);
            break;
        case Kind::DanglingLink:
            std::filesystem::create_symlink(target, at);
            break;
        case Kind::Fifo:
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            watch.emplace(at); // a writer held at the FIFO is let go, and the case fails
            break;
        case Kind::Folder:
            std::filesystem::create_directories(at / "inner");
            break;
        }
        ::Test::LogCapture capture;
        Start();
        LOG_INFO(Core, "before the run");
        StartRun(c.append);
        LOG_INFO(Core, "in the run");
        Common::Log::FlushAll();
        if (watch) {
            EXPECT_TRUE(watch->End()) << "the log's open waited at the FIFO";
        }
        // Read only as a regular file: a FIFO left there would hold the test.
        const bool regular =
            std::filesystem::is_regular_file(std::filesystem::symlink_status(at));
        EXPECT_TRUE(regular);
        EXPECT_EQ(CountOf(regular ? ReadFile(at) : std::string{},
                          std::string{c.name} == "startup.log" ? "before the run" : "in the run"),
                  1u);
        auto aside = at;
        aside += ".bad";
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(aside)));
        // Named in the run's log, where the player reads the run.
        const auto run_log = log_dir / "VantorEmberlin.log";
        const bool run_regular =
            std::filesystem::is_regular_file(std::filesystem::symlink_status(run_log));
        EXPECT_EQ(CountOf(run_regular ? RunLog() : std::string{},
                          "was no regular file: kept as " + aside.string()),
                  1u);
        if (c.kind == Kind::FileLink) {
            EXPECT_EQ(ReadFile(target), "the player's own text\n");
        }
        if (c.kind == Kind::DanglingLink) {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
        }
        Common::Log::DestroyLoggers();
    }
}

TEST_F(LogTest, RunLogNameMustStayInTheLogFolder) {
    Start();
    ::Test::LogCapture capture;
    for (const char* name : {"../escape.log", "sub/dir.log", "..", ""}) {
        SCOPED_TRACE(name);
        capture.Clear();
        StartRun(false, name);
        EXPECT_TRUE(capture.Contains("Log name refused"));
    }
    LOG_INFO(Core, "inside the folder");
    EXPECT_EQ(CountOf(RunLog(), "inside the folder"), 1u);
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "escape.log"));
    EXPECT_FALSE(std::filesystem::exists(log_dir / "sub"));
}

TEST_F(LogTest, SetUpAndTearDownWhileOtherThreadsLog) {
    config.skip_duplicate = false;
    Start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                LOG_WARNING(Core, "racing statement {}", 1);
            }
        });
    }
    for (int round = 0; round < 6; ++round) {
        StartRun();
        Common::Log::UpdateSinks(config);
        Common::Log::FlushAll();
        Common::Log::DestroyLoggers();
        Start();
    }
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    StartRun();
    LOG_INFO(Core, "still consistent");
    EXPECT_EQ(CountOf(RunLog(), "still consistent"), 1u);
}

} // namespace
