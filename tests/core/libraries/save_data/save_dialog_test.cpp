// The save and load dialog: its registration, the status table, refused records, the list built
// from real slot folders and drawn headless (focus, choosing, going back), the message modes'
// texts and answers under the firmware and serial rules, and the size texts.

#include <cstring>
#include <atomic>
#include <set>
#include <png.h>
#include <gtest/gtest.h>
#include "common/elf_info.h"
#include "core/libraries/save_data/dialog/savedatadialog.h"
#include "core/libraries/save_data/dialog/savedatadialog_ui.h"
#include "core/libraries/system/commondialog.h"
#include "core/libraries/system/msgdialog.h"
#include "core/loader/symbols_resolver.h"
#include "imgui/imgui_layer.h"
#include "imgui/imgui_texture.h"
#include "save_data_dialog_expected_nids.h"
#include "save_data_fixture.h"
#include "support/imgui_headless.h"

namespace SaveDataTest {
namespace {

using namespace Libraries::SaveData::Dialog;
namespace CommonDialog = Libraries::CommonDialog;
using CommonDialog::Status;

// ImGui shows only the text before "##" but hashes the whole string into the window's ID, so a
// lookup by name needs the full string, suffix included.
constexpr const char* WindowName = "Save Data Dialog##SaveDataDialog";
/// The scancode the SDL back end gives Escape.
constexpr int EscapeKey = 41;
// The scancode SDL gives the E key. Only Escape is entered in the KeyMap by SetUp, so Press
// reaches the dialog's E shortcut through this raw KeysDown index.
constexpr int EKey = 8;

// The library returns signed codes while the constants here have the top bit set. The cast keeps
// the bits, so 0x80B80005 is compared as -2135425019.
constexpr s32 Code(u32 value) {
    return static_cast<s32>(value);
}

// Copies at most the size of the field. A shorter name is ended by the zeros of the empty record,
// while a name as long as the field fills it and leaves no terminator, which is what the
// thirty-two character test relies on.
OrbisSaveDataDirName DirName(const std::string& name) {
    OrbisSaveDataDirName record{};
    std::memcpy(record.data, name.data(), std::min(name.size(), sizeof(record.data)));
    return record;
}

/// A game's open record with the records it points at, in host memory. Not copied.
struct GameRecord {
    // This is the record handed to sceSaveDataDialogOpen. Its pointers lead to the members below,
    // so the whole GameRecord must stay alive until the open call has returned.
    OrbisSaveDataDialogParam param{};
    OrbisSaveDataDialogItems items{};
    std::vector<OrbisSaveDataDirName> names;
    OrbisSaveDataDialogNewItem new_item{};
    OrbisSaveDataDirName focus_name{};
    OrbisSaveDataDialogUserMessageParam user{};
    OrbisSaveDataDialogSystemMessageParam system{};
    OrbisSaveDataDialogErrorCodeParam error{};
    OrbisSaveDataDialogProgressBarParam bar{};
    OrbisSaveDataDialogOptionParam option{};
    OrbisSaveDataTitleId title{};

    // Fills a record that an open accepts, with a sub-record for each mode already attached. A
    // test then changes only the fields it is about. The option and new-item pointers stay null
    // until Back or WithNewItem sets them.
    GameRecord(SaveDataDialogMode mode, DialogType type, std::vector<std::string> dirs = {}) {
        param.base_param.size = 48;
        param.size = sizeof(OrbisSaveDataDialogParam);
        param.mode = mode;
        param.disp_type = type;
        param.items = &items;
        // A value wider than 32 bits, so an answer that cut the game's pointer to 32 bits would
        // fail the comparison in the status test.
        param.user_data = 0x1234'5678'9ABC;
        param.user_msg = &user;
        param.sys_msg = &system;
        param.error_code = &error;
        param.progress_bar = &bar;
        items.user_id = 1000;
        std::memcpy(title.data, kTitle, sizeof(title.data)); // whatever serial a case sets
        items.title_id = &title;
        for (const auto& d : dirs) {
            names.push_back(DirName(d));
        }
        // Taken only after the loop, because each push_back may move the vector's storage and
        // leave an earlier pointer dangling. With no directories the pointer is null and the count
        // is 0.
        items.dir_name = names.empty() ? nullptr : names.data();
        items.dir_name_num = static_cast<u32>(names.size());
    }
    // A copy would hold pointers into the object it was made from, since param and items store the
    // addresses of sibling members.
    GameRecord(const GameRecord&) = delete;
    void WithNewItem() { items.new_item = &new_item; }
    // The field is inverted: 0 allows going back and 1 forbids it. A record on which this was
    // never called has no option record at all, and the list can then be left with Escape or E.
    void Back(bool allowed) {
        option.back = allowed ? 0 : 1;
        param.option = &option;
    }
};

// Base of the tests that run a dialog. A test builds a GameRecord, passes it to Open, draws frames
// and sends input through ui, then reads the answer with Result. The dialog status, the in-use
// flag, the firmware, the serial and the mouse notifier are global, so SetUp and TearDown put them
// in a known state around each test.
class SaveDialog : public SaveDataFixture {
protected:
    void SetUp() override {
        SaveDataFixture::SetUp();
        // Clears whatever an earlier test left running before the flags are set. It also clears
        // g_is_initialized, so the next line must come after it.
        Reset();
        CommonDialog::g_is_initialized = true;
        // Without this an opened dialog is answered at once as a back and there would be nothing
        // to click.
        ImGui::Layer::SetFramesDrawn(true);
        auto& io = ImGui::GetIO();
        // The ui member is built with the fixture object, before SetUp runs, so an ImGui context
        // already exists when the key is mapped here.
        io.KeyMap[ImGuiKey_Escape] = EscapeKey;
        SetMouseNotifier(&Notify);
        // The list is static and outlives each test, so it is emptied here to let a test compare
        // the exact sequence of notifications.
        notes.clear();
        SetFirmware(0x05050000, kTitle);
    }
    // Ends the dialog while the notifier is still registered, then takes the test's hooks out, and
    // lets the base class clean up last.
    void TearDown() override {
        Reset();
        ImGui::Layer::SetFramesDrawn(false);
        SetMouseNotifier(nullptr);
        SaveDataFixture::TearDown();
    }
    // The results are ignored on purpose: terminating a dialog that was never initialised returns
    // an error, which is the usual case here. Both dialogs are terminated because they share the
    // g_is_used flag.
    static void Reset() {
        sceSaveDataDialogTerminate();
        Libraries::MsgDialog::sceMsgDialogTerminate();
        CommonDialog::g_is_initialized = false;
        CommonDialog::g_is_used = false;
    }
    // Writes the process-wide ElfInfo that the answer rules depend on. A test may call it again
    // before each open to try another firmware and serial.
    static void SetFirmware(u32 firmware, const std::string& serial) {
        auto& info = Common::ElfInfo::Instance();
        info.firmware_ver = firmware;
        info.game_serial = serial;
    }
    // Static so that its address can be registered as a plain function. True records that the
    // mouse was freed for the dialog and false that it was given back.
    static void Notify(bool released) { notes.push_back(released); }

    /// Opens a dialog from INITIALIZED.
    void Open(const GameRecord& record) {
        // A failed ASSERT leaves only this helper, not the test that called it, so the first
        // failure reported is the one to look at.
        ASSERT_EQ(sceSaveDataDialogInitialize(), 0);
        ASSERT_EQ(sceSaveDataDialogOpen(&record.param), 0);
        ASSERT_EQ(sceSaveDataDialogGetStatus(), Status::RUNNING);
    }
    // Holds the result record together with the buffers it points at. Read the name and the
    // parameters through dir and param: the pointers inside result are plain addresses and do not
    // follow the object when it is copied.
    struct Answer {
        OrbisSaveDataDialogResult result{};
        OrbisSaveDataDirName dir{};
        OrbisSaveDataParam param{};
    };
    static Answer Result(bool with_param = true) {
        Answer a;
        // The buffers start with fill bytes instead of zeros, so a test can tell a field the
        // library cleared (0) from one it left alone (0x77 in the name, 0x66 in the parameters).
        std::memset(&a.dir, 0x77, sizeof(a.dir));
        std::memset(&a.param, 0x66, sizeof(a.param));
        a.result.dir_name = &a.dir;
        // A null pointer here checks that a game may ask for the result without wanting the
        // parameters.
        a.result.param = with_param ? &a.param : nullptr;
        EXPECT_EQ(sceSaveDataDialogGetResult(&a.result), 0);
        return a;
    }
    /// The list's child region.
    ImGuiWindow* List() const {
        // ImGui builds a child window's name from its parent's name, its own label and an ID, so
        // only a part of the name can be matched. ImGui keeps windows once they are created, so
        // the region is found even after the dialog has closed, but not before a list was first
        // drawn.
        for (ImGuiWindow* w : GImGui->Windows) {
            if (std::strstr(w->Name, "##ScrollingRegion") != nullptr) {
                return w;
            }
        }
        return nullptr;
    }
    // Repeats how ImGui derives an ID from an integer: the bytes of the index are hashed with the
    // ID of the enclosing window as the seed. It therefore equals FocusedId() only while the
    // dialog pushes the plain index for each entry. Returns 0 when there is no list.
    ImGuiID EntryId(int index) const {
        const ImGuiWindow* list = List();
        return list ? ImHashData(&index, sizeof(index), list->ID) : 0;
    }
    // Rows are 91 pixels high and separated by the style's vertical spacing; 45 is about half a
    // row. With a spacing of 4, entry 2 is aimed at 2 * 95 + 45 = 235 pixels below the top of the
    // region. The list must have been drawn, and not scrolled, for the point to hit.
    ImVec2 EntryCentre(int index) const {
        const ImGuiWindow* list = List();
        const float step = 91.0f + GImGui->Style.ItemSpacing.y;
        return {list->Pos.x + list->Size.x / 2, list->Pos.y + step * static_cast<float>(index) + 45};
    }
    // One frame sees the key go down and the next sees it released. Without the second frame the
    // key would count as held, and a later Press of the same key would not be a new press.
    void Press(int key) {
        auto& io = ImGui::GetIO();
        io.KeysDown[key] = true;
        ui.Frame();
        io.KeysDown[key] = false;
        ui.Frame();
    }
    /// Three saves, B the newest, A the oldest, C without parameters.
    void MakeThreeSaves() {
        MakeSlot(SlotFolder("SAVE_A"), "Alpha");
        MakeSlot(SlotFolder("SAVE_B"), "Bravo");
        // Only the folder is made, without a param.sfo, so this save must be left out of the list.
        std::filesystem::create_directories(SlotFolder("SAVE_C"));
        // The times are set by hand because two folders made one after the other could get the
        // same time, which would leave newest and oldest undecided.
        const auto now = std::filesystem::file_time_type::clock::now();
        std::filesystem::last_write_time(SlotFolder("SAVE_A") / "sce_sys/param.sfo",
                                         now - std::chrono::hours{48});
        std::filesystem::last_write_time(SlotFolder("SAVE_B") / "sce_sys/param.sfo",
                                         now - std::chrono::hours{1});
    }

    static inline std::vector<bool> notes;
    ::Test::ImGuiHeadless ui;
};

TEST(SaveDialogRegistration, TenEntriesUnderTheirNames) {
    Core::Loader::SymbolsResolver sym;
    Libraries::SaveData::Dialog::RegisterLib(&sym);
    const auto& records = sym.GetSymbols();
    // Checked first with ASSERT, since the loop below uses one index for both arrays.
    ASSERT_EQ(std::size(ExpectedEntries), 10u);
    ASSERT_EQ(records.size(), 10u);
    std::set<std::string> nids;
    for (u32 i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(ExpectedEntries[i].name);
        EXPECT_EQ(records[i].nid, ExpectedEntries[i].nid);
        EXPECT_EQ(records[i].library, "libSceSaveDataDialog");
        EXPECT_EQ(records[i].module, "libSceSaveDataDialog");
        nids.insert(records[i].nid);
    }
    // A set drops duplicates, so ten members prove that no two functions were registered under the
    // same identifier.
    EXPECT_EQ(nids.size(), 10u);
    // GetStatus and UpdateStatus are one function.
    EXPECT_EQ(records[2].address, records[9].address);
}

// Walks one dialog through none, initialised, running and finished and back to none, checking in
// each state which calls are refused and with which code. The steps build on each other, so their
// order matters.
TEST_F(SaveDialog, StatusTable) {
    GameRecord list{SaveDataDialogMode::LIST, DialogType::LOAD};
    CommonDialog::g_is_initialized = false;
    EXPECT_EQ(sceSaveDataDialogInitialize(), Code(0x80B80001));
    CommonDialog::g_is_initialized = true;
    EXPECT_EQ(sceSaveDataDialogOpen(&list.param), Code(0x80B80006));
    EXPECT_EQ(sceSaveDataDialogTerminate(), Code(0x80B80003));
    EXPECT_EQ(sceSaveDataDialogClose(), Code(0x80B8000B));
    EXPECT_EQ(sceSaveDataDialogIsReadyToDisplay(), 1);

    ASSERT_EQ(sceSaveDataDialogInitialize(), 0);
    EXPECT_EQ(sceSaveDataDialogInitialize(), Code(0x80B80004));
    EXPECT_EQ(sceSaveDataDialogOpen(nullptr), Code(0x80B8000D));
    // The state is checked before the pointer: without a finished dialog a null result gives
    // 0x80B80005, and once it has finished the same call gives 0x80B8000D.
    EXPECT_EQ(sceSaveDataDialogGetResult(nullptr), Code(0x80B80005));
    ASSERT_EQ(sceSaveDataDialogOpen(&list.param), 0);
    EXPECT_EQ(sceSaveDataDialogGetStatus(), Status::RUNNING);
    EXPECT_EQ(sceSaveDataDialogOpen(&list.param), Code(0x80B80006));
    OrbisSaveDataDialogResult out{};
    EXPECT_EQ(sceSaveDataDialogGetResult(&out), Code(0x80B80005));
    // A running dialog is not enough: the progress bar calls are refused unless it was opened in
    // the progress bar mode.
    EXPECT_EQ(sceSaveDataDialogProgressBarInc(0, 1), Code(0x80B8000F));

    ASSERT_EQ(sceSaveDataDialogClose(), 0);
    EXPECT_EQ(sceSaveDataDialogGetStatus(), Status::FINISHED);
    EXPECT_EQ(sceSaveDataDialogGetResult(nullptr), Code(0x80B8000D));
    const auto closed = Result();
    EXPECT_EQ(closed.result.mode, SaveDataDialogMode::LIST);
    // A close by the game answers 0, unlike the player's going back, which answers 1.
    EXPECT_EQ(closed.result.result, 0);
    EXPECT_EQ(closed.result.button_id, 0);
    EXPECT_EQ(closed.result.user_data, list.param.user_data);
    // The name buffer was filled with 0x77, so a zero here shows that the library wrote an empty
    // name and did not merely skip the field.
    EXPECT_EQ(closed.dir.data[0], '\0');
    EXPECT_EQ(static_cast<u8>(closed.param.title[0]), 0x66); // no parameters: left alone

    // An open after a finished dialog needs no close; a bad one changes nothing.
    GameRecord bad{SaveDataDialogMode::LIST, DialogType::LOAD};
    // A size other than that of the record is refused. It is restored two lines down so that the
    // next open fails for the missing items alone.
    bad.param.size = 151;
    EXPECT_EQ(sceSaveDataDialogOpen(&bad.param), Code(0x80B8000D));
    bad.param.size = sizeof(OrbisSaveDataDialogParam);
    bad.param.items = nullptr;
    EXPECT_EQ(sceSaveDataDialogOpen(&bad.param), Code(0x80B8000D));
    EXPECT_EQ(sceSaveDataDialogGetStatus(), Status::FINISHED);

    GameRecord bar{SaveDataDialogMode::PROGRESS_BAR, DialogType::SAVE};
    ASSERT_EQ(sceSaveDataDialogOpen(&bar.param), 0);
    // Only target 0 is accepted; the calls that follow use it and succeed.
    EXPECT_EQ(sceSaveDataDialogProgressBarInc(1, 10), Code(0x80B8000A));
    EXPECT_EQ(sceSaveDataDialogProgressBarSetValue(0, 40), 0);
    // An increment adds to the value just set, so 40 + 30 is drawn as 70%.
    EXPECT_EQ(sceSaveDataDialogProgressBarInc(0, 30), 0);
    ui.Frame();
    EXPECT_TRUE(ui.Drew("70%"));

    // Terminate of a running dialog passes through finished to none.
    EXPECT_EQ(sceSaveDataDialogTerminate(), 0);
    EXPECT_EQ(sceSaveDataDialogGetStatus(), Status::NONE);
    EXPECT_FALSE(CommonDialog::g_is_used);
    EXPECT_EQ(sceSaveDataDialogTerminate(), Code(0x80B80003));
}

// Initialising the message dialog takes the shared flag, so this dialog cannot start, and the
// refused call leaves its status at none.
TEST_F(SaveDialog, TheMessageDialogAndThisOneShareTheInUseFlag) {
    ASSERT_EQ(Libraries::MsgDialog::sceMsgDialogInitialize(), 0);
    EXPECT_EQ(sceSaveDataDialogInitialize(), Code(0x80B80008));
    EXPECT_EQ(sceSaveDataDialogGetStatus(), Status::NONE);
}

TEST_F(SaveDialog, WithoutOverlayFramesADialogIsAnsweredAtOnceAsABack) {
    ImGui::Layer::SetFramesDrawn(false);
    GameRecord list{SaveDataDialogMode::LIST, DialogType::LOAD};
    ASSERT_EQ(sceSaveDataDialogInitialize(), 0);
    ASSERT_EQ(sceSaveDataDialogOpen(&list.param), 0);
    EXPECT_EQ(sceSaveDataDialogGetStatus(), Status::FINISHED);
    const auto a = Result();
    EXPECT_EQ(a.result.result, 1);
    EXPECT_EQ(a.result.button_id, 0);
}

// Nothing is clicked or closed here: Shutdown alone must move the dialog out of running, so that a
// game polling the status is not left waiting.
TEST_F(SaveDialog, ShutdownFinishesARunningDialog) {
    GameRecord list{SaveDataDialogMode::LIST, DialogType::LOAD};
    Open(list);
    Shutdown();
    EXPECT_EQ(sceSaveDataDialogGetStatus(), Status::FINISHED);
}

// Of the four names given, SAVE_C has no param.sfo and the empty one names nothing, so two entries
// remain. They keep the order B, A in which the game passed them, and are not sorted by time.
TEST_F(SaveDialog, TheListShowsSavesWithParametersInTheGamesOrder) {
    MakeThreeSaves();
    GameRecord list{SaveDataDialogMode::LIST, DialogType::LOAD, {"SAVE_B", "SAVE_C", "", "SAVE_A"}};
    {
        SaveDialogState::Fault fault;
        // Builds the state straight from the game's record, without opening a dialog, so that
        // fields which are not drawn can be checked too.
        const auto state = SaveDialogState::FromGuest(&list.param, fault);
        ASSERT_EQ(fault, SaveDialogState::Fault::None);
        ASSERT_EQ(state.save_list.size(), 2u);
        EXPECT_EQ(state.save_list[0].dir_name, "SAVE_B");
        EXPECT_EQ(state.save_list[1].dir_name, "SAVE_A");
        EXPECT_EQ(state.save_list[1].title, "Alpha");
        EXPECT_GT(state.save_list[0].last_write, state.save_list[1].last_write);
        // The time is a whole multiple of ten million units, so the finer part of the file's time
        // has been dropped.
        EXPECT_EQ(state.save_list[0].last_write % 10'000'000, 0);
        EXPECT_FALSE(state.save_list[0].date.empty());
        EXPECT_FALSE(state.new_item.has_value()); // load dialogs have none
    }
    Open(list);
    ui.Frame();
    EXPECT_TRUE(ui.Drew("LOAD GAME"));
    EXPECT_TRUE(ui.Drew("Bravo"));
    EXPECT_TRUE(ui.Drew("Alpha"));
    EXPECT_TRUE(ui.Drew("ESC"));
    ASSERT_NE(ui.Window(WindowName), nullptr);
}

// Each case opens a new dialog with another focus position. A directory name that is not in the
// list selects no entry, while an empty one falls back to the head of the list.
TEST_F(SaveDialog, TheFirstFrameSelectsTheEntryTheFocusNames) {
    MakeThreeSaves();
    struct Case {
        const char* name;
        s32 focus;
        const char* dir; ///< for focus 6
        int want;        ///< entry index; -1 none
    };
    // Entries: 0 New Save, 1 SAVE_A (oldest), 2 SAVE_B (newest).
    constexpr Case Cases[] = {
        {"list head", 0, nullptr, 0},   {"list tail", 1, nullptr, 2},
        {"latest", 4, nullptr, 2},      {"oldest", 5, nullptr, 1},
        {"by name", 6, "SAVE_B", 2},    {"unknown name", 6, "NOPE", -1},
        {"empty name", 6, "", 0},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        GameRecord list{SaveDataDialogMode::LIST, DialogType::SAVE, {"SAVE_A", "SAVE_B"}};
        // The new-save entry takes index 0 and moves each save down by one, which the wanted
        // indices count on.
        list.WithNewItem();
        list.items.focus_pos = c.focus;
        if (c.dir != nullptr) {
            list.focus_name = DirName(c.dir);
            list.items.focus_pos_dir_name = &list.focus_name;
        }
        Open(list);
        ui.Frame();
        ui.Frame();
        EXPECT_TRUE(ui.Drew("New Save"));
        if (c.want < 0) {
            // No entry may have the focus, so all three are ruled out one by one.
            for (int i = 0; i < 3; ++i) {
                EXPECT_NE(ui.FocusedId(), EntryId(i));
            }
        } else {
            EXPECT_EQ(ui.FocusedId(), EntryId(c.want));
        }
        // Each round must end with a terminate, because Open starts with an initialise and that is
        // refused while the dialog is still initialised.
        ASSERT_EQ(sceSaveDataDialogTerminate(), 0);
    }
}

TEST_F(SaveDialog, ClickingASaveAnswersItsNameAndParameters) {
    MakeThreeSaves();
    GameRecord list{SaveDataDialogMode::LIST, DialogType::SAVE, {"SAVE_A", "SAVE_B"}};
    list.WithNewItem();
    Open(list);
    ui.Frame();
    // Entry 2 is SAVE_B, because New Save stands first.
    ui.Click(EntryCentre(2));
    EXPECT_EQ(sceSaveDataDialogGetStatus(), Status::FINISHED);
    EXPECT_EQ(notes, (std::vector<bool>{true, false})); // the mouse freed and given back once
    const auto a = Result();
    EXPECT_EQ(a.result.result, 0);
    EXPECT_EQ(a.result.button_id, 0);
    EXPECT_STREQ(a.dir.data, "SAVE_B");
    EXPECT_STREQ(a.param.title, "Bravo");
    ui.Frame(); // unbound: nothing more is drawn
    EXPECT_FALSE(ui.Drew("Bravo"));

    // "New Save": no name, the parameter record left as the game passed it.
    ASSERT_EQ(sceSaveDataDialogOpen(&list.param), 0);
    ui.Frame();
    // The dialog was opened again without a new initialise, which is allowed once the previous one
    // has finished. Entry 0 is New Save.
    ui.Click(EntryCentre(0));
    const auto n = Result();
    EXPECT_EQ(n.result.result, 0);
    EXPECT_EQ(n.dir.data[0], '\0');
    EXPECT_EQ(static_cast<u8>(n.param.title[0]), 0x66);
}

// The name fills the game's field with no terminator, and still the folder is found and listed
// under all 32 characters. The answer needs room for a terminator, so its last character is given
// up.
TEST_F(SaveDialog, AThirtyTwoCharacterNameComesBackCutToThirtyOne) {
    const std::string name(32, 'N');
    MakeSlot(SlotFolder(name), "long");
    GameRecord list{SaveDataDialogMode::LIST, DialogType::LOAD, {name}};
    Open(list);
    ui.Frame();
    ui.Click(EntryCentre(0));
    const auto a = Result(false);
    EXPECT_EQ(std::string(a.dir.data), name.substr(0, 31));
}

TEST_F(SaveDialog, EscapeEAndBackGoBackUnlessForbidden) {
    MakeThreeSaves();
    for (const int key : {EscapeKey, EKey}) {
        GameRecord list{SaveDataDialogMode::LIST, DialogType::LOAD, {"SAVE_A"}};
        Open(list);
        ui.Frame();
        Press(key);
        EXPECT_EQ(sceSaveDataDialogGetStatus(), Status::FINISHED) << key;
        const auto a = Result();
        EXPECT_EQ(a.result.result, 1);
        // Going back chooses no save, so the name comes back empty even though the list held one.
        EXPECT_EQ(a.dir.data[0], '\0');
        ASSERT_EQ(sceSaveDataDialogTerminate(), 0);
    }
    {
        GameRecord list{SaveDataDialogMode::LIST, DialogType::LOAD, {"SAVE_A"}};
        Open(list);
        ui.Frame();
        ui.Nav(ImGuiNavInput_Cancel); // the face-right button moves the focus to BACK
        // Activates BACK, which the cancel button only focused. Leaving with the pad thus takes
        // two presses, where Escape and E take one.
        ui.Nav(ImGuiNavInput_Activate);
        EXPECT_EQ(sceSaveDataDialogGetStatus(), Status::FINISHED);
        EXPECT_EQ(Result().result.result, 1);
        ASSERT_EQ(sceSaveDataDialogTerminate(), 0);
    }
    GameRecord forbidden{SaveDataDialogMode::LIST, DialogType::LOAD, {"SAVE_A"}};
    forbidden.Back(false);
    Open(forbidden);
    ui.Frame();
    // The key hint must disappear together with the shortcut; both keys are then pressed and the
    // dialog has to stay open.
    EXPECT_FALSE(ui.Drew("ESC"));
    Press(EscapeKey);
    Press(EKey);
    EXPECT_EQ(sceSaveDataDialogGetStatus(), Status::RUNNING);
}

TEST(SaveDialogTexts, SystemMessagesByTypeAndDisplayType) {
    struct Case {
        s32 type;
        const char* save;
        const char* load;
        const char* del;
        bool f, y, c, l; ///< with back allowed absent
    };
    // The text expected where a message has no wording for the display type, such as the overwrite
    // question in a load dialog.
    constexpr const char* U = "##UNKNOWN##";
    const char* corrupt_new = "The saved data is corrupted. This saved data will be deleted and "
                              "a new one will be created.";
    const char* corrupt_restore = "The saved data is corrupted. The data that was backed up by "
                                  "the system will be restored.";
    const Case cases[] = {
        {1, "There is no saved data", "There is no saved data", "There is no saved data", 0, 0, 0, 1},
        {2, "Do you want to save?", "Do you want to load this saved data?",
         "Do you want to delete this saved data?", 0, 1, 0, 0},
        {3, "Do you want to overwrite the existing saved data?", U, U, 0, 1, 0, 0},
        {4, "There is not enough space to save the data. To continue 96.00 KB free space is "
            "required.", U, U, 0, 0, 0, 1},
        {5, "Saving...", "Loading...", "Deleting...", 1, 0, 0, 0},
        {6, "The saved data is corrupted.", "The saved data is corrupted.",
         "The saved data is corrupted.", 0, 0, 0, 1},
        {7, "Saved successfully.", "Loading complete.", "Deletion complete.", 0, 0, 0, 1},
        {8, "There is not enough space to save the data. 96.00 KB free space is required.", U, U,
         0, 0, 0, 1},
        {9, "Unknown message type: ", "Unknown message type: ", "Unknown message type: ", 0, 0, 0, 0},
        {10, "The saved data is corrupted and will be deleted.",
         "The saved data is corrupted and will be deleted.", U, 0, 0, 1, 0},
        {11, corrupt_new, corrupt_new, U, 0, 0, 1, 0},
        {12, "Unknown message type: ", "Unknown message type: ", "Unknown message type: ", 0, 0, 0, 0},
        {13, corrupt_restore, corrupt_restore, U, 0, 0, 1, 0},
        {14, "Cannot create more saved data", U, U, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const char* texts[] = {c.save, c.load, c.del};
        // Display types run from 1 to 3 for save, load and delete, hence the t - 1 when the text
        // is looked up.
        for (int t = 1; t <= 3; ++t) {
            SCOPED_TRACE(::testing::Message() << "type " << c.type << " display " << t);
            // The last argument is a count of blocks: 3 blocks appear as 96.00 KB in messages 4
            // and 8, so one block is 32 KB. The empty optional stands for a game that gave no
            // option record, which leaves the cancel flag to the message type.
            const auto s = SystemMessageOf(c.type, static_cast<DialogType>(t), std::nullopt, 3);
            EXPECT_EQ(s.msg, texts[t - 1]);
            EXPECT_EQ(s.fewer_buttons, c.f);
            EXPECT_EQ(s.yes_no, c.y);
            EXPECT_EQ(s.cancel, c.c);
            EXPECT_EQ(s.legacy_ok, c.l);
        }
    }
    // A display type outside 1 to 3 gets the unknown text even for a message that has wording for
    // all three.
    EXPECT_EQ(SystemMessageOf(2, static_cast<DialogType>(7), std::nullopt, 0).msg, U);
    // An explicit choice overrides the type's default in both directions: message 5 has no cancel
    // of its own and gains one, and message 10 loses the one it has.
    EXPECT_TRUE(SystemMessageOf(5, DialogType::SAVE, true, 0).cancel);
    EXPECT_FALSE(SystemMessageOf(10, DialogType::SAVE, false, 0).cancel);
}

TEST(SaveDialogTexts, SizesAndErrorCodes) {
    struct Case {
        u64 bytes;
        const char* text;
    };
    // Each unit begins one byte above the power of 1024, so 1024 is still shown in bytes, while
    // 1025 / 1024 = 1.001 is shown as 1.00 KB.
    constexpr Case Cases[] = {
        {0, "0 B"},
        {1024, "1024 B"},
        {1025, "1.00 KB"},
        {1048576, "1024.00 KB"},
        {1048577, "1.00 MB"},
        {1073741824, "1024.00 MB"},
        {1073741825, "1.00 GB"},
    };
    for (const Case& c : Cases) {
        EXPECT_EQ(FormatSaveSize(c.bytes), c.text) << c.bytes;
    }
}

// Presses one button per case and checks the pair the game receives. On the older firmware a No or
// a lone OK is reported as button 0 with result 1. From the newer firmware, or for the serial
// CUSA51807 in the No case, the button's own number comes back with result 0.
TEST_F(SaveDialog, MessageModesAnswerByTheFirmwareAndSerialRules) {
    MakeThreeSaves();
    struct Case {
        const char* name;
        SaveDataDialogMode mode;
        s32 kind; ///< user button type or system message type
        u32 firmware;
        const char* serial;
        ImGuiNavInput first_nav; ///< before Activate; Cancel moves to the last button
        bool press_first;        ///< move the focus to the first button with a left step
        s32 button;
        s32 result;
    };
    // ImGuiNavInput_COUNT means that no input is sent before Activate, so the button focused at
    // the start is pressed. That is the first button for the user's OK/Cancel, but No for the
    // system's yes/no question, so reaching Yes takes a step to the left.
    const Case cases[] = {
        {"user yes/no: No, old firmware", SaveDataDialogMode::USER_MSG, 1, 0x4000000, "CUSA00001",
         ImGuiNavInput_Cancel, false, 0, 1},
        {"user yes/no: No, old firmware, our serial", SaveDataDialogMode::USER_MSG, 1, 0x4000000,
         "CUSA51807", ImGuiNavInput_Cancel, false, 2, 0},
        {"user yes/no: No, new firmware", SaveDataDialogMode::USER_MSG, 1, 0x4500000, "CUSA00001",
         ImGuiNavInput_Cancel, false, 2, 0},
        {"user OK, old firmware", SaveDataDialogMode::USER_MSG, 0, 0x4000000, "CUSA00001",
         ImGuiNavInput_COUNT, false, 0, 1},
        {"user OK, new firmware", SaveDataDialogMode::USER_MSG, 0, 0x4500000, "CUSA00001",
         ImGuiNavInput_COUNT, false, 1, 0},
        {"user OK/Cancel: OK", SaveDataDialogMode::USER_MSG, 3, 0x4000000, "CUSA00001",
         ImGuiNavInput_COUNT, false, 1, 0},
        {"user OK/Cancel: Cancel", SaveDataDialogMode::USER_MSG, 3, 0x4000000, "CUSA00001",
         ImGuiNavInput_Cancel, false, 0, 1},
        {"system yes/no: No", SaveDataDialogMode::SYSTEM_MSG, 2, 0x4000000, "CUSA00001",
         ImGuiNavInput_COUNT, false, 0, 1},
        {"system yes/no: Yes", SaveDataDialogMode::SYSTEM_MSG, 2, 0x4000000, "CUSA00001",
         ImGuiNavInput_COUNT, true, 1, 0},
        {"system legacy OK, old firmware", SaveDataDialogMode::SYSTEM_MSG, 7, 0x4000000,
         "CUSA00001", ImGuiNavInput_COUNT, false, 0, 1},
        {"system legacy OK, new firmware", SaveDataDialogMode::SYSTEM_MSG, 7, 0x4500000,
         "CUSA00001", ImGuiNavInput_COUNT, false, 1, 0},
        {"system unknown type", SaveDataDialogMode::SYSTEM_MSG, 9, 0x4000000, "CUSA00001",
         ImGuiNavInput_COUNT, false, 1, 0},
        {"error code, new firmware", SaveDataDialogMode::ERROR_CODE, 0, 0x4500000, "CUSA00001",
         ImGuiNavInput_COUNT, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetFirmware(c.firmware, c.serial);
        GameRecord record{c.mode, DialogType::SAVE, {"SAVE_A"}};
        // The kind is written to both the user and the system record; the mode decides which of
        // the two the dialog reads.
        record.user.button_type = c.kind;
        record.user.msg = "Proceed?";
        record.system.sys_msg_type = c.kind;
        record.error.error_code = Code(0x80B80005);
        Open(record);
        ui.Frame();
        ui.Frame();
        EXPECT_TRUE(ui.Drew("Alpha")); // the save the message is about
        if (c.first_nav != ImGuiNavInput_COUNT) {
            ui.Nav(c.first_nav);
        }
        if (c.press_first) {
            ui.Nav(ImGuiNavInput_DpadLeft);
        }
        ui.Nav(ImGuiNavInput_Activate);
        ASSERT_EQ(sceSaveDataDialogGetStatus(), Status::FINISHED);
        const auto a = Result(false);
        EXPECT_EQ(a.result.button_id, c.button);
        EXPECT_EQ(a.result.result, c.result);
        EXPECT_EQ(a.result.mode, c.mode);
        EXPECT_STREQ(a.dir.data, "SAVE_A"); // message modes answer with the first save
        ASSERT_EQ(sceSaveDataDialogTerminate(), 0);
    }
}

// Covers the texts that do not depend on a listed save, and the dialogs that offer the player no
// button. The record names no directories, so nothing but the message itself is there to draw.
TEST_F(SaveDialog, MessageTextsAndDialogsWithoutButtons) {
    struct Case {
        SaveDataDialogMode mode;
        s32 kind;
        u32 code;
        const char* text;
    };
    const Case cases[] = {
        {SaveDataDialogMode::ERROR_CODE, 0, 0x80B80005, "An error has occurred. (80B80005)"},
        {SaveDataDialogMode::ERROR_CODE, 0, 0x809F0008, "There is not saved data."},
        {SaveDataDialogMode::ERROR_CODE, 0, 0x809F000F, "The data is corrupted."},
        {SaveDataDialogMode::SYSTEM_MSG, 4, 0, "96.00 KB"},
        {SaveDataDialogMode::PROGRESS_BAR, 1, 0, "Saving..."},
        {SaveDataDialogMode::PROGRESS_BAR, 2, 0, "Restoring saved data..."},
        {SaveDataDialogMode::USER_MSG, 2, 0, "Waiting"},
        {static_cast<SaveDataDialogMode>(9), 0, 0, "!!!Unknown dialog mode!!!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        GameRecord record{c.mode, DialogType::SAVE};
        record.error.error_code = Code(c.code);
        record.system.sys_msg_type = c.kind;
        // Three blocks of 32 KB give the 96.00 KB expected for system message 4.
        record.system.value = 3;
        record.bar.sys_msg_type = c.kind;
        record.user.button_type = c.kind;
        record.user.msg = "Waiting";
        Open(record);
        ui.Frame();
        EXPECT_TRUE(ui.Drew(c.text));
        // User button type 2 and an unknown mode draw no buttons, so an Activate must leave them
        // running. The terminate below then ends them.
        if (c.mode == SaveDataDialogMode::USER_MSG || c.mode == static_cast<SaveDataDialogMode>(9)) {
            // No answer: only the game's close ends it.
            EXPECT_FALSE(ui.Drew("OK"));
            ui.Nav(ImGuiNavInput_Activate);
            EXPECT_EQ(sceSaveDataDialogGetStatus(), Status::RUNNING);
        }
        ASSERT_EQ(sceSaveDataDialogTerminate(), 0);
    }
}

// Atomic because the uploader that writes it may run on the texture worker's thread while the test
// reads it.
std::atomic<u32> g_uploaded_width{0};

// Stands in for the renderer. The returned value is no real texture; it only has to be non-null so
// that GetTexture can be told apart from the empty case.
ImTextureID RecordUpload(const ImGui::DecodedImage& image) {
    g_uploaded_width = image.width;
    return reinterpret_cast<ImTextureID>(uintptr_t{0x1000});
}

TEST(OverlayTexture, PngsAreDecodedOnTheWorkerAndBadOnesLeftEmpty) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 3;
    image.height = 2;
    image.format = PNG_FORMAT_RGBA;
    // 3 by 2 pixels of 4 bytes each, 24 bytes in all.
    const std::vector<u8> pixels(3 * 2 * 4, 0x80);
    png_alloc_size_t size = 0;
    // With a null buffer libpng only works out how many bytes the picture needs. The second call
    // then writes into a buffer of that size. A row stride of 0 means tightly packed rows.
    ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::vector<u8> png(size);
    ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr));

    ImGui::SetTextureUploader(&RecordUpload);
    const auto good = ImGui::RefCountedTexture::DecodePngMemory(png);
    auto cut = png;
    cut.resize(cut.size() / 2);
    const auto truncated = ImGui::RefCountedTexture::DecodePngMemory(cut);
    const auto missing = ImGui::RefCountedTexture::DecodePngFile("/nonexistent/icon0.png");
    // Done also becomes true for a picture that failed, so all three can be waited for. Without
    // the wait the checks below would race with the worker.
    ASSERT_TRUE(WaitFor([&] { return good.Done() && truncated.Done() && missing.Done(); }));
    EXPECT_TRUE(good.Decoded());
    EXPECT_NE(good.GetTexture(), nullptr);
    EXPECT_EQ(g_uploaded_width, 3u);
    EXPECT_FALSE(truncated.Decoded());
    EXPECT_EQ(truncated.GetTexture(), nullptr);
    EXPECT_FALSE(missing.Decoded());
    ImGui::SetTextureUploader(nullptr);
    // Without an uploader a picture decodes but has no id: the placeholder stays.
    const auto unuploaded = ImGui::RefCountedTexture::DecodePngMemory(png);
    ASSERT_TRUE(WaitFor([&] { return unuploaded.Done(); }));
    EXPECT_TRUE(unuploaded.Decoded());
    EXPECT_EQ(unuploaded.GetTexture(), nullptr);
    // Ends the worker thread so that it does not run on into later tests.
    ImGui::StopTextureWorker();
}

} // namespace
} // namespace SaveDataTest
