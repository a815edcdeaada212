#pragma once

// The trophy notice: a card over the game with the trophy's picture, its grade's title and its
// name, and a short sound, shown for a set time after each unlock. At most one notice exists:
// it lives in one process-wide slot, and a new unlock closes the notice on screen and opens
// its own in the same slot. The game's thread (or the platinum's notice thread) opens notices;
// the presenter's thread draws them. The notice lock guards the slot, the remaining time and
// the side; inside it only the overlay's layer and texture locks, the settings and the sound's
// mixer lock are taken.

#include <atomic>
#include <filesystem>
#include <string>
#include "common/types.h"
#include "core/libraries/np/trophy_sound.h"
#include "core/libraries/np/trophy_toast.h"
#include "imgui/imgui_layer.h"
#include "imgui/imgui_texture.h"

namespace Libraries::Np::NpTrophy {

struct NoticeView;

class TrophyUI final : public ImGui::Layer::Layer {
public:
    /// Opens a notice; called by AddTrophyToQueue under the notice lock. The sound was prepared
    /// before the lock (decoding and the device's opening never hold up a frame).
    TrophyUI(const std::filesystem::path& icon_path, std::string name, std::string type,
             std::optional<NoticeSound::Voice> sound);
    /// Closes it: an MP3 sound stops, the layer is queued for removal, the pictures released.
    ~TrophyUI() override;
    TrophyUI(const TrophyUI&) = delete;
    TrophyUI& operator=(const TrophyUI&) = delete;

    void Draw() override;
    bool NeedsRedraw() const override { return true; }

private:
    std::string name;
    std::string type;
    ImGui::RefCountedTexture trophy_icon;
    ImGui::RefCountedTexture type_icon;
    u64 mp3_voice = 0; ///< the sound's voice when it is an MP3 (0: none)
    float elapsed = 0.0f;

    friend struct NoticeView;
    friend NoticeView GetNoticeForTest();
};

/// Shows a notice for a trophy just unlocked: its picture file, its name and its "ttype".
/// Safe from any thread; nothing when trophy pop-ups are turned off.
void AddTrophyToQueue(const std::filesystem::path& icon_path, const std::string& name,
                      const std::string& type);

/// The title of a grade's notice ("B", "S", "G", "P"; anything else "TROPHY UNLOCKED").
const char* NoticeTitle(std::string_view type);
/// The card's placement for the "trophy_notification_side" setting (exact, case-sensitive).
ToastPlacement NoticePlacement(std::string_view side);

/// What a test sees of the notice in the slot.
struct NoticeView {
    bool shown = false;
    std::string name;
    std::string type;
    std::string side;
    double remaining = 0.0;
    bool has_trophy_icon = false;
    bool has_type_icon = false;
    u64 mp3_voice = 0;
    /// Waits until the notice's pictures are decoded (or refused); false after the timeout.
    static bool WaitForPictures(int timeout_ms);
};
NoticeView GetNoticeForTest();
/// Closes any notice (tests).
void CloseNoticeForTest();

} // namespace Libraries::Np::NpTrophy
