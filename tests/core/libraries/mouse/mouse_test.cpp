// The mouse library with injected host mouse events and host buffers.
#include "core/emulator_settings.h"
#include "core/libraries/mouse/mouse.h"
#include "core/loader/symbols_resolver.h"
#include "core/user_settings.h"
#include "input/controller.h"
#include "mouse_expected_nids.h"
#include "support/log_capture.h"
#include <SDL.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/mman.h>

namespace {

using namespace Libraries::Mouse;
using Kind = MouseEvent::Kind;

u64 g_now = 0;
// Each reading is one higher than the last, so timestamps grow strictly without real time passing.
// The count runs on between tests, so only the order of timestamps may be checked, not their
// values.
u64 FakeClock() {
    return ++g_now;
}

class MouseLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        Input::SetClock(&FakeClock);
        Users users;
        User user;
        // sceMouseOpen checks the user id against this list, so the 1000 passed in the tests must
        // exist here.
        user.user_id = 1000;
        users.user.push_back(user);
        UserSettingsImpl::GetInstance()->GetUserManager().SetUsers(users);
        SetMiceAsMice(true);
        // The library's state outlives a test, so slots, rings and known mice are cleared on the
        // way in and again on the way out.
        ResetForTests();
    }
    void TearDown() override {
        EmulatorSettingsImpl::GetInstance()->input.use_mice_as_mice.ResetGameSpecific();
        ResetForTests();
        Input::SetClock(nullptr);
    }
    static void SetMiceAsMice(bool on) {
        EmulatorSettingsImpl::GetInstance()->SetUseMiceAsMice(on);
    }
    /// Initialises and opens slot 0.
    void Open() {
        ASSERT_EQ(sceMouseInit(), 0);
        ASSERT_EQ(sceMouseOpen(1000, 0, 0, nullptr), 0);
    }
    // The result tells whether the library took the event, which the tests rely on as much as on
    // the records.
    static bool Move(u32 mouse, float dx, float dy) {
        return PushMouseEvent({Kind::Motion, mouse, dx, dy});
    }
    std::vector<OrbisMouseData> Read(s32 handle, s32 count, s32* result = nullptr) {
        // 64 entries are the most a valid call can fill, and larger counts are expected to be
        // refused before anything is written.
        std::vector<OrbisMouseData> out(64);
        const s32 n = sceMouseRead(handle, out.data(), count);
        if (result != nullptr) {
            *result = n;
        }
        // An error code is negative and gives an empty vector; callers who need the code itself
        // pass result.
        out.resize(n > 0 ? n : 0);
        return out;
    }
};

TEST_F(MouseLibrary, OpenAndCloseErrors) {
    ASSERT_EQ(sceMouseInit(), 0);
    struct Case {
        const char* name;
        s32 user, type, index;
        u8 flags;
        s32 want;
    };
    const Case cases[] = {
        {"index 2", 1000, 0, 2, 0, ORBIS_MOUSE_ERROR_INVALID_ARG},
        {"negative index", 1000, 0, -1, 0, ORBIS_MOUSE_ERROR_INVALID_ARG},
        {"type 1", 1000, 1, 0, 0, ORBIS_MOUSE_ERROR_INVALID_ARG},
        {"no such user", 5, 0, 0, 0, ORBIS_MOUSE_ERROR_INVALID_ARG},
        {"merged on slot 1", 1000, 0, 1, 1, ORBIS_MOUSE_ERROR_ALREADY_OPENED},
        {"slot 0", 1000, 0, 0, 0, 0},
        {"slot 0 again", 1000, 0, 0, 0, ORBIS_MOUSE_ERROR_ALREADY_OPENED},
        {"slot 1", 1000, 0, 1, 0, 1},
    };
    // The rows share state and must run in this order: "slot 0" opens what "slot 0 again" then
    // finds taken. The last row returns 1 because a handle is the slot's number. Flag value 1 asks
    // for merged mode, which slot 1 refuses even while nothing is open.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sceMouseOpen(c.user, c.type, c.index, &c.flags), c.want);
    }
    EXPECT_EQ(sceMouseClose(1), 0);
    EXPECT_EQ(sceMouseClose(1), ORBIS_MOUSE_ERROR_INVALID_HANDLE);
    // A closed slot stores -1: -1 is still no open handle.
    EXPECT_EQ(sceMouseClose(-1), ORBIS_MOUSE_ERROR_INVALID_HANDLE);
    OrbisMouseData one{};
    EXPECT_EQ(sceMouseRead(-1, &one, 1), ORBIS_MOUSE_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sceMouseRead(1, &one, 1), ORBIS_MOUSE_ERROR_INVALID_HANDLE);
    s32 result = 0;
    // The valid counts are 1 to 64, and these are the nearest values outside.
    for (const s32 bad : {0, 65}) {
        Read(0, bad, &result);
        EXPECT_EQ(result, ORBIS_MOUSE_ERROR_INVALID_ARG);
    }
    EXPECT_EQ(sceMouseRead(0, nullptr, 1), ORBIS_MOUSE_ERROR_INVALID_ARG);

    // Guest pointers that cannot be read or written.
    const long page = sysconf(_SC_PAGESIZE);
    // The address is not null, yet touching it faults, so a null check alone would not protect the
    // library here.
    void* const none = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    ASSERT_TRUE(Move(0, 1, 1)); // a record to write
    EXPECT_EQ(sceMouseRead(0, static_cast<OrbisMouseData*>(none), 1),
              ORBIS_MOUSE_ERROR_INVALID_ARG);
    EXPECT_EQ(sceMouseOpen(1000, 0, 1, static_cast<const u8*>(none)),
              ORBIS_MOUSE_ERROR_INVALID_ARG);
    munmap(none, page);
}

TEST_F(MouseLibrary, NothingIsTakenBeforeInitOrWithTheSettingOff) {
    EXPECT_FALSE(Move(0, 1, 1));
    // The setting is switched off before Open, which must succeed all the same; only the events
    // are refused.
    SetMiceAsMice(false);
    Open();
    EXPECT_FALSE(Move(0, 1, 1));
    // With the setting off, a read gives one zeroed record even though 8 were asked for, rather
    // than none.
    const auto zero = Read(0, 8);
    ASSERT_EQ(zero.size(), 1u) << "one record of zeros";
    EXPECT_EQ(zero[0].connected, 0);
    EXPECT_EQ(zero[0].timestamp, 0u);
}

TEST_F(MouseLibrary, RingsKeepTheNewest64) {
    Open();
    // 70 events go into 64 places, so 1 to 6 are pushed out and 7 is the oldest left. The added
    // 0.7 shows the truncation: 7.7 is stored as 7.
    for (int i = 1; i <= 70; ++i) {
        ASSERT_TRUE(Move(0, static_cast<float>(i) + 0.7f, -static_cast<float>(i)));
    }
    const auto records = Read(0, 64);
    ASSERT_EQ(records.size(), 64u);
    EXPECT_EQ(records.front().x, 7) << "truncated toward zero";
    EXPECT_EQ(records.back().x, 70);
    EXPECT_EQ(records.back().y, -70);
    EXPECT_EQ(records.back().connected, 1);
    EXPECT_LT(records.front().timestamp, records.back().timestamp);
    // Reading takes the records out, so a second read finds the ring empty.
    EXPECT_TRUE(Read(0, 64).empty());

    // Buttons and the wheel; the tilt stays until the next wheel event.
    PushMouseEvent({Kind::ButtonDown, 0, 0, 0, SDL_BUTTON_LEFT});
    PushMouseEvent({Kind::ButtonDown, 0, 0, 0, SDL_BUTTON_X2});
    PushMouseEvent({Kind::ButtonUp, 0, 0, 0, SDL_BUTTON_LEFT});
    PushMouseEvent({Kind::ButtonDown, 0, 0, 0, 9}); // no such button: a record, no bit
    PushMouseEvent({Kind::Wheel, 0, 0, 0, 0, -2.5f, 1.9f});
    Move(0, 3, 4);
    const auto more = Read(0, 64);
    ASSERT_EQ(more.size(), 6u);
    EXPECT_EQ(more[0].buttons, 1u);
    EXPECT_EQ(more[0].x, 0);
    // A button's bit is its SDL number less one: left is 1 and gives 0x01, X2 is 5 and gives 0x10,
    // and both held make 0x11.
    EXPECT_EQ(more[1].buttons, 0x11u);
    EXPECT_EQ(more[2].buttons, 0x10u);
    EXPECT_EQ(more[3].buttons, 0x10u);
    EXPECT_EQ(more[4].wheel, 1);
    EXPECT_EQ(more[4].tilt, -2);
    // The wheel belongs to its own event and is 0 again in the motion that follows, unlike the
    // tilt.
    EXPECT_EQ(more[5].wheel, 0);
    EXPECT_EQ(more[5].tilt, -2);
}

TEST_F(MouseLibrary, HostMiceTakeTheSlotsInTurn) {
    Open();
    ASSERT_EQ(sceMouseOpen(1000, 0, 1, nullptr), 1);
    ::Test::LogCapture log;
    // Ids 7 and 8 are bound to slots 0 and 1 by the order of their first events, not by their
    // numbers.
    EXPECT_TRUE(Move(7, 1, 0));
    EXPECT_TRUE(Move(8, 2, 0));
    EXPECT_FALSE(Move(9, 3, 0)) << "a third mouse finds no slot";
    EXPECT_FALSE(PushMouseEvent({Kind::ButtonDown, 9, 0, 0, 1}));
    EXPECT_TRUE(log.Contains("mouse 1 = sdl id 8"));
    EXPECT_EQ(Read(0, 8).size(), 1u);
    EXPECT_EQ(Read(1, 8)[0].x, 2);

    // Removal leaves a disconnected record and frees the slot for the next mouse.
    EXPECT_TRUE(PushMouseEvent({Kind::Removed, 7}));
    const auto removed = Read(0, 8);
    // The earlier read emptied the ring, so this one record comes from the removal itself.
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].connected, 0);
    EXPECT_FALSE(PushMouseEvent({Kind::Removed, 7})) << "no longer a mouse of ours";
    EXPECT_TRUE(PushMouseEvent({Kind::Added, 9}));
    EXPECT_TRUE(Move(9, 5, 0));
    const auto next = Read(0, 8);
    // Added makes mouse 9 known without queuing a record; the single record is the motion.
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].x, 5);
    EXPECT_EQ(next[0].connected, 1);
}

TEST_F(MouseLibrary, MergedModePutsEveryMouseOnSlotZero) {
    ASSERT_EQ(sceMouseInit(), 0);
    const u8 merged = 1;
    ASSERT_EQ(sceMouseOpen(1000, 0, 0, &merged), 0);
    EXPECT_TRUE(Move(7, 1, 0));
    EXPECT_TRUE(Move(8, 2, 0));
    // Slot 0 stays in use by the other mice, so one of them leaving is not a disconnection.
    EXPECT_TRUE(PushMouseEvent({Kind::Removed, 8}));
    const auto records = Read(0, 8);
    ASSERT_EQ(records.size(), 2u) << "a removal in merged mode adds no record";
    EXPECT_EQ(records[1].x, 2);

    // SDL's own events reach the same road; touches posing as a mouse do not.
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.xrel = -4;
    EXPECT_TRUE(PushSDLEvent(motion));
    // The event is otherwise the same as the accepted one, so the touch id alone must cause the
    // refusal.
    motion.motion.which = SDL_TOUCH_MOUSEID;
    EXPECT_FALSE(PushSDLEvent(motion));
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    EXPECT_FALSE(PushSDLEvent(key));
    EXPECT_EQ(Read(0, 8)[0].x, -4);
}

TEST(MouseRegistration, FourteenEntriesUnderTheirNids) {
    Core::Loader::SymbolsResolver sym;
    RegisterEntries(&sym);
    const auto& records = sym.GetSymbols();
    // Both sizes are asserted before the loop because it indexes the expected table by the
    // position of each registered entry, which also fixes the order of registration.
    ASSERT_EQ(std::size(ExpectedEntries), 14u);
    ASSERT_EQ(records.size(), 14u);
    std::set<std::string> nids;
    for (u32 i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(ExpectedEntries[i].name);
        EXPECT_EQ(records[i].nid, ExpectedEntries[i].nid);
        EXPECT_EQ(records[i].library, "libSceMouse");
        EXPECT_EQ(records[i].module, "libSceMouse");
        nids.insert(records[i].nid);
    }
    // A set drops duplicates, so 14 members prove that no NID was registered twice.
    EXPECT_EQ(nids.size(), 14u);
}

} // namespace
