#pragma once

// The save and load dialog: its state, built once on the game's thread from the game's open
// record (the saves read from their slot folders, the "New Save" entry, the texts of the
// message modes), and its window, an overlay layer the present thread draws while the dialog
// runs. The window's recursive lock guards the state, the result and the references; the
// status word and the progress value are atomics read without it.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include "common/types.h"
#include "core/file_format/psf.h"
#include "core/libraries/save_data/savedata.h"
#include "core/libraries/system/commondialog.h"
#include "core/libraries/system/msgdialog_ui.h"
#include "imgui/imgui_layer.h"
#include "imgui/imgui_texture.h"

namespace Libraries::SaveData::Dialog {

enum class SaveDataDialogMode : s32 {
    INVALID = 0,
    LIST = 1,
    USER_MSG = 2,
    SYSTEM_MSG = 3,
    ERROR_CODE = 4,
    PROGRESS_BAR = 5,
};

enum class DialogType : s32 {
    SAVE = 1,
    LOAD = 2,
    DELETE = 3,
};

enum class FocusPos : s32 {
    LISTHEAD = 0,
    LISTTAIL = 1,
    DATAHEAD = 2,
    DATATAIL = 3,
    DATALATEST = 4,
    DATAOLDEST = 5,
    DIRNAME = 6,
};

// The game's records, as far as the dialog reads them.
struct OrbisSaveDataDialogNewItem {
    const char* title;
    const void* icon_buf;
    u64 icon_size;
};

struct OrbisSaveDataDialogItems {
    s32 user_id;
    s32 : 32;
    const OrbisSaveDataTitleId* title_id;
    const OrbisSaveDataDirName* dir_name;
    u32 dir_name_num;
    s32 : 32;
    const OrbisSaveDataDialogNewItem* new_item;
    s32 focus_pos;
    s32 : 32;
    const OrbisSaveDataDirName* focus_pos_dir_name;
    s32 item_style;
};
/// The bytes of the items record the dialog reads (the record's tail is not read).
inline constexpr u64 ItemsReadSize = 60;

struct OrbisSaveDataDialogUserMessageParam {
    s32 button_type;
    s32 msg_type;
    const char* msg;
};

struct OrbisSaveDataDialogSystemMessageParam {
    s32 sys_msg_type;
    s32 : 32;
    u64 value;
};

struct OrbisSaveDataDialogErrorCodeParam {
    s32 error_code;
};

struct OrbisSaveDataDialogProgressBarParam {
    u64 unused;
    const char* msg;
    s32 sys_msg_type;
};

struct OrbisSaveDataDialogOptionParam {
    s32 back;
};

struct OrbisSaveDataDialogParam {
    MsgDialog::BaseParam base_param;
    u32 size;
    SaveDataDialogMode mode;
    DialogType disp_type;
    u8 unused[12];
    const OrbisSaveDataDialogItems* items;
    const OrbisSaveDataDialogUserMessageParam* user_msg;
    const OrbisSaveDataDialogSystemMessageParam* sys_msg;
    const OrbisSaveDataDialogErrorCodeParam* error_code;
    const OrbisSaveDataDialogProgressBarParam* progress_bar;
    u64 user_data;
    const OrbisSaveDataDialogOptionParam* option;
    u8 reserved[24];
};
static_assert(sizeof(OrbisSaveDataDialogParam) == 152);
static_assert(offsetof(OrbisSaveDataDialogParam, items) == 72);
static_assert(offsetof(OrbisSaveDataDialogParam, user_data) == 112);

/// The game's result record, as far as it is written.
struct OrbisSaveDataDialogResult {
    SaveDataDialogMode mode;
    s32 result;
    s32 button_id;
    s32 : 32;
    OrbisSaveDataDirName* dir_name;
    OrbisSaveDataParam* param;
    u64 user_data;
};
static_assert(sizeof(OrbisSaveDataDialogResult) == 40);

/// The host's result of the last dialog: written while it runs, read once it finished.
struct SaveDialogResult {
    SaveDataDialogMode mode{};
    s32 result = 0;
    s32 button_id = 0;
    std::string dir_name;
    PSF param;
    u64 user_data = 0;
};

using DialogStatus = std::atomic<CommonDialog::Status>;

/// "{} B" up to 1 KiB, then KB, MB and GB with two decimals.
std::string FormatSaveSize(u64 bytes);

/// The host's copy of one dialog's parameters and the saves it shows.
class SaveDialogState {
public:
    struct Item {
        std::string dir_name;
        ImGui::RefCountedTexture icon;
        std::string title;
        std::string subtitle;
        std::string details;
        std::string date;
        std::string size;
        s64 last_write = 0; ///< 100 ns units since 1970
        PSF param;
        bool corrupted = false;
    };
    struct UserState {
        s32 button_type = 0;
        s32 msg_type = 0;
        std::string msg;
    };
    struct SystemState {
        std::string msg;
        bool fewer_buttons = false;
        bool yes_no = false;
        bool cancel = false;
        bool legacy_ok = false;
    };
    struct ErrorCodeState {
        std::string msg;
    };
    struct ProgressBarState {
        std::string msg;
        u32 progress = 0; ///< percent; written by the game's thread through an atomic_ref
    };
    using Focus = std::variant<std::monostate, s32, std::string>;
    using ModeState =
        std::variant<std::monostate, UserState, SystemState, ErrorCodeState, ProgressBarState>;

    /// Why a game's record was refused.
    enum class Fault { None, BadSize, BadPointer };

    SaveDialogState() = default;
    /// Reads the game's record through checked copies and lists the saves. On a refusal
    /// `fault` says why and the state stays empty.
    static SaveDialogState FromGuest(const OrbisSaveDataDialogParam* param, Fault& fault);

    SaveDataDialogMode mode{};
    DialogType type{};
    u64 user_data = 0;
    std::optional<bool> enable_back;
    s32 user_id = 0;
    std::string title_id;
    std::vector<Item> save_list;
    Focus focus;
    s32 style = 0;
    std::optional<Item> new_item;
    ModeState state;
};

/// The texts and flags of a system message for a display type; "{}" of the not-enough-space
/// texts gets `value` 32768-byte blocks.
SaveDialogState::SystemState SystemMessageOf(s32 sys_msg_type, DialogType type,
                                             std::optional<bool> enable_back, u64 value);

/// Told when a dialog takes the mouse from the game (true) and gives it back (false): once per
/// dialog each. Start-up posts the game window's events.
using MouseNotifier = void (*)(bool released);
void SetMouseNotifier(MouseNotifier notifier);

class SaveDialogUi final : public ImGui::Layer::Layer {
public:
    SaveDialogUi() = default;
    /// Finishes a dialog still bound (button 0, result 0).
    ~SaveDialogUi() override;
    SaveDialogUi(const SaveDialogUi&) = delete;
    SaveDialogUi& operator=(const SaveDialogUi&) = delete;

    std::recursive_mutex& Mutex() { return mutex; }

    /// With the lock held: takes the references, sets the status running and queues the layer.
    void Bind(SaveDialogState* state, DialogStatus* status, SaveDialogResult* result);
    /// With the lock held: drops the references.
    void Unbind();
    /// Writes the answer into the result, the status finished, and queues the removal.
    void Finish(s32 button_id, s32 result);

    void Draw() override;
    bool NeedsRedraw() const override { return true; }

private:
    void DrawList();
    void DrawItem(int index, const SaveDialogState::Item& item, bool clickable = true);
    void DrawMessage();
    void DrawUser(const SaveDialogState::UserState& user);
    void DrawSystemMessage(const SaveDialogState::SystemState& system);
    void DrawErrorCode();
    void DrawProgressBar(const SaveDialogState::ProgressBarState& bar);

    bool first_frame = false;
    SaveDialogState* state = nullptr;
    DialogStatus* status = nullptr;
    SaveDialogResult* result = nullptr;
    std::recursive_mutex mutex;
};

/// Whether the game's firmware answers "No" and cancels the new way.
bool NewAnswerRule();
/// Whether the game's serial is one of the two that always answer "No" with button 2.
bool TitleIdRule();

} // namespace Libraries::SaveData::Dialog
