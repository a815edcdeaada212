#pragma once

// The message dialog's records, its host-side state and the layer that draws it. The game's
// thread (or ShowMsgBox's caller) and the presenter's thread share a dialog: every access to
// its state, result and references holds the dialog's mutex, and the status is an atomic
// stored after the result (release) and read before it (acquire). A dialog finishes once: a
// button press and sceMsgDialogClose racing each other both try RUNNING -> FINISHED.

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <variant>
#include <imgui.h>
#include "common/types.h"
#include "core/libraries/system/commondialog.h"
#include "imgui/imgui_layer.h"

namespace Libraries::MsgDialog {

enum class MsgDialogMode : u32 {
    USER_MSG = 1,
    PROGRESS_BAR = 2,
    SYSTEM_MSG = 3,
};

enum class ButtonType : u32 {
    OK = 0,
    YESNO = 1,
    NONE = 2,
    OK_CANCEL = 3,
    WAIT = 5,
    WAIT_CANCEL = 6,
    YESNO_FOCUS_NO = 7,
    OK_CANCEL_FOCUS_CANCEL = 8,
    TWO_BUTTONS = 9,
};
inline constexpr u32 MaxButtonType = 9;

enum class SystemMessageType : u32 {
    TRC_EMPTY_STORE = 0,
    TRC_PSN_CHAT_RESTRICTION = 1,
    TRC_PSN_UGC_RESTRICTION = 2,
    CAMERA_NOT_CONNECTED = 4,
    WARNING_PROFILE_PICTURE_AND_NAME_NOT_SHARED = 5,
};
inline constexpr u32 MaxSystemMessageType = 5;

// The game's records, as far as the dialog reads them.
struct ButtonsParam {
    const char* msg1;
    const char* msg2;
    std::array<char, 32> reserved;
};

struct UserMessageParam {
    ButtonType button_type;
    s32 : 32;
    const char* msg;
    ButtonsParam* buttons_param;
    std::array<char, 24> reserved;
};

struct ProgressBarParam {
    u32 bar_type;
    s32 : 32;
    const char* msg;
    std::array<char, 64> reserved;
};

struct SystemMessageParam {
    SystemMessageType sys_msg_type;
    std::array<char, 32> reserved;
};

struct BaseParam {
    u64 size;
    std::array<u8, 36> reserved;
    u32 magic;
};
static_assert(sizeof(BaseParam) == 48);

struct MsgDialogParam {
    BaseParam base_param;
    u64 size;
    MsgDialogMode mode;
    s32 : 32;
    UserMessageParam* user_msg_param;
    ProgressBarParam* prog_bar_param;
    SystemMessageParam* sys_msg_param;
    s32 user_id;
    std::array<char, 40> reserved;
    s32 : 32;
};
static_assert(sizeof(MsgDialogParam) == 136);
inline constexpr u64 MsgDialogParamSize = 136;
inline constexpr u64 BaseParamSize = 48;

/// The answer: result 0 accepted or 1 cancelled; button 0 none, 1 or 2.
struct MsgDialogResult {
    u32 mode;
    s32 result;
    u32 button_id;
    std::array<char, 32> reserved;
};
static_assert(sizeof(MsgDialogResult) == 44);

/// How a game's record was refused (nothing is followed past the first fault).
enum class ParamFault {
    None,
    BadSize,      ///< a size field that is not the console's
    BadMode,      ///< a mode other than 1 to 3
    BadPointer,   ///< a null or unreadable record or text
    BadIndex,     ///< a button type over 9, a system message over 5
};

/// The host's own copy of one dialog's parameters; the game's memory is not read afterwards.
class MsgDialogState {
public:
    struct UserState {
        ButtonType type{};
        std::string msg;
        std::string btn_param1;
        std::string btn_param2;
    };
    struct ProgressState {
        u32 type{};
        std::string msg;
        u32 progress{};
    };
    struct SystemState {
        SystemMessageType type{};
    };

    MsgDialogState() = default;
    explicit MsgDialogState(UserState user);
    explicit MsgDialogState(ProgressState progress);
    explicit MsgDialogState(SystemState system);

    /// Reads the game's record (its size fields, mode, the mode's record and texts) through
    /// checked copies. On a refusal fault() says why and the state stays empty.
    static MsgDialogState FromGuest(const MsgDialogParam* param, ParamFault& fault);

    [[nodiscard]] MsgDialogMode GetMode() const { return mode; }
    template <typename T>
    T& Get() {
        return std::get<T>(state);
    }
    template <typename T>
    const T& Get() const {
        return std::get<T>(state);
    }

private:
    MsgDialogMode mode{};
    std::variant<std::monostate, UserState, ProgressState, SystemState> state;
};

using DialogStatus = std::atomic<CommonDialog::Status>;

/// What fitting one text into its region found: the text's sizes at the two wrap widths a
/// centred text needs (the region's, to centre it, and the one it is drawn with), and the
/// glyph quads it was last drawn with. A dialog keeps one per text it draws each frame, so an
/// unchanged text in an unchanged place is neither laid out nor turned into glyphs again.
struct TextFit {
    std::string text;
    const ImFont* font = nullptr;
    float font_size = 0.0f;
    float measure_width = -1.0f;
    float render_width = -1.0f;
    ImVec2 measured{};
    ImVec2 rendered{};
    // The glyphs: valid for one place, colour, clip rectangle and drawing width.
    bool glyphs_valid = false;
    ImVec2 glyph_pos{};
    ImU32 glyph_colour = 0;
    ImVec4 glyph_clip{};
    float glyph_width = 0.0f;
    ImVector<ImDrawVert> vertices;
    ImVector<ImDrawIdx> indices; ///< from the text's first vertex
};

/// The layer of one dialog. Its references (state, status, result) are not owned; Open()
/// installs new ones and registers the layer, Finish() writes the answer and removes it.
class MsgDialogUi final : public ImGui::Layer::Layer {
public:
    MsgDialogUi() = default;
    /// Finishes a dialog still open (result 0, button 0).
    ~MsgDialogUi() override;
    MsgDialogUi(const MsgDialogUi&) = delete;
    MsgDialogUi& operator=(const MsgDialogUi&) = delete;

    /// The lock over the state, the result and the references.
    std::mutex& Mutex() { return mutex; }

    /// With the lock held: ends whatever dialog the object shows (result 0, button 0), takes
    /// the new references, sets the status RUNNING and registers the layer for its first frame.
    void OpenLocked(MsgDialogState* state, DialogStatus* status, MsgDialogResult* result);
    /// With the lock held: writes the answer, then FINISHED, drops the references and removes
    /// the layer. False when the dialog had already finished (nothing written).
    bool FinishLocked(s32 result, u32 button);
    bool Finish(s32 result, u32 button) {
        std::scoped_lock lock{mutex};
        return FinishLocked(result, button);
    }

    void Draw() override;
    bool NeedsRedraw() const override { return true; }

private:
    void DrawUser(MsgDialogState::UserState& state);
    void DrawProgressBar(MsgDialogState::ProgressState& state);
    void DrawSystemMessage(const MsgDialogState::SystemState& state);

    std::mutex mutex;
    bool first_render = false;
    TextFit text_fit;
    MsgDialogState* state = nullptr;
    DialogStatus* status = nullptr;
    MsgDialogResult* result = nullptr;
};

/// Told on the dialog's thread when a dialog opens (true) and when it finishes (false); the
/// start-up has the window give the mouse back meanwhile. Never called with a dialog's lock
/// released in between, so calls come in order.
using DialogNotifier = void (*)(bool opened);
void SetDialogNotifier(DialogNotifier notifier);


/// Draws text centred in a region of the given size at the window's cursor, wrapped 40 narrower
/// than the region; a null end means the text ends at its NUL. With `fit` the sizes found for
/// an unchanged text are reused. The save-data dialog uses it.
void DrawCenteredText(const char* text, const char* text_end, ImVec2 size,
                      TextFit* fit = nullptr);

/// The labels and answers of a button type (for the headless tests as well).
struct ButtonLayout {
    u32 count;
    const char* label1;
    const char* label2;
    s32 button2_result;
    u32 button2_id;
    bool focus_button2;
};
ButtonLayout GetButtonLayout(ButtonType type);
/// The text of a system message ("" for type 3).
const char* SystemMessageText(SystemMessageType type);

} // namespace Libraries::MsgDialog
