// The launcher window: set-up, the frame loop with its footer and keys, and the write-back of
// settings.ini when the window closes. Whatever cannot be set up (no video, no window, no
// renderer) makes the launcher step aside so that the game starts.
#include "app/launcher/launcher.h"

#include <SDL.h>
#include <backends/imgui_impl_sdl.h>
#include <backends/imgui_impl_sdlrenderer.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include "app/game_folder.h"
#include "app/launcher/ini_editor.h"
#include "app/launcher/launcher_context.h"
#include "app/launcher/launcher_layers.h"
#include "app/launcher/launcher_facts.h"
#include "app/launcher/launcher_home.h"
#include "common/env_switch.h"
#include "common/host/atomic_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/file_sys/zar_reader.h"
#include "sdl_window/x11_errors.h"

extern char** environ;

namespace App::Launcher {

namespace {

// Render drivers tried in order; "default" is SDL's own choice. Names this SDL lacks are
// skipped.
constexpr const char* RendererOrder[] = {"default", "direct3d11", "direct3d12",
                                         "opengl",  "vulkan",     "software"};

constexpr const char* ShowAtStartComment =
    "This window before the game. Off: the game starts at once (delete the line to see it "
    "again).";

// Read by the hit-test callback, which SDL calls on this thread inside its event handling.
float drag_height = 40.0f;
// Width at the right of the title strip that stays clickable. Like drag_height it is set anew from
// the scale before the callback is installed.
float buttons_width = 110.0f;

// The window has no border, so its top strip stands in for a title bar. At scale 1 a press at y 39
// drags the window, one at y 40 does not, and the rightmost 110 pixels go to the buttons drawn
// there.
SDL_HitTestResult LauncherHitTest(SDL_Window* window, const SDL_Point* point, void*) {
    int width = 0, height = 0;
    SDL_GetWindowSize(window, &width, &height);
    if (static_cast<float>(point->y) < drag_height &&
        static_cast<float>(point->x) < static_cast<float>(width) - buttons_width) {
        return SDL_HITTEST_DRAGGABLE;
    }
    return SDL_HITTEST_NORMAL;
}

// Keeps CreateRenderer from trying a name SDL lacks. Such a name would leave its index at -1,
// which SDL takes as "choose for me", so the default would be tried again under a wrong name.
bool RendererDriverKnown(const char* name) {
    if (std::string_view{name} == "default") {
        return true;
    }
    for (int i = 0; i < SDL_GetNumRenderDrivers(); ++i) {
        SDL_RendererInfo info{};
        if (SDL_GetRenderDriverInfo(i, &info) == 0 && std::string_view{info.name} == name) {
            return true;
        }
    }
    return false;
}

// Returns the first renderer that can be created, or null when none can. A driver that is known
// but fails is logged and the next one tried, down to the software renderer.
SDL_Renderer* CreateRenderer(SDL_Window* window) {
    for (const char* name : RendererOrder) {
        if (!RendererDriverKnown(name)) {
            continue;
        }
        // SDL takes -1 as its own choice of driver; a named one needs its position in SDL's driver
        // list.
        int index = -1;
        if (std::string_view{name} != "default") {
            for (int i = 0; i < SDL_GetNumRenderDrivers(); ++i) {
                SDL_RendererInfo info{};
                if (SDL_GetRenderDriverInfo(i, &info) == 0 && std::string_view{info.name} == name) {
                    index = i;
                }
            }
        }
        if (SDL_Renderer* renderer = SDL_CreateRenderer(window, index, 0)) {
            return renderer;
        }
        LOG_WARNING(Frontend, "Launcher: renderer {} failed ({})", name, SDL_GetError());
    }
    return nullptr;
}

/// The title art: pic0.png, else pic1.png, from the game folder or inside the archive.
void LoadArt(LauncherContext& ctx) {
    for (const char* name : {"pic0.png", "pic1.png"}) {
        std::error_code ec;
        // A game given as a regular file is an archive; otherwise it is a folder and the picture
        // is read straight from disk.
        if (std::filesystem::is_regular_file(ctx.gameFolder, ec)) {
            const auto archive = Core::FileSys::ZArchiveReader::Open(ctx.gameFolder);
            if (!archive) {
                // An archive that cannot be opened would fail for the second name too, so there is
                // no art at all and ctx.art stays null.
                return;
            }
            const u32 node = archive->Lookup(std::string{"sce_sys/"} + name);
            const u64 size = archive->GetFileSize(node);
            // Checked before the buffer is allocated, so a size recorded in the archive cannot ask
            // for more than MaxArtFileSize bytes. An entry that is no file, is empty or is too
            // large passes the turn to the next name.
            if (!archive->IsFile(node) || size == 0 || size > MaxArtFileSize) {
                continue;
            }
            std::vector<unsigned char> bytes(size);
            // A short read counts as a failure: half a picture is not handed to the decoder.
            if (archive->ReadFile(node, 0, bytes.data(), size) != static_cast<s64>(size)) {
                continue;
            }
            ctx.art = LoadPngTextureFromMemory(ctx.renderer, bytes, ctx.artWidth, ctx.artHeight);
        } else {
            ctx.art = LoadPngTexture(ctx.renderer, ctx.gameFolder / "sce_sys" / name,
                                     ctx.artWidth, ctx.artHeight);
        }
        // A picture that exists but did not decode also leads on to pic1.png.
        if (ctx.art != nullptr) {
            return;
        }
    }
}

// Lengths are multiplied by the scale, while the popup border stays one pixel wide. It sets the
// style of the current ImGui context, so a context has to exist first.
void ApplyStyle(float s) {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowBorderSize = 0;
    style.ChildBorderSize = 0;
    style.PopupRounding = 10 * s;
    style.PopupBorderSize = 1;
    style.FramePadding = {12 * s, 7 * s};
    style.FrameRounding = 8 * s;
    style.ItemSpacing = {10 * s, 8 * s};
    style.ScrollbarSize = 6 * s;
    style.ScrollbarRounding = 4 * s;
    style.GrabMinSize = 14 * s;
    style.GrabRounding = 8 * s;
    // Colours are written as 0 to 255 and ImGui wants 0 to 1; an alpha left out means opaque.
    const auto rgba = [](int r, int g, int b, int a = 255) {
        return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f);
    };
    ImVec4* colours = style.Colors;
    colours[ImGuiCol_PopupBg] = rgba(0x12, 0x12, 0x18, 248);
    colours[ImGuiCol_Border] = rgba(255, 255, 255, 30);
    colours[ImGuiCol_FrameBg] = rgba(0, 0, 0, 120);
    colours[ImGuiCol_FrameBgHovered] = rgba(255, 255, 255, 30);
    colours[ImGuiCol_ScrollbarBg] = rgba(0, 0, 0, 0);
    colours[ImGuiCol_ScrollbarGrab] = rgba(255, 255, 255, 40);
    colours[ImGuiCol_ScrollbarGrabHovered] = rgba(255, 255, 255, 70);
    colours[ImGuiCol_Button] = rgba(255, 255, 255, 18);
    colours[ImGuiCol_ButtonHovered] = rgba(255, 255, 255, 46);
    colours[ImGuiCol_Header] = rgba(0xE8, 0x28, 0x30);
    colours[ImGuiCol_HeaderHovered] = rgba(0xFF, 0x4E, 0x40);
    colours[ImGuiCol_HeaderActive] = rgba(0xFF, 0x4E, 0x40);
}

/// A file manager asked to show a folder, until its opener has ended.
struct OpenedFolder {
    pid_t pid;
    std::filesystem::path folder;
};

/// What xdg-open's exit status says went wrong.
std::string_view OpenerFailure(int status) {
    switch (status) {
    case 2:
        return "the folder does not exist";
    case 3:
        return "no program to open folders with was found";
    case 4:
        return "the program that opens folders failed";
    default:
        return "it failed";
    }
}

/// Opens a folder in the desktop's file manager, without a shell and without waiting; says
/// why when the opener cannot be started.
void OpenFolder(const std::filesystem::path& folder, std::vector<OpenedFolder>& opened) {
    // Named here because argv points into this string, which has to live until the spawn call
    // returns.
    const std::string path = folder.string();
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(path.c_str()), nullptr};
    pid_t child = -1;
    // posix_spawnp returns the error number itself and does not set errno, so the result goes to
    // strerror directly.
    if (const int error = ::posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ);
        error != 0) {
        LOG_WARNING(Frontend, "Launcher: couldn't open {}: xdg-open could not be started ({})",
                    Common::FS::PathToUTF8String(folder), std::strerror(error));
        return;
    }
    // The child is remembered so that ReapOpeners can collect it; an ended child that nobody waits
    // for stays behind as a zombie process.
    opened.push_back({child, folder});
}

/// Reaps the openers that have ended, saying why one failed.
void ReapOpeners(std::vector<OpenedFolder>& opened) {
    std::erase_if(opened, [](const OpenedFolder& entry) {
        int status = 0;
        // With WNOHANG waitpid returns 0 while the opener still runs. The entry then stays in the
        // list and is asked again on the next frame, so the window never waits for a file manager.
        if (::waitpid(entry.pid, &status, WNOHANG) != entry.pid) {
            return false;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            LOG_WARNING(Frontend, "Launcher: couldn't open {}: xdg-open ended with status {} ({})",
                        Common::FS::PathToUTF8String(entry.folder), WEXITSTATUS(status),
                        OpenerFailure(WEXITSTATUS(status)));
        } else if (WIFSIGNALED(status)) {
            LOG_WARNING(Frontend, "Launcher: couldn't open {}: xdg-open ended by signal {}",
                        Common::FS::PathToUTF8String(entry.folder), WTERMSIG(status));
        }
        return true;
    });
}

void ReadSettingsLines(LauncherContext& ctx) {
    const auto path = SettingsIniPath();
    std::error_code ec;
    // symlink_status looks at the link itself, so a settings.ini that links to a missing target
    // counts as existing. It is then marked unreadable and not replaced, while a file that is
    // simply absent leaves an empty list and is created when the launcher closes.
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    if (!ReadLines(path, ctx.lines) && exists) {
        // Writing the launcher's few lines back would lose everything it never saw.
        ctx.linesUnreadable = true;
        LOG_WARNING(Frontend, "Launcher: {} {}; it is left as it is",
                    Common::FS::PathToUTF8String(path), UnreadFileReason(path));
    }
}

void WriteSettingsLines(const LauncherContext& ctx) {
    // The flag set while reading blocks each later write, both at the normal end and from the
    // lost-display handler. Changes made in the window are then dropped.
    if (ctx.linesUnreadable) {
        return;
    }
    const auto path = SettingsIniPath();
    std::string text;
    for (const auto& line : ctx.lines) {
        text += line;
        text += '\n';
    }
    struct stat info {};
    // The file's permission bits are carried over, so a file with mode 0600 stays private to its
    // owner after the rewrite. A new file gets 0644.
    const unsigned mode = ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
    // The text goes out in one atomic replacement, so a failure leaves the old settings and not a
    // half-written file.
    if (Common::Host::WriteFileAtomically(path, text, mode) != 0) {
        LOG_ERROR(Frontend, "Launcher: couldn't write {}", Common::FS::PathToUTF8String(path));
    }
}

// The shown launcher's state, for a lost display: the connection's handler runs on this thread
// inside an Xlib call of the frame loop, and the process ends after it.
const LauncherContext* shown_launcher = nullptr;

void WriteSettingsOnLostDisplay() {
    if (shown_launcher != nullptr) {
        WriteSettingsLines(*shown_launcher);
    }
}

// Has to run between Begin and End of the "launcher" window, whose draw list and cursor it uses.
// It takes the window's opacity and not the page's, so the footer does not fade along when the tab
// changes.
void DrawFooter(LauncherContext& ctx, std::vector<OpenedFolder>& opened) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float s = ctx.scale;
    SetGlobalAlpha(WindowOpacity(ctx));
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 min{viewport->Pos.x + 40 * s, viewport->Pos.y + viewport->Size.y - 54 * s};
    const ImVec2 max{viewport->Pos.x + 764 * s, viewport->Pos.y + viewport->Size.y - 12 * s};
    DrawPanel(list, min, max, 12 * s, s, 0.8f);
    ImGui::SetCursorScreenPos({min.x + 14 * s, min.y + 8 * s});
    ImGui::PushFont(ctx.regularFont);
    // Shows the text at 14 scaled pixels whatever size the font was loaded at. A font loaded at 18
    // * s gets a factor of 14 / 18, about 0.78; ImGui's built-in font has another size, hence the
    // division by FontSize. The factor belongs to the window and is put back to 1 below.
    ImGui::SetWindowFontScale(14 * s / ctx.regularFont->FontSize);
    if (ToggleSwitch("show", &ctx.showAtStart, s)) {
        // Only the lines in memory change here. They reach the disk when the launcher closes or
        // the display is lost.
        SetIniValue(ctx.lines, "Launcher", "show_launcher", ctx.showAtStart ? "true" : "false",
                    ShowAtStartComment);
    }
    ImGui::SameLine(0, 10 * s);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Show at start");
    ImGui::SameLine(0, 26 * s);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0x9E, 0xA0, 0xAA, 255));
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    if (ImGui::SmallButton("Game data folder")) {
        OpenFolder(Common::FS::GetUserPath(Common::FS::PathType::UserDir), opened);
    }
    ImGui::SameLine(0, 10 * s);
    if (ImGui::SmallButton("Quit")) {
        ctx.quit = true;
    }
    ImGui::PopStyleColor(2);
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
}

void HandleKeys(LauncherContext& ctx) {
    // An item being used or an open popup has the keyboard to itself. Without this, Enter in a
    // field would start the game and Escape meant for a popup would leave the page or quit.
    if (ImGui::IsAnyItemActive() || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
        return;
    }
    const auto pressed = [](ImGuiKey key) {
        return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true);
    };
    if (pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter)) {
        // A held Enter repeats, so the clock is reset only on the first press. Resetting it on
        // each repeat would restart the closing fade and keep the game from starting.
        if (!ctx.closing) {
            ctx.closeTime = 0;
        }
        ctx.closing = true;
    } else if (pressed(ImGuiKey_Escape)) {
        // Escape goes back to the home page first, and quits only from there.
        if (ctx.currentTab != 0) {
            ctx.currentTab = 0;
        } else {
            ctx.quit = true;
        }
    } else if (pressed(ImGuiKey_Tab)) {
        // Adding 5 is one step back only while TabCount is 6: from tab 0 it gives 5, from tab 3 it
        // gives 8 % 6 = 2. A change of TabCount has to change this number too.
        ctx.currentTab = (ctx.currentTab + (ctx.tabWithShift ? 5 : 1)) % TabCount;
    }
}

// Builds one frame: advance the clocks, draw the backdrop, then the window with header, page and
// footer, and last the keys. It must run between ImGui::NewFrame and ImGui::Render, after the
// backdrop list has been reset. The pushes and pops of style have to stay balanced.
void DrawFrame(LauncherContext& ctx, std::vector<OpenedFolder>& opened) {
    const float s = ctx.scale;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImGuiIO& io = ImGui::GetIO();
    const int tab_at_start = ctx.currentTab;

    if (ctx.closing) {
        ctx.closeTime += ctx.dt;
    }
    // shownTab is the tab the previous frame began with. A difference means the page has changed
    // since, so its fade-in begins again.
    if (ctx.currentTab != ctx.shownTab) {
        ctx.pageFade = 0;
    }
    // Without a valid pointer the target stays at the centre, and the backdrop drifts back there.
    ImVec2 target{0, 0};
    if (ImGui::IsMousePosValid(&io.MousePos)) {
        target.x = std::clamp((io.MousePos.x - viewport->GetCenter().x) / viewport->Size.x, -0.5f,
                              0.5f);
        target.y = std::clamp((io.MousePos.y - viewport->GetCenter().y) / viewport->Size.y, -0.5f,
                              0.5f);
    }
    // Moves by a share of the distance left: at 60 frames a second 3 / 60 = 0.05, so 5 percent a
    // frame. The cap at 1 keeps a long frame from overshooting the target.
    const float follow = std::min(3 * ctx.dt, 1.0f);
    ctx.parallax.x += (target.x - ctx.parallax.x) * follow;
    ctx.parallax.y += (target.y - ctx.parallax.y) * follow;

    DrawBackdrop(ctx);

    const float opacity = WindowOpacity(ctx);
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {56 * s, 34 * s});
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, opacity);
    ImGui::Begin("launcher", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    DrawHeader(ctx);

    ImGui::Dummy({1, 14 * s});
    ctx.pageFade = std::min(ctx.pageFade + ctx.dt / PageFadeTime, 1.0f);
    // A new page starts 26 * s too low and rises into place as PageEase nears 1. When the window's
    // opacity drops, the content moves up by as much as 24 * s.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 26 * s * (1 - PageEase(ctx)) -
                         24 * s * (1 - opacity));
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ContentOpacity(ctx));
    SetGlobalAlpha(ContentOpacity(ctx));
    // Leaves 58 scaled pixels below the page for the footer. The height passed on is at least 1,
    // because BeginChild reads zero or a negative height as "fill the rest", which would cover the
    // footer.
    const float height = ImGui::GetContentRegionAvail().y - 58 * s;
    ImGui::BeginChild("content", {724 * s, std::max(height, 1.0f)}, false,
                      ImGuiWindowFlags_NoBackground);
    if (ctx.currentTab == 0) {
        DrawHomePage(ctx);
    } else {
        DrawSettingsPage(ctx, ctx.currentTab);
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();

    DrawFooter(ctx, opened);
    // Handled after the page and the footer, so a popup or field used in this very frame already
    // counts and keeps its keys.
    HandleKeys(ctx);
    ImGui::End();
    // Two variables are left to pop, the padding and the window's alpha; the page's alpha went
    // right after the child.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();

    if (ctx.closing) {
        SetGlobalAlpha(1.0f);
        // A quarter sine darkens quickly first and slowly at the end. Halfway through CloseTime it
        // gives sin(pi / 4) = 0.71, an alpha of 180 out of 255, and the cap at 1 keeps a late last
        // frame fully dark.
        const float fade = std::sin(std::min(ctx.closeTime / CloseTime, 1.0f) * 3.14159265f / 2);
        ImGui::GetForegroundDrawList()->AddRectFilled(
            viewport->Pos, {viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y},
            IM_COL32(8, 4, 6, static_cast<int>(255 * fade)));
    }
    // The tab from the start of the frame is stored, not the current one. If Tab is pressed on
    // page 0, currentTab becomes 1 while this stays 0, so the next frame sees the change and
    // starts the fade.
    ctx.shownTab = tab_at_start;
}

/// The frame from the three parts of its draw data: the backdrop's art and shades (kept,
/// opaque: the frame's clear), the smoke and embers of the background list (drawn anew each
/// frame), and the windows' and foreground lists (kept, laid over them).
/// The frame's draw lists split for the layers, kept from frame to frame.
struct LayerLists {
    std::vector<ImDrawList*> under;
    std::vector<ImDrawList*> over;
};

void DrawLayers(SDL_Renderer* renderer, const ImDrawData& data, ImDrawList& backdrop,
                KeptLayer& base_layer, KeptLayer& ui_layer, LayerLists& split) {
    ImDrawList* const background = ImGui::GetBackgroundDrawList();
    std::vector<ImDrawList*>& under = split.under;
    std::vector<ImDrawList*>& over = split.over;
    // Clearing keeps the vectors' memory, so a steady frame allocates nothing here.
    under.clear();
    over.clear();
    for (int i = 0; i < data.CmdListsCount; ++i) {
        (data.CmdLists[i] == background ? under : over).push_back(data.CmdLists[i]);
    }
    // The backdrop list is the launcher's own and not among the lists ImGui gathers in data, so it
    // is handed over separately. The three draws run from back to front and cannot be swapped.
    ImDrawList* const base[] = {&backdrop};
    base_layer.Draw(renderer, data, base);
    RenderLists(data, under);
    ui_layer.Draw(renderer, data, over);
}

} // namespace

// Picks the larger of the display's scale and the size filling 70 percent of the desktop, then
// limits it to 90 percent of either side. At scale 1, a desktop twice the reference size gives
// 1.4, one of exactly that size 0.9. The floor of 0.6 comes last, so on a tiny desktop it wins
// over the 90 percent limit.
float LauncherScale(float content_scale, int desktop_width, int desktop_height) {
    // A scale outside 0.5 to 4 is taken as a wrong report and counts as 1.
    const float d = content_scale > 0.5f && content_scale < 4.0f ? content_scale : 1.0f;
    const float w = static_cast<float>(desktop_width), h = static_cast<float>(desktop_height);
    const float fit = std::min(0.7f * w / ReferenceWidth, 0.7f * h / ReferenceHeight);
    return std::max(0.6f,
                    std::min({std::max(d, fit), 0.9f * w / ReferenceWidth, 0.9f * h / ReferenceHeight}));
}

int FirstTabFromText(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    const std::string_view view{text};
    long long value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    // Text after the number is ignored, so "2x" gives 2. No number, a leading blank or plus sign,
    // or a number too large for long long gives 0; other values are clamped, so "-3" gives 0.
    if (error != std::errc{} || end == view.data()) {
        return 0;
    }
    return static_cast<int>(std::clamp<long long>(value, 0, TabCount - 1));
}

ImFont* LoadLauncherFonts(ImFontAtlas* atlas, const std::vector<std::filesystem::path>& folders,
                          const std::vector<const char*>& names, float size) {
    // Names are the outer loop: the first name in any folder is preferred to the second name in
    // the first folder. Null means that no font was found, and the caller picks the substitute.
    for (const char* name : names) {
        for (const auto& folder : folders) {
            const auto path = folder / name;
            std::error_code ec;
            const auto status = std::filesystem::symlink_status(path, ec);
            // Links are skipped as well as missing files, since symlink_status does not follow
            // them. The check also comes first because ImGui treats a font file it cannot open as
            // a programming error and may assert.
            if (ec || !std::filesystem::is_regular_file(status)) {
                continue;
            }
            ImFontConfig config;
            config.OversampleH = 2;
            if (ImFont* font = atlas->AddFontFromFileTTF(
                    Common::FS::PathToUTF8String(path).c_str(), size, &config)) {
                return font;
            }
        }
    }
    return nullptr;
}

// True means that the game should start, which includes every failed set-up; false means that the
// player quit. Each way out shuts SDL down entirely, so the caller has to initialise it again for
// its own use.
bool RunLauncher(const std::filesystem::path& game_folder, const LauncherOptions& options) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        LOG_ERROR(Frontend, "Launcher: SDL video failed ({}), starting the game", SDL_GetError());
        SDL_Quit();
        return true;
    }
    // Without a display SDL falls back to drivers that show nothing: a launcher drawn there
    // would wait for a click nobody can give. Unless one of them was asked for, that is no
    // video.
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    if (driver != nullptr && (asked == nullptr || *asked == '\0') &&
        (std::string_view{driver} == "offscreen" || std::string_view{driver} == "dummy")) {
        LOG_ERROR(Frontend, "Launcher: SDL video failed (no display, only the {} driver), "
                            "starting the game", driver);
        SDL_Quit();
        return true;
    }
    LauncherContext ctx;
    ctx.gameFolder = game_folder;
    float dpi = 0;
    // 96 dots per inch count as scale 1, so 144 give 1.5. A failed query gives 1.
    const float content_scale = SDL_GetDisplayDPI(0, &dpi, nullptr, nullptr) == 0 && dpi > 0
                                    ? dpi / 96.0f
                                    : 1.0f;
    SDL_DisplayMode mode{};
    if (SDL_GetDesktopDisplayMode(0, &mode) == 0 && mode.w > 0 && mode.h > 0) {
        ctx.desktopWidth = mode.w;
        ctx.desktopHeight = mode.h;
        ctx.refreshHz = std::max(mode.refresh_rate, 0);
    }
    ctx.scale = LauncherScale(content_scale, ctx.desktopWidth, ctx.desktopHeight);
    const float s = ctx.scale;
    // SDL does not always say why a window failed: the DPI query's error is no reason.
    SDL_ClearError();
    // Created hidden and shown only after the first frame has been presented, so no empty window
    // appears.
    ctx.window = SDL_CreateWindow("Vantor Emberlin", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                  static_cast<int>(ReferenceWidth * s),
                                  static_cast<int>(ReferenceHeight * s),
                                  SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS);
    if (ctx.window == nullptr) {
        const char* why = SDL_GetError();
        LOG_ERROR(Frontend, "Launcher: no window ({}), starting the game",
                  why != nullptr && *why != '\0' ? why : "SDL gave no reason");
        SDL_Quit();
        return true;
    }
    // Xlib's own handling of a lost display prints and calls exit(); this one logs, writes the
    // settings changed so far, and ends the program as the game's window does.
    Frontend::SetDisplayLostHandler(&WriteSettingsOnLostDisplay,
                                    "the launcher ends without starting the game",
                                    Common::Log::Level::Info);
    Frontend::InstallX11ErrorHandlersFor(ctx.window);
    // Both values have to be set before the callback that reads them is installed.
    drag_height = 40 * s;
    buttons_width = 110 * s;
    SDL_SetWindowHitTest(ctx.window, LauncherHitTest, nullptr);
    ctx.renderer = CreateRenderer(ctx.window);
    ctx.fullSizeSmoke = options.full_size_smoke;
    if (ctx.renderer == nullptr) {
        SDL_DestroyWindow(ctx.window);
        SDL_Quit();
        // The handler would otherwise still point at the launcher's function once its window is
        // gone.
        Frontend::SetDisplayLostHandler(nullptr, "the program ends");
        return true;
    }
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(ctx.renderer, &info);
    LOG_INFO(Frontend, "Launcher: drawn with {}", info.name != nullptr ? info.name : "?");
    SDL_RenderSetVSync(ctx.renderer, options.unpaced ? 0 : 1);

    LoadArt(ctx);
    IMGUI_CHECKVERSION();
    ImGuiContext* imgui = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without these two lines ImGui would put its own settings and log files into the working
    // directory.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ctx.regularFont = LoadLauncherFonts(io.Fonts, options.font_folders,
                                        {"NotoSans-Regular.ttf", "DejaVuSans.ttf"}, 18 * s);
    if (ctx.regularFont == nullptr) {
        ctx.regularFont = io.Fonts->AddFontDefault();
    }
    ctx.boldFont = LoadLauncherFonts(io.Fonts, options.font_folders,
                                     {"NotoSans-Bold.ttf", "DejaVuSans-Bold.ttf"}, 18 * s);
    // Each missing font falls back on the one before it: display on bold, bold on regular, regular
    // on ImGui's built-in one. None of the three pointers is null after this, which DrawFooter
    // relies on.
    if (ctx.boldFont == nullptr) {
        ctx.boldFont = ctx.regularFont;
    }
    ctx.displayFont =
        LoadLauncherFonts(io.Fonts, options.font_folders,
                          {"NotoSansDisplay-Bold.ttf", "DejaVuSansCondensed-Bold.ttf"}, 64 * s);
    if (ctx.displayFont == nullptr) {
        ctx.displayFont = ctx.boldFont;
    }
    io.FontDefault = ctx.regularFont;
    ApplyStyle(s);
    ImGui_ImplSDL2_InitForSDLRenderer(ctx.window);
    ImGui_ImplSDLRenderer_Init(ctx.renderer);

    ReadSettingsLines(ctx);
    // Set only once the lines are read. A display lost earlier would make the handler write an
    // empty list over the player's settings.
    shown_launcher = &ctx;
    ctx.pages = BuildLauncherPages(ctx.refreshHz);
    std::vector<std::pair<int, int>> modes;
    for (int i = 0, n = SDL_GetNumDisplayModes(0); i < n; ++i) {
        SDL_DisplayMode display{};
        if (SDL_GetDisplayMode(0, i, &display) == 0) {
            // A display lists a size once for each refresh rate, so the same pair can appear
            // several times.
            modes.emplace_back(display.w, display.h);
        }
    }
    ctx.windowSizes = WindowSizes(modes, {ctx.desktopWidth, ctx.desktopHeight});
    GatherStartupFacts(ctx, ProgramFolder());
    if (options.on_status_line) {
        options.on_status_line(StatusLine(ctx));
    }
    // Both tabs start out equal, so the first frame does not take the chosen page for a change of
    // page.
    ctx.currentTab = ctx.shownTab =
        FirstTabFromText(Common::GetEnvSwitchText("VANTOR_LAUNCHER_PAGE"));

    // The backdrop's art and shades have a list of their own, under the smoke and embers of
    // the background list: the two kept layers take what stays the same from frame to frame.
    ImDrawList backdrop_list{ImGui::GetDrawListSharedData()};
    ctx.backdropList = &backdrop_list;
    KeptLayer base_layer{SDL_Color{6, 6, 9, 255}, true, !options.straight_layers};
    KeptLayer ui_layer{SDL_Color{0, 0, 0, 0}, false, !options.straight_layers};
    LayerLists layer_lists;

    std::vector<OpenedFolder> opened;
    std::vector<SDL_Event> released_later;
    int frames = 0;
    std::optional<ImVec2> pointer;
    const auto start = std::chrono::steady_clock::now();
    // A refresh rate of 0 means unknown and counts as 60, a budget of about 16.7 ms.
    const auto frame_budget = std::chrono::duration<double>(
        1.0 / static_cast<double>(ctx.refreshHz > 0 ? ctx.refreshHz : 60));
    for (;;) {
        const auto frame_start = std::chrono::steady_clock::now();
        // Tested before anything is drawn, so the fully dark last frame has already been on screen
        // when the loop ends.
        if (ctx.closing && ctx.closeTime >= CloseTime) {
            break;
        }
        // This Dear ImGui keeps only whether a key is down at the frame: a key released in
        // the same batch of events it was pressed in would never be seen pressed, so its
        // release waits for the next frame.
        std::vector<SDL_Scancode> pressed_now;
        // Held-back releases go in before the new events. A key tapped within one batch is down
        // for one frame and up in the next, and a new press of it in that next batch still follows
        // its release.
        for (const SDL_Event& late : released_later) {
            ImGui_ImplSDL2_ProcessEvent(&late);
        }
        released_later.clear();
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            if (event.type == SDL_KEYDOWN) {
                pressed_now.push_back(event.key.keysym.scancode);
                if (event.key.keysym.scancode == SDL_SCANCODE_TAB) {
                    // Shift as it was with this key: the modifier state SDL reports now may
                    // already hold a release later in the same batch.
                    ctx.tabWithShift = (event.key.keysym.mod & KMOD_SHIFT) != 0;
                }
            } else if (event.type == SDL_KEYUP &&
                       std::find(pressed_now.begin(), pressed_now.end(),
                                 event.key.keysym.scancode) != pressed_now.end()) {
                released_later.push_back(event);
                continue;
            }
            ImGui_ImplSDL2_ProcessEvent(&event);
            if (event.type == SDL_MOUSEMOTION) {
                pointer = ImVec2(static_cast<float>(event.motion.x),
                                 static_cast<float>(event.motion.y));
            } else if (event.type == SDL_WINDOWEVENT &&
                       event.window.event == SDL_WINDOWEVENT_LEAVE) {
                // Once the pointer has left, its last position must not keep a button highlighted;
                // the back end's answer stands again.
                pointer.reset();
            }
            if (event.type == SDL_QUIT ||
                (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
                ctx.quit = true;
            }
        }
        ImGui_ImplSDLRenderer_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        // The pointer from the window's own motion events: the back end asks for the
        // desktop-wide pointer, which X servers report late when the pointer was warped.
        if (pointer && !ImGui::IsAnyMouseDown()) {
            // Has to come after the SDL back end's NewFrame, which writes MousePos itself, and
            // before ImGui::NewFrame, which reads it.
            io.MousePos = *pointer;
        }
        if (options.fixed_frame_time) {
            io.DeltaTime = *options.fixed_frame_time;
            // The first frame is time 0, so with a step of 0.1 the frames lie at 0, 0.1, 0.2 and
            // so on, whatever the real clock says.
            ctx.t += ctx.firstFrame ? 0.0f : *options.fixed_frame_time;
        } else {
            ctx.t = std::chrono::duration<float>(frame_start - start).count();
        }
        // The cap keeps a stall from making the fades and the drift jump.
        ctx.dt = std::min(io.DeltaTime, FrameTimeCap);
        ImGui::NewFrame();
        // Resetting also empties the texture and clip stacks, so both are pushed again each frame.
        // This has to follow the two NewFrame calls: the renderer's makes the font texture,
        // ImGui's sets the full-screen clip area.
        backdrop_list._ResetForNewFrame();
        backdrop_list.PushTextureID(io.Fonts->TexID);
        backdrop_list.PushClipRectFullScreen();
        ReapOpeners(opened);
        DrawFrame(ctx, opened);
        ImGui::Render();
        DrawLayers(ctx.renderer, *ImGui::GetDrawData(), backdrop_list, base_layer, ui_layer,
                   layer_lists);
        if (options.layer_redraws != nullptr) {
            // The first index is the layer, 0 for the base and 1 for the windows; the second is
            // the kind of redraw.
            ++(*options.layer_redraws)[0][static_cast<int>(base_layer.LastRedraw())];
            ++(*options.layer_redraws)[1][static_cast<int>(ui_layer.LastRedraw())];
        }
        SDL_RenderPresent(ctx.renderer);
        if (ctx.firstFrame) {
            SDL_ShowWindow(ctx.window);
            SDL_RaiseWindow(ctx.window);
            ctx.firstFrame = false;
        }
        ++frames;
        if (options.on_closing_frame && ctx.closing) {
            options.on_closing_frame(ctx.closeTime);
        }
        if (options.on_frame) {
            options.on_frame(frames);
        }
        // Quitting ends the loop after this frame without the closing fade; starting the game goes
        // through the whole fade.
        if (ctx.quit) {
            break;
        }
        // Vertical sync paces real displays; where it does nothing the loop rests itself.
        const auto spent = std::chrono::steady_clock::now() - frame_start;
        // Sleeps only for what is left of the budget: 4 ms spent out of 16.7 leaves 12.7. Where
        // vertical sync works, presenting has used up the time already.
        if (!options.unpaced && spent < frame_budget) {
            std::this_thread::sleep_for(frame_budget - spent);
        }
    }

    // Cleared before the write and the teardown, so a display lost from here on neither writes a
    // second time nor reaches a context that is about to go.
    shown_launcher = nullptr;
    WriteSettingsLines(ctx);
    // From here things go in reverse order of their making: layers and textures before the
    // renderer they belong to, the renderer before its window.
    ui_layer.Release();
    base_layer.Release();
    ctx.backdropList = nullptr;
    // The list shares data with the ImGui context but lives until the function returns. Emptied
    // now, it leaves its destructor nothing to free after the context is gone.
    backdrop_list._ClearFreeMemory();
    ImGui_ImplSDLRenderer_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(imgui);
    if (ctx.art != nullptr) {
        SDL_DestroyTexture(ctx.art);
    }
    if (ctx.smokeLayer != nullptr) {
        SDL_DestroyTexture(ctx.smokeLayer);
    }
    SDL_DestroyRenderer(ctx.renderer);
    SDL_DestroyWindow(ctx.window);
    SDL_Quit();
    Frontend::SetDisplayLostHandler(nullptr, "the program ends");
    // One last look without waiting: an opener still running goes on by itself.
    ReapOpeners(opened);
    // Quitting during the closing fade wins over the start that was already under way.
    return ctx.closing && !ctx.quit;
}

} // namespace App::Launcher
