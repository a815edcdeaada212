// The trophy notice. AddTrophyToQueue prepares the sound first (the device's opening and the
// decoding stay outside the notice lock), then, under the lock, closes the notice on screen and
// opens the new one in the slot. Draw runs once per overlay frame with the lock held, counts
// the notice's time down, picks the pictures and hands the card to the toast drawer (the
// overlay's toast painter unless a test installed its own); a notice whose time is up is
// closed there.

#include "core/libraries/np/trophy_ui.h"
#include "common/host/file_stream.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "imgui/imgui_state.h"
#include "imgui/notifications.h"
#include "resources/resources.h"

namespace Libraries::Np::NpTrophy {

namespace {

/// The overlay's own toast painter; placement values are its placement codes.
class OverlayToastDrawer final : public ToastDrawer {
public:
    void DrawToast(const ToastCard& card) override {
        Notifications::DrawToast(card.font, static_cast<u32>(card.placement), card.elapsed,
                                 card.remaining, card.picture, card.picture_aspect, card.badge,
                                 card.title, card.text);
    }
};

OverlayToastDrawer g_overlay_drawer;
std::atomic<ToastDrawer*> g_drawer{&g_overlay_drawer};

/// The slot, the remaining time and the side, under the notice lock.
struct NoticeState {
    std::mutex lock;
    std::optional<TrophyUI> slot;
    double remaining = 0.0;
    std::string side = "right";
};

NoticeState& Notice() {
    static NoticeState* state = new NoticeState(); // lives to the end of the process
    return *state;
}

const char* PictureFile(std::string_view type) {
    if (type == "B") {
        return "bronze.png";
    }
    if (type == "S") {
        return "silver.png";
    }
    if (type == "G") {
        return "gold.png";
    }
    if (type == "P") {
        return "platinum.png";
    }
    return nullptr;
}

/// The grade's picture: the custom folder's file when it exists, else the built-in one.
std::vector<u8> TypePicture(std::string_view type) {
    const char* file = PictureFile(type);
    if (file == nullptr) {
        return {};
    }
    const auto custom = Common::FS::GetUserPath(Common::FS::PathType::CustomTrophyDir) / file;
    std::error_code ec;
    if (std::filesystem::exists(custom, ec)) {
        Common::Host::FileReadStream in{custom};
        const u64 size = std::filesystem::file_size(custom, ec);
        std::vector<u8> bytes;
        if (in && !ec && size <= MaxSoundFileBytes) {
            bytes.resize(size);
            in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
        }
        if (!in || ec || bytes.size() != size || size > MaxSoundFileBytes) {
            LOG_ERROR(Lib_NpTrophy, "Could not open custom file for trophy in {}",
                      custom.string());
            return {};
        }
        return bytes;
    }
    const auto builtin = Resources::OpenResource(EmbeddedResources::GetFilesystem(),
                                                 std::string{"src/resources/"} + file);
    return {builtin.begin(), builtin.end()};
}

} // namespace

void SetToastDrawer(ToastDrawer* drawer) {
    g_drawer.store(drawer != nullptr ? drawer : &g_overlay_drawer);
}

ToastDrawer& GetToastDrawer() {
    return *g_drawer.load();
}

const char* NoticeTitle(std::string_view type) {
    if (type == "S") {
        return "SILVER TROPHY";
    }
    if (type == "G") {
        return "GOLD TROPHY";
    }
    if (type == "P") {
        return "PLATINUM TROPHY";
    }
    return "TROPHY UNLOCKED";
}

ToastPlacement NoticePlacement(std::string_view side) {
    if (side == "left") {
        return ToastPlacement::TopLeft;
    }
    if (side == "top") {
        return ToastPlacement::TopCenter;
    }
    if (side == "bottom") {
        return ToastPlacement::BottomCenter;
    }
    return ToastPlacement::TopRight;
}

TrophyUI::TrophyUI(const std::filesystem::path& icon_path, std::string name_, std::string type_,
                   std::optional<NoticeSound::Voice> sound)
    : name{std::move(name_)}, type{std::move(type_)} {
    auto& state = Notice();
    auto settings = EmulatorSettingsImpl::GetInstance();
    state.side = settings->GetTrophyNotificationSide();
    state.remaining = settings->GetTrophyNotificationDuration();

    std::error_code ec;
    if (std::filesystem::exists(icon_path, ec)) {
        trophy_icon = ImGui::RefCountedTexture::DecodePngFile(icon_path);
    } else {
        LOG_ERROR(Lib_NpTrophy, "Couldnt load trophy icon at {}", icon_path.string());
    }
    if (auto picture = TypePicture(type); !picture.empty()) {
        type_icon = ImGui::RefCountedTexture::DecodePngMemory(picture);
    }
    ImGui::Layer::AddLayer(this);
    if (sound) {
        mp3_voice = NoticeSound::Instance().Play(std::move(*sound));
    }
}

TrophyUI::~TrophyUI() {
    NoticeSound::Instance().Stop(mp3_voice);
    ImGui::Layer::RemoveLayer(this);
}

void TrophyUI::Draw() {
    auto& state = Notice();
    std::scoped_lock lock{state.lock};
    const float dt = ImGui::GetIO().DeltaTime;
    state.remaining -= dt;
    elapsed += dt;

    ToastCard card;
    card.placement = NoticePlacement(state.side);
    const ImTextureID trophy_texture = trophy_icon.Empty() ? ImTextureID{} : trophy_icon.GetTexture();
    const ImTextureID type_texture = type_icon.Empty() ? ImTextureID{} : type_icon.GetTexture();
    if (trophy_texture) {
        card.picture = trophy_texture;
        card.badge = type_texture;
    } else {
        card.picture = type_texture;
    }
    card.title = NoticeTitle(type);
    card.text = name;
    // The overlay font when it was loaded, else ImGui's default one.
    card.font = ImGui::Core::overlay_font != nullptr ? ImGui::Core::overlay_font
                : ImGui::GetIO().FontDefault != nullptr ? ImGui::GetIO().FontDefault
                                                        : ImGui::GetFont();
    card.elapsed = elapsed;
    card.remaining = static_cast<float>(state.remaining);
    GetToastDrawer().DrawToast(card);
    if (state.remaining <= 0.0) {
        state.slot.reset(); // this notice ends here; nothing of it is touched afterwards
    }
}

void AddTrophyToQueue(const std::filesystem::path& icon_path, const std::string& name,
                      const std::string& type) {
    if (EmulatorSettingsImpl::GetInstance()->GetTrophyPopupDisabled()) {
        return;
    }
    auto sound = NoticeSound::Instance().Prepare();
    auto& state = Notice();
    std::scoped_lock lock{state.lock};
    state.slot.reset();
    state.slot.emplace(icon_path, name, type, std::move(sound));
}

NoticeView GetNoticeForTest() {
    auto& state = Notice();
    std::scoped_lock lock{state.lock};
    NoticeView view;
    view.side = state.side;
    if (!state.slot) {
        return view;
    }
    const TrophyUI& ui = *state.slot;
    view.shown = true;
    view.name = ui.name;
    view.type = ui.type;
    view.remaining = state.remaining;
    view.has_trophy_icon = !ui.trophy_icon.Empty();
    view.has_type_icon = !ui.type_icon.Empty();
    view.mp3_voice = ui.mp3_voice;
    return view;
}

bool NoticeView::WaitForPictures(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds{timeout_ms};
    for (;;) {
        {
            auto& state = Notice();
            std::scoped_lock lock{state.lock};
            if (!state.slot) {
                return true;
            }
            const TrophyUI& ui = *state.slot;
            if ((ui.trophy_icon.Empty() || ui.trophy_icon.Done()) &&
                (ui.type_icon.Empty() || ui.type_icon.Done())) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
}

void CloseNoticeForTest() {
    auto& state = Notice();
    std::scoped_lock lock{state.lock};
    state.slot.reset();
}

} // namespace Libraries::Np::NpTrophy
