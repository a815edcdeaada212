// The save-data dialog's state, read from the game's records through checked copies and from
// the slot folders once at open, and its window: a dimmed screen, a centred card with the
// game's name and a heading, then the list of saves or one save with a message and buttons.

#include "core/libraries/save_data/dialog/savedatadialog_ui.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <unordered_map>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include "common/elf_info.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/file_sys/mount_table.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/save_data/save_instance.h"
#include "core/libraries/save_data/savedata_internal.h"
#include "imgui/overlay_style.h"

namespace Libraries::SaveData::Dialog {

using CommonDialog::Status;

namespace {

/// The longest message a dialog copies from the game.
constexpr u64 MaxTextLength = 16 * 1024;
/// The most directory names one list reads (a game's count is not trusted).
constexpr u32 MaxListedNames = 1024;
/// The largest icon a game's new item may pass.
constexpr u64 MaxIconBytes = 16ull << 20;
/// SDL's scancode of the E key: the SDL back end fills ImGui's key table by scancode.
constexpr int ScancodeE = 8;

// Ticks are 100 nanoseconds long. FormatDate divides by this and takes the quotient as a time_t,
// so 25,000,000 ticks become 2 seconds, the fraction being dropped.
constexpr s64 TicksPerSecond = 10'000'000;

// Draw calls the notifier with true on a dialog's first drawn frame and Finish calls it with false
// at the end. g_mouse_released remembers which half is due; exchanging it keeps the calls paired
// however often Draw and Finish run.
std::atomic<MouseNotifier> g_mouse_notifier{nullptr};
std::atomic<bool> g_mouse_released{false};

// Highlight strength from 0 to 1 for each entry's ImGui ID, kept between frames so that DrawItem
// can fade it. It is reached only from drawing, which holds the window's lock.
std::unordered_map<ImGuiID, float>& Highlights() {
    static std::unordered_map<ImGuiID, float> table;
    return table;
}

// The copy's status is not looked at, so a text that cannot be read does not refuse the dialog. A
// null pointer gives an empty string.
std::string CopyText(const char* text) {
    if (text == nullptr) {
        return {};
    }
    return std::move(Core::CopyGuestString(text, MaxTextLength).text);
}

/// A directory-name record's text, up to its NUL within its 32 bytes; empty when unreadable.
std::string DirNameText(const OrbisSaveDataDirName* record) {
    if (record == nullptr) {
        return {};
    }
    auto text = Core::CopyGuestString(record, sizeof(OrbisSaveDataDirName));
    // An unreadable focus name comes back empty and does not refuse the dialog; DrawList then
    // selects its first entry.
    return text.status == Core::GuestStringStatus::Fault ? std::string{} : std::move(text.text);
}

std::string FormatDate(s64 ticks) {
    const std::time_t seconds = static_cast<std::time_t>(ticks / TicksPerSecond);
    std::tm local{};
    // When the time cannot be expressed as a calendar date the string stays empty, and DrawItem
    // then puts the size where the date would be.
    if (localtime_r(&seconds, &local) == nullptr) {
        return {};
    }
    return fmt::format("{:%d %b, %Y %R}", local);
}

// Returns nothing only when the slot has no param.sfo, so a name the game lists without a save
// behind it is dropped. A file that exists but cannot be parsed still gives an entry, titled
// "Unknown".
std::optional<SaveDialogState::Item> ReadSave(s32 user_id, const std::string& title_id,
                                              const std::string& dir_name) {
    const auto folder = SaveInstance::SlotFolderOf(user_id, title_id, dir_name);
    const auto sfo_path = folder / "sce_sys" / "param.sfo";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(sfo_path, ec)) {
        return std::nullopt;
    }
    SaveDialogState::Item item;
    item.dir_name = dir_name;
    if (!item.param.Open(sfo_path)) {
        LOG_WARNING(Lib_SaveDataDialog, "unreadable parameters of save \"{}\" listed as unknown",
                    dir_name);
    }
    item.title = std::string{item.param.GetString("MAINTITLE").value_or("Unknown")};
    item.subtitle = std::string{item.param.GetString("SUBTITLE").value_or("")};
    item.details = std::string{item.param.GetString("DETAIL").value_or("")};
    item.last_write = item.param.GetLastWrite();
    item.date = FormatDate(item.last_write);
    // The size stays 0 and is shown as "0 B" if walking the folder throws, so one bad folder
    // doesn't stop the list from opening.
    u64 size = 0;
    try {
        size = Common::FS::GetFolderSize(folder);
    } catch (const std::filesystem::filesystem_error& e) {
        LOG_WARNING(Lib_SaveDataDialog, "size of save \"{}\" unknown: {}", dir_name, e.what());
    }
    item.size = FormatSaveSize(size);
    const auto icon = folder / "sce_sys" / "icon0.png";
    // The error_code forms of these file tests do not throw: a failed test counts as no icon, and
    // DrawItem paints a grey box instead.
    if (std::filesystem::is_regular_file(icon, ec)) {
        item.icon = ImGui::RefCountedTexture::DecodePngFile(icon);
    }
    item.corrupted = std::filesystem::exists(folder / "sce_sys" / "corrupted", ec);
    return item;
}

// Builds the entry for a save that does not exist yet. Its dir_name stays empty, which is how a
// game can tell from the result that the player picked it.
SaveDialogState::Item ReadNewItem(const OrbisSaveDataDialogNewItem& record) {
    SaveDialogState::Item item;
    item.title = record.title != nullptr ? CopyText(record.title) : std::string{"New Save"};
    if (record.icon_buf != nullptr && record.icon_size != 0) {
        // The size comes from the game, so the buffer is capped before it is allocated. An icon of
        // 20 MiB fails the next test and the entry gets no picture; the game's own save_data.png
        // is tried only when no icon was passed.
        std::vector<u8> bytes(std::min(record.icon_size, MaxIconBytes));
        if (record.icon_size <= MaxIconBytes &&
            Core::CopyFromGuest(bytes.data(), record.icon_buf, bytes.size())) {
            item.icon = ImGui::RefCountedTexture::DecodePngMemory(bytes);
        }
    } else if (auto file = Core::FileSys::GetMountTable().ReadFile("/app0/sce_sys/save_data.png",
                                                                    MaxIconBytes)) {
        item.icon = ImGui::RefCountedTexture::DecodePngMemory(*file);
    }
    return item;
}

/// Focuses the item just drawn and shows the navigation cursor on it.
void FocusLastItem() {
    ImGuiContext& g = *GImGui;
    ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
    // ImGui may have its own initial focus request pending for a window that has just appeared.
    // Dropping it keeps that request from moving the focus away from the item chosen here.
    g.NavInitRequest = false;
    g.NavInitResultId = 0;
    g.NavInitResultRectRel = ImRect{};
    g.NavDisableHighlight = false;
}

// Callers use this press to move the focus to the last button, such as "No", "Cancel" or BACK. It
// doesn't answer the dialog by itself, so the player still has to confirm.
bool FaceRightPressed() {
    return ImGui::IsNavInputTest(ImGuiNavInput_Cancel, ImGuiInputReadMode_Repeat);
}

// Arguments go in as red, green, blue, alpha. The hex colours elsewhere use ImGui's default
// packing with alpha in the top byte and red in the lowest: 0xFF18B6F4 is opaque with red F4,
// green B6 and blue 18.
ImU32 Rgba(int r, int g, int b, int a) {
    return IM_COL32(r, g, b, a);
}

} // namespace

// The comparisons are strict, so exactly 1024 bytes reads "1024 B" and exactly 1 MiB reads
// "1024.00 KB". Larger values are first shifted down to the next smaller unit: 1.5 GiB becomes
// 1536 MiB, and dividing by 1024 gives "1.50 GB".
std::string FormatSaveSize(u64 bytes) {
    if (bytes > (1ull << 30)) {
        return fmt::format("{:.2f} GB", static_cast<double>(bytes >> 20) / 1024.0);
    }
    if (bytes > (1ull << 20)) {
        return fmt::format("{:.2f} MB", static_cast<double>(bytes >> 10) / 1024.0);
    }
    if (bytes > 1024) {
        return fmt::format("{:.2f} KB", static_cast<double>(bytes) / 1024.0);
    }
    return fmt::format("{} B", bytes);
}

// Chooses how some buttons are reported. Under the newer rule "OK" finishes with button 1 and
// result 0, under the older one with button 0 and result 1, the same as going back. Until the
// game's info is initialized the older rule holds.
bool NewAnswerRule() {
    const auto& info = Common::ElfInfo::Instance();
    return info.initialized && info.firmware_ver >= 0x4500000;
}

// These titles get the newer answer for "No" whatever their firmware version; "OK" still depends
// on NewAnswerRule alone.
bool TitleIdRule() {
    const auto& info = Common::ElfInfo::Instance();
    return info.initialized && (info.game_serial == "CUSA51807" || info.game_serial == "CUSA51826");
}

// Turns a system message type into its text and the flags DrawSystemMessage lays its buttons out
// by. Many texts depend on the dialog type as well, and a pairing without a text gives the
// "##UNKNOWN##" marker.
SaveDialogState::SystemState SystemMessageOf(s32 sys_msg_type, DialogType type,
                                             std::optional<bool> enable_back, u64 value) {
    constexpr const char* Unknown = "##UNKNOWN##";
    const s32 column = static_cast<s32>(type);
    const auto by_type = [&](const char* save, const char* load, const char* del) {
        switch (column) {
        case 1:
            return save;
        case 2:
            return load;
        case 3:
            return del;
        default:
            return Unknown;
        }
    };
    // Even a text shared by save, load and delete goes through by_type, so a dialog type outside 1
    // to 3 still shows the marker.
    const auto same = [&](const char* text) { return by_type(text, text, text); };
    // The game gives the space in blocks of 32768 bytes: 96 blocks are 3,145,728 bytes, shown as
    // "3.00 MB". Only message types 4 and 8 use it.
    const std::string space = FormatSaveSize(value * 32768);
    // True when the game passed no option record or allowed going back; only an explicit refusal
    // removes "Cancel".
    const bool cancel_unless_forbidden = !(enable_back.has_value() && !*enable_back);
    SaveDialogState::SystemState s;
    switch (sys_msg_type) {
    case 1:
        s.msg = same("There is no saved data");
        // With legacy_ok set, "OK" follows NewAnswerRule. Types that leave it unset, such as 10 or
        // 14, always report button 1 with result 0.
        s.legacy_ok = true;
        break;
    case 2:
        s.msg = by_type("Do you want to save?", "Do you want to load this saved data?",
                        "Do you want to delete this saved data?");
        s.yes_no = true;
        break;
    case 3:
        s.msg = by_type("Do you want to overwrite the existing saved data?", Unknown, Unknown);
        s.yes_no = true;
        break;
    case 4:
        s.msg = column == 1 ? fmt::format("There is not enough space to save the data. To "
                                          "continue {} free space is required.",
                                          space)
                            : std::string{Unknown};
        s.legacy_ok = true;
        break;
    case 5:
        s.msg = by_type("Saving...", "Loading...", "Deleting...");
        s.fewer_buttons = true;
        // The default is the reverse of cancel_unless_forbidden: work in progress offers "Cancel"
        // only when the game explicitly allowed going back.
        s.cancel = enable_back.value_or(false);
        break;
    case 6:
        s.msg = same("The saved data is corrupted.");
        s.legacy_ok = true;
        break;
    case 7:
        s.msg = by_type("Saved successfully.", "Loading complete.", "Deletion complete.");
        s.legacy_ok = true;
        break;
    case 8:
        s.msg = column == 1 ? fmt::format("There is not enough space to save the data. {} free "
                                          "space is required.",
                                          space)
                            : std::string{Unknown};
        s.legacy_ok = true;
        break;
    case 10:
        s.msg = by_type("The saved data is corrupted and will be deleted.",
                        "The saved data is corrupted and will be deleted.", Unknown);
        s.cancel = cancel_unless_forbidden;
        break;
    case 11: {
        constexpr const char* Text = "The saved data is corrupted. This saved data will be "
                                     "deleted and a new one will be created.";
        s.msg = by_type(Text, Text, Unknown);
        s.cancel = cancel_unless_forbidden;
        break;
    }
    case 13: {
        constexpr const char* Text = "The saved data is corrupted. The data that was backed up "
                                     "by the system will be restored.";
        s.msg = by_type(Text, Text, Unknown);
        s.cancel = cancel_unless_forbidden;
        break;
    }
    case 14:
        s.msg = by_type("Cannot create more saved data", Unknown, Unknown);
        break;
    default:
        s.msg = "Unknown message type: ";
        break;
    }
    return s;
}

// Builds a whole dialog state from the game's records, or returns an empty one with the reason in
// fault. It works on local copies and touches neither the window nor its lock, so a refusal leaves
// the bound state as it was.
SaveDialogState SaveDialogState::FromGuest(const OrbisSaveDataDialogParam* guest, Fault& fault) {
    // The fault starts as BadPointer so that each early return below already reports it. The size
    // check alone changes it to BadSize, and it becomes None just before the finished state is
    // returned.
    fault = Fault::BadPointer;
    OrbisSaveDataDialogParam param;
    if (guest == nullptr || !Core::ReadGuestRecord(guest, param)) {
        return {};
    }
    // Both the outer record and the base record inside it must carry the exact size expected here,
    // before any pointer in them is followed.
    if (param.size != sizeof(OrbisSaveDataDialogParam) ||
        param.base_param.size != sizeof(MsgDialog::BaseParam)) {
        fault = Fault::BadSize;
        return {};
    }
    OrbisSaveDataDialogItems items{};
    // The items record is required in every mode. Only its first ItemsReadSize bytes are read;
    // anything after them keeps the zeros it was initialised with.
    if (param.items == nullptr || !Core::CopyFromGuest(&items, param.items, ItemsReadSize)) {
        return {};
    }
    // Every record the mode reads is copied before anything is built.
    OrbisSaveDataDialogUserMessageParam user{};
    OrbisSaveDataDialogSystemMessageParam system{};
    OrbisSaveDataDialogErrorCodeParam error{};
    OrbisSaveDataDialogProgressBarParam bar{};
    switch (param.mode) {
    case SaveDataDialogMode::USER_MSG:
        if (param.user_msg == nullptr || !Core::ReadGuestRecord(param.user_msg, user)) {
            return {};
        }
        break;
    case SaveDataDialogMode::SYSTEM_MSG:
        if (param.sys_msg == nullptr || !Core::ReadGuestRecord(param.sys_msg, system)) {
            return {};
        }
        break;
    case SaveDataDialogMode::ERROR_CODE:
        if (param.error_code == nullptr || !Core::ReadGuestRecord(param.error_code, error)) {
            return {};
        }
        break;
    case SaveDataDialogMode::PROGRESS_BAR:
        // The copy stops after sys_msg_type, so the rest of the game's record need not be
        // readable.
        if (param.progress_bar == nullptr ||
            !Core::CopyFromGuest(&bar, param.progress_bar,
                                 offsetof(OrbisSaveDataDialogProgressBarParam, sys_msg_type) +
                                     sizeof(s32))) {
            return {};
        }
        break;
    // LIST needs no record of its own. A mode without a case also passes here and is drawn as an
    // unknown mode.
    default:
        break;
    }
    std::optional<bool> enable_back;
    if (param.option != nullptr) {
        OrbisSaveDataDialogOptionParam option;
        if (!Core::ReadGuestRecord(param.option, option)) {
            return {};
        }
        // The optional keeps three cases apart: no option record, back allowed (a zero field) and
        // back refused. SystemMessageOf and DrawList each choose their own default for the first.
        enable_back = option.back == 0;
    }
    std::optional<OrbisSaveDataDialogNewItem> new_item;
    // A new item is read for save dialogs only; in other types the pointer is ignored, so a bad
    // one there does not refuse the dialog.
    if (param.disp_type == DialogType::SAVE && items.new_item != nullptr) {
        if (!Core::ReadGuestRecord(items.new_item, new_item.emplace())) {
            return {};
        }
    }
    std::vector<OrbisSaveDataDirName> names;
    if (items.dir_name != nullptr) {
        if (items.dir_name_num > MaxListedNames) {
            LOG_WARNING(Lib_SaveDataDialog, "{} directory names listed; the first {} are shown",
                        items.dir_name_num, MaxListedNames);
        }
        // Capping the count bounds both the allocation and the guest read: a count of 2000 reads
        // 1024 records, and 0 gives an empty list.
        names.resize(std::min(items.dir_name_num, MaxListedNames));
        if (!Core::CopyFromGuest(names.data(), items.dir_name,
                                 names.size() * sizeof(OrbisSaveDataDirName))) {
            return {};
        }
    }

    SaveDialogState s;
    s.mode = param.mode;
    s.type = param.disp_type;
    s.user_data = param.user_data;
    s.enable_back = enable_back;
    s.user_id = items.user_id;
    s.title_id = ChooseSaveTitle();
    // The game may name another title's saves. If it passes a title ID that cannot be used as a
    // folder name the dialog is refused, rather than falling back to the default title.
    if (items.title_id != nullptr) {
        const auto title = ReadFolderName(items.title_id, kTitleIdBytes);
        if (!title) {
            return {};
        }
        s.title_id = *title;
    }
    for (const auto& record : names) {
        // A record may fill its whole array without a NUL, so the length is bounded by the array
        // size.
        const std::string name{record.data, strnlen(record.data, sizeof(record.data))};
        if (name.empty()) {
            continue;
        }
        // The name becomes part of a path in ReadSave, so it has to pass as a folder name first. A
        // bad name costs only its own entry, and the rest of the list is still shown.
        if (!IsUsableFolderName(name)) {
            LOG_WARNING(Lib_SaveDataDialog, "directory name \"{}\" is no folder name; skipped",
                        name);
            continue;
        }
        if (auto item = ReadSave(s.user_id, s.title_id, name)) {
            s.save_list.push_back(std::move(*item));
        }
    }
    if (new_item) {
        s.new_item = ReadNewItem(*new_item);
    }
    // The focus is a variant: a directory name when the game asks for one, otherwise the raw
    // position number. DrawList tells them apart by the type held, and a missing name pointer
    // leaves the field's default.
    if (items.focus_pos == static_cast<s32>(FocusPos::DIRNAME)) {
        if (items.focus_pos_dir_name != nullptr) {
            s.focus = DirNameText(items.focus_pos_dir_name);
        }
    } else {
        s.focus = items.focus_pos;
    }
    s.style = items.item_style;
    switch (param.mode) {
    case SaveDataDialogMode::USER_MSG:
        s.state = UserState{user.button_type, user.msg_type, CopyText(user.msg)};
        break;
    case SaveDataDialogMode::SYSTEM_MSG:
        s.state = SystemMessageOf(system.sys_msg_type, s.type, s.enable_back, system.value);
        break;
    case SaveDataDialogMode::ERROR_CODE: {
        const u32 code = static_cast<u32>(error.error_code);
        s.state = ErrorCodeState{code == 0x809F000F   ? std::string{"The data is corrupted."}
                                 : code == 0x809F0008 ? std::string{"There is not saved data."}
                                                      : fmt::format("An error has occurred. ({:X})",
                                                                    code)};
        break;
    }
    case SaveDataDialogMode::PROGRESS_BAR: {
        std::string msg;
        if (bar.msg != nullptr) {
            // Text from the game takes precedence over sys_msg_type. With neither a text nor a
            // known type the message stays empty and DrawProgressBar draws the bar alone.
            msg = CopyText(bar.msg);
        } else if (bar.sys_msg_type == 2) {
            msg = "Restoring saved data...";
        } else if (bar.sys_msg_type == 1) {
            msg = s.type == DialogType::SAVE   ? "Saving..."
                  : s.type == DialogType::LOAD ? "Loading..."
                  : s.type == DialogType::DELETE ? "Deleting..."
                                                 : "";
        }
        s.state = ProgressBarState{std::move(msg), 0};
        break;
    }
    default:
        break;
    }
    fault = Fault::None;
    return s;
}

// The release store pairs with the acquire loads in Draw and Finish. Passing null turns the
// notifications off.
void SetMouseNotifier(MouseNotifier notifier) {
    g_mouse_notifier.store(notifier, std::memory_order_release);
}

SaveDialogUi::~SaveDialogUi() {
    // Finish and Unbind lock the same mutex again on this thread, as do the library functions that
    // call them with the lock held, so the mutex has to be recursive.
    std::scoped_lock lock{mutex};
    if (status != nullptr && status->load() == Status::RUNNING) {
        Finish(0, 0);
    }
    Unbind();
}

// The window only borrows the three objects; they must stay alive until Unbind. The pointers are
// set before RUNNING is published, since a running status tells Draw that a dialog is there.
// Setting first_frame makes the next Draw choose the initial focus.
void SaveDialogUi::Bind(SaveDialogState* new_state, DialogStatus* new_status,
                        SaveDialogResult* new_result) {
    std::scoped_lock lock{mutex};
    state = new_state;
    status = new_status;
    result = new_result;
    status->store(Status::RUNNING, std::memory_order_release);
    first_frame = true;
    ImGui::Layer::AddLayer(this);
}

// Only the pointers are cleared: the status word and the layer list are left alone, so a running
// dialog has to go through Finish first. A Draw that arrives afterwards sees null and returns.
void SaveDialogUi::Unbind() {
    std::scoped_lock lock{mutex};
    state = nullptr;
    status = nullptr;
    result = nullptr;
}

// Records the answer, publishes FINISHED and takes the window off the layer list. An answer of 0
// means a button or entry was chosen and 1 means the player went back. The pointers stay set
// because Draw may be the caller and still be using them.
void SaveDialogUi::Finish(s32 button_id, s32 answer) {
    std::scoped_lock lock{mutex};
    if (g_mouse_released.exchange(false)) {
        if (const MouseNotifier notify = g_mouse_notifier.load(std::memory_order_acquire)) {
            notify(false);
        }
    }
    if (result != nullptr) {
        result->mode = state != nullptr ? state->mode : SaveDataDialogMode::INVALID;
        result->result = answer;
        result->button_id = button_id;
        result->user_data = state != nullptr ? state->user_data : 0;
        // Message dialogs concern one save, so the first listed one is reported. In LIST mode the
        // name is left alone, because DrawItem or the back handling has already set it.
        if (state != nullptr && state->mode != SaveDataDialogMode::LIST &&
            !state->save_list.empty()) {
            result->dir_name = state->save_list.front().dir_name;
        }
    }
    if (status != nullptr) {
        // The status is stored after the result is filled, with release order. A game thread that
        // reads FINISHED with acquire order therefore finds the complete answer.
        status->store(Status::FINISHED, std::memory_order_release);
    }
    ImGui::Layer::RemoveLayer(this);
}

void SaveDialogUi::Draw() {
    std::scoped_lock lock{mutex};
    // A frame may still arrive after the dialog was closed from a game thread; it finds null
    // pointers or another status and draws nothing.
    if (status == nullptr || status->load(std::memory_order_acquire) != Status::RUNNING ||
        state == nullptr) {
        return;
    }
    if (!g_mouse_released.exchange(true)) {
        if (const MouseNotifier notify = g_mouse_notifier.load(std::memory_order_acquire)) {
            notify(true);
        }
    }
    const ImGuiIO& io = ImGui::GetIO();
    const float w = io.DisplaySize.x;
    const float h = io.DisplaySize.y;
    // Scale against a screen 1080 pixels high, so 2160 gives 2.0. The card background and key
    // hints use it; the window size below is in plain pixels.
    const float s = h / 1080.0f;
    // The list shrinks with the display: 1920x1080 gives the full 1300x820, while 1280x720 gives
    // 1080x620.
    const ImVec2 window_size = state->mode == SaveDataDialogMode::LIST
                                   ? ImVec2{std::min(1300.0f, w - 200.0f), std::min(820.0f, h - 100.0f)}
                                   : ImVec2{std::min(780.0f, w), std::min(400.0f, h)};

    ImDrawList* background = ImGui::GetBackgroundDrawList();
    // Two stacked gradients dim the screen, strongest at the top and bottom edges (alpha 215) and
    // weakest at the middle, where both meet at 130.
    background->AddRectFilledMultiColor({0, 0}, {w, h / 2}, Rgba(0, 0, 0, 215), Rgba(0, 0, 0, 215),
                                        Rgba(0, 0, 0, 130), Rgba(0, 0, 0, 130));
    background->AddRectFilledMultiColor({0, h / 2}, {w, h}, Rgba(0, 0, 0, 130), Rgba(0, 0, 0, 130),
                                        Rgba(0, 0, 0, 215), Rgba(0, 0, 0, 215));

    ImFont* font = ImGui::Core::overlay_font != nullptr ? ImGui::Core::overlay_font
                                                         : ImGui::GetDefaultFont();
    ImGui::PushFont(font);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {36.0f, 30.0f});
    constexpr std::pair<ImGuiCol, ImU32> Colours[] = {
        {ImGuiCol_Text, 0xFFECECEC},
        {ImGuiCol_WindowBg, 0},
        {ImGuiCol_ChildBg, 0},
        {ImGuiCol_Border, 0xC8E1E1E1},
        {ImGuiCol_Separator, 0xA06E6E6E},
        {ImGuiCol_Button, 0xE60C0C0C},
        {ImGuiCol_ButtonHovered, 0x3C18B6F4},
        {ImGuiCol_ButtonActive, 0x6E18B6F4},
        {ImGuiCol_NavHighlight, 0xFF18B6F4},
        {ImGuiCol_ScrollbarBg, 0},
        {ImGuiCol_ScrollbarGrab, 0xC8787878},
        {ImGuiCol_ScrollbarGrabHovered, 0xFF18B6F4},
        {ImGuiCol_ScrollbarGrabActive, 0xFF18B6F4},
    };
    for (const auto& [index, colour] : Colours) {
        ImGui::PushStyleColor(index, colour);
    }

    ImGui::SetNextWindowPos({w / 2, h / 2}, ImGuiCond_Always, {0.5f, 0.5f});
    ImGui::SetNextWindowSize(window_size, ImGuiCond_Always);
    ImGui::SetNextWindowCollapsed(false, ImGuiCond_Always);
    // Focus is claimed again whenever ImGui's navigation is inactive, so keyboard and pad input
    // keep reaching the dialog after something else took the focus.
    if (first_frame || !io.NavActive) {
        ImGui::SetNextWindowFocus();
    }
    constexpr ImGuiWindowFlags Flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoScrollbar |
                                       ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_NoSavedSettings;
    // The flags are 1 + 2 + 8 + 32 + 256; the build stops if the set, or ImGui's value for one of
    // them, changes.
    static_assert(Flags == 299);
    if (ImGui::Begin("Save Data Dialog##SaveDataDialog", nullptr, Flags)) {
        const ImVec2 pos = ImGui::GetWindowPos();
        const ImVec2 size = ImGui::GetWindowSize();
        ImGui::DrawCardBackground(ImGui::GetWindowDrawList(), pos, {pos.x + size.x, pos.y + size.y},
                                  s);
        // SetWindowFontScale replaces the scale and does not multiply it. Each step sets its own
        // value, and 0.85 is the body's scale, which DrawItem restores when it is done.
        ImGui::SetWindowFontScale(0.595f);
        ImGui::TextColored(ImColor{0xFF969696}, "VANTOR EMBERLIN");
        ImGui::SetWindowFontScale(1.615f);
        const char* heading = state->type == DialogType::SAVE   ? "SAVE GAME"
                              : state->type == DialogType::LOAD ? "LOAD GAME"
                                                                : "DELETE SAVE";
        const ImVec2 at = ImGui::GetCursorScreenPos();
        // Four faint copies shifted by 4% of the font size, at least one pixel, form a glow behind
        // the heading. Drawing through the draw list doesn't advance the cursor, so the Dummy
        // below reserves the room.
        const float o = std::max(0.04f * ImGui::GetFontSize(), 1.0f);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        for (const ImVec2 d : {ImVec2{-o, 0}, ImVec2{o, 0}, ImVec2{0, -o}, ImVec2{0, o}}) {
            dl->AddText({at.x + d.x, at.y + d.y}, 0x1618B6F4, heading);
        }
        dl->AddText(at, 0xFF18B6F4, heading);
        ImGui::Dummy(ImGui::CalcTextSize(heading));
        ImGui::SetWindowFontScale(0.85f);
        ImGui::Spacing();
        ImGui::BeginGroup();
        switch (state->mode) {
        case SaveDataDialogMode::LIST:
            DrawList();
            break;
        case SaveDataDialogMode::USER_MSG:
        case SaveDataDialogMode::SYSTEM_MSG:
        case SaveDataDialogMode::ERROR_CODE:
        case SaveDataDialogMode::PROGRESS_BAR:
            DrawMessage();
            break;
        default:
            ImGui::TextColored({1, 0, 0, 1}, "!!!Unknown dialog mode!!!");
            break;
        }
        ImGui::EndGroup();
    }
    // ImGui requires End whatever Begin returned, and the pops below must match the pushes: one
    // for each entry of Colours, four style variables and one font.
    ImGui::End();
    ImGui::PopStyleColor(static_cast<int>(std::size(Colours)));
    ImGui::PopStyleVar(4);
    ImGui::PopFont();
    // Cleared only after the body is drawn, because the list and the message buttons read it to
    // place the initial focus.
    first_frame = false;

    // A dialog answered during this frame is cleaned up here and not in Finish: until now the
    // drawing functions held references into the state, such as the entry that was clicked.
    if (status != nullptr && status->load(std::memory_order_acquire) == Status::FINISHED) {
        *state = SaveDialogState{};
        Unbind();
    }
}

void SaveDialogUi::DrawList() {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // 53 pixels below the list are kept for the separator, the hints and the BACK button.
    // NavFlattened lets navigation pass between the scrolling list and that button.
    ImGui::BeginChild("##ScrollingRegion", {avail.x, avail.y - 53.0f}, false,
                      ImGuiWindowFlags_NavFlattened);
    const bool has_new = state->new_item.has_value();
    const int count = static_cast<int>(state->save_list.size()) + (has_new ? 1 : 0);
    // The entry the first frame selects; -1 for none.
    int selected = -1;
    if (first_frame) {
        const auto& saves = state->save_list;
        // The new item, when there is one, is drawn as entry 0 and shifts the saves by one: a
        // match at saves[2] is entry 3. A name that matches nothing leaves selected at -1 and the
        // focus alone.
        const int base = has_new ? 1 : 0;
        if (const auto* name = std::get_if<std::string>(&state->focus)) {
            if (name->empty()) {
                selected = 0;
            } else {
                for (size_t i = 0; i < saves.size(); ++i) {
                    if (saves[i].dir_name == *name) {
                        selected = base + static_cast<int>(i);
                        break;
                    }
                }
            }
        } else if (const auto* pos = std::get_if<s32>(&state->focus)) {
            if (*pos == 0 || *pos == 2) {
                selected = 0;
            } else if (*pos == 1 || *pos == 3) {
                // Without any entries this gives -1, so nothing is focused.
                selected = count - 1;
            } else if (saves.empty()) {
                selected = 0;
            } else {
                size_t best = 0;
                for (size_t i = 1; i < saves.size(); ++i) {
                    // Position 5 looks for the oldest save, any other value left here for the
                    // newest. Ties differ: with write times 30, 10, 10 the oldest search ends on
                    // the last entry because of "<=", while for 10, 30, 30 the newest search keeps
                    // the first 30.
                    const bool better = *pos == 5 ? saves[i].last_write <= saves[best].last_write
                                                  : saves[i].last_write > saves[best].last_write;
                    if (better) {
                        best = i;
                    }
                }
                selected = base + static_cast<int>(best);
            }
        }
    }
    int index = 0;
    const auto draw = [&](const SaveDialogState::Item& item) {
        DrawItem(index, item);
        // FocusLastItem and SetScrollHereY act on the item drawn last, so they must directly
        // follow DrawItem. The index counts in drawing order and also serves as the entry's ImGui
        // ID.
        if (index == selected) {
            FocusLastItem();
            ImGui::SetScrollHereY();
        }
        ++index;
    };
    if (has_new) {
        draw(*state->new_item);
    }
    for (const auto& item : state->save_list) {
        if (status->load(std::memory_order_acquire) != Status::RUNNING) {
            break; // an entry was chosen
        }
        draw(item);
    }
    ImGui::EndChild();
    ImGui::Separator();

    const float s = ImGui::GetIO().DisplaySize.y / 1080.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImFont* font = ImGui::GetFont();
    const float label_size = 0.8f * ImGui::GetFontSize();
    const float key_size = 0.8f * label_size;
    ImVec2 origin = ImGui::GetCursorScreenPos();
    origin.y += 8.0f;
    // Draws a key name in a box with its label beside it and returns the label's right edge, from
    // which the next hint is placed.
    const auto hint = [&](ImVec2 at, const char* key, const char* label) {
        const ImVec2 key_text = font->CalcTextSizeA(key_size, FLT_MAX, 0.0f, key);
        const ImVec2 box_max{at.x + key_text.x + 14.0f * s, at.y + label_size + 4.0f * s};
        dl->AddRect(at, box_max, 0xCCEEEEEE, 3.0f * s, 0, std::max(s, 1.0f));
        dl->AddText(font, key_size,
                    {at.x + 7.0f * s, at.y + (box_max.y - at.y - key_text.y) / 2.0f}, 0xFFEEEEEE,
                    key);
        const ImVec2 label_at{box_max.x + 8.0f * s, at.y + 2.0f * s};
        dl->AddText(font, label_size, label_at, 0xFF969696, label);
        return label_at.x + font->CalcTextSizeA(label_size, FLT_MAX, 0.0f, label).x;
    };
    const float end = hint(origin, "LMB", "Select");
    const bool back_allowed = state->enable_back.value_or(true);
    if (back_allowed) {
        hint({end + 28.0f * s, origin.y}, "ESC", "Back");
    }
    // If an entry was chosen earlier in this frame the dialog is already finished, and a back
    // press must not overwrite that answer. Without permission to go back there is neither a key
    // nor a button for it.
    if (!back_allowed || status->load(std::memory_order_acquire) != Status::RUNNING) {
        return;
    }
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) ||
        ImGui::IsKeyPressed(ScancodeE, false)) {
        // Going back reports no save. The name is cleared here because Finish leaves it alone in
        // LIST mode.
        result->dir_name.clear();
        Finish(0, 1);
        return;
    }
    const float width = std::max(100.0f, ImGui::CalcTextSize("BACK").x) + 14.0f;
    // Moves the cursor so that the button ends at the right edge of the remaining width.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - width);
    if (ImGui::Button("BACK", {width, 45.0f})) {
        result->dir_name.clear();
        Finish(0, 1);
    }
    if (FaceRightPressed()) {
        FocusLastItem();
    }
}

// Draws one entry and, if it is clickable, handles its choice. The caller must have the dialog
// bound, since a choice writes to the result and the layout reads the state's style.
void SaveDialogUi::DrawItem(int index, const SaveDialogState::Item& item, bool clickable) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float a = ImGui::GetContentRegionAvail().x;
    const ImRect r{p, {p.x + a, p.y + 89.0f}};
    const ImGuiID id = window->GetID(index);
    ImGui::ItemSize({a - 8.0f, 91.0f});
    // An entry that cannot be chosen takes no part in navigation.
    if (!ImGui::ItemAdd(r, clickable ? id : 0)) {
        return;
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImRect card{{p.x + 8.0f, p.y + 2.0f}, {p.x + a - 8.0f, p.y + 87.0f}};
    dl->AddRectFilled(card.Min, card.Max, 0xEB201E1E);
    bool hovered = false;
    if (clickable) {
        bool held = false;
        if (ImGui::ButtonBehavior(r, id, &hovered, &held)) {
            // Name and parameters go in before Finish, which publishes the result as ready. For
            // the new item both are still at their defaults.
            result->dir_name = item.dir_name;
            result->param = item.param;
            Finish(0, 0);
        }
        ImGui::RenderNavHighlight(r, id);
    }

    const ImVec2 q = card.Min;
    if (ImTextureID texture = item.icon.GetTexture()) {
        dl->AddImage(texture, q, {q.x + 152.0f, q.y + 85.0f});
    } else {
        dl->AddRectFilled(q, {q.x + 152.0f, q.y + 85.0f}, ImColor{0.7f, 0.7f, 0.7f, 0.7f});
    }
    const float x = q.x + 157.0f;
    float d = 2.0f;
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    ImFont* font = ImGui::GetFont();
    // The lambda captures d by reference, so advancing d moves the next text line down.
    const auto put = [&](float at_x, const std::string& t, ImU32 colour) {
        dl->AddText(font, ImGui::GetFontSize(), {at_x, q.y + d}, colour, t.c_str());
    };
    if (!item.title.empty()) {
        ImGui::SetWindowFontScale(0.9775f);
        put(x, item.title, text);
        d += 0.95f * ImGui::GetFontSize();
    }
    ImGui::SetWindowFontScale(0.68f);
    const float f = ImGui::GetFontSize();
    if (item.corrupted) {
        d -= 0.285f * f;
        // The sine's magnitude times 38.25 pulses between 0 and 38, so red reaches at most 216 +
        // 38 = 254 and stays within a byte.
        const int v = static_cast<int>(
            std::abs(std::sin(static_cast<float>(ImGui::GetTime())) * 0.15f * 255.0f));
        put(x, "Corrupted", Rgba(216 + v, v, v, 255));
        d += 0.76f * f;
    }
    // Style 1 puts the subtitle above the date and size, style 0 below them; with any other style
    // it is not shown.
    if (state->style == 1 && !item.subtitle.empty()) {
        put(x, item.subtitle, text);
        d += 0.95f * f;
    }
    float size_x = x;
    if (!item.date.empty()) {
        put(x, item.date, text);
        size_x = x + ImGui::CalcTextSize(item.date.c_str()).x + 15.0f;
    }
    put(size_x, item.size, text);
    if (state->style == 0 && !item.subtitle.empty()) {
        d += 0.95f * f;
        put(x, item.subtitle, text);
    }
    ImGui::SetWindowFontScale(0.85f);

    const bool highlighted = (clickable && hovered) || GImGui->NavId == id;
    // The level moves towards 1 or 0 and takes 0.12 seconds for the full way, whatever the frame
    // rate: at 60 frames a second each step is about 0.139. The smoothstep curve below eases both
    // ends, turning 0.25 into about 0.156.
    float& level = Highlights()[id];
    const float step = ImGui::GetIO().DeltaTime / 0.12f;
    level = std::clamp(level + (highlighted ? step : -step), 0.0f, 1.0f);
    const float e = level * level * (3.0f - 2.0f * level);
    if (e > 0.0f) {
        const ImU32 accent = ImGui::AccentColor & 0x00FFFFFF;
        const auto alpha = [](float v) {
            return static_cast<ImU32>(std::min(1.0f, v) * 255.0f) << 24;
        };
        dl->AddRectFilledMultiColor(card.Min, card.Max, accent | alpha(0.3f * e), accent,
                                    accent, accent | alpha(0.3f * e));
        // The accent bar at the left edge grows outwards from the card's middle: at half strength
        // it covers 42.5 of the 85 pixels.
        const float bar = e * card.GetHeight();
        const float mid = (card.Min.y + card.Max.y) / 2.0f;
        dl->AddRectFilled({card.Min.x, mid - bar / 2}, {card.Min.x + 4.0f, mid + bar / 2},
                          ImGui::AccentColor);
        dl->AddRect(card.Min, card.Max, accent | alpha(0.8f * e), 0.0f, 0, 1.5f);
    }
}

void SaveDialogUi::DrawMessage() {
    // The save the message is about is shown above it, unclickable: the first listed one, or else
    // the new item. Finish reports the same first save as the result's name.
    if (!state->save_list.empty()) {
        DrawItem(0, state->save_list.front(), false);
    } else if (state->new_item) {
        DrawItem(0, *state->new_item, false);
    }
    // Picks the drawing function by the variant's content. A button may call Finish in there, but
    // the state is reset only at the end of Draw, so the reference stays valid throughout the
    // visit.
    std::visit(
        [this](const auto& mode) {
            using T = std::decay_t<decltype(mode)>;
            if constexpr (std::is_same_v<T, SaveDialogState::UserState>) {
                DrawUser(mode);
            } else if constexpr (std::is_same_v<T, SaveDialogState::SystemState>) {
                DrawSystemMessage(mode);
            } else if constexpr (std::is_same_v<T, SaveDialogState::ErrorCodeState>) {
                DrawErrorCode();
            } else if constexpr (std::is_same_v<T, SaveDialogState::ProgressBarState>) {
                DrawProgressBar(mode);
            }
        },
        state->state);
}

namespace {

// height_cut is the strip kept free at the bottom for buttons; the text is centred in what
// remains.
void CenteredMessage(const std::string& msg, float height_cut) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    MsgDialog::DrawCenteredText(msg.c_str(), msg.c_str() + msg.size(),
                                {avail.x, avail.y - height_cut});
}

// Each button is 160 wide, so 80 per button is half the row. In a window of 780x400 two buttons
// start at x = 390 - 160 = 230 and y = 346; the gap between them is not counted.
void PlaceButtons(int n) {
    const ImVec2 size = ImGui::GetWindowSize();
    ImGui::SetCursorPos({size.x / 2.0f - 80.0f * static_cast<float>(n), size.y - 54.0f});
}

const ImVec2 ButtonSize{160.0f, 44.0f};

} // namespace

void SaveDialogUi::DrawUser(const SaveDialogState::UserState& user) {
    if (user.msg_type == 1) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4{1, 0, 0, 1});
    }
    // Button type 2 has no buttons, so its message gets the full height. The player cannot answer
    // such a dialog, and it runs until the game closes it.
    CenteredMessage(user.msg, user.button_type == 2 ? 0.0f : 59.0f);
    if (user.msg_type == 1) {
        ImGui::PopStyleColor();
    }
    if (user.button_type == 2) {
        return;
    }
    const bool two = user.button_type == 1 || user.button_type == 3;
    PlaceButtons(two ? 2 : 1);
    ImGui::BeginGroup();
    if (user.button_type == 1) {
        if (ImGui::Button("Yes", ButtonSize)) {
            Finish(1, 0);
        }
        ImGui::SameLine();
        if (ImGui::Button("No", ButtonSize)) {
            // "No" is its own button, 2, under the newer rule or for the listed titles; otherwise
            // it is reported as going back.
            if (NewAnswerRule() || TitleIdRule()) {
                Finish(2, 0);
            } else {
                Finish(0, 1);
            }
        }
        // The focus starts on "No", the button drawn last, so an immediate confirm press does not
        // accept. For "OK" with "Cancel" it starts on "OK" instead.
        if (first_frame || FaceRightPressed()) {
            FocusLastItem();
        }
    } else if (user.button_type == 0) {
        if (ImGui::Button("OK", ButtonSize)) {
            NewAnswerRule() ? Finish(1, 0) : Finish(0, 1);
        }
        if (first_frame) {
            FocusLastItem();
        }
    } else {
        // Type 3, and any type without a case of its own, always reports button 1 here;
        // NewAnswerRule is not asked.
        if (ImGui::Button("OK", ButtonSize)) {
            Finish(1, 0);
        }
        if (first_frame) {
            FocusLastItem();
        }
        if (user.button_type == 3) {
            ImGui::SameLine();
            if (ImGui::Button("Cancel", ButtonSize)) {
                Finish(0, 1);
            }
            if (FaceRightPressed()) {
                FocusLastItem();
            }
        }
    }
    ImGui::EndGroup();
}

void SaveDialogUi::DrawSystemMessage(const SaveDialogState::SystemState& system) {
    CenteredMessage(system.msg, 59.0f);
    const int n = (system.fewer_buttons ? 0 : 1) + ((system.yes_no || system.cancel) ? 1 : 0);
    PlaceButtons(n);
    ImGui::BeginGroup();
    // Read before the buttons are drawn and applied after them, so the focus lands on the last one
    // present: "No", "Cancel" or a lone "OK".
    const bool refocus = first_frame || FaceRightPressed();
    if (ImGui::Button(system.yes_no ? "Yes" : "OK", ButtonSize)) {
        if (system.legacy_ok && !NewAnswerRule()) {
            Finish(0, 1);
        } else {
            Finish(1, 0);
        }
    }
    if (system.yes_no) {
        ImGui::SameLine();
        if (ImGui::Button("No", ButtonSize)) {
            if (NewAnswerRule() || TitleIdRule()) {
                Finish(2, 0);
            } else {
                Finish(0, 1);
            }
        }
    } else if (system.cancel) {
        ImGui::SameLine();
        if (ImGui::Button("Cancel", ButtonSize)) {
            Finish(0, 1);
        }
    }
    if (refocus) {
        FocusLastItem();
    }
    ImGui::EndGroup();
}

void SaveDialogUi::DrawErrorCode() {
    // The std::get cannot miss, because DrawMessage calls this only while the variant holds an
    // ErrorCodeState.
    CenteredMessage(std::get<SaveDialogState::ErrorCodeState>(state->state).msg, 59.0f);
    const ImVec2 size = ImGui::GetWindowSize();
    ImGui::SetCursorPos({size.x / 2.0f - 80.0f, size.y - 54.0f});
    if (ImGui::Button("OK", ButtonSize)) {
        NewAnswerRule() ? Finish(1, 0) : Finish(0, 1);
    }
    if (first_frame) {
        FocusLastItem();
    }
}

// There are no buttons here; the dialog runs until the game closes or terminates it.
void SaveDialogUi::DrawProgressBar(const SaveDialogState::ProgressBarState& bar) {
    if (!bar.msg.empty()) {
        CenteredMessage(bar.msg, 59.0f);
    }
    const ImVec2 size = ImGui::GetWindowSize();
    ImGui::SetCursorPos({0.099999994f * size.x, size.y - 54.0f});
    // atomic_ref needs a mutable reference, hence the const_cast; the state object itself is not
    // const and the value is only read. The game's rate is a percentage, so 45 gives a fraction of
    // 0.45.
    const u32 progress =
        std::atomic_ref<u32>{const_cast<u32&>(bar.progress)}.load(std::memory_order_relaxed);
    ImGui::ProgressBar(static_cast<float>(progress) / 100.0f, {0.8f * size.x, 44.0f});
}

} // namespace Libraries::SaveData::Dialog
