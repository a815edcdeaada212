// The pad library called as the game calls it, with host buffers: opening and handles, reads
// and their records, controller information, light bar and vibration on SDL virtual pads,
// bad pointers, and the registered NIDs against ones computed by Python.
#include "common/elf_info.h"
#include "core/emulator_settings.h"
#include "core/libraries/pad/pad.h"
#include "core/loader/symbols_resolver.h"
#include "core/user_settings.h"
#include "imgui/imgui_state.h"
#include "input/controller.h"
#include "pad_expected_nids.h"
#include "support/log_capture.h"
#include "support/virtual_gamepad.h"
#include <SDL.h>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <sys/mman.h>

namespace {

using namespace Libraries::Pad;

// The time that the input code sees. It moves only when a test changes it, so timestamps can be
// compared exactly.
u64 g_now = 0;
u64 FakeClock() {
    return g_now;
}

class PadLibrary : public ::testing::Test {
protected:
    // SDL's controller subsystem is started once for all tests of this fixture. The virtual
    // gamepads that some of them create depend on it.
    static void SetUpTestSuite() {
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER); }

    void SetUp() override {
        g_now = 5'000'000;
        Input::SetClock(&FakeClock);
        // Four users, 1000 to 1003, with colours 1 to 4 and player numbers 1 to 4. Colour numbers
        // start at 1 while UserColours starts at 0, so user 1000 has UserColours[0].
        Users users;
        for (s32 i = 0; i < 4; ++i) {
            User user;
            user.user_id = 1000 + i;
            user.user_color = static_cast<u32>(i + 1);
            user.player_index = i + 1;
            users.user.push_back(user);
        }
        UserSettingsImpl::GetInstance()->GetUserManager().SetUsers(users);
        // Handles and the initialised state live in the library, not in the fixture. The tests
        // rely on this reset: one expects the "not initialized" error first and then a first
        // handle of 1.
        ResetForTests();
        // The controllers outlast a test too, so each is detached and given a known colour. Those
        // from index 4 on get no user, and the tests use number 4 as the idle controller.
        for (int i = 0; i < Input::MaxControllers; ++i) {
            Pads()[i].Disconnect();
            Pads()[i].RestoreColour(Input::UserColours[0]);
            Pads()[i].user_id = i < 4 ? 1000 + i : -1;
        }
        auto& game = Common::ElfInfo::Instance();
        game.initialized = true;
        game.firmware_ver = 0x4500000;
        // Any other count would make reads return a pad at rest instead of what the test pressed.
        ImGui::Core::gamepad_capture_count = 0;
    }
    void TearDown() override {
        for (int i = 0; i < Input::MaxControllers; ++i) {
            Pads()[i].Disconnect();
        }
        // PadTypesFollowTheSpecialPadSetting changes these two settings. Without the reset, later
        // tests would find the special pad still switched on.
        auto settings = EmulatorSettingsImpl::GetInstance();
        settings->input.use_special_pad.ResetGameSpecific();
        settings->input.special_pad_class.ResetGameSpecific();
        Common::ElfInfo::Instance().initialized = false;
        Input::SetClock(nullptr);
    }
    static Input::GameControllers& Pads() { return Input::GetGameControllers(); }

    /// Initialises and opens player 1's standard pad, attached as the keyboard pad.
    s32 OpenFirst() {
        scePadInit();
        Pads()[0].SetEngine(nullptr);
        return scePadOpen(1000, PadTypeStandard, 0, nullptr);
    }
    // The buffer always has 64 records, the largest count a read accepts. An error is negative and
    // yields an empty vector, just as an empty queue does, so a caller that must tell them apart
    // passes `result`.
    std::vector<OrbisPadData> Read(s32 handle, s32 count, s32* result = nullptr) {
        std::vector<OrbisPadData> out(64);
        const s32 n = scePadRead(handle, out.data(), count);
        if (result != nullptr) {
            *result = n;
        }
        out.resize(n > 0 ? n : 0);
        return out;
    }
};

TEST_F(PadLibrary, OpeningAndHandles) {
    EXPECT_EQ(scePadOpen(1000, 0, 0, nullptr), ORBIS_PAD_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(scePadGetHandle(1000, 0, 0), ORBIS_PAD_ERROR_NOT_INITIALIZED);
    {
        // It does its work: no stub's line, nothing at the error level.
        ::Test::LogCapture log;
        scePadInit();
        for (const auto& line : log.Lines()) {
            EXPECT_LT(line.level, Common::Log::Level::Error) << line.text;
        }
        EXPECT_FALSE(log.Contains("STUBBED"));
    }
    const s32 first = scePadOpen(1000, 0, 0, nullptr);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(scePadGetHandle(1000, 0, 0), first);
    struct Case {
        const char* name;
        s32 user, type;
        s32 want;
    };
    // The cases separate errors that look alike. A negative user is invalid, while 77 is a
    // possible number that nobody has. The remote user needs the remote type, and the remote type
    // refuses an ordinary user with the argument error.
    const Case cases[] = {
        {"same key again", 1000, 0, ORBIS_PAD_ERROR_ALREADY_OPENED},
        {"negative user", -5, 0, ORBIS_PAD_ERROR_INVALID_USER},
        {"remote user, pad type", RemoteUser, 0, ORBIS_PAD_ERROR_INVALID_USER},
        {"remote type, normal user", 1001, PadTypeRemote, ORBIS_PAD_ERROR_INVALID_ARG},
        {"no such user", 77, 0, ORBIS_PAD_ERROR_NO_SUCH_USER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scePadOpen(c.user, c.type, 0, nullptr), c.want);
    }
    // Unlike opening, asking for a handle does not judge the user. User -1 and the existing user
    // 1001, who has nothing open, get the same answer.
    EXPECT_EQ(scePadGetHandle(-1, 0, 0), ORBIS_PAD_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(scePadGetHandle(1001, 0, 0), ORBIS_PAD_ERROR_DEVICE_NOT_CONNECTED);

    // Closing makes the handle invalid at once and frees its user, type and index, so the same
    // combination can be opened again under a higher number.
    EXPECT_EQ(scePadClose(first), 0);
    EXPECT_EQ(scePadClose(first), ORBIS_PAD_ERROR_INVALID_HANDLE);
    EXPECT_EQ(scePadClose(-1), ORBIS_PAD_ERROR_INVALID_HANDLE);
    EXPECT_EQ(scePadGetHandle(1000, 0, 0), ORBIS_PAD_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_GT(scePadOpen(1000, 0, 0, nullptr), first) << "handles are never reused";

    // The TV remote reads the idle controller and touches no light bar.
    ::Test::VirtualGamepad gamepad;
    // A gamepad that records its light bar is placed on the idle controller, where any colour set
    // by opening the remote would show up as another entry in Leds().
    Pads()[4].SetEngine(gamepad.controller);
    const auto leds = gamepad.Leds().size();
    const s32 remote = scePadOpen(RemoteUser, PadTypeRemote, 0, nullptr);
    EXPECT_GT(remote, 0);
    EXPECT_EQ(gamepad.Leds().size(), leds);
    Pads()[4].Disconnect();
    // Eight records are requested, but a disconnected controller gives exactly one.
    EXPECT_EQ(Read(remote, 8).size(), 1u);
}

TEST_F(PadLibrary, PadTypesFollowTheSpecialPadSetting) {
    ASSERT_GT(OpenFirst(), 0);
    // Cross stays pressed on player 1's pad for the whole test, so the buttons in a record reveal
    // whether a handle reads that pad or the idle one.
    Pads()[0].Button(Input::PadCross, true);
    const s32 special = scePadOpen(1000, PadTypeSpecial, 0, nullptr);
    ASSERT_GT(special, 0);
    auto records = Read(special, 4);
    ASSERT_EQ(records.size(), 1u) << "the idle controller: one disconnected record";
    EXPECT_EQ(records[0].connected, 0);
    EXPECT_EQ(records[0].buttons, 0u);
    // The idle record still holds a valid orientation: the quaternion without rotation, with w at
    // 1.
    EXPECT_EQ(records[0].orientation[3], 1.0f);

    EmulatorSettingsImpl::GetInstance()->SetUseSpecialPad(true);
    EmulatorSettingsImpl::GetInstance()->SetSpecialPadClass(5);
    // Index 1 is used because user 1000 already has both types open at index 0. With the setting
    // on, the roles are exchanged: the special handle reads the player's pad and the standard one
    // reads the idle controller.
    const s32 slot = scePadOpen(1000, PadTypeSpecial, 1, nullptr);
    const s32 standard = scePadOpen(1000, PadTypeStandard, 1, nullptr);
    OrbisPadData one{};
    ASSERT_EQ(scePadReadState(slot, &one), 0);
    EXPECT_EQ(one.buttons, u32{Input::PadCross});
    ASSERT_EQ(scePadReadState(standard, &one), 0);
    EXPECT_EQ(one.connected, 0);
    OrbisPadControllerInformation info{};
    ASSERT_EQ(scePadGetControllerInformation(slot, &info), 0);
    EXPECT_EQ(info.device_class, 5);
    EXPECT_EQ(info.connected, 1);
    EXPECT_EQ(info.touch_resolution_y, 950);
}

TEST_F(PadLibrary, ReadsHandOutQueuedSamples) {
    const s32 handle = OpenFirst();
    Read(handle, 64); // what the open pushed
    s32 result = 0;
    // The accepted counts are 1 to 64, so these are the values just outside each end and a
    // negative one.
    for (const s32 bad : {0, 65, -1}) {
        Read(handle, bad, &result);
        EXPECT_EQ(result, ORBIS_PAD_ERROR_INVALID_ARG) << bad;
    }
    EXPECT_EQ(scePadRead(handle, nullptr, 1), ORBIS_PAD_ERROR_INVALID_ARG);
    // With a bad handle and a null buffer together, the argument error wins. The handle is
    // reported only when the buffer is good, as the next call shows.
    EXPECT_EQ(scePadRead(handle + 100, nullptr, 1), ORBIS_PAD_ERROR_INVALID_ARG);
    OrbisPadData one{};
    EXPECT_EQ(scePadReadState(handle + 100, &one), ORBIS_PAD_ERROR_INVALID_HANDLE);

    // Each press adds a bit and queues a sample, so the queue holds 0x10, 0x30 and 0x70.
    for (u32 bit : {0x10u, 0x20u, 0x40u}) {
        Pads()[0].Button(bit, true);
    }
    // A count of 1 is the current sample; the queue stays.
    ASSERT_EQ(scePadReadState(handle, &one), 0);
    EXPECT_EQ(one.buttons, 0x70u);
    const auto three = Read(handle, 10);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].buttons, 0x10u);
    EXPECT_EQ(three[2].buttons, 0x70u);
    // The read before has emptied the queue. Finding nothing new is a success with a count of 0,
    // not an error.
    Read(handle, 10, &result);
    EXPECT_EQ(result, 0);
    // Seventy samples go into a queue from which 64 come back. The six oldest, with values 1 to 6,
    // are lost, so the first record holds 7 and the last 70.
    for (int i = 1; i <= 70; ++i) {
        Pads()[0].Axis(1, i);
    }
    const auto newest = Read(handle, 64);
    ASSERT_EQ(newest.size(), 64u) << "64 is the largest count";
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(newest[i].left_y, 7 + i) << "record " << i << ", oldest first";
    }

    // While the PC settings window is open the game sees a pad at rest.
    Pads()[0].Axis(0, 255);
    ImGui::Core::gamepad_capture_count = 1;
    // Only the controls are neutral: the stick reads 0x80 although the axis was just set to 255.
    // The pad still counts as connected and the record has the current time, so the game does not
    // see it unplugged.
    const auto neutral = Read(handle, 4);
    ASSERT_EQ(neutral.size(), 1u);
    EXPECT_EQ(neutral[0].buttons, 0u);
    EXPECT_EQ(neutral[0].left_x, 0x80);
    EXPECT_EQ(neutral[0].connected, 1);
    EXPECT_EQ(neutral[0].timestamp, g_now);
}

TEST_F(PadLibrary, RecordBytes) {
    Common::ElfInfo::Instance().firmware_ver = 0x3500001; // touch time reported
    const s32 handle = OpenFirst();
    auto& pad = Pads()[0];
    pad.Button(Input::PadCross | Input::PadUp, true);
    pad.Axis(0, 0x1FF); // the record keeps the low byte
    pad.Axis(1, 7);
    pad.Axis(2, 200);
    pad.Axis(3, 100);
    pad.Axis(4, 30);
    pad.Axis(5, 255);
    // The finger's index and its place in the record are separate things. Finger 1 alone is
    // reported in the first slot but keeps 1 as its id, which is checked at 0x40.
    pad.SetTouchpadState(1, true, 0.5f, 0.5f); // only the second finger: reported in slot 0
    // The finger went down before the clock moved, so the sample pushed now has a touch time of
    // 1234.
    g_now += 1234;
    pad.PushState();
    OrbisPadData record;
    // The record is filled with 0xCC first, so that a byte the library leaves unwritten differs
    // from the zero expected in the gaps.
    std::memset(&record, 0xCC, sizeof(record));
    ASSERT_EQ(scePadReadState(handle, &record), 0);

    u8 want[120] = {};
    const auto put32 = [&](int at, u32 v) { std::memcpy(want + at, &v, 4); };
    const auto putf = [&](int at, float v) { std::memcpy(want + at, &v, 4); };
    // 0x4000 and 0x10 are the two buttons pressed above. 0x100 and 0x200 were not pressed through
    // Button; they come with axes 4 and 5, which stand at 30 and 255.
    put32(0x00, 0x4000 | 0x10 | 0x100 | 0x200);
    const u8 sticks[] = {0xFF, 7, 200, 100, 30, 255};
    std::memcpy(want + 0x04, sticks, 6);
    putf(0x0C + 12, 1.0f);                                                  // orientation w
    // The product 9.81 * 0.098 = 0.96138 is formed in double and then narrowed. Multiplying in
    // float could differ in the last bit, and the bytes are compared exactly.
    putf(0x1C + 4, static_cast<float>(static_cast<double>(9.81f) * 0.098)); // gravity on y
    want[0x34] = 1;                                                         // one finger
    put32(0x38, 1234);                                                      // touch time
    const u16 tx = 960;
    // The touch at 0.5, 0.5 comes out as x 960 and y 470.
    const u16 ty = 470;
    std::memcpy(want + 0x3C, &tx, 2);
    std::memcpy(want + 0x3E, &ty, 2);
    want[0x40] = 1; // its id
    want[0x4C] = 1; // connected
    const u64 stamp = g_now;
    std::memcpy(want + 0x50, &stamp, 8);
    want[0x68] = pad.State().connected_count; // counts every attach of the process's pad
    EXPECT_EQ(std::memcmp(&record, want, sizeof(want)), 0);
    // The comparison above already decides the test. This loop only names the offsets that differ.
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(reinterpret_cast<const u8*>(&record)[i], want[i]) << "offset " << i;
    }
    EXPECT_FLOAT_EQ(record.acceleration[1], 0.96138f);

    // Every axis of the motion sensors, each acceleration scaled in double precision.
    pad.Acceleration({1.25f, -3.5f, 7.75f});
    pad.Gyro({0.5f, -0.25f, 2.0f});
    pad.PushState();
    ASSERT_EQ(scePadReadState(handle, &record), 0);
    // The expected values start from the controller's own sample, not from the numbers passed in,
    // so this checks only the scaling and the order of the axes in the record.
    const Input::State sample = pad.State();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(record.acceleration[i],
                  static_cast<float>(static_cast<double>(sample.acceleration[i]) * 0.098))
            << i;
        EXPECT_EQ(record.angular_velocity[i], sample.angular_velocity[i]) << i;
    }
    // Had the sensor input been dropped, the loop above would have compared zeros with zeros. This
    // rules that out.
    EXPECT_NE(record.acceleration[0], 0.0f);

    // An older firmware sees no touch time.
    Common::ElfInfo::Instance().firmware_ver = 0x3500000;
    // The pad's state has not changed since the last read. Only the firmware number is one lower,
    // which is the limit below which the touch time is left at 0.
    ASSERT_EQ(scePadReadState(handle, &record), 0);
    EXPECT_EQ(record.touch_time, 0u);
}

TEST_F(PadLibrary, InformationRecords) {
    const s32 handle = OpenFirst();
    u8 ext[64];
    std::memset(ext, 0xCC, sizeof(ext));
    ASSERT_EQ(scePadGetExtControllerInformation(handle, ext), 0);
    EXPECT_EQ(ext[0x0B], Pads()[0].State().connected_count);
    EXPECT_EQ(ext[0x0C], 1);
    // These bytes held 0xCC before the call, so zeros here prove that the library cleared them.
    for (int i = 28; i < 44; ++i) {
        EXPECT_EQ(ext[i], 0) << i;
    }
    EXPECT_EQ(ext[44], 0xCC) << "nothing past the 44 bytes";
    EXPECT_EQ(scePadGetControllerInformation(handle, nullptr), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(scePadGetExtControllerInformation(handle, nullptr), ORBIS_PAD_ERROR_INVALID_ARG);
    // The order of checks is the reverse of scePadRead: with a null buffer and a bad handle, the
    // handle is reported.
    EXPECT_EQ(scePadGetControllerInformation(handle + 9, nullptr), ORBIS_PAD_ERROR_INVALID_HANDLE);

    // The eight extra bytes act as a guard. The last check of this block sees that writing stopped
    // at 0x98.
    u8 info[0x98 + 8];
    std::memset(info, 0xCC, sizeof(info));
    EXPECT_EQ(scePadGetInfo(nullptr), ORBIS_PAD_ERROR_INVALID_ARG);
    ASSERT_EQ(scePadGetInfo(info), 0);
    EXPECT_EQ(info[0x00], 1);
    EXPECT_EQ(info[0x08], 1);
    EXPECT_EQ(info[0x1A], 255) << "player 1's blue";
    EXPECT_EQ(info[0x98], 0xCC);

    u8 device[24];
    std::memset(device, 0xCC, sizeof(device));
    EXPECT_EQ(scePadDeviceClassGetExtendedInformation(handle + 9, device),
              ORBIS_PAD_ERROR_INVALID_HANDLE);
    ASSERT_EQ(scePadDeviceClassGetExtendedInformation(handle, device), 0);
    EXPECT_EQ(device[0], 0);
    // Twenty bytes belong to the record, so the byte at index 20 must keep its filling.
    EXPECT_EQ(device[20], 0xCC);
}

TEST_F(PadLibrary, BadGuestPointersGetTheArgumentError) {
    const s32 handle = OpenFirst();
    const long page = sysconf(_SC_PAGESIZE);
    // The page is mapped without any access rights, so its address is not null and yet touching it
    // faults. A mere null check in the library would end the test program here.
    void* const none = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    // A record array that runs off the end of a readable page into a reserved one.
    u8* const two = static_cast<u8*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(two, MAP_FAILED);
    ASSERT_EQ(mprotect(two + page, page, PROT_NONE), 0);
    // The record starts 100 bytes before the forbidden page and is longer than that. Its beginning
    // can be written, so testing only the first byte of the buffer would not find the problem.
    auto* const cut = reinterpret_cast<OrbisPadData*>(two + page - 100);

    auto* const rec = static_cast<OrbisPadData*>(none);
    EXPECT_EQ(scePadReadState(handle, rec), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(scePadReadState(handle, cut), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(
        scePadGetControllerInformation(handle, static_cast<OrbisPadControllerInformation*>(none)),
        ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(scePadGetExtControllerInformation(handle, none), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(scePadGetInfo(none), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(scePadDeviceClassGetExtendedInformation(handle, none), ORBIS_PAD_ERROR_INVALID_ARG);
    const auto* const bytes = static_cast<const u8*>(none);
    EXPECT_EQ(scePadSetLightBar(handle, bytes), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(scePadSetLightBarForTracker(handle, bytes), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(scePadSetVibration(handle, bytes), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(scePadSetLightBar(handle, nullptr), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(scePadSetLightBarForTracker(handle, nullptr), ORBIS_PAD_ERROR_INVALID_ARG);
    EXPECT_EQ(scePadSetVibration(handle, nullptr), ORBIS_PAD_ERROR_INVALID_ARG);
    // A good read on the same handle after all the refusals shows that none of them left the
    // library unusable.
    OrbisPadData good{};
    EXPECT_EQ(scePadReadState(handle, &good), 0) << "the library still works";
    munmap(none, page);
    munmap(two, 2 * page);
}

TEST_F(PadLibrary, LightBarsShowUserColoursAndKeepOverrides) {
    scePadInit();
    // The pads keep the raw SDL controller pointers, so the gamepads are owned by this vector
    // until the pads are disconnected at the end.
    std::vector<std::unique_ptr<::Test::VirtualGamepad>> gamepads;
    for (int slot = 0; slot < 4; ++slot) {
        gamepads.push_back(std::make_unique<::Test::VirtualGamepad>());
        ASSERT_NE(gamepads.back()->controller, nullptr) << SDL_GetError();
        // All four are attached before any handle is opened, because opening sends the user's
        // colour and the next loop looks for it in each gamepad's record.
        Pads()[slot].SetEngine(gamepads.back()->controller);
    }
    for (int slot = 0; slot < 4; ++slot) {
        SCOPED_TRACE(slot);
        ASSERT_GT(scePadOpen(1000 + slot, 0, 0, nullptr), 0);
        const auto c = Input::UserColours[slot];
        EXPECT_EQ(gamepads[slot]->Leds().back(), (std::array<u8, 3>{c.r, c.g, c.b}));
    }
    const s32 handle = scePadGetHandle(1000, 0, 0);
    // Darkness is judged by the single channels, not by their sum: 10, 12 and 5 add up to 27 and
    // are refused, while 13 in one channel alone is enough.
    const u8 dark[] = {10, 12, 5};
    const u8 red[] = {13, 0, 0};
    EXPECT_EQ(scePadSetLightBar(handle, dark), ORBIS_PAD_ERROR_INVALID_LIGHTBAR_SETTING);
    EXPECT_EQ(scePadSetLightBar(handle, red), 0);
    EXPECT_EQ(Pads()[0].LightColour(), (Input::Colour{13, 0, 0}));
    EXPECT_EQ(scePadSetLightBarForTracker(handle, dark), 0) << "no darkness test";

    // The override keeps the low byte of each value, so 0x1AA becomes 0xAA. While it is active the
    // game's calls still succeed, but neither setting nor resetting changes the colour shown.
    Input::SetPadColourOverride(0, 0x1AA, 0xBB, 0xCC);
    const u8 green[] = {0, 200, 0};
    EXPECT_EQ(scePadSetLightBar(handle, green), 0);
    EXPECT_EQ(Pads()[0].LightColour(), (Input::Colour{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(gamepads[0]->Leds().back(), (std::array<u8, 3>{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(scePadResetLightBar(handle), 0);
    EXPECT_EQ(Pads()[0].LightColour(), (Input::Colour{0xAA, 0xBB, 0xCC}));

    // A user colour out of range is logged and shown as blue.
    Pads()[0].RestoreColour({1, 1, 1});
    // Colours are stored from 1 but looked up and logged from 0, which is why 7 appears as 6 in
    // the message.
    UserSettingsImpl::GetInstance()->GetUserManager().GetUserByID(1000)->user_color = 7;
    ::Test::LogCapture log;
    EXPECT_EQ(scePadResetLightBar(handle), 0);
    EXPECT_TRUE(log.Contains("Invalid user colour value 6 for controller"));
    EXPECT_EQ(Pads()[0].LightColour(), Input::UserColours[0]);

    // The end of the program shows each user's own colour again, override or not.
    UserSettingsImpl::GetInstance()->GetUserManager().GetUserByID(1000)->user_color = 3;
    // Pad 1 gets an override and pad 0 has none, so a single call covers both. Afterwards pad 1
    // must show its user's colour and no longer count as overridden.
    Input::SetPadColourOverride(1, 1, 2, 3);
    Pads().RestoreUserLightBars();
    EXPECT_EQ(Pads()[0].LightColour(), Input::UserColours[2]);
    EXPECT_EQ(Pads()[1].LightColour(), Input::UserColours[1]);
    EXPECT_FALSE(Pads()[1].ColourOverridden());
    EXPECT_EQ(Input::SdlTypeName(SDL_CONTROLLER_TYPE_PS5), std::string_view{"ps5"});

    // Vibration reaches the pad scaled to SDL's strengths.
    const u8 motors[] = {255, 128};
    EXPECT_EQ(scePadSetVibration(handle, motors), 0);
    const auto rumbles = gamepads[0]->Rumbles();
    ASSERT_FALSE(rumbles.empty());
    EXPECT_EQ(rumbles.back().low, 65535);
    EXPECT_EQ(rumbles.back().high, 32896);
    // The gamepads are destroyed when this function returns, before TearDown runs. The pads have
    // to let go of them here, or they would hold closed controllers.
    for (int slot = 0; slot < 4; ++slot) {
        Pads()[slot].Disconnect();
    }
}

TEST(PadRegistration, NinetyTwoEntriesUnderTheirNids) {
    Core::Loader::SymbolsResolver sym;
    RegisterEntries(&sym);
    const auto& records = sym.GetSymbols();
    ASSERT_EQ(std::size(ExpectedEntries), 92u);
    ASSERT_EQ(records.size(), 92u);
    std::set<std::string> nids;
    // Entries are compared position by position, so the order of registration counts as well as
    // the content.
    for (u32 i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(ExpectedEntries[i].name);
        EXPECT_EQ(records[i].nid, ExpectedEntries[i].nid);
        EXPECT_EQ(records[i].library, "libScePad");
        EXPECT_EQ(records[i].module, "libScePad");
        EXPECT_EQ(records[i].library_version, 1);
        EXPECT_NE(records[i].address, 0u);
        nids.insert(records[i].nid);
    }
    // A set drops duplicates, so 92 entries left mean that no NID was registered twice.
    EXPECT_EQ(nids.size(), 92u);
    // The four known only by their NIDs.
    for (const char* nid : {"KY0hSB+Uyfo", "UeUUvNOgXKU", "ickjfjk9okM", "7xA+hFtvBCA"}) {
        EXPECT_TRUE(nids.contains(nid)) << nid;
    }
    // A stub answers success without touching its arguments.
    const auto* stub = sym.FindSymbol(ExpectedEntries[0].nid, "libScePad", "libScePad");
    ASSERT_NE(stub, nullptr);
    for (const auto& e : ExpectedEntries) {
        // The stub is chosen by its name in the expected table and then looked up by NID, so the
        // test does not depend on its position.
        if (std::string_view{e.name} == "scePadSetMotionSensorState") {
            const auto* record = sym.FindSymbol(e.nid, "libScePad", "libScePad");
            ::Test::LogCapture log;
            // The address is called as a function without parameters. That is enough for a stub,
            // which returns 0 and only logs the call.
            EXPECT_EQ(reinterpret_cast<s32 (*)()>(record->address)(), 0);
            EXPECT_TRUE(log.Contains("(STUBBED) called"));
        }
    }
}

} // namespace
