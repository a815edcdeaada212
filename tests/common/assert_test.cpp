/*
 * Drives failing checks through both of their outcomes: the fatal stop, which reports, runs two
 * hooks and aborts, and the throwing mode, which raises Common::AssertFailure instead. The
 * FatalStopTest cases die in a child process that leaves its logs and a list of hook steps in a
 * folder shared with the parent, which reads them afterwards. The throwing cases run in the test
 * process itself, so they have to put the flag and the hooks back for the tests that follow.
 */
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <gtest/gtest.h>
#include "common/assert.h"
#include "common/logging/backend.h"
#include "common/throw_scope.h"
#include "common/path_util.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

constexpr const char* DeathDirEnv = "VANTOR_TEST_DEATH_DIR";

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

/// Appends a step name to the marker file, so the parent can see which stop steps ran.
void Mark(const char* step) {
    // The stream is a temporary, so the line is flushed and the file closed before Mark returns; a
    // buffered line would be lost in the abort. The variable must be set, which SetUp sees to.
    std::ofstream{std::filesystem::path{std::getenv(DeathDirEnv)} / "steps.txt", std::ios::app}
        << step << '\n';
}
void RemoveHandlersHook() {
    Mark("remove_handlers");
}
void ShutdownHook() {
    Mark("shutdown");
}
void FailingShutdownHook() {
    Mark("shutdown");
    ASSERT_MSG(false, "failure during shutdown");
}

/// Death tests run the test again in a child process (threads make forking unsafe). The
/// parent makes a folder and names it in the environment; the child, seeing the name, logs
/// into that same folder, so the parent can read what the child wrote before it died.
class FatalStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This style starts the test program afresh for the child, so SetUp runs there too and
        // finds the folder's name in the inherited environment.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* inherited = std::getenv(DeathDirEnv)) {
            dir = inherited;
        } else {
            // Only the parent owns the folder. Members are destroyed in reverse order, so the
            // variable is restored before the folder object goes.
            temp.emplace();
            dir = temp->Path();
            env.emplace(DeathDirEnv, dir.string());
        }
        Common::FS::SetUserRoot(dir);
    }
    void TearDown() override { Common::ResetFatalStopHooks(); }

    /// In the child: the log as the program has it at start-up, with the given filter.
    static void StartLog(const char* filter = "") {
        Common::Log::Config config;
        config.type = "none";
        config.filter = filter;
        Common::Log::Initialize("startup.log", config);
        // Without a filter the report stays in startup.log; with one, Setup moves on to run.log,
        // which is why the silenced cases read RunLog().
        if (*filter) {
            Common::Log::Setup("run.log", false, config);
        }
        Common::SetFatalStopHooks(RemoveHandlersHook, ShutdownHook);
    }

    std::string StartupLog() const {
        return ReadFile(Common::FS::GetUserPath(Common::FS::PathType::LogDir) / "startup.log");
    }
    std::string RunLog() const {
        return ReadFile(Common::FS::GetUserPath(Common::FS::PathType::LogDir) / "run.log");
    }
    std::string Steps() const { return ReadFile(dir / "steps.txt"); }

    std::optional<::Test::TempDir> temp;
    std::optional<::Test::ScopedEnv> env;
    std::filesystem::path dir;
};

TEST_F(FatalStopTest, FailedAssertionLogsOneFatalLineRunsTheStopStepsAndAborts) {
    EXPECT_EXIT(
        {
            StartLog();
            ASSERT_MSG(1 + 1 == 3, "sum was {}", 1 + 1);
        },
        testing::KilledBySignal(SIGABRT), "");
    const std::string log = StartupLog();
    // The dot does not match a line break, so level, class and "Assertion Failed!" must share one
    // line, with the message on the next. The source line is left open so that edits above do not
    // break the test.
    const std::regex report{"FATAL Debug {10}.* Assertion Failed!\nsum was 2 "
                            "\\(assert_test\\.cpp:[0-9]+\\)\n"};
    EXPECT_TRUE(std::regex_search(log, report)) << log;
    EXPECT_EQ(Steps(), "remove_handlers\nshutdown\n");
}

TEST_F(FatalStopTest, UnreachableAndBareReportsCarryTheirPrefix) {
    struct Case {
        const char* name;
        void (*fail)();
        const char* text;
    };
    const Case cases[] = {
        {"unreachable with message", [] { UNREACHABLE_MSG("Unknown logic op {}", 9); },
         "Unreachable code!\nUnknown logic op 9 ("},
        {"bare unreachable", [] { UNREACHABLE(); }, "Unreachable code!\n ("},
        {"bare assertion", [] { ASSERT(false); }, "Assertion Failed!\n ("},
        {"interface library hook", [] { assert_fail_debug_msg("ok at imgui.cpp:12"); },
         "Assertion Failed!\nok at imgui.cpp:12 ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder. A report left by an earlier case could satisfy this one, as
        // two of them begin with "Assertion Failed!".
        std::filesystem::remove_all(Common::FS::GetUserPath(Common::FS::PathType::LogDir));
        EXPECT_EXIT(
            {
                StartLog();
                c.fail();
            },
            testing::KilledBySignal(SIGABRT), "");
        EXPECT_NE(StartupLog().find(c.text), std::string::npos) << StartupLog();
    }
}

TEST_F(FatalStopTest, DebugClassOffSilencesTheReportButStillStops) {
    EXPECT_EXIT(
        {
            StartLog("Debug:off");
            ASSERT_MSG(false, "silenced assertion");
        },
        testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(
        {
            StartLog("Debug:off");
            assert_fail_debug_msg("silenced hook");
        },
        testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(RunLog().find("silenced"), std::string::npos);
}

TEST_F(FatalStopTest, FailureInsideTheShutdownStepStillStops) {
    EXPECT_EXIT(
        {
            StartLog();
            Common::SetFatalStopHooks(nullptr, FailingShutdownHook); // keeps the other hook
            ASSERT(false);
        },
        testing::KilledBySignal(SIGABRT), "");
    // Each step appears once: the second failure, raised inside the shutdown hook, does not start
    // the steps over.
    EXPECT_EQ(Steps(), "remove_handlers\nshutdown\n");
    EXPECT_NE(StartupLog().find("failure during shutdown"), std::string::npos);
}

int g_hook_calls = 0;

TEST(FatalStopBeforeLogSetUp, ReportReachesStandardError) {
    // The death-test child has no loggers: the fatal line must still be seen.
    EXPECT_DEATH(
        {
            Common::Log::DestroyLoggers();
            ASSERT_MSG(false, "early failure {}", 7);
        },
        "FATAL Debug .*Assertion Failed!\nearly failure 7");
}

TEST(ThrowOnAssert, ThrowsAssertFailureWithoutLoggingOrStopping) {
    ::Test::LogCapture capture;
    g_hook_calls = 0;
    // Both hooks add to one counter, so the zero expected at the end rules out either of them
    // having run.
    Common::SetFatalStopHooks([] { ++g_hook_calls; }, [] { ++g_hook_calls; });
    Common::ThrowOnAssert = true;
    int assert_line = 0;
    try {
        // This must stay directly above the failing check: __LINE__ + 1 is the line of the next
        // statement, which the exception has to report.
        assert_line = __LINE__ + 1;
        ASSERT_MSG(false, "bad shader {}", 7);
        ADD_FAILURE() << "no exception";
    } catch (const Common::AssertFailure& failure) {
        EXPECT_EQ(std::string_view{failure.file}, __FILE__);
        EXPECT_EQ(failure.line, assert_line);
    }
    EXPECT_THROW(UNREACHABLE_MSG("op {}", 1), Common::AssertFailure);
    EXPECT_THROW(ASSERT(false), Common::AssertFailure);
    // Passing checks do nothing.
    ASSERT_MSG(true, "never");
    Common::ThrowOnAssert = false;

    bool other_thread_flag = true;
    std::thread([&] { other_thread_flag = Common::ThrowOnAssert; }).join();
    EXPECT_FALSE(other_thread_flag);
    EXPECT_EQ(g_hook_calls, 0);
    EXPECT_FALSE(capture.Contains("Assertion Failed"));
    Common::ResetFatalStopHooks();
}

/// The report text a failing check carries in its exception.
template <typename F>
std::string ReportOf(F&& f) {
    // The scope limits throwing to this call. The text is copied into a string because the
    // exception object ends with the handler, and a check that passes gives a mark no real report
    // equals.
    TestCommon::ThrowOnAssertScope scope;
    try {
        f();
    } catch (const Common::AssertFailure& failure) {
        return std::string{failure.Message()};
    }
    return "<no report>";
}

TEST(ThrowOnAssert, TheExceptionCarriesTheReportText) {
    EXPECT_EQ(ReportOf([] { ASSERT_MSG(false, "bad shader {}", 7); }),
              "Assertion Failed!\nbad shader 7");
    // The line break after the heading is there even without a message. File and line are not in
    // this text; they travel as fields of the exception.
    EXPECT_EQ(ReportOf([] { ASSERT(false); }), "Assertion Failed!\n");
    EXPECT_EQ(ReportOf([] { UNREACHABLE_MSG("op {}", 1); }), "Unreachable code!\nop 1");
    EXPECT_EQ(ReportOf([] { UNREACHABLE(); }), "Unreachable code!\n");
}

} // namespace
