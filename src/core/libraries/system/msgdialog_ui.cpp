// The message dialog's state, read from the game's records through checked copies, and its
// layer: a centred 500 x 300 window (smaller on a smaller display) with the mode's body.

#include "core/libraries/system/msgdialog_ui.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <imgui.h>
#include <imgui_internal.h>
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "imgui/overlay_style.h"

namespace Libraries::MsgDialog {

using CommonDialog::Status;

namespace {

/// The longest text a dialog copies from the game.
constexpr u64 MaxTextLength = 16 * 1024;

const ImVec2 ButtonSize{100.0f, 30.0f};

// An empty optional means a null or faulting pointer, while an empty string is a valid text, so
// callers must test the optional and not the length. FromGuest reports the former as BadPointer.
std::optional<std::string> CopyText(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    auto copy = Core::CopyGuestString(text, MaxTextLength);
    if (copy.status == Core::GuestStringStatus::Fault) {
        return std::nullopt;
    }
    return std::move(copy.text); // a text over the limit is cut there
}

std::atomic<DialogNotifier> g_notifier{nullptr};

// Loads the pointer once, so a SetDialogNotifier(nullptr) on another thread cannot clear it
// between the test and the call. OpenLocked and FinishLocked call this with the dialog's mutex
// held; a notifier that locks the same dialog would deadlock.
void Notify(bool opened) {
    if (const DialogNotifier notifier = g_notifier.load(std::memory_order_acquire)) {
        notifier(opened);
    }
}

bool FaceRightPressed() {
    return ImGui::IsNavInputTest(ImGuiNavInput_Cancel, ImGuiInputReadMode_Repeat);
}

} // namespace

// The row holds the second button's answer only, since DrawUser answers the first with result 0,
// button 1 for every type. For YESNO the second gives result 0, button 2 (No is an answer too);
// for OK_CANCEL it gives result 1, button 0 (a cancellation).
ButtonLayout GetButtonLayout(ButtonType type) {
    switch (type) {
    case ButtonType::OK:
        return {1, "OK", nullptr, 0, 0, false};
    case ButtonType::YESNO:
        return {2, "Yes", "No", 0, 2, false};
    case ButtonType::OK_CANCEL:
        return {2, "OK", "Cancel", 1, 0, false};
    case ButtonType::WAIT:
        return {1, "Wait", nullptr, 0, 0, false};
    case ButtonType::WAIT_CANCEL:
        return {2, "Wait", "Cancel", 1, 0, false};
    case ButtonType::YESNO_FOCUS_NO:
        return {2, "Yes", "No", 0, 2, true};
    case ButtonType::OK_CANCEL_FOCUS_CANCEL:
        return {2, "OK", "Cancel", 1, 0, true};
    case ButtonType::TWO_BUTTONS:
        // The labels come from the game: DrawUser must put btn_param1 and btn_param2 in place of
        // the nulls before ImGui reads them.
        return {2, nullptr, nullptr, 0, 2, true};
    default:
        // NONE lands here, and so does 4, which FromGuest admits although the enum has no name for
        // it; count 0 makes DrawUser draw no button.
        return {0, nullptr, nullptr, 0, 0, false};
    }
}

const char* SystemMessageText(SystemMessageType type) {
    switch (static_cast<u32>(type)) {
    case 0:
        return "No product available in the store.";
    case 1:
        return "PSN chat restriction.";
    case 2:
        return "User-generated Media restriction";
    case 4:
        return "Camera not connected.";
    case 5:
        return "Warning: profile picture and name are not set";
    default:
        return "";
    }
}

MsgDialogState::MsgDialogState(UserState user)
    : mode{MsgDialogMode::USER_MSG}, state{std::move(user)} {}
MsgDialogState::MsgDialogState(ProgressState progress)
    : mode{MsgDialogMode::PROGRESS_BAR}, state{std::move(progress)} {}
MsgDialogState::MsgDialogState(SystemState system)
    : mode{MsgDialogMode::SYSTEM_MSG}, state{system} {}

MsgDialogState MsgDialogState::FromGuest(const MsgDialogParam* param, ParamFault& fault) {
    // Set first, so the early returns for a null or unreadable record or text already carry the
    // right reason; other refusals overwrite it, and each success sets None just before returning.
    // A refused state holds monostate, on which Get throws, so callers must look at the fault
    // first.
    fault = ParamFault::BadPointer;
    MsgDialogParam record;
    if (param == nullptr || !Core::ReadGuestRecord(param, record)) {
        return {};
    }
    if (record.size != MsgDialogParamSize || record.base_param.size != BaseParamSize) {
        fault = ParamFault::BadSize;
        return {};
    }
    switch (record.mode) {
    case MsgDialogMode::USER_MSG: {
        UserMessageParam user;
        if (record.user_msg_param == nullptr ||
            !Core::ReadGuestRecord(record.user_msg_param, user)) {
            return {};
        }
        if (static_cast<u32>(user.button_type) > MaxButtonType) {
            fault = ParamFault::BadIndex;
            return {};
        }
        UserState out{.type = user.button_type};
        auto msg = CopyText(user.msg);
        if (!msg) {
            return {};
        }
        out.msg = std::move(*msg);
        if (user.button_type == ButtonType::TWO_BUTTONS) {
            ButtonsParam buttons;
            if (user.buttons_param == nullptr ||
                !Core::ReadGuestRecord(user.buttons_param, buttons)) {
                return {};
            }
            auto label1 = CopyText(buttons.msg1);
            auto label2 = CopyText(buttons.msg2);
            if (!label1 || !label2) {
                return {};
            }
            out.btn_param1 = std::move(*label1);
            out.btn_param2 = std::move(*label2);
        }
        fault = ParamFault::None;
        return MsgDialogState{std::move(out)};
    }
    case MsgDialogMode::PROGRESS_BAR: {
        ProgressBarParam bar;
        if (record.prog_bar_param == nullptr ||
            !Core::ReadGuestRecord(record.prog_bar_param, bar)) {
            return {};
        }
        auto msg = CopyText(bar.msg);
        if (!msg) {
            return {};
        }
        fault = ParamFault::None;
        return MsgDialogState{ProgressState{.type = bar.bar_type, .msg = std::move(*msg)}};
    }
    case MsgDialogMode::SYSTEM_MSG: {
        // Copies only the leading 4 bytes, so a record whose reserved tail is unreadable is still
        // accepted. The number is checked as a plain u32 and cast afterwards.
        u32 type = 0;
        if (record.sys_msg_param == nullptr ||
            !Core::CopyFromGuest(&type, record.sys_msg_param, sizeof(type))) {
            return {};
        }
        if (type > MaxSystemMessageType) {
            fault = ParamFault::BadIndex;
            return {};
        }
        fault = ParamFault::None;
        return MsgDialogState{SystemState{static_cast<SystemMessageType>(type)}};
    }
    default:
        LOG_ERROR(Lib_MsgDlg, "Unknown dialog mode {}", static_cast<u32>(record.mode));
        fault = ParamFault::BadMode;
        return {};
    }
}

void SetDialogNotifier(DialogNotifier notifier) {
    g_notifier.store(notifier, std::memory_order_release);
}

MsgDialogUi::~MsgDialogUi() {
    Finish(0, 0);
}

// The three objects stay the caller's and must outlive the dialog. new_state and new_status must
// not be null, as they are used unchecked; new_result may be, and then no answer is written.
// text_fit is kept from the last dialog, which works because DrawCenteredText compares the text
// itself.
void MsgDialogUi::OpenLocked(MsgDialogState* new_state, DialogStatus* new_status,
                             MsgDialogResult* new_result) {
    // Must come before the references are replaced, so the old dialog's result and status get the
    // answer and its closing notice precedes the new opening one.
    FinishLocked(0, 0);
    state = new_state;
    status = new_status;
    result = new_result;
    status->store(Status::RUNNING, std::memory_order_release);
    first_render = true;
    ImGui::Layer::AddLayer(this);
    Notify(true);
}

// Only the first finisher writes. If a button press takes the lock before a close call, it stores
// its answer and clears the references; the close then finds a null status and gets false.
bool MsgDialogUi::FinishLocked(s32 answer, u32 button) {
    if (status == nullptr) {
        return false;
    }
    const bool finished = status->load(std::memory_order_acquire) == Status::RUNNING;
    if (finished) {
        if (result != nullptr) {
            result->result = answer;
            result->button_id = button;
        }
        // Release after the plain writes to result: a thread that loads FINISHED with acquire is
        // sure to see the answer.
        status->store(Status::FINISHED, std::memory_order_release);
        Notify(false);
    }
    state = nullptr;
    status = nullptr;
    result = nullptr;
    ImGui::Layer::RemoveLayer(this);
    return finished;
}

// The lock is held for the whole frame and std::mutex is not recursive, so code called from here
// must use FinishLocked; Finish would deadlock.
void MsgDialogUi::Draw() {
    std::scoped_lock lock{mutex};
    if (status == nullptr || status->load(std::memory_order_acquire) != Status::RUNNING) {
        return;
    }
    // A button that finishes the dialog clears the references; the frame goes on from this.
    MsgDialogState* shown = state;
    if (ImGui::BeginDialogWindow("Message Dialog##MessageDialog", first_render)) {
        switch (shown->GetMode()) {
        case MsgDialogMode::USER_MSG:
            DrawUser(shown->Get<MsgDialogState::UserState>());
            break;
        case MsgDialogMode::PROGRESS_BAR:
            DrawProgressBar(shown->Get<MsgDialogState::ProgressState>());
            break;
        case MsgDialogMode::SYSTEM_MSG:
            DrawSystemMessage(shown->Get<MsgDialogState::SystemState>());
            break;
        }
    }
    ImGui::End();
    first_render = false;
}

void MsgDialogUi::DrawUser(MsgDialogState::UserState& user) {
    const ImVec2 size = ImGui::GetWindowSize();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    if (!user.msg.empty()) {
        DrawCenteredText(user.msg.c_str(), user.msg.c_str() + user.msg.size(),
                         {avail.x, avail.y - 45.0f}, &text_fit);
    }
    ButtonLayout layout = GetButtonLayout(user.type);
    if (user.type == ButtonType::TWO_BUTTONS) {
        layout.label1 = user.btn_param1.c_str();
        layout.label2 = user.btn_param2.c_str();
    }
    // Moving the focus every frame would undo the player's own navigation. A cancel press does not
    // answer the dialog here; it takes the focus back to the default button, for instance No with
    // YESNO_FOCUS_NO.
    const bool refocus = first_render || FaceRightPressed();
    // Half a button's width to the left per button: in a 500 wide window one button starts at 200,
    // two start at 150.
    ImGui::SetCursorPos({size.x / 2.0f - 50.0f * static_cast<float>(layout.count), size.y - 40.0f});
    ImGui::BeginGroup();
    // Drawn first, so the second button stands on the left: No, then Yes. The pushed ids 2 and 1
    // keep the buttons apart for ImGui when the game gives both the same label.
    if (layout.count == 2) {
        ImGui::PushID(2);
        if (ImGui::Button(layout.label2, ButtonSize)) {
            FinishLocked(layout.button2_result, layout.button2_id);
        }
        if (layout.focus_button2 && refocus) {
            ImGui::FocusLastItem();
        }
        ImGui::PopID();
        ImGui::SameLine();
    }
    if (layout.count >= 1) {
        ImGui::PushID(1);
        if (ImGui::Button(layout.label1, ButtonSize)) {
            FinishLocked(0, 1);
        }
        if (!layout.focus_button2 && refocus) {
            ImGui::FocusLastItem();
        }
        ImGui::PopID();
        ImGui::SameLine();
    }
    ImGui::EndGroup();
}

void MsgDialogUi::DrawProgressBar(MsgDialogState::ProgressState& bar) {
    const ImVec2 size = ImGui::GetWindowSize();
    DrawCenteredText(bar.msg.c_str(), nullptr, ImGui::GetContentRegionAvail(), &text_fit);
    ImGui::SetCursorPos({size.x * 0.1f, size.y - 40.0f});
    // In a 500 wide window the bar starts at 50 and is 400 wide, or 310 with Cancel beside it.
    // Without Cancel nothing drawn here can end the dialog.
    const float width = size.x * 0.8f - (bar.type == 1 ? 90.0f : 0.0f);
    ImGui::BeginGroup();
    ImGui::ProgressBar(static_cast<float>(bar.progress) / 100.0f, {width, 30.0f});
    if (bar.type == 1) {
        ImGui::SameLine();
        if (ImGui::Button("Cancel", ButtonSize)) {
            FinishLocked(1, 0);
        }
        if (first_render) {
            ImGui::FocusLastItem();
        }
    }
    ImGui::EndGroup();
}

void MsgDialogUi::DrawSystemMessage(const MsgDialogState::SystemState& system) {
    const ImVec2 size = ImGui::GetWindowSize();
    DrawCenteredText(SystemMessageText(system.type), nullptr, ImGui::GetContentRegionAvail(),
                     &text_fit);
    ImGui::SetCursorPos({size.x / 2.0f - 50.0f, size.y - 40.0f});
    if (ImGui::Button("OK", ButtonSize)) {
        FinishLocked(0, 1);
    }
    if (first_render) {
        ImGui::FocusLastItem();
    }
}

namespace {

/// Draws the text's glyphs as RenderTextWrapped does, or copies the quads the fit kept from
/// the last frame when nothing they depend on changed.
void DrawGlyphs(TextFit& fit, ImVec2 pos, const char* text, const char* text_end, float width) {
    ImDrawList* const dl = ImGui::GetWindowDrawList();
    const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
    const ImVec4 clip = dl->_CmdHeader.ClipRect;
    // Each value here shapes the kept quads: position, colour and wrap width directly, and the
    // clip rectangle because ImGui leaves out glyphs outside it. The texture must match because
    // copied quads join the current draw command, which has to have the font atlas bound. A
    // changed text or font has already cleared glyphs_valid in DrawCenteredText.
    const bool same = fit.glyphs_valid && fit.glyph_pos.x == pos.x && fit.glyph_pos.y == pos.y &&
                      fit.glyph_colour == colour && fit.glyph_width == width &&
                      fit.glyph_clip.x == clip.x && fit.glyph_clip.y == clip.y &&
                      fit.glyph_clip.z == clip.z && fit.glyph_clip.w == clip.w &&
                      dl->_CmdHeader.TextureId == fit.font->ContainerAtlas->TexID;
    if (same) {
        if (fit.indices.Size == 0) {
            return;
        }
        dl->PrimReserve(fit.indices.Size, fit.vertices.Size);
        std::memcpy(dl->_VtxWritePtr, fit.vertices.Data,
                    sizeof(ImDrawVert) * static_cast<size_t>(fit.vertices.Size));
        // Read after PrimReserve, which may start a new vertex range and reset _VtxCurrentIdx. The
        // kept indices count from 0: with base 120 a kept 5 is written as 125.
        const ImDrawIdx base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
        for (int i = 0; i < fit.indices.Size; ++i) {
            dl->_IdxWritePtr[i] = static_cast<ImDrawIdx>(base + fit.indices[i]);
        }
        // Writing through the raw pointers bypasses ImGui's own bookkeeping, so all three are
        // moved by hand; otherwise the next primitive would overwrite these quads or point into
        // them.
        dl->_VtxWritePtr += fit.vertices.Size;
        dl->_IdxWritePtr += fit.indices.Size;
        dl->_VtxCurrentIdx += static_cast<unsigned>(fit.vertices.Size);
        return;
    }
    const int first_vertex = dl->VtxBuffer.Size;
    const int first_index = dl->IdxBuffer.Size;
    const unsigned first_vertex_index = dl->_VtxCurrentIdx;
    const int draw_commands = dl->CmdBuffer.Size;
    const unsigned vertex_offset = dl->_CmdHeader.VtxOffset;
    ImGui::RenderTextWrapped(pos, text, text_end, width);
    // Glyphs that had to start a new vertex range (a full 16-bit index range) are not kept.
    fit.glyphs_valid = dl->CmdBuffer.Size == draw_commands &&
                       dl->_CmdHeader.VtxOffset == vertex_offset &&
                       dl->_VtxCurrentIdx >= first_vertex_index;
    if (!fit.glyphs_valid) {
        return;
    }
    fit.glyph_pos = pos;
    fit.glyph_colour = colour;
    fit.glyph_clip = clip;
    fit.glyph_width = width;
    const int vertices = dl->VtxBuffer.Size - first_vertex;
    const int indices = dl->IdxBuffer.Size - first_index;
    fit.vertices.resize(vertices);
    if (vertices > 0) {
        std::memcpy(fit.vertices.Data, dl->VtxBuffer.Data + first_vertex,
                    sizeof(ImDrawVert) * static_cast<size_t>(vertices));
    }
    fit.indices.resize(indices);
    // Makes each index relative to the text's first vertex, so that it fits wherever the quads are
    // copied later: 125 with a first vertex of 120 is kept as 5.
    for (int i = 0; i < indices; ++i) {
        fit.indices[i] =
            static_cast<ImDrawIdx>(dl->IdxBuffer[first_index + i] - first_vertex_index);
    }
}

} // namespace

// A fit serves one text at a time: two texts sharing one in the same frame would each throw out
// the other's sizes and glyphs, and both would be measured again every frame.
void DrawCenteredText(const char* text, const char* text_end, ImVec2 size, TextFit* fit) {
    if (text_end == nullptr) {
        text_end = text + std::strlen(text);
    }
    const std::string_view shown{text, static_cast<size_t>(text_end - text)};
    const ImFont* const font = ImGui::GetFont();
    const float font_size = ImGui::GetFontSize();
    const float measure_width = size.x - 40.0f;
    // A fit found for another text, font or region is measured again.
    if (fit != nullptr && (fit->text != shown || fit->font != font ||
                           fit->font_size != font_size || fit->measure_width != measure_width)) {
        fit->text.assign(shown);
        fit->font = font;
        fit->font_size = font_size;
        fit->measure_width = measure_width;
        fit->measured = ImGui::CalcTextSize(text, text_end, false, measure_width);
        fit->render_width = -1.0f;
        fit->glyphs_valid = false;
    }
    const ImVec2 text_size = fit != nullptr
                                 ? fit->measured
                                 : ImGui::CalcTextSize(text, text_end, false, measure_width);
    const ImVec2 pos = ImGui::GetCursorPos();
    ImGui::PushTextWrapPos(size.x);
    // With a region 460 wide the text is measured at 420; a result 200 wide starts 130 in from the
    // cursor.
    ImGui::SetCursorPos({pos.x + (size.x - text_size.x) / 2.0f, pos.y + (size.y - text_size.y) / 2.0f});
    ImGuiWindow* const window = ImGui::GetCurrentWindow();
    if (fit == nullptr) {
        ImGui::TextUnformatted(text, text_end);
    } else if (!window->SkipItems) {
        // As TextUnformatted lays out a wrapped text, with its size at the drawing width
        // taken from the fit.
        const float render_width =
            ImGui::CalcWrapWidthForPos(window->DC.CursorPos, window->DC.TextWrapPos);
        // The wrap width left from the centred cursor differs from measure_width, so the space the
        // drawn text takes up is measured on its own.
        if (fit->render_width != render_width) {
            fit->render_width = render_width;
            fit->rendered = ImGui::CalcTextSize(text, text_end, false, render_width);
            fit->glyphs_valid = false;
        }
        const ImVec2 text_pos{window->DC.CursorPos.x,
                              window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset};
        const ImRect bb{text_pos, {text_pos.x + fit->rendered.x, text_pos.y + fit->rendered.y}};
        // ItemSize advances the layout even for a text that is clipped away; ItemAdd then says
        // whether its glyphs need drawing.
        ImGui::ItemSize(fit->rendered, 0.0f);
        if (ImGui::ItemAdd(bb, 0)) {
            DrawGlyphs(*fit, bb.Min, text, text_end, render_width);
        }
    }
    ImGui::PopTextWrapPos();
    // Moves to the region's lower right corner and submits an empty item there, so that the
    // window's layout counts the whole region and not just the text.
    ImGui::SetCursorPos({pos.x + size.x, pos.y + size.y});
    ImGui::Dummy({0.0f, 0.0f});
}

} // namespace Libraries::MsgDialog
