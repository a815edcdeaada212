// The process's end with its memory given back by a helper: the status reaches the parent at
// once, and the helper, which holds the whole memory of the process, leaves once the process
// has ended (one that stayed would keep a game's memory for good) without keeping any of its
// descriptors.
#include <gtest/gtest.h>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/host/process_end.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

TEST(ProcessEnd, TheStatusComesAtOnceAndTheHelperLeavesOnceTheProcessHasEnded) {
    if (Sanitized) {
        GTEST_SKIP() << "the sanitizers' builds end without a helper";
    }
    // The helper is handed to this process when the one it serves ends.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct NoSubreaper {
        ~NoSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } no_subreaper;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // A thread still waiting when the process ends, as a game's do.
        std::thread{[] { ::pause(); }}.detach();
        Common::Host::EndProcessLeavingTeardown(7);
    }
    ::close(out[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // No copy of the process's descriptors is left: its pipe ends.
    pollfd ended{out[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 10'000), 1);
    char byte = 0;
    EXPECT_EQ(::read(out[0], &byte, 1), 0);
    ::close(out[0]);
    // The helper leaves by itself.
    pid_t helper = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (helper == 0 && std::chrono::steady_clock::now() < until) {
        helper = ::waitpid(-1, &status, WNOHANG | __WALL);
        if (helper == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
    }
    EXPECT_GT(helper, 0) << "no helper ended within 20 s of the process";
    EXPECT_NE(helper, child);
}

} // namespace
