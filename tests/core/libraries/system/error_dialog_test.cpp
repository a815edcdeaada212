// The error dialog drawn headless (status table, text, OK, window place) and the PlayGo
// dialog's fixed answers.

#include <cstring>
#include <gtest/gtest.h>
#include "core/libraries/ime/error_dialog.h"
#include "core/loader/symbols_resolver.h"
#include "support/imgui_headless.h"

namespace {

using namespace Libraries::ErrorDialog;
using Libraries::CommonDialog::Status;

// The codes have the top bit set, so they become negative as the signed values the library
// returns.
constexpr s32 Code(u32 value) {
    return static_cast<s32>(value);
}

// ImGui shows only the part before "##" but identifies the window by the whole string, so lookups
// need all of it.
constexpr const char* WindowName = "Error Dialog##ErrorDialog";

// Terminates the dialog after each test whatever its status, then draws a frame while the headless
// ImGui still exists.
class ErrorDialog : public ::testing::Test {
protected:
    void TearDown() override {
        sceErrorDialogTerminate();
        ui.Frame();
    }
    ::Test::ImGuiHeadless ui;
};

TEST_F(ErrorDialog, StatusTableTextAndOk) {
    // The first field is the record's own size. Open checks it, which is why the record claiming
    // 12 bytes below is refused.
    const OrbisErrorDialogParam param{sizeof(OrbisErrorDialogParam), 0x80B2000E, 0};
    EXPECT_EQ(sceErrorDialogOpen(&param), Code(0x80B80006)) << "before initialise";
    EXPECT_EQ(sceErrorDialogTerminate(), Code(0x80B80003));
    ASSERT_EQ(sceErrorDialogInitialize(), 0);
    EXPECT_EQ(sceErrorDialogInitialize(), Code(0x80B80004));
    // Close needs a running dialog; once initialised but not open it gives the same code as after
    // the dialog has finished.
    EXPECT_EQ(sceErrorDialogClose(), Code(0x80B8000B));
    EXPECT_EQ(sceErrorDialogOpen(nullptr), Code(0x80B8000D));
    const OrbisErrorDialogParam bad{12, 1, 0};
    EXPECT_NE(sceErrorDialogOpen(&bad), 0);
    // Neither refused open has moved the status.
    EXPECT_EQ(sceErrorDialogGetStatus(), Status::INITIALIZED);

    EXPECT_EQ(ErrorText(0x80B2000E), "An error has occurred. \nCode: 0X80B2000E");
    ASSERT_EQ(sceErrorDialogOpen(&param), 0);
    EXPECT_EQ(sceErrorDialogOpen(&param), Code(0x80B80006)) << "one at a time";
    ui.Frame();
    EXPECT_TRUE(ui.Drew("An error has occurred."));
    EXPECT_TRUE(ui.Drew("Code: 0X80B2000E"));
    EXPECT_TRUE(ui.Drew("OK"));
    ImGuiWindow* w = ui.Window(WindowName);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Size.x, 500.0f);
    EXPECT_EQ(w->Size.y, 300.0f);
    EXPECT_EQ(ui.FocusedId(), w->GetID("OK")) << "OK holds the focus from the first frame";
    // The gamepad's activate button presses whatever holds the focus, so this ends the dialog
    // without a mouse.
    ui.Nav(ImGuiNavInput_Activate); // the OK button holds the focus
    EXPECT_EQ(sceErrorDialogGetStatus(), Status::FINISHED);
    EXPECT_EQ(sceErrorDialogClose(), Code(0x80B8000B));

    // Open again without a new initialise; a click on OK ends it too; terminate while running.
    ASSERT_EQ(sceErrorDialogOpen(&param), 0);
    ui.Frame();
    w = ui.Window(WindowName);
    // The middle of the window, 25 pixels above its lower edge, falls on the single OK button.
    ui.Click({w->Pos.x + w->Size.x / 2, w->Pos.y + w->Size.y - 25});
    EXPECT_EQ(sceErrorDialogGetStatus(), Status::FINISHED);
    ASSERT_EQ(sceErrorDialogOpen(&param), 0);
    EXPECT_EQ(sceErrorDialogTerminate(), 0);
    EXPECT_EQ(sceErrorDialogGetStatus(), Status::NONE);
    // A frame is needed after terminate, since the text of the last one drawn would otherwise
    // still be there.
    ui.Frame();
    EXPECT_FALSE(ui.Drew("Code"));
}

// The dialog is normally 500 by 300, so a display of 400 by 250 limits both sides and puts the
// window at the left edge.
TEST(ErrorDialogWindow, NoLargerThanTheDisplay) {
    ::Test::ImGuiHeadless ui{{400.0f, 250.0f}};
    ASSERT_EQ(sceErrorDialogInitialize(), 0);
    const OrbisErrorDialogParam param{sizeof(OrbisErrorDialogParam), 5, 0};
    ASSERT_EQ(sceErrorDialogOpen(&param), 0);
    ui.Frame();
    const ImGuiWindow* w = ui.Window(WindowName);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Size.x, 400.0f);
    EXPECT_EQ(w->Size.y, 250.0f);
    EXPECT_EQ(w->Pos.x, 0.0f);
    EXPECT_EQ(sceErrorDialogTerminate(), 0);
    ui.Frame();
}

TEST(PlayGoDialog, FixedAnswers) {
    using namespace Libraries::PlayGo::Dialog;
    u8 result[8];
    // The fill shows which bytes are written: the first keeps 0xAA, while bytes 4 to 7 hold the
    // answer 3.
    std::memset(result, 0xAA, sizeof(result));
    ASSERT_EQ(scePlayGoDialogGetResult(result), 0);
    EXPECT_EQ(result[0], 0xAA);
    u32 value = 0;
    std::memcpy(&value, result + 4, 4);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(scePlayGoDialogGetResult(nullptr), Code(0x80B8000D));
    u8 param[104] = {};
    // Two sizes are checked: 48 for the base record at the start and 104 for the whole record,
    // stored right after it at byte 48. Changing the second to 100 is enough for a refusal.
    param[0] = 48;
    param[48] = 104;
    EXPECT_EQ(scePlayGoDialogOpen(param), 0);
    param[48] = 100;
    EXPECT_NE(scePlayGoDialogOpen(param), 0);
    EXPECT_EQ(scePlayGoDialogOpen(nullptr), Code(0x80B8000D));

    // Both libraries go into one resolver, so the PlayGo entries come first and index 2 below is
    // PlayGo's status function.
    Core::Loader::SymbolsResolver sym;
    Libraries::PlayGo::Dialog::RegisterLib(&sym);
    Libraries::ErrorDialog::RegisterLib(&sym);
    constexpr const char* Nids[] = {"fbigNQiZpm0", "wx9TDplJKB4", "NOAMxY2EGS0", "fECamTJKpsM",
                                    "kHd72ukqbxw", "okgIGdr5Iz0", "Yb60K7BST48", "ekXHb1kDBl0",
                                    "t2FvHRXzgqk", "I88KChlynSs", "M2ZF-ClLhgY", "jrpnVQfJYgQ",
                                    "wktCiyWoDTI", "9XAxK2PMwk8", "WWiGuh9XfgQ"};
    ASSERT_EQ(sym.Size(), std::size(Nids));
    for (std::size_t i = 0; i < std::size(Nids); ++i) {
        EXPECT_EQ(sym.GetSymbols()[i].nid, Nids[i]) << i;
    }
    const auto status = reinterpret_cast<u64 (*)()>(sym.GetSymbols()[2].address);
    EXPECT_EQ(status(), 0u) << "the PlayGo dialog's status reads none";
}

} // namespace
