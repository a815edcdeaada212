#include "core/guest_string.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Two pages: the first readable, the second not, so strings can end at the boundary or run
// into the unreadable page.
class GuestStringTest : public ::testing::Test {
protected:
    void SetUp() override {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* mem = mmap(nullptr, page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        base = static_cast<char*>(mem);
        ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    }
    void TearDown() override {
        munmap(base, page * 2);
    }
    // Places text so that its last byte (the NUL when terminated) is the readable page's last.
    const char* PlaceAtEnd(const char* text, bool terminated) {
        const size_t len = std::strlen(text) + (terminated ? 1 : 0);
        char* at = base + page - len;
        std::memcpy(at, text, len);
        return at;
    }
    size_t page = 0;
    char* base = nullptr;
};

TEST_F(GuestStringTest, ReadsStringEndingExactlyAtMappingEnd) {
    const auto got = Core::CopyGuestString(PlaceAtEnd("Mutex0", true), 32);
    EXPECT_EQ(got.status, Core::GuestStringStatus::Ok);
    EXPECT_EQ(got.text, "Mutex0");
}

TEST_F(GuestStringTest, StringRunningIntoUnreadablePageIsAFault) {
    const auto got = Core::CopyGuestString(PlaceAtEnd("abcdef", false), 32);
    EXPECT_EQ(got.status, Core::GuestStringStatus::Fault);
    EXPECT_EQ(got.text, "abcdef");
}

TEST_F(GuestStringTest, LimitsAndNull) {
    struct Case {
        const char* name;
        const char* text;
        u64 max;
        Core::GuestStringStatus want;
        const char* want_text;
    };
    const Case cases[] = {
        {"fits", "thread", 32, Core::GuestStringStatus::Ok, "thread"},
        {"exactly the limit", "abcd", 4, Core::GuestStringStatus::Ok, "abcd"},
        {"one past the limit", "abcde", 4, Core::GuestStringStatus::TooLong, "abcd"},
        {"empty", "", 0, Core::GuestStringStatus::Ok, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::strcpy(base, c.text);
        const auto got = Core::CopyGuestString(base, c.max);
        EXPECT_EQ(got.status, c.want);
        EXPECT_EQ(got.text, c.want_text);
    }
    EXPECT_EQ(Core::CopyGuestString(static_cast<const void*>(nullptr), 32).status,
              Core::GuestStringStatus::Fault);
    EXPECT_EQ(Core::CopyGuestString(base + page, 32).status, Core::GuestStringStatus::Fault);
    // A long string over several internal steps.
    std::string long_text(1000, 'x');
    std::strcpy(base, long_text.c_str());
    EXPECT_EQ(Core::CopyGuestString(base, 4096).text, long_text);
}

// A forked child reads its own memory, not its parent's: the copy asks for the process id at
// every call.
TEST_F(GuestStringTest, ForkedChildReadsItsOwnCopy) {
    char* text = base + 16;
    std::strcpy(text, "parent");
    ASSERT_EQ(Core::CopyGuestString(text, 64).text, "parent");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::strcpy(text, "child!");
        const auto copy = Core::CopyGuestString(text, 64);
        _exit(copy.Ok() && copy.text == "child!" ? 0 : 1);
    }
    int status = 0;
    pid_t waited = 0;
    for (int i = 0; i < 1000 && (waited = waitpid(child, &status, WNOHANG)) == 0; ++i) {
        usleep(10'000);
    }
    if (waited == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not end within 10 s";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_STREQ(text, "parent");
}

} // namespace
