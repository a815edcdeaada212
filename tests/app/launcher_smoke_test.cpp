// The launcher's smoke drawn through its reduced layer against the same smoke drawn disc by
// disc at the window's size, and the frame laid from its kept layers against the frame drawn
// straight: the same frame of a fixed-clock run (a virtual display) must look the same.
#include <gtest/gtest.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <array>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>
#include "app/launcher/launcher.h"
#include "common/path_util.h"
#include "support/test_env.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;

constexpr int CapturedFrame = 45; // past the intro (0.55 s at 16 ms a frame)

// The window's pixels (32-bit, the surface's own order) at the captured frame of one run.
std::vector<Uint32> CaptureFrame(const fs::path& game, bool full_size_smoke, int& width,
                                 int& height) {
    std::vector<Uint32> pixels;
    App::Launcher::LauncherOptions options;
    options.fixed_frame_time = 0.016f;
    options.unpaced = true;
    options.full_size_smoke = full_size_smoke;
    options.on_frame = [&](int frame) {
        if (frame != CapturedFrame) {
            return;
        }
        // The software renderer draws into the window's surface, which holds the frame just
        // presented.
        SDL_Window* window = SDL_GetKeyboardFocus();
        for (Uint32 id = 1; window == nullptr && id < 16; ++id) {
            window = SDL_GetWindowFromID(id);
        }
        SDL_Surface* surface = window ? SDL_GetWindowSurface(window) : nullptr;
        if (surface != nullptr && surface->format->BytesPerPixel == 4) {
            width = surface->w;
            height = surface->h;
            SDL_LockSurface(surface);
            for (int y = 0; y < height; ++y) {
                const auto* row = reinterpret_cast<const Uint32*>(
                    static_cast<const Uint8*>(surface->pixels) + y * surface->pitch);
                pixels.insert(pixels.end(), row, row + width);
            }
            SDL_UnlockSurface(surface);
        }
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    };
    App::Launcher::RunLauncher(game, options);
    return pixels;
}

/// The window's pixels as the X server shows them (0xRRGGBB), empty when they cannot be read.
std::vector<Uint32> XWindowPixels(SDL_Window* window, int& width, int& height) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) ||
        info.subsystem != SDL_SYSWM_X11) {
        return {};
    }
    SDL_GetWindowSize(window, &width, &height);
    XSync(info.info.x11.display, False);
    XImage* image = XGetImage(info.info.x11.display, info.info.x11.window, 0, 0,
                              static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    std::vector<Uint32> pixels;
    if (image != nullptr) {
        pixels.reserve(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                pixels.push_back(static_cast<Uint32>(XGetPixel(image, x, y)) & 0xFFFFFFu);
            }
        }
        XDestroyImage(image);
    }
    return pixels;
}

/// Frame 90 (past the intro and the cards' entrance, the PLAY button's glow still pulsing) of
/// a fixed-clock run on the OpenGL renderer, kept layers or not, read from the X server.
std::vector<Uint32> CaptureGlFrame(const fs::path& game, bool straight, int& width, int& height,
                                   std::array<std::array<int, 4>, 2>& redraws) {
    std::vector<Uint32> pixels;
    App::Launcher::LauncherOptions options;
    options.fixed_frame_time = 0.016f;
    options.unpaced = true;
    options.straight_layers = straight;
    options.layer_redraws = &redraws;
    options.on_frame = [&](int frame) {
        if (frame != 90) {
            return;
        }
        SDL_Window* window = nullptr;
        for (Uint32 id = 1; window == nullptr && id < 16; ++id) {
            window = SDL_GetWindowFromID(id);
        }
        pixels = XWindowPixels(window, width, height);
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    };
    App::Launcher::RunLauncher(game, options);
    return pixels;
}

// Every run: a virtual display, and a game folder with an executable and a user folder of its
// own in a temporary folder.
class LauncherSmoke : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.Ok()) {
            GTEST_SKIP() << "Xvfb could not be started";
        }
        setenv("DISPLAY", server.Name().c_str(), 1);
        fs::create_directories(game / "sce_sys");
        std::ofstream{game / "eboot.bin"} << "executable";
        Common::FS::SetUserRoot(dir.Path() / "user");
    }

    ::Test::Xvfb server{"1920x1080x24"};
    ::Test::TempDir dir;
    const fs::path game = dir.Path() / "game";
};

TEST_F(LauncherSmoke, TheKeptLayersLookLikeTheFrameDrawnStraight) {
    setenv("SDL_RENDER_DRIVER", "opengl", 1);

    int width = 0, height = 0, straight_width = 0, straight_height = 0;
    std::array<std::array<int, 4>, 2> kept_redraws{}, straight_redraws{};
    std::vector<Uint32> kept, straight;
    // As above, a loaded virtual display now and then has no window to read at the captured
    // frame: the pair is taken again (at most three times).
    for (int attempt = 0; attempt < 3; ++attempt) {
        kept_redraws = straight_redraws = {};
        kept = CaptureGlFrame(game, false, width, height, kept_redraws);
        straight = CaptureGlFrame(game, true, straight_width, straight_height, straight_redraws);
        if (!kept.empty() && kept.size() == straight.size()) {
            break;
        }
        std::printf("captured %zu and %zu pixels: taken again\n", kept.size(), straight.size());
    }
    if (kept.empty() && straight.empty()) {
        GTEST_SKIP() << "the OpenGL renderer's window could not be read";
    }
    ASSERT_EQ(kept.size(), straight.size());
    ASSERT_EQ(width, straight_width);
    // The backdrop's layer stayed as it was after its first frame; the windows' layer was
    // drawn again in part for the pulsing glow; the straight run kept nothing.
    EXPECT_GE(kept_redraws[0][0], 85);
    EXPECT_GT(kept_redraws[1][1], 10);
    EXPECT_GE(straight_redraws[0][3], 90);
    EXPECT_GE(straight_redraws[1][3], 90);

    int largest = 0;
    u64 off_by_more_than_2 = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        int worst = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            worst = std::max(worst, std::abs(static_cast<int>((kept[i] >> shift) & 0xFF) -
                                             static_cast<int>((straight[i] >> shift) & 0xFF)));
        }
        largest = std::max(largest, worst);
        off_by_more_than_2 += worst > 2;
    }
    std::printf("kept layers against straight: largest difference %d, %llu pixels off by more "
                "than 2, of %zu\n",
                largest, static_cast<unsigned long long>(off_by_more_than_2), kept.size());
    // The windows' layer holds colour weighted by coverage in 8 bits: a level or two on faint
    // edges. A layer laid in the wrong place, a stale part or a wrong blend is off by far more.
    EXPECT_LE(largest, 8);
    EXPECT_LT(off_by_more_than_2, kept.size() / 200);
}

// The art is the game's pic0.png, else its pic1.png, else the dark fill; a pic0.png wider than
// the renderer's texture limit (8192 for the software renderer) is refused and pic1.png shows.
TEST_F(LauncherSmoke, TheArtIsPic0ElsePic1ElseTheDarkFill) {
    if (std::system("command -v convert > /dev/null") != 0) {
        GTEST_SKIP() << "no ImageMagick";
    }
    setenv("SDL_RENDER_DRIVER", "software", 1);

    // The window's green and its brightest channel at a point right of the shades and above
    // the glow (green is the middle byte in the surface's order and in 0xRRGGBB).
    struct Seen {
        int green = -1;
        int brightest = -1;
    };
    const auto seen_there = [&] {
        int width = 0, height = 0;
        const std::vector<Uint32> pixels = CaptureFrame(game, false, width, height);
        Seen seen;
        if (!pixels.empty()) {
            const Uint32 p =
                pixels[static_cast<std::size_t>(height * 3 / 10) * width + width * 9 / 10];
            seen.green = static_cast<int>((p >> 8) & 0xFF);
            seen.brightest = static_cast<int>(
                std::max({p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF}));
        }
        return seen;
    };
    const auto make = [&](const char* name, const char* size, const char* colour) {
        const fs::path file = game / "sce_sys" / name;
        ASSERT_EQ(std::system(("convert -size " + std::string{size} + " xc:" + colour + " " +
                               file.string())
                                  .c_str()),
                  0);
    };
    const Seen none = seen_there();
    ASSERT_GE(none.green, 0);
    make("pic1.png", "320x180", "#20C040"); // green
    const Seen pic1 = seen_there();
    make("pic1.png", "320x180", "#C010C0"); // magenta
    make("pic0.png", "320x180", "#20C040");
    const Seen pic0 = seen_there();
    make("pic0.png", "9000x8", "#20C040");
    const Seen too_wide = seen_there();
    std::printf("green / brightest: no art %d/%d, pic1 %d/%d, pic0 over pic1 %d/%d, "
                "pic0 too wide %d/%d\n",
                none.green, none.brightest, pic1.green, pic1.brightest, pic0.green,
                pic0.brightest, too_wide.green, too_wide.brightest);
    EXPECT_LT(none.brightest, 30) << "the dark fill";
    EXPECT_GT(pic1.green, 100) << "pic1.png alone";
    EXPECT_GT(pic0.green, 100) << "pic0.png before pic1.png";
    EXPECT_LT(too_wide.green, 60) << "the refused pic0.png";
    EXPECT_GT(too_wide.brightest, 100) << "pic1.png in its place";
}

TEST_F(LauncherSmoke, TheReducedLayerLooksLikeTheDiscsAtFullSize) {
    setenv("SDL_RENDER_DRIVER", "software", 1);

    int width = 0, height = 0, full_width = 0, full_height = 0;
    std::vector<Uint32> layered, full;
    // On a loaded machine the virtual display (no window manager) now and then hands a run's
    // window surface over at another size at the captured frame; such a pair says nothing
    // about the smoke, so the pair is taken again (at most three times).
    for (int attempt = 0; attempt < 3; ++attempt) {
        layered = CaptureFrame(game, false, width, height);
        full = CaptureFrame(game, true, full_width, full_height);
        if (!layered.empty() && width == full_width && height == full_height) {
            break;
        }
        std::printf("captured at %dx%d and %dx%d: taken again\n", width, height, full_width,
                    full_height);
    }
    ASSERT_FALSE(layered.empty());
    ASSERT_EQ(layered.size(), full.size());
    ASSERT_EQ(width, full_width);

    u64 off_by_more_than_4 = 0;
    u64 differing = 0;
    int largest = 0;
    for (std::size_t i = 0; i < full.size(); ++i) {
        int worst = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            const int a = static_cast<int>((layered[i] >> shift) & 0xFF);
            const int b = static_cast<int>((full[i] >> shift) & 0xFF);
            worst = std::max(worst, std::abs(a - b));
        }
        largest = std::max(largest, worst);
        off_by_more_than_4 += worst > 4;
        differing += worst > 0;
    }
    RecordProperty("largest", largest);
    std::printf("largest difference %d, %llu pixels off by more than 4, %llu differ at all, of %zu\n",
                largest, static_cast<unsigned long long>(off_by_more_than_4),
                static_cast<unsigned long long>(differing), full.size());
    // The layer's discs are softer at their edges and its coverage is rounded once instead of
    // once a disc: a few levels here and there. Smoke left out or blended wrongly is off by up
    // to 40 levels over the glow at the bottom.
    EXPECT_LE(largest, 16);
    EXPECT_LT(off_by_more_than_4, full.size() / 20);
}

} // namespace
