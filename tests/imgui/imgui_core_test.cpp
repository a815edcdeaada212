// The overlay core on the CPU device with the validation layer: pictures of the texture
// manager uploaded in the frame that first draws them and freed after the GPU is done with
// them, the small-display rule, and the frame id.
#include "common/host/atomic_file.h"
#include "common/path_util.h"
#include "core/debug_state.h"
#include "core/emulator_settings.h"
#include "imgui/game_menu_mouse.h"
#include "imgui/imgui_core.h"
#include "imgui/imgui_platform.h"
#include "imgui/imgui_texture.h"
#include "imgui/ini_check.h"
#include "imgui/overlay_target.h"
#include "render/vulkan/vk_test_device.h"
#include "support/fifo_watch.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/wait.h"
#include <SDL.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <png.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace Render::Vk;

constexpr u32 Size = 64;

std::vector<u8> SolidPng(u32 width, u32 height, u32 rgba) {
    std::vector<u8> pixels(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        for (int c = 0; c < 4; ++c) {
            pixels[i + c] = static_cast<u8>(rgba >> (24 - 8 * c));
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::vector<u8> png(size);
    png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr);
    png.resize(size);
    return png;
}

// Draws one picture over the whole display.
struct PictureLayer final : ImGui::Layer::Layer {
    void Draw() override {
        ++draws;
        if (texture) {
            ImGui::GetForegroundDrawList()->AddImage(texture, {0, 0},
                                                     ImGui::GetIO().DisplaySize);
        }
    }
    ImTextureID texture = nullptr;
    int draws = 0;
};

class ImGuiCoreTest : public Render::Vk::Test::VulkanDevice {
protected:
    void SetUp() override {
        VulkanDevice::SetUp();
        if (IsSkipped()) {
            return;
        }
        scheduler = std::make_unique<Scheduler>(*instance);
        target.Make(*instance, *scheduler, Size, Size);
        ImGui::Core::Initialize(*instance, 3, VK_FORMAT_R8G8B8A8_UNORM);
        ImGui::Layer::AddLayer(&layer);
    }

    void TearDown() override {
        if (scheduler) {
            ImGui::Layer::RemoveLayer(&layer);
            scheduler->Wait(scheduler->CurrentTick());
            ImGui::Core::Shutdown();
            ImGui::Layer::ApplyChanges();
            target.Destroy(*scheduler);
            scheduler.reset();
        }
        VulkanDevice::TearDown();
    }

    // One overlay frame into the target, waited for; returns what NewFrame returned.
    u32 Frame(u32 width = Size, u32 height = Size) {
        return target.Frame(*scheduler, width, height);
    }

    u32 Pixel(u32 x, u32 y) const {
        const u8* p = target.Texel(x, y);
        return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3];
    }

    static ImTextureID WaitForTexture(const ImGui::RefCountedTexture& picture) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (!picture.Done() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
        return picture.GetTexture();
    }

    std::unique_ptr<Scheduler> scheduler;
    ImGui::Test::OverlayTarget target;
    PictureLayer layer;
};

TEST_F(ImGuiCoreTest, APictureIsDrawnInTheFrameThatFirstUsesItAndFreedAfterItsLastCopy) {
    const u32 before = ImGui::Core::PictureCount();
    {
        auto picture = ImGui::RefCountedTexture::DecodePngMemory(SolidPng(2, 2, 0x0AC81EFF));
        layer.texture = WaitForTexture(picture);
        ASSERT_NE(layer.texture, nullptr);
        EXPECT_EQ(picture.Width(), 2u);
        EXPECT_EQ(ImGui::Core::PictureCount(), before + 1);
        EXPECT_EQ(Frame(), ImGui::Core::dockspace_host_id.load());
        EXPECT_EQ(Pixel(Size / 2, Size / 2), 0x0AC81EFFu);
        EXPECT_EQ(Pixel(0, Size - 1), 0x0AC81EFFu);
        Frame();
        EXPECT_EQ(Pixel(Size / 2, Size / 2), 0x0AC81EFFu) << "drawn again without a copy";
        layer.texture = nullptr;
    }
    // The last copy went after the GPU finished the frames that drew it; the next frames free
    // it (the first gives it the current tick, the next sees the GPU past it).
    Frame();
    Frame();
    EXPECT_EQ(ImGui::Core::PictureCount(), before);
}

TEST_F(ImGuiCoreTest, APictureDroppedBeforeItsCopyIsFreedWithoutOne) {
    const u32 before = ImGui::Core::PictureCount();
    {
        auto picture = ImGui::RefCountedTexture::DecodePngMemory(SolidPng(4, 1, 0xFF0000FF));
        ASSERT_NE(WaitForTexture(picture), nullptr);
    }
    Frame();
    EXPECT_EQ(ImGui::Core::PictureCount(), before);
}

TEST_F(ImGuiCoreTest, TheOverlaysSettingsAreWrittenToTheEngineFolderAtShutdown) {
    const auto ini = Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "imgui.ini";
    std::error_code ec;
    std::filesystem::remove(ini, ec);
    Frame();
    scheduler->Wait(scheduler->CurrentTick());
    ImGui::Core::Shutdown();
    EXPECT_TRUE(std::filesystem::is_regular_file(ini)) << ini;
}

// What a player or a crash leaves at the settings' names never holds the exit nor stops the
// save: a FIFO, a link or a folder at imgui.ini.tmp is cleared, a folder or a FIFO at imgui.ini
// is kept as imgui.ini.bad, and the settings are written.
TEST_F(ImGuiCoreTest, TheSettingsAreWrittenAtShutdownWhateverStandsAtTheirNames) {
    namespace fs = std::filesystem;
    const auto ini = Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "imgui.ini";
    auto temp = ini;
    temp += ".tmp";
    auto bad = ini;
    bad += ".bad";
    const struct Case {
        const char* name;
        const fs::path& at;
        fs::file_type type;
    } cases[] = {
        {"a FIFO at the temporary name", temp, fs::file_type::fifo},
        {"a link at the temporary name", temp, fs::file_type::symlink},
        {"a folder at the temporary name", temp, fs::file_type::directory},
        {"a folder at the settings' name", ini, fs::file_type::directory},
        {"a FIFO at the settings' name", ini, fs::file_type::fifo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scheduler->Wait(scheduler->CurrentTick());
        ImGui::Core::Shutdown();
        for (const fs::path& path : {ini, temp, bad}) {
            fs::remove_all(path);
        }
        if (c.type == fs::file_type::fifo) {
            ASSERT_EQ(::mkfifo(c.at.c_str(), 0600), 0);
        } else if (c.type == fs::file_type::symlink) {
            fs::create_symlink(ini.parent_path() / "elsewhere.ini", c.at);
        } else {
            fs::create_directories(c.at / "inner");
        }
        ImGui::Core::Initialize(*instance, 3, VK_FORMAT_R8G8B8A8_UNORM);
        Frame();
        scheduler->Wait(scheduler->CurrentTick());
        ::Test::FifoWatch watch{temp};
        ImGui::Core::Shutdown();
        EXPECT_TRUE(watch.End()) << "the exit waited for a reader of " << temp;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ini)));
        std::error_code ec;
        const auto size = fs::file_size(ini, ec);
        EXPECT_TRUE(!ec && size > 0) << ec.message();
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
        EXPECT_FALSE(fs::exists(ini.parent_path() / "elsewhere.ini")) << "a link was followed";
        EXPECT_EQ(fs::symlink_status(bad).type(),
                  &c.at == &ini ? c.type : fs::file_type::not_found);
        fs::remove_all(bad);
        ImGui::Core::Initialize(*instance, 3, VK_FORMAT_R8G8B8A8_UNORM);
    }
}

// The window settings go back to imgui.ini whole (through the atomic write) and come back at
// the next start. A file over 1 MiB is not read; entries Dear ImGui cannot take safely (a table
// column count past its limit used to crash the start, every start) are left out and the rest
// is read. Either file is kept as imgui.ini.bad, and the next save replaces imgui.ini.
std::vector<std::filesystem::path> g_renamed;
void NoteRenamed(Common::Host::AtomicWriteStage stage, const std::filesystem::path& target) {
    if (stage == Common::Host::AtomicWriteStage::Renamed) {
        g_renamed.push_back(target);
    }
}

struct ProbeWindowLayer final : ImGui::Layer::Layer {
    void Draw() override {
        if (place) {
            ImGui::SetNextWindowPos(*place);
        }
        ImGui::Begin("Probe");
        pos = ImGui::GetWindowPos();
        ImGui::End();
    }
    std::optional<ImVec2> place; ///< where the window is put, when set
    ImVec2 pos{};
};

TEST_F(ImGuiCoreTest, WindowSettingsComeBackAtTheNextStartUnlessTheFileIsUnsound) {
    const auto ini = Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "imgui.ini";
    auto bad = ini;
    bad += ".bad";
    const std::string saved = "[Window][Probe]\nPos=20,30\nSize=30,20\nCollapsed=0\n\n";
    std::string many_windows;
    for (int i = 0; i < 300; ++i) {
        many_windows += "[Window][Other " + std::to_string(i) + "]\nPos=1,1\n";
    }
    struct Case {
        std::string before; // entries before the padding
        std::size_t padding; // comment bytes before the window's section
        bool read;
        bool set_aside;
    };
    const Case cases[] = {
        {"", 0, true, false},
        {"", (1u << 20) - saved.size(), true, false},
        {"", (1u << 20) - saved.size() + 1, false, true},
        {"[Table][0x2,444444444]", 0, false, true}, // no line end: the probe's header joins it
        {"[Table][0x2,444444444]\n", 0, true, true},
        {"[Table][0x1,2147483647]\nColumn 0 Width=4\n", 0, true, true},
        {"[Table][0x3,64]\nColumn 63 Width=4\n", 0, true, false},
        {many_windows, 0, false, true}, // the probe is past the cap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before.substr(0, 40) + " / " + std::to_string(c.padding));
        scheduler->Wait(scheduler->CurrentTick());
        ImGui::Core::Shutdown();
        std::string text;
        while (text.size() + 64 <= c.padding) {
            text += ";" + std::string(62, 'x') + "\n";
        }
        if (text.size() < c.padding) {
            text += ";" + std::string(c.padding - text.size() - 2, 'x') + "\n";
        }
        ASSERT_EQ(text.size(), c.padding);
        text = c.before + text + saved;
        std::filesystem::remove(bad);
        std::ofstream{ini, std::ios::binary | std::ios::trunc} << text;
        ImGui::Core::Initialize(*instance, 3, VK_FORMAT_R8G8B8A8_UNORM);
        ProbeWindowLayer probe;
        ImGui::Layer::AddLayer(&probe);
        Frame();
        Frame();
        ImGui::Layer::RemoveLayer(&probe);
        Frame();
        if (c.read) {
            EXPECT_EQ(probe.pos.x, 20.0f);
            EXPECT_EQ(probe.pos.y, 30.0f);
        } else {
            EXPECT_NE(probe.pos.x, 20.0f) << "the probe's entry was read";
        }
        g_renamed.clear();
        Common::Host::SetAtomicWriteHookForTesting(&NoteRenamed);
        scheduler->Wait(scheduler->CurrentTick());
        ImGui::Core::Shutdown();
        Common::Host::SetAtomicWriteHookForTesting(nullptr);
        EXPECT_EQ(g_renamed, std::vector<std::filesystem::path>{ini}) << "written whole";
        std::ifstream in{ini, std::ios::binary};
        const std::string written{std::istreambuf_iterator<char>{in}, {}};
        EXPECT_LT(written.size(), 65536u);
        EXPECT_NE(written.find("[Window][Probe]\nPos="), std::string::npos) << written;
        EXPECT_EQ(std::filesystem::exists(bad), c.set_aside);
        if (c.set_aside) {
            std::ifstream aside{bad, std::ios::binary};
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>{aside}, {}) == text)
                << "the file is kept as it was";
        }
        std::filesystem::remove(bad);
        ImGui::Core::Initialize(*instance, 3, VK_FORMAT_R8G8B8A8_UNORM);
    }
}

// What the overlay writes is what the next start reads whole, start after start: a file the
// check takes at its caps (256 windows, or 1 MiB that the rewrite's data lines would make
// larger) gets the overlay's own windows besides, so the writer leaves out entries of windows
// this session did not show. The probe is placed in the first start and found there after.
TEST_F(ImGuiCoreTest, TheWrittenSettingsAreReadWholeAtEveryLaterStart) {
    const auto ini = Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "imgui.ini";
    const auto folder = ini.parent_path();
    std::string at_window_cap;
    for (std::size_t i = 0; i < ImGui::Core::MaxIniWindows; ++i) {
        at_window_cap += "[Window][Other " + std::to_string(i) + "]\n";
    }
    std::string near_byte_cap;
    const std::string long_name(5200, 'n');
    for (std::size_t i = 0; near_byte_cap.size() + 5300 < ImGui::Core::MaxIniBytes; ++i) {
        near_byte_cap += "[Window][" + long_name + std::to_string(i) + "]\n";
    }
    struct Case {
        const char* name;
        const std::string& text;
    };
    const Case cases[] = {{"256 windows", at_window_cap}, {"near 1 MiB", near_byte_cap}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scheduler->Wait(scheduler->CurrentTick());
        ImGui::Core::Shutdown();
        std::ofstream{ini, std::ios::binary | std::ios::trunc} << c.text;
        for (int start = 0; start < 3; ++start) {
            SCOPED_TRACE(start);
            ::Test::LogCapture log;
            ImGui::Core::Initialize(*instance, 3, VK_FORMAT_R8G8B8A8_UNORM);
            ProbeWindowLayer probe;
            if (start == 0) {
                probe.place = ImVec2{20.0f, 30.0f};
            }
            ImGui::Layer::AddLayer(&probe);
            Frame();
            Frame();
            ImGui::Layer::RemoveLayer(&probe);
            Frame();
            if (start > 0) {
                EXPECT_EQ(probe.pos.x, 20.0f);
                EXPECT_EQ(probe.pos.y, 30.0f);
            }
            for (const auto& line : log.Lines()) {
                EXPECT_LT(line.level, Common::Log::Level::Warning) << line.text;
            }
            scheduler->Wait(scheduler->CurrentTick());
            ImGui::Core::Shutdown();
            std::ifstream in{ini, std::ios::binary};
            const std::string written{std::istreambuf_iterator<char>{in}, {}};
            EXPECT_LE(written.size(), ImGui::Core::MaxIniBytes);
            EXPECT_EQ(ImGui::Core::CheckIniText(written).dropped, 0u);
            EXPECT_NE(written.find("[Window][Probe]\n"), std::string::npos);
            for (const auto& entry : std::filesystem::directory_iterator{folder}) {
                EXPECT_EQ(entry.path().filename().string().find("imgui.ini.bad"), std::string::npos)
                    << entry.path();
            }
        }
        ImGui::Core::Initialize(*instance, 3, VK_FORMAT_R8G8B8A8_UNORM);
    }
}

// Fonts started ahead of the device (as the renderer starts them) are taken when they were
// built for the device's image limit, and built again for it when not: the atlas is the one
// the device's limit gives either way, and a frame draws with it.
TEST_F(ImGuiCoreTest, FontsStartedForAnotherImageLimitAreBuiltAgainForTheDevice) {
    const u32 device_limit = instance->GetProperties().limits.maxImageDimension2D;
    u32 want_width = 512;
    while (want_width * 2 <= std::max<u32>(device_limit, 512)) {
        want_width *= 2;
    }
    scheduler->Wait(scheduler->CurrentTick());
    ImGui::Core::Shutdown();
    for (const u32 started_for : {device_limit, 4096u}) {
        SCOPED_TRACE(started_for);
        ImGui::Core::Initialize(*instance, 3, VK_FORMAT_R8G8B8A8_UNORM,
                                ImGui::Core::StartFonts(started_for));
        Frame(); // takes the fonts
        EXPECT_EQ(static_cast<u32>(ImGui::GetIO().Fonts->TexWidth), want_width);
        EXPECT_EQ(ImGui::GetIO().FontDefault, ImGui::GetIO().Fonts->Fonts[0]);
        scheduler->Wait(scheduler->CurrentTick());
        ImGui::Core::Shutdown();
    }
    ImGui::Core::Initialize(*instance, 3, VK_FORMAT_R8G8B8A8_UNORM);
}

/// Holds every fonts' build that starts until the test lets it go.
struct HeldFonts {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool held = false;
    static inline int building = 0;
    static void Hook() {
        std::unique_lock lock{mutex};
        ++building;
        changed.notify_all();
        changed.wait(lock, [] { return !held; });
    }
    explicit HeldFonts() {
        {
            std::scoped_lock lock{mutex};
            held = true;
            building = 0;
        }
        ImGui::Fonts::SetBeforeBuildForTesting(&Hook);
    }
    ~HeldFonts() {
        Release();
        ImGui::Fonts::SetBeforeBuildForTesting(nullptr);
    }
    void WaitUntilBuilding() {
        std::unique_lock lock{mutex};
        changed.wait(lock, [] { return building > 0; });
    }
    void Release() {
        std::scoped_lock lock{mutex};
        held = false;
        changed.notify_all();
    }
};

// The renderer hands the core fonts still being built: the core starts without waiting for
// them and no context exists meanwhile (the build counts its allocations into any); the first
// frame takes them and draws with them. A core shut down before any frame joins the build
// and leaves imgui.ini as it was.
TEST_F(ImGuiCoreTest, TheCoreStartsWithoutWaitingForItsFontsAndTheFirstFrameTakesThem) {
    const u32 device_limit = instance->GetProperties().limits.maxImageDimension2D;
    scheduler->Wait(scheduler->CurrentTick());
    ImGui::Core::Shutdown();
    const auto ini = Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "imgui.ini";
    const std::string earlier = "[Window][Earlier tool]\nPos=30,20\nSize=24,12\nCollapsed=0\n\n";
    std::filesystem::create_directories(ini.parent_path());
    for (const bool frame : {true, false}) {
        SCOPED_TRACE(frame ? "a frame" : "shut down before any frame");
        std::ofstream{ini, std::ios::binary | std::ios::trunc} << earlier;
        HeldFonts held;
        auto fonts = ImGui::Core::StartFonts(device_limit);
        held.WaitUntilBuilding();
        auto started = std::async(std::launch::async, [&] {
            ImGui::Core::Initialize(*instance, 3, VK_FORMAT_R8G8B8A8_UNORM, std::move(fonts));
        });
        const bool returned = started.wait_for(::Test::HangLimit) == std::future_status::ready;
        EXPECT_EQ(ImGui::GetCurrentContext(), nullptr) << "a context while the fonts build";
        held.Release();
        started.get();
        ASSERT_TRUE(returned) << "the core waited for its fonts";
        ASSERT_TRUE(ImGui::Core::IsInitialized());
        if (frame) {
            const int draws = layer.draws;
            Frame();
            ASSERT_NE(ImGui::GetCurrentContext(), nullptr);
            EXPECT_EQ(ImGui::GetIO().FontDefault, ImGui::GetIO().Fonts->Fonts[0]);
            EXPECT_EQ(layer.draws, draws + 1);
            EXPECT_FALSE(ImGui::GetIO().Fonts->Fonts.empty());
        }
        scheduler->Wait(scheduler->CurrentTick());
        ImGui::Core::Shutdown();
        EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
        if (!frame) {
            std::ifstream file{ini, std::ios::binary};
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>{file}, {}), earlier);
        }
    }
    ImGui::Core::Initialize(*instance, 3, VK_FORMAT_R8G8B8A8_UNORM);
}

// The first frame steps 1/60 s, whenever it comes; later frames the time between them.
TEST_F(ImGuiCoreTest, TheFirstFrameStepsASixtiethOfASecond) {
    std::this_thread::sleep_for(std::chrono::milliseconds{60});
    Frame();
    EXPECT_EQ(ImGui::GetIO().DeltaTime, 1.0f / 60.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds{40});
    Frame();
    EXPECT_GE(ImGui::GetIO().DeltaTime, 0.04f);
}

// The developer overlay's frame figures: the first frame's time is 1/60 s, the rate is 60 / the
// sum of the last 60 frame times, and a repeated frame (the presenter showing the last game
// frame again) counts in neither.
struct FrameFigures final : ::Core::DebugState {
    void SetFrameRate(float frames_per_second, float frame_time_s) override {
        ++calls;
        rate = frames_per_second;
        time = frame_time_s;
    }
    int calls = 0;
    float rate = 0.0f;
    float time = 0.0f;
};

TEST_F(ImGuiCoreTest, RepeatedFramesCountNeitherInTheFrameTimeNorInTheRate) {
    FrameFigures figures;
    ::Core::SetDebugState(&figures);
    Frame();
    EXPECT_EQ(figures.time, 1.0f / 60.0f);
    EXPECT_FLOAT_EQ(figures.rate, 60.0f * 60.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds{30});
    Frame();
    EXPECT_GE(figures.time, 0.03f);
    EXPECT_FLOAT_EQ(figures.rate, 60.0f / (1.0f / 60.0f + figures.time));
    const FrameFigures before = figures;
    std::this_thread::sleep_for(std::chrono::milliseconds{30});
    target.Frame(*scheduler, Size, Size, true);
    target.Frame(*scheduler, Size, Size, true);
    EXPECT_EQ(figures.calls, before.calls);
    EXPECT_EQ(figures.rate, before.rate);
    EXPECT_EQ(figures.time, before.time);
    std::this_thread::sleep_for(std::chrono::milliseconds{30});
    Frame();
    EXPECT_GE(figures.time, 0.06f) << "from the last frame that was not a repeat";
    ::Core::SetDebugState(nullptr);
}

// A minimised window (0 x 0) and a target without area draw no layer (and, for the latter, no
// rendering is begun: a render area without width is invalid).
TEST_F(ImGuiCoreTest, AMinimisedWindowAndAZeroWideTargetDrawNothing) {
    auto picture = ImGui::RefCountedTexture::DecodePngMemory(SolidPng(1, 1, 0x102030FF));
    layer.texture = WaitForTexture(picture);
    ASSERT_NE(layer.texture, nullptr);
    Frame();
    ASSERT_EQ(Pixel(4, 4), 0x102030FFu);
    const int draws = layer.draws;
    ImGui::Core::NoteWindowSize(0, 0);
    EXPECT_EQ(Frame(), 0u);
    EXPECT_EQ(ImGui::GetIO().DisplaySize.x, 0.0f);
    EXPECT_EQ(ImGui::GetIO().DisplaySize.y, 0.0f);
    EXPECT_EQ(Pixel(4, 4), 0u) << "cleared, nothing drawn";
    EXPECT_EQ(layer.draws, draws);
    ImGui::Core::NoteWindowSize(Size, Size);
    EXPECT_NE(Frame(), 0u);
    EXPECT_EQ(Pixel(4, 4), 0x102030FFu);
    EXPECT_EQ(Frame(0, Size), 0u);
    EXPECT_EQ(Frame(Size, 0), 0u);
    EXPECT_EQ(layer.draws, draws + 1);
    layer.texture = nullptr;
}

TEST_F(ImGuiCoreTest, ASmallDisplayDrawsNoLayerAndClearsTheTarget) {
    auto picture = ImGui::RefCountedTexture::DecodePngMemory(SolidPng(1, 1, 0x102030FF));
    layer.texture = WaitForTexture(picture);
    ASSERT_NE(layer.texture, nullptr);
    EXPECT_EQ(Frame(15, Size), 0u);
    EXPECT_EQ(Pixel(4, 4), 0u) << "cleared to transparent black, no layer drawn";
    EXPECT_NE(Frame(16, 16), 0u);
    EXPECT_EQ(Pixel(4, 4), 0x102030FFu);
    layer.texture = nullptr;
}

TEST_F(ImGuiCoreTest, AColourFormatChangeDrawsIntoTheNewFormat) {
    ImGui::Core::SetColorFormat(VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(ImGui::Core::ColorFormat(), VK_FORMAT_B8G8R8A8_UNORM);
    ImGui::Core::SetColorFormat(VK_FORMAT_R8G8B8A8_UNORM);
    auto picture = ImGui::RefCountedTexture::DecodePngMemory(SolidPng(1, 1, 0x405060FF));
    layer.texture = WaitForTexture(picture);
    Frame();
    EXPECT_EQ(Pixel(1, 1), 0x405060FFu);
    layer.texture = nullptr;
}

TEST_F(ImGuiCoreTest, AColourFormatChangeRebuildsThePipelineOnce) {
    Frame();
    const u32 builds = ImGui::Core::PipelineBuilds();
    Frame();
    EXPECT_EQ(ImGui::Core::PipelineBuilds(), builds) << "no change, no build";
    // Two calls with the same format before the next frame: one build; later frames none.
    target.Make(*instance, *scheduler, Size, Size, VK_FORMAT_B8G8R8A8_UNORM);
    ImGui::Core::SetColorFormat(VK_FORMAT_B8G8R8A8_UNORM);
    ImGui::Core::SetColorFormat(VK_FORMAT_B8G8R8A8_UNORM);
    Frame();
    Frame();
    EXPECT_EQ(ImGui::Core::PipelineBuilds(), builds + 1);
    // Back and forth before a frame: the format drawn is the last one asked for, built once.
    ImGui::Core::SetColorFormat(VK_FORMAT_B8G8R8A8_UNORM);
    Frame();
    EXPECT_EQ(ImGui::Core::PipelineBuilds(), builds + 1);
    target.Make(*instance, *scheduler, Size, Size, VK_FORMAT_R8G8B8A8_UNORM);
    ImGui::Core::SetColorFormat(VK_FORMAT_R8G8B8A8_UNORM);
    Frame();
    EXPECT_EQ(ImGui::Core::PipelineBuilds(), builds + 2);
}

// With three images in flight, the presenter waits for frame n before it records frame n + 3:
// a picture copied in frame n keeps its staging copy while the GPU may still read it and has
// let it go by frame n + 3.
TEST_F(ImGuiCoreTest, APicturesStagingCopyIsFreedByTheFrameThreeOn) {
    Frame();
    auto picture = ImGui::RefCountedTexture::DecodePngMemory(SolidPng(2, 2, 0x0AC81EFF));
    layer.texture = WaitForTexture(picture);
    ASSERT_NE(layer.texture, nullptr);
    ASSERT_EQ(ImGui::Core::StagedPictureCount(), 0u) << "nothing copied before its frame";
    std::vector<u64> ticks;
    ticks.push_back(target.Submit(*scheduler, Size, Size)); // frame n copies the picture
    EXPECT_EQ(ImGui::Core::StagedPictureCount(), 1u);
    for (int n = 1; n <= 3; ++n) {
        if (n == 3) {
            scheduler->Wait(ticks[0]); // the third image's turn again
        }
        ticks.push_back(target.Submit(*scheduler, Size, Size));
        if (n < 3) {
            // Held unless the GPU had already finished frame n.
            const u32 staged = ImGui::Core::StagedPictureCount();
            if (scheduler->GpuTick() < ticks[0]) {
                EXPECT_EQ(staged, 1u);
            }
        }
    }
    EXPECT_EQ(ImGui::Core::StagedPictureCount(), 0u);
    scheduler->Wait(ticks.back());
    EXPECT_EQ(Frame(), ImGui::Core::dockspace_host_id.load());
    EXPECT_EQ(Pixel(Size / 2, Size / 2), 0x0AC81EFFu) << "the picture drawn from its image";
    layer.texture = nullptr;
}

TEST_F(ImGuiCoreTest, TheFontAtlasLeavesHostMemoryOnceTheFontImageHoldsIt) {
    EXPECT_EQ(ImGui::GetIO().Fonts->TexPixelsAlpha8, nullptr)
        << "the atlas's pixels are kept after their copy into the upload buffer";
    EXPECT_TRUE(ImGui::Core::FontAtlasStaged());
    Frame(); // copies the upload buffer into the font image, waited for
    Frame();
    EXPECT_FALSE(ImGui::Core::FontAtlasStaged()) << "the upload buffer outlived its copy";
}

// A focused window with a button, as a system dialog draws it.
struct DialogLayer final : ImGui::Layer::Layer {
    void Draw() override {
        ImGui::SetNextWindowPos({4, 4});
        ImGui::SetNextWindowSize({40, 40});
        if (!focused) {
            ImGui::SetNextWindowFocus();
            focused = true;
        }
        ImGui::Begin("Dialog", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::Button("OK");
        ImGui::End();
    }
    bool focused = false;
};

TEST_F(ImGuiCoreTest, EventsAreTakenWhileADialogHasTheFocus) {
    SDL_Event down{};
    down.type = SDL_KEYDOWN;
    down.key.keysym.scancode = SDL_SCANCODE_RETURN;
    SDL_Event up = down;
    up.type = SDL_KEYUP;
    Frame();
    EXPECT_FALSE(ImGui::Core::ProcessEvent(down)) << "no overlay window";
    DialogLayer dialog;
    ImGui::Layer::AddLayer(&dialog);
    for (int i = 0; i < 3; ++i) {
        Frame();
    }
    EXPECT_TRUE(ImGui::Core::ProcessEvent(down));
    EXPECT_FALSE(ImGui::Core::ProcessEvent(up)) << "a release is never taken";
    ImGui::Core::AcquireGamepadInputCapture();
    EXPECT_FALSE(ImGui::Core::ProcessEvent(down)) << "the settings window reads keys itself";
    ImGui::Core::ReleaseGamepadInputCapture();
    ImGui::Layer::RemoveLayer(&dialog);
    Frame();
    Frame();
    EXPECT_FALSE(ImGui::Core::ProcessEvent(down)) << "the dialog closed";
}

// The calls the overlay posts for the window's thread, counted (no window here to run them).
int g_posted = 0;
void CountPost(ImGui::Platform::MainThreadCall) {
    ++g_posted;
}

TEST_F(ImGuiCoreTest, TheCursorRuleFollowsTheSettingsAndMenuModeAndPostsOnlyChanges) {
    const auto settings = EmulatorSettingsImpl::GetInstance();
    const s32 timeout = settings->GetCursorHideTimeout();
    settings->SetCursorHideTimeout(0); // a resting mouse hides the cursor at once
    ImGui::Platform::SetMainThreadPoster(&CountPost);
    g_posted = 0;
    Frame();
    EXPECT_EQ(g_posted, 1) << "the first frame sets the cursor";
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.x = 20;
    motion.motion.y = 30;
    ImGui::Core::ProcessEvent(motion);
    Frame();
    Frame();
    EXPECT_EQ(g_posted, 1) << "still hidden: nothing new to post";
    ImGui::GameMenuMouse::menuMode = true;
    Frame();
    EXPECT_EQ(g_posted, 2) << "menu mode shows it";
    Frame();
    EXPECT_EQ(g_posted, 2);
    ImGui::GameMenuMouse::menuMode = false;
    Frame();
    EXPECT_EQ(g_posted, 3) << "hidden again with menu mode off";
    ImGui::Platform::SetMainThreadPoster(nullptr);
    settings->SetCursorHideTimeout(timeout);
}

// The texture manager on PNG files ImageMagick made (the 20000 x 20000 one is written here: at
// that size ImageMagick would hold gigabytes), on a device of the test's own: the good ones
// get ids, the bad ones never do, nothing crashes, and the validation layer (its object
// tracker reports what is left at vkDestroyDevice) stays quiet to the device's end.
TEST(OverlayPictureFiles, GoodFilesGetIdsBadOnesNeverAndTheDeviceEndsClean) {
    if (const std::string why = Render::Vk::Test::Unavailable(); !why.empty()) {
        GTEST_SKIP() << "Vulkan tests skipped: " << why;
    }
    if (std::system("command -v convert > /dev/null") != 0) {
        GTEST_SKIP() << "no ImageMagick";
    }
    ::Test::TempDir dir;
    const auto path = [&](const char* name) { return dir.Path() / name; };
    const auto run = [](const std::string& command) { return std::system(command.c_str()); };
    ASSERT_EQ(run("convert -size 64x32 xc:#20C040 " + path("valid.png").string()), 0);
    ASSERT_EQ(run("convert -size 1x1 xc:red " + path("one.png").string()), 0);
    const auto valid_size = std::filesystem::file_size(path("valid.png"));
    std::filesystem::copy_file(path("valid.png"), path("truncated.png"));
    std::filesystem::resize_file(path("truncated.png"), valid_size / 2);
    std::ofstream{path("text.png")} << "not a picture at all\n";
    std::filesystem::create_directory(path("folder.png"));
    std::ofstream{path("huge.py")} << R"(import struct, sys, zlib
w = h = 20000
def chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))
rows = zlib.compress((b'\0' * (1 + w // 8)) * h, 9)
open(sys.argv[1], 'wb').write(b'\x89PNG\r\n\x1a\n' +
    chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 1, 0, 0, 0, 0)) +
    chunk(b'IDAT', rows) + chunk(b'IEND', b''))
)";
    ASSERT_EQ(run("/usr/bin/python3 " + path("huge.py").string() + " " + path("huge.png").string()),
              0);

    ::Test::LogCapture log;
    const u64 messages_before = ValidationMessageCount();
    {
        auto instance = std::make_unique<Instance>(WindowSystem::Headless, -1, true, false);
        auto scheduler = std::make_unique<Scheduler>(*instance);
        ImGui::Test::OverlayTarget target;
        target.Make(*instance, *scheduler, Size, Size);
        ImGui::Core::Initialize(*instance, 3, VK_FORMAT_R8G8B8A8_UNORM);
        PictureLayer picture_layer;
        ImGui::Layer::AddLayer(&picture_layer);
        {
            struct File {
                const char* name;
                u32 width; // 0: never ready
            };
            const File files[] = {{"valid.png", 64},    {"one.png", 1},     {"truncated.png", 0},
                                  {"text.png", 0},      {"huge.png", 0},    {"folder.png", 0},
                                  {"missing.png", 0}};
            std::vector<ImGui::RefCountedTexture> pictures;
            for (const File& f : files) {
                pictures.push_back(ImGui::RefCountedTexture::DecodePngFile(path(f.name)));
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{20};
            for (const auto& picture : pictures) {
                while (!picture.Done() && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds{2});
                }
            }
            for (std::size_t i = 0; i < pictures.size(); ++i) {
                SCOPED_TRACE(files[i].name);
                EXPECT_TRUE(pictures[i].Done());
                EXPECT_EQ(pictures[i].GetTexture() != nullptr, files[i].width != 0);
                EXPECT_EQ(pictures[i].Width(), files[i].width);
            }
            picture_layer.texture = pictures[0].GetTexture();
            target.Frame(*scheduler, Size, Size);
            const u8* p = target.Texel(Size / 2, Size / 2);
            EXPECT_EQ((u32{p[0]} << 16) | (u32{p[1]} << 8) | p[2], 0x20C040u);
            picture_layer.texture = nullptr;
        }
        // The pictures went after their frame: the next frames free them.
        target.Frame(*scheduler, Size, Size);
        target.Frame(*scheduler, Size, Size);
        ImGui::Layer::RemoveLayer(&picture_layer);
        scheduler->Wait(scheduler->CurrentTick());
        ImGui::Core::Shutdown();
        ImGui::Layer::ApplyChanges();
        target.Destroy(*scheduler);
        scheduler.reset();
    } // vkDestroyDevice and vkDestroyInstance
    for (const auto& line : log.Lines()) {
        if (line.text.find("Validation") != std::string::npos ||
            line.text.find("VUID") != std::string::npos) {
            ADD_FAILURE() << line.text;
        }
    }
    EXPECT_EQ(ValidationMessageCount(), messages_before) << "validation messages";
}

} // namespace
