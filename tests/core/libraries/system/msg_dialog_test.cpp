// The message dialog drawn headless: the game's status table, refused records, the button
// types with their answers and focus, the progress bar, the window's place, and the host's
// blocking message box answered from another thread.

#include <cstring>
#include <future>
#include <thread>
#include <gtest/gtest.h>
#include "core/libraries/system/commondialog.h"
#include "core/loader/symbols_resolver.h"
#include "core/libraries/system/msgdialog.h"
#include "core/libraries/system/msgdialog_ui.h"
#include "imgui/imgui_layer.h"
#include "support/bad_pages.h"
#include "support/imgui_headless.h"
#include "support/log_capture.h"

namespace {

using namespace Libraries::MsgDialog;
namespace CommonDialog = Libraries::CommonDialog;
using CommonDialog::Status;

// The text after "##" is not shown but belongs to the window's identity, so the lookup fails
// without it.
constexpr const char* WindowName = "Message Dialog##MessageDialog";

constexpr s32 Code(u32 value) {
    return static_cast<s32>(value);
}

/// A game's open record with its parameter records, all in host memory.
struct GameRecord {
    MsgDialogParam param{};
    UserMessageParam user{};
    ButtonsParam buttons{};
    ProgressBarParam bar{};
    SystemMessageParam system{};

    // Open checks both sizes, so they are filled in here. Everything else stays zero, and each
    // maker below links only the record its mode needs.
    GameRecord() {
        param.base_param.size = sizeof(BaseParam);
        param.size = sizeof(MsgDialogParam);
    }
    // The parameter record points at r.user inside the same object. The buttons record is not
    // linked, so a test with its own labels has to set buttons_param itself.
    static GameRecord User(ButtonType type, const char* msg) {
        GameRecord r;
        r.param.mode = MsgDialogMode::USER_MSG;
        r.param.user_msg_param = &r.user;
        r.user.button_type = type;
        r.user.msg = msg;
        return r;
    }
    static GameRecord Bar(u32 type, const char* msg) {
        GameRecord r;
        r.param.mode = MsgDialogMode::PROGRESS_BAR;
        r.param.prog_bar_param = &r.bar;
        r.bar.bar_type = type;
        r.bar.msg = msg;
        return r;
    }
    // Takes a plain number so that a test can also pass one outside the known messages, such as 6.
    static GameRecord System(u32 type) {
        GameRecord r;
        r.param.mode = MsgDialogMode::SYSTEM_MSG;
        r.param.sys_msg_param = &r.system;
        r.system.sys_msg_type = static_cast<SystemMessageType>(type);
        return r;
    }
    // The pointers name members: a copy must point into itself.
    GameRecord(const GameRecord& other) { *this = other; }
    // After the plain copy, each pointer that was set is turned to this object's own member, and a
    // null one stays null. Without that, a record assigned from a temporary would point into freed
    // memory. The message text is shared, not copied.
    GameRecord& operator=(const GameRecord& other) {
        param = other.param;
        user = other.user;
        buttons = other.buttons;
        bar = other.bar;
        system = other.system;
        if (param.user_msg_param) param.user_msg_param = &user;
        if (param.prog_bar_param) param.prog_bar_param = &bar;
        if (param.sys_msg_param) param.sys_msg_param = &system;
        if (user.buttons_param) user.buttons_param = &buttons;
        return *this;
    }
};

// The game's dialog is global, so each test starts and ends by bringing it back to NONE. The
// headless ImGui belongs to the fixture and outlives both resets.
class MsgDialog : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        // From NONE this answers an error, which does not matter here: the dialog is closed either
        // way.
        sceMsgDialogTerminate();
        CommonDialog::g_is_initialized = false;
        CommonDialog::g_is_used = false;
    }
    /// Puts the game's dialog into the status, from NONE.
    static void Enter(Status status) {
        // Set by hand in place of the common dialog's own initialise call. Without it,
        // sceMsgDialogInitialize below would be refused.
        CommonDialog::g_is_initialized = true;
        if (status == Status::NONE) {
            return;
        }
        // The steps build on each other: initialise, open, then close for FINISHED. A failed
        // ASSERT leaves only Enter, so the calling test goes on.
        ASSERT_EQ(sceMsgDialogInitialize(), 0);
        if (status == Status::INITIALIZED) {
            return;
        }
        const auto record = GameRecord::User(ButtonType::OK, "hello");
        ASSERT_EQ(sceMsgDialogOpen(&record.param), 0);
        if (status == Status::FINISHED) {
            ASSERT_EQ(sceMsgDialogClose(), 0);
        }
    }
    static MsgDialogResult Result() {
        MsgDialogResult result;
        // Filled with 0x77 first, so a field that GetResult leaves unwritten does not pass for a
        // zero.
        std::memset(&result, 0x77, sizeof(result));
        EXPECT_EQ(sceMsgDialogGetResult(&result), 0);
        return result;
    }
    /// The centre of button n (1 or 2) of a dialog with count buttons.
    ImVec2 ButtonCentre(u32 count, u32 n) const {
        const ImGuiWindow* w = ui.Window(WindowName);
        // The buttons are 100 wide and centred as a group. In a window 500 wide at x 0 with two
        // buttons, left is 250 - 100 = 150, so button 2 has its centre at 200 and button 1 at 300
        // plus the spacing.
        const float left = w->Pos.x + w->Size.x / 2.0f - 50.0f * static_cast<float>(count);
        const float slot = (count == 2 && n == 1) ? 1.0f : 0.0f; // button 2 stands left
        const float spacing = GImGui->Style.ItemSpacing.x;
        // The row starts 40 above the lower edge, and 15 more reaches its middle, 25 above the
        // edge.
        return {left + slot * (100.0f + spacing) + 50.0f, w->Pos.y + w->Size.y - 40.0f + 15.0f};
    }
    ::Test::ImGuiHeadless ui;
};

// The window is told when a dialog opens over the game and when it closes (it gives the
// player the mouse meanwhile); a refused record tells it nothing.
std::vector<bool> g_notes;
// A free function has no object to record into, hence the global list, which a test has to clear
// before using it.
void NoteDialog(bool opened) {
    g_notes.push_back(opened);
}

TEST_F(MsgDialog, TheWindowIsToldOfOpeningAndClosing) {
    g_notes.clear();
    SetDialogNotifier(&NoteDialog);
    Enter(Status::RUNNING);
    EXPECT_EQ(g_notes, (std::vector<bool>{true}));
    ASSERT_EQ(sceMsgDialogClose(), 0);
    EXPECT_EQ(g_notes, (std::vector<bool>{true, false}));
    // Terminating a finished dialog sends no further note: the list still has two entries at the
    // end.
    Reset();
    Enter(Status::INITIALIZED);
    EXPECT_NE(sceMsgDialogOpen(nullptr), 0);
    EXPECT_EQ(g_notes.size(), 2u);
    // The notifier is global, so it is removed here, or the dialogs of later tests would go on
    // adding to the list.
    SetDialogNotifier(nullptr);
}

// Six calls from each of four statuses make the 24 rows below. Each row gives the code and the
// status afterwards, and every refused call leaves the status as it was.
TEST_F(MsgDialog, StatusTableOfTheGamesCalls) {
    const auto record = GameRecord::User(ButtonType::OK, "x");
    struct Call {
        const char* name;
        s32 (*call)(const MsgDialogParam*);
    };
    // The rows name a call by its index here, so the order of this list is part of the table. The
    // lambdas capture nothing, which lets them convert to plain function pointers.
    const Call calls[] = {
        {"Initialize", [](const MsgDialogParam*) { return sceMsgDialogInitialize(); }},
        {"Open", [](const MsgDialogParam* p) { return sceMsgDialogOpen(p); }},
        {"Close", [](const MsgDialogParam*) { return sceMsgDialogClose(); }},
        {"ProgressBarInc", [](const MsgDialogParam*) { return sceMsgDialogProgressBarInc(0, 1); }},
        {"GetResult",
         [](const MsgDialogParam*) {
             MsgDialogResult r;
             return sceMsgDialogGetResult(&r);
         }},
        {"Terminate", [](const MsgDialogParam*) { return sceMsgDialogTerminate(); }},
    };
    struct Row {
        std::size_t call;
        Status from;
        s32 code;
        Status to;
    };
    // ProgressBarInc gets a code of its own from RUNNING, since the open dialog is a user message
    // without a bar. Open works from FINISHED as well, so a game can show one message after
    // another with a single initialise.
    const Row rows[] = {
        {0, Status::NONE, 0, Status::INITIALIZED},
        {0, Status::INITIALIZED, Code(0x80B80004), Status::INITIALIZED},
        {0, Status::RUNNING, Code(0x80B80004), Status::RUNNING},
        {0, Status::FINISHED, Code(0x80B80004), Status::FINISHED},
        {1, Status::NONE, Code(0x80B80006), Status::NONE},
        {1, Status::INITIALIZED, 0, Status::RUNNING},
        {1, Status::RUNNING, Code(0x80B80006), Status::RUNNING},
        {1, Status::FINISHED, 0, Status::RUNNING},
        {2, Status::NONE, Code(0x80B8000B), Status::NONE},
        {2, Status::INITIALIZED, Code(0x80B8000B), Status::INITIALIZED},
        {2, Status::RUNNING, 0, Status::FINISHED},
        {2, Status::FINISHED, Code(0x80B8000B), Status::FINISHED},
        {3, Status::NONE, Code(0x80B8000B), Status::NONE},
        {3, Status::INITIALIZED, Code(0x80B8000B), Status::INITIALIZED},
        {3, Status::RUNNING, Code(0x80B8000F), Status::RUNNING},
        {3, Status::FINISHED, Code(0x80B8000B), Status::FINISHED},
        {4, Status::NONE, Code(0x80B80005), Status::NONE},
        {4, Status::INITIALIZED, Code(0x80B80005), Status::INITIALIZED},
        {4, Status::RUNNING, Code(0x80B80005), Status::RUNNING},
        {4, Status::FINISHED, 0, Status::FINISHED},
        {5, Status::NONE, Code(0x80B80003), Status::NONE},
        {5, Status::INITIALIZED, 0, Status::NONE},
        {5, Status::RUNNING, 0, Status::NONE},
        {5, Status::FINISHED, 0, Status::NONE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << calls[row.call].name << " from "
                                        << static_cast<u32>(row.from));
        // Every row starts from NONE and walks to its status afresh, so no row depends on the one
        // before.
        Reset();
        Enter(row.from);
        EXPECT_EQ(calls[row.call].call(&record.param), row.code);
        EXPECT_EQ(sceMsgDialogGetStatus(), row.to);
    }
    // The in-use flag comes and goes with initialise and terminate.
    Reset();
    // Reset has cleared the common dialog's flag, and the message dialog cannot be initialised
    // without it.
    EXPECT_EQ(sceMsgDialogInitialize(), Code(0x80B80001)) << "before the common dialog";
    EXPECT_EQ(CommonDialog::sceCommonDialogInitialize(), 0);
    EXPECT_EQ(CommonDialog::sceCommonDialogInitialize(), Code(0x80B80002));
    EXPECT_EQ(sceMsgDialogInitialize(), 0);
    EXPECT_TRUE(CommonDialog::sceCommonDialogIsUsed());
    EXPECT_EQ(sceMsgDialogTerminate(), 0);
    EXPECT_FALSE(CommonDialog::sceCommonDialogIsUsed());
    // The flag is shared by the dialogs: while it is set, a second one is refused as busy and
    // stays in NONE.
    CommonDialog::g_is_used = true; // the save-data dialog holds it
    EXPECT_EQ(sceMsgDialogInitialize(), Code(0x80B80008));
    EXPECT_EQ(sceMsgDialogGetStatus(), Status::NONE);
}

TEST_F(MsgDialog, ARecordThatBreaksTheRulesIsNotFollowed) {
    Enter(Status::INITIALIZED);
    ::Test::BadPages pages;
    // An address in an unmapped page: the open has to notice that the text cannot be read, without
    // crashing on it.
    const char* unreadable = static_cast<const char*>(pages.Get(::Test::BadPointer::Unmapped, 8));
    struct Case {
        // Each function breaks one rule of a record that would otherwise be accepted, so the
        // refusal can only come from that rule.
        const char* name;
        void (*spoil)(GameRecord&, const char* bad);
    };
    const Case cases[] = {
        {"record size", [](GameRecord& r, const char*) { r.param.size = 128; }},
        {"base size", [](GameRecord& r, const char*) { r.param.base_param.size = 0; }},
        {"mode", [](GameRecord& r, const char*) { r.param.mode = static_cast<MsgDialogMode>(4); }},
        {"user record", [](GameRecord& r, const char*) { r.param.user_msg_param = nullptr; }},
        {"button type",
         [](GameRecord& r, const char*) { r.user.button_type = static_cast<ButtonType>(10); }},
        {"message", [](GameRecord& r, const char*) { r.user.msg = nullptr; }},
        {"unreadable message", [](GameRecord& r, const char* bad) { r.user.msg = bad; }},
        {"labels",
         [](GameRecord& r, const char*) { r.user.button_type = ButtonType::TWO_BUTTONS; }},
        {"system message",
         [](GameRecord& r, const char*) {
             // The whole record is replaced by a temporary. The assignment operator keeps its
             // pointers valid by turning them to r's own members.
             r = GameRecord::System(6);
         }},
        {"progress message",
         [](GameRecord& r, const char*) {
             r = GameRecord::Bar(0, nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = GameRecord::User(ButtonType::OK, "text");
        c.spoil(record, unreadable);
        EXPECT_EQ(sceMsgDialogOpen(&record.param), Code(0x80B8000D));
        // The refusal leaves the dialog initialised, so the next case starts from the same status.
        EXPECT_EQ(sceMsgDialogGetStatus(), Status::INITIALIZED);
    }
    EXPECT_EQ(sceMsgDialogOpen(nullptr), Code(0x80B8000D));
    // Here the record itself is cut off at the end of readable memory, so it starts well but
    // cannot be read whole.
    EXPECT_EQ(sceMsgDialogOpen(static_cast<const MsgDialogParam*>(
                  pages.Get(::Test::BadPointer::CutShort, sizeof(MsgDialogParam)))),
              Code(0x80B8000D));
    ui.Frame();
    EXPECT_EQ(ui.Window(WindowName), nullptr) << "no dialog is drawn";
}

// Goes through every button type and, for each, presses the focused button by gamepad and then
// clicks each button in turn, opening the dialog again every time.
TEST_F(MsgDialog, ButtonTypesAnswerFocusAndLabels) {
    // result2 and button2 are the answer when button 2 is pressed: "No" and "Stop" give result 0
    // with id 2, while "Cancel" gives result 1 with id 0. focus2 says that button 2 holds the
    // focus at first.
    struct Case {
        u32 type;
        const char* label1;
        const char* label2;
        s32 result2;
        u32 button2;
        bool focus2;
    };
    const Case cases[] = {
        {0, "OK", nullptr, 0, 0, false},       {1, "Yes", "No", 0, 2, false},
        {2, nullptr, nullptr, 0, 0, false},    {3, "OK", "Cancel", 1, 0, false},
        {4, nullptr, nullptr, 0, 0, false},    {5, "Wait", nullptr, 0, 0, false},
        {6, "Wait", "Cancel", 1, 0, false},    {7, "Yes", "No", 0, 2, true},
        {8, "OK", "Cancel", 1, 0, true},       {9, "Go on", "Stop", 0, 2, true},
    };
    Enter(Status::INITIALIZED);
    for (const auto& c : cases) {
        // The missing labels tell how many buttons there are: two, one or none.
        const u32 count = c.label2 ? 2 : (c.label1 ? 1 : 0);
        // Two buttons take three passes, 0 to 2, and one button takes two.
        for (u32 press = 0; press <= count; ++press) { // 0: the focused button by the gamepad
            SCOPED_TRACE(testing::Message() << "type " << c.type << " press " << press);
            auto record = GameRecord::User(static_cast<ButtonType>(c.type), "Question?");
            // Type 9 brings its own labels, so the buttons record is filled and linked. The
            // pointer names a member of this same record.
            if (c.type == 9) {
                record.user.buttons_param = &record.buttons;
                record.buttons.msg1 = c.label1;
                record.buttons.msg2 = c.label2;
            }
            ASSERT_EQ(sceMsgDialogOpen(&record.param), 0);
            ui.Frame();
            EXPECT_TRUE(ui.Drew("Question?"));
            for (const char* label : {c.label1, c.label2}) {
                if (label) {
                    EXPECT_TRUE(ui.Drew(label)) << label;
                }
            }
            if (count == 0) {
                EXPECT_EQ(ui.Texts(), "Question?") << "no button is drawn";
                // Types 2 and 4 offer nothing to press, so the game has to close them, and there
                // is no answer to compare.
                EXPECT_EQ(sceMsgDialogClose(), 0); // ends only through Close
                break;
            }
            const ImGuiWindow* w = ui.Window(WindowName);
            const bool on2 = c.focus2;
            // A button's id is made from its number as well as its label, so this shows which of
            // the two has the focus.
            EXPECT_EQ(ui.FocusedId(),
                      ::Test::ButtonId(w, on2 ? 2 : 1, on2 ? c.label2 : c.label1));
            // Pass 0 presses whichever button has the focus, so the expected answer follows
            // focus2.
            const u32 pressed = press == 0 ? (on2 ? 2 : 1) : press;
            if (press == 0) {
                ui.Nav(ImGuiNavInput_Activate);
            } else {
                ui.Click(ButtonCentre(count, press));
            }
            ASSERT_EQ(sceMsgDialogGetStatus(), Status::FINISHED);
            const MsgDialogResult r = Result();
            // Button 1 gives result 0 and id 1 for every type; only button 2 differs from type to
            // type.
            EXPECT_EQ(r.result, pressed == 1 ? 0 : c.result2);
            EXPECT_EQ(r.button_id, pressed == 1 ? 1u : c.button2);
            EXPECT_EQ(r.mode, 0u);
            // The record was filled with 0x77 before the call, so the zeros here were written by
            // it.
            EXPECT_TRUE(std::all_of(r.reserved.begin(), r.reserved.end(),
                                    [](char b) { return b == 0; }));
        }
    }
}

// "No" is button 2 and stands on the left, so moving right reaches "Yes". The cancel button then
// puts the focus back on "No" and does not close the dialog.
TEST_F(MsgDialog, FaceRightBringsTheFocusBack) {
    Enter(Status::INITIALIZED);
    const auto record = GameRecord::User(ButtonType::YESNO_FOCUS_NO, "Sure?");
    ASSERT_EQ(sceMsgDialogOpen(&record.param), 0);
    ui.Frame();
    const ImGuiWindow* w = ui.Window(WindowName);
    const ImGuiID no = ::Test::ButtonId(w, 2, "No");
    ASSERT_EQ(ui.FocusedId(), no);
    ui.Nav(ImGuiNavInput_DpadRight);
    EXPECT_EQ(ui.FocusedId(), ::Test::ButtonId(w, 1, "Yes"));
    ui.Nav(ImGuiNavInput_Cancel);
    EXPECT_EQ(ui.FocusedId(), no);
    EXPECT_EQ(sceMsgDialogGetStatus(), Status::RUNNING);
}

TEST_F(MsgDialog, ProgressBarCallsAndItsCancel) {
    Enter(Status::RUNNING); // a user message
    // The running dialog is a user message, so the progress calls are refused although a dialog is
    // open.
    EXPECT_EQ(sceMsgDialogProgressBarSetValue(0, 5), Code(0x80B8000F));
    ASSERT_EQ(sceMsgDialogClose(), 0);
    const auto record = GameRecord::Bar(1, "Copying");
    ASSERT_EQ(sceMsgDialogOpen(&record.param), 0);
    // The first argument has to be 0. This refused step of 5 must not count, or the bar below
    // would read 95%.
    EXPECT_EQ(sceMsgDialogProgressBarInc(1, 5), Code(0x80B8000A));
    // Steps add up: three times 30 gives the 90% drawn next.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sceMsgDialogProgressBarInc(0, 30), 0);
    }
    ui.Frame();
    EXPECT_TRUE(ui.Drew("90%")) << ui.Texts();
    // Setting a value replaces the sum, so 90 becomes 50. The new message likewise replaces the
    // old one from the next frame on.
    EXPECT_EQ(sceMsgDialogProgressBarSetValue(0, 50), 0);
    EXPECT_EQ(sceMsgDialogProgressBarSetMsg(0, "Almost"), 0);
    ui.Frame();
    EXPECT_TRUE(ui.Drew("50%"));
    EXPECT_TRUE(ui.Drew("Almost"));
    EXPECT_FALSE(ui.Drew("Copying"));
    // A value above 100 is accepted, but the bar is drawn as 100%.
    EXPECT_EQ(sceMsgDialogProgressBarSetValue(0, 150), 0);
    ui.Frame();
    EXPECT_TRUE(ui.Drew("100%")) << "a full bar";
    ui.Nav(ImGuiNavInput_Activate); // "Cancel" holds the focus
    ASSERT_EQ(sceMsgDialogGetStatus(), Status::FINISHED);
    const MsgDialogResult r = Result();
    // Cancelling a bar answers like "Cancel" in a user message: result 1 and no button id.
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.button_id, 0u);
}

TEST_F(MsgDialog, SystemMessagesAndAnEmptyMessage) {
    Enter(Status::INITIALIZED);
    const auto store = GameRecord::System(0);
    ASSERT_EQ(sceMsgDialogOpen(&store.param), 0);
    ui.Frame();
    EXPECT_TRUE(ui.Drew("No product available in the store."));
    ui.Nav(ImGuiNavInput_Activate);
    EXPECT_EQ(Result().button_id, 1u);

    // This system message has no text of its own, so the button is all that is drawn.
    const auto blank = GameRecord::System(3);
    ASSERT_EQ(sceMsgDialogOpen(&blank.param), 0);
    ui.Frame();
    EXPECT_EQ(ui.Texts(), "OK");
    ASSERT_EQ(sceMsgDialogClose(), 0);

    // An empty text is allowed, unlike a null one, which the open refuses.
    const auto empty = GameRecord::User(ButtonType::OK, "");
    ASSERT_EQ(sceMsgDialogOpen(&empty.param), 0);
    ui.Frame();
    EXPECT_EQ(ui.Texts(), "OK");
}

// Drives the drawing class directly, without the game's calls. The second display is narrower than
// the dialog but high enough, so only the width shrinks, from 500 to 400.
TEST(MsgDialogWindow, CentredAndNoLargerThanTheDisplay) {
    struct Case {
        ImVec2 display;
        ImVec2 size;
    };
    for (const Case c : {Case{{1920, 1080}, {500, 300}}, Case{{400, 1080}, {400, 300}}}) {
        ::Test::ImGuiHeadless ui{c.display};
        // The dialog gets pointers to these three locals, so they have to live until it has
        // finished.
        MsgDialogState state{MsgDialogState::UserState{.type = ButtonType::OK, .msg = "hi"}};
        DialogStatus status{Status::NONE};
        MsgDialogResult result{};
        MsgDialogUi dialog;
        {
            // OpenLocked is called with the dialog's mutex held. The inner scope lets go of it
            // before the frame is drawn.
            std::scoped_lock lock{dialog.Mutex()};
            dialog.OpenLocked(&state, &status, &result);
        }
        ui.Frame();
        const ImGuiWindow* w = ui.Window(WindowName);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->Size.x, c.size.x);
        EXPECT_EQ(w->Size.y, c.size.y);
        EXPECT_FLOAT_EQ(w->Pos.x + w->Size.x / 2, c.display.x / 2);
        EXPECT_FLOAT_EQ(w->Pos.y + w->Size.y / 2, c.display.y / 2);
        // Ends the dialog while its state still exists, and the frame after it runs before the
        // locals and the headless ImGui go away.
        dialog.Finish(0, 0);
        ui.Frame();
    }
}

/// Draws one centred text in a window of its own, with or without a fit kept across frames.
class CentredTextLayer final : public ImGui::Layer::Layer {
public:
    void Draw() override {
        ImGui::SetNextWindowPos(place);
        // The size stays fixed, so the wrapping depends on the text alone.
        ImGui::SetNextWindowSize({300, 200});
        ImGui::PushStyleColor(ImGuiCol_Text, colour);
        ImGui::Begin("Centred text", nullptr, ImGuiWindowFlags_NoSavedSettings);
        // An empty text is passed with a null end pointer, otherwise the end is given explicitly.
        const char* end = text.empty() ? nullptr : text.c_str() + text.size();
        DrawCenteredText(text.c_str(), end, ImGui::GetContentRegionAvail(),
                         use_fit ? &fit : nullptr);
        ImGui::End();
        ImGui::PopStyleColor();
    }
    std::string text;
    bool use_fit = false;
    ImVec2 place{100, 50};
    ImU32 colour = IM_COL32_WHITE;
    // One fit serves all the texts of the test, so a change of text has to be noticed and measured
    // again.
    TextFit fit;
};

/// What the last frame drew: every vertex (place, picture corner, colour) and index.
struct Drawn {
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices;
};
// Copies the vertices and indices, because ImGui's own draw data lasts only until the next frame
// begins. The indices stay relative to their own lists, which is enough for comparing two frames.
Drawn LastFrame() {
    Drawn drawn;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        drawn.vertices.insert(drawn.vertices.end(), list->VtxBuffer.begin(), list->VtxBuffer.end());
        drawn.indices.insert(drawn.indices.end(), list->IdxBuffer.begin(), list->IdxBuffer.end());
    }
    return drawn;
}

// Floats are compared exactly, as the kept fit has to give the very same vertices and not merely
// close ones. The size check comes first because the loop indexes both lists.
void ExpectSameDrawing(const Drawn& kept, const Drawn& fresh, const std::string& what) {
    ASSERT_EQ(kept.vertices.size(), fresh.vertices.size()) << what;
    for (size_t i = 0; i < kept.vertices.size(); ++i) {
        const ImDrawVert& k = kept.vertices[i];
        const ImDrawVert& f = fresh.vertices[i];
        EXPECT_TRUE(k.pos.x == f.pos.x && k.pos.y == f.pos.y && k.uv.x == f.uv.x &&
                    k.uv.y == f.uv.y && k.col == f.col)
            << what << ", vertex " << i;
    }
    EXPECT_EQ(kept.indices, fresh.indices) << what;
}

TEST(CentredText, AKeptFitDrawsWhatAFreshLayoutDraws) {
    ::Test::ImGuiHeadless ui;
    CentredTextLayer layer;
    ImGui::Layer::AddLayer(&layer);
    ui.Frame(); // the window's first frame draws its title bar as not yet focused
    // Draws once without the fit for reference, then twice with it. The two kept frames cover both
    // the frame that fills the fit and the one that uses it.
    const auto fresh_then_kept = [&](const std::string& what) {
        layer.use_fit = false;
        ui.Frame();
        const Drawn fresh = LastFrame();
        layer.use_fit = true;
        for (int frame = 0; frame < 2; ++frame) { // measured and drawn, then taken from the fit
            ui.Frame();
            ExpectSameDrawing(LastFrame(), fresh, what + ", frame " + std::to_string(frame));
        }
    };
    // Has both a line break and more text than fits in the 300 wide window, so wrapping and breaks
    // are covered together.
    const std::string long_text =
        "A text long enough to wrap over several lines of the region, with a break\nhere.";
    for (const std::string& text : {std::string{"short"}, std::string{}, long_text}) {
        layer.text = text;
        fresh_then_kept("\"" + text + "\"");
    }
    // The same text's kept glyphs follow a change of colour and of the window's place.
    layer.colour = IM_COL32(255, 0, 0, 255);
    // The fit was filled with white glyphs by the last text, so the very first kept frame here
    // shows whether the colour is applied again.
    fresh_then_kept("red");
    layer.place = {20, 30};
    fresh_then_kept("moved");
    // The layer is a local, so it has to be taken off ImGui's list before it goes out of scope.
    ImGui::Layer::RemoveLayer(&layer);
    ui.Frame();
}

TEST(MsgBox, AnsweredAtOnceWithoutFramesAndByAClickWithThem) {
    ResetShutdownForTests();
    // Without frames nobody could press a button, so the box must not wait: it logs the text and
    // answers as if OK had been pressed.
    ImGui::Layer::SetFramesDrawn(false);
    {
        ::Test::LogCapture log;
        const MsgDialogResult r = ShowMsgBox(
            MsgDialogState{MsgDialogState::UserState{.type = ButtonType::OK, .msg = "Disk full"}});
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.button_id, 1u);
        EXPECT_TRUE(log.Contains("Disk full"));
    }
    ::Test::ImGuiHeadless ui;
    ImGui::Layer::SetFramesDrawn(true);
    // ShowMsgBox blocks until it is answered, so it runs on another thread while this one draws
    // the frames and clicks.
    auto answer = std::async(std::launch::async, [] {
        return ShowMsgBox(MsgDialogState{
            MsgDialogState::UserState{.type = ButtonType::OK_CANCEL, .msg = "Retry?"}});
    });
    // The box appears once the caller has opened it; then "Cancel" (left) ends it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (!ui.Drew("Retry?") &&
           std::chrono::steady_clock::now() < deadline) {
        ui.Frame();
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    const ImGuiWindow* w = ui.Window(WindowName);
    ASSERT_NE(w, nullptr);
    // Two buttons of 100 each are centred, so the left one has its middle 50 left of the window's
    // centre.
    ui.Click({w->Pos.x + w->Size.x / 2 - 50, w->Pos.y + w->Size.y - 25});
    ASSERT_EQ(answer.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    const MsgDialogResult r = answer.get();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.button_id, 0u);

    // The shutdown releases a caller that waits.
    auto waiting = std::async(std::launch::async, [] {
        return ShowMsgBox(MsgDialogState{MsgDialogState::SystemState{}});
    });
    while (!ui.Drew("No product") &&
           std::chrono::steady_clock::now() < deadline) {
        ui.Frame();
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    // No button was pressed, so the released caller gets the button id 0.
    Shutdown();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    EXPECT_EQ(waiting.get().button_id, 0u);
    ui.Frame();
    // Both switches are global, so they go back to no frames and no shutdown for the tests that
    // follow.
    ImGui::Layer::SetFramesDrawn(false);
    ResetShutdownForTests();
}

TEST(MsgDialogRaces, MessageChangesAndClosesRaceTheFrames) {
    ::Test::ImGuiHeadless ui;
    CommonDialog::g_is_initialized = true;
    // Clears whatever an earlier test may have left; the answer does not matter.
    sceMsgDialogTerminate();
    ASSERT_EQ(sceMsgDialogInitialize(), 0);
    for (int round = 0; round < 20; ++round) {
        const auto record = GameRecord::Bar(0, "start");
        ASSERT_EQ(sceMsgDialogOpen(&record.param), 0);
        // One thread plays the game and changes the bar 50 times while this one draws. Its close
        // at the end is what stops the drawing loop below.
        std::thread game{[] {
            for (int i = 0; i < 50; ++i) {
                // Texts of different lengths alternate, so the message really changes under the
                // frames.
                sceMsgDialogProgressBarSetMsg(0, i % 2 ? "odd message" : "even");
                sceMsgDialogProgressBarInc(0, 1);
            }
            sceMsgDialogClose();
        }};
        while (sceMsgDialogGetStatus() == Status::RUNNING) {
            ui.Frame();
        }
        // The thread is joined before the next round opens the dialog again, which needs the
        // FINISHED status left by the close.
        game.join();
        ui.Frame();
    }
    // A click and a close racing each other finish the dialog once.
    for (int round = 0; round < 20; ++round) {
        const auto record = GameRecord::User(ButtonType::OK, "race");
        ASSERT_EQ(sceMsgDialogOpen(&record.param), 0);
        ui.Frame();
        const ImGuiWindow* w = ui.Window(WindowName);
        // The answer of the close is not checked, since it is refused if the click has finished
        // the dialog first.
        std::thread game{[] { sceMsgDialogClose(); }};
        ui.Click({w->Pos.x + w->Size.x / 2, w->Pos.y + w->Size.y - 25});
        game.join();
        EXPECT_EQ(sceMsgDialogGetStatus(), Status::FINISHED);
        MsgDialogResult r{};
        ASSERT_EQ(sceMsgDialogGetResult(&r), 0);
        // Either side may win: the click leaves button id 1, the close leaves 0, and the result is
        // 0 both ways.
        EXPECT_TRUE((r.button_id == 1 && r.result == 0) || (r.button_id == 0 && r.result == 0));
    }
    EXPECT_EQ(sceMsgDialogTerminate(), 0);
    CommonDialog::g_is_initialized = false;
}

} // namespace

namespace {

// The console's NIDs of both libraries, in registration order.
constexpr const char* CommonDialogNids[] = {
    "uoUpLGNkygk", "BQ3tey0JmQM", "2RdicdHhtGA", "I+tdxsCap08", "v4+gzuTkv6k", "CwCzG0nnLg8",
    "Ib1SMmbr07k", "6TIMpGvsrC4", "+UyKxWAnqIU", "bUCx72-9f0g", "xZtXq554Lbg", "C-EZ3PkhibQ",
    "70niEKUAnZ0", "mdJgdwoM0Mo", "87GekE1nowg", "6ljeTSi+fjs", "W2MzrWix2mM", "D-V35OhFeIM",
    "QXFsLON5QWw", "SDpCfY9uB0g", "aUS4PgJye98", "afLdI6i0lQw", "mVRnPerBcK0", "p9TTq4bLdFU",
    "reTFEla4NQw", "txNJzxX6yrA", "yxjgDvqUbGQ", "8q7icGBWIrA",
};
// Ten NIDs for nine functions, as the last one shares the address of the third.
constexpr const char* MsgDialogNids[] = {
    "HTrcDKlFKuM", "Lr8ovHH9l6A", "CWVW78Qc3fI", "lDqxaY1UbEo", "b06Hh0DPEaE",
    "Gc5k1qcK4fs", "6H-71OdrpXM", "wTpfglkmv34", "ePw-kqZmelo", "6fIC3XKt2k0",
};

TEST(DialogRegistration, BothLibrariesUnderTheConsolesNids) {
    Core::Loader::SymbolsResolver sym;
    Libraries::CommonDialog::RegisterLib(&sym);
    Libraries::MsgDialog::RegisterLib(&sym);
    const auto& records = sym.GetSymbols();
    ASSERT_EQ(records.size(), std::size(CommonDialogNids) + std::size(MsgDialogNids));
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The first 28 records belong to the common dialog. Record 28 is therefore compared with
        // the message dialog's first NID.
        const bool common = i < std::size(CommonDialogNids);
        const char* nid = common ? CommonDialogNids[i] : MsgDialogNids[i - std::size(CommonDialogNids)];
        const char* library = common ? "libSceCommonDialog" : "libSceMsgDialog";
        SCOPED_TRACE(nid);
        EXPECT_EQ(records[i].nid, nid);
        EXPECT_EQ(records[i].library, library);
        EXPECT_EQ(records[i].module, library);
        EXPECT_EQ(records[i].library_version, 1);
    }
    // The status is registered twice; a placeholder answers 0.
    EXPECT_EQ(records.back().address, records[std::size(CommonDialogNids) + 2].address);
    EXPECT_EQ(reinterpret_cast<u64 (*)(void*)>(records[2].address)(nullptr), 0u);
}

} // namespace
