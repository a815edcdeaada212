// The menu mouse over a presented options list, as a player meets it: a virtual display of the
// test's own, the game window and its event loop, the presenter (validation on) with the
// overlay core and the menu mouse layer registered, the menu probe reading the presented
// frames, and a stand-in game that paints an options list, moves its highlighted row by the
// first pad's D-pad and notes the row a cross press accepts. xdotool moves the pointer, clicks
// and presses Escape as the player would.

#include <SDL.h>
#include <gtest/gtest.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include "common/elf_info.h"
#include "common/perf_counters.h"
#include "core/libraries/videoout/driver.h"
#include "imgui/game_menu_mouse.h"
#include "imgui/game_menu_mouse_layer.h"
#include "imgui/imgui_layer.h"
#include "imgui/imgui_core.h"
#include "input/controller.h"
#include "render/live_settings.h"
#include "render/menu_probe_analysis.h"
#include "render/vulkan/menu_probe.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_present_window.h"
#include "render/vulkan/vk_presenter.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_test_device.h"
#include "render/vulkan/x11_pixels.h"
#include "sdl_window/window.h"
#include "sdl_window/window_services.h"
#include "support/recording_game_ui.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace {

namespace MenuMouse = ImGui::GameMenuMouse;
using Libraries::VideoOut::BufferAttributeGroup;
using Render::Vk::Dispatch;
using namespace std::chrono_literals;

// The game picture and the window: half the reference canvas, so one screen pixel is two
// reference pixels.
constexpr u32 Width = 960;
constexpr u32 Height = 540;
constexpr int Rows = 6;
constexpr u32 White = 0xFFEBEBEB;
constexpr u32 Orange = 0xFFE6A028; // the game's highlight, 0xAARRGGBB as the display holds it

/// Reference top of list row i.
constexpr int RowTop(int i) {
    return 320 + 60 * i;
}

/// The stand-in game's options list: a heading, six rows with the selected one highlighted, and
/// values beside the first two, painted in reference pixels.
std::vector<u32> PaintOptions(int selected) {
    std::vector<u32> pixels(std::size_t{Width} * Height, 0xFF000000u);
    const auto fill = [&](int x0, int y0, int x1, int y1, u32 colour) {
        for (int y = y0 / 2; y < y1 / 2; ++y) {
            for (int x = x0 / 2; x < x1 / 2; ++x) {
                pixels[std::size_t(y) * Width + x] = colour;
            }
        }
    };
    fill(375, 250, 600, 270, White);
    for (int i = 0; i < Rows; ++i) {
        fill(410, RowTop(i), 620, RowTop(i) + 20, i == selected ? Orange : White);
        if (i < 2) {
            fill(800, RowTop(i) + 2, 900, RowTop(i) + 18, White);
        }
    }
    return pixels;
}

/// The game's display buffer: one image the stand-in game repaints between flips through a
/// ring of staging buffers (a repaint never touches a copy still in flight).
class PaintedSource final : public Render::Vk::DisplayImageSource {
public:
    PaintedSource(const Render::Vk::Instance& instance, Render::Vk::Scheduler& scheduler)
        : instance{instance}, scheduler{scheduler} {}
    ~PaintedSource() override {
        auto& allocator = instance.GetAllocator();
        if (view) {
            Dispatch().vkDestroyImageView(static_cast<VkDevice>(instance.GetDevice()), view,
                                          nullptr);
            allocator.DestroyImage(image, image_memory);
        }
        for (Staging& s : staging) {
            if (s.buffer) {
                allocator.DestroyBuffer(s.buffer, s.memory);
            }
        }
    }
    /// The picture of the next flips (the flipping thread).
    void Show(std::vector<u32> pixels) {
        std::scoped_lock lock{mutex};
        picture = std::move(pixels);
        ++version;
    }
    void Register(const BufferAttributeGroup&, VAddr) override {}
    std::optional<View> Prepare(const BufferAttributeGroup&, VAddr, VkFormat format) override {
        std::scoped_lock lock{mutex};
        auto& d = Dispatch();
        const VkDevice device = static_cast<VkDevice>(instance.GetDevice());
        if (!view) {
            VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
            info.imageType = VK_IMAGE_TYPE_2D;
            info.format = format;
            info.extent = {Width, Height, 1};
            info.mipLevels = info.arrayLayers = 1;
            info.samples = VK_SAMPLE_COUNT_1_BIT;
            info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                         VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
            Render::Vk::Check(instance.GetAllocator().CreateImage(info, {}, &image, &image_memory),
                              "image");
            VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            view_info.image = image;
            view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view_info.format = format;
            view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            Render::Vk::Check(d.vkCreateImageView(device, &view_info, nullptr, &view), "view");
            this->format = format;
        }
        if (uploaded != version) {
            uploaded = version;
            Staging& s = staging[next++ % staging.size()];
            if (!s.buffer) {
                VkBufferCreateInfo buffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
                buffer.size = std::size_t{Width} * Height * 4;
                buffer.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
                Render::Vk::Check(instance.GetAllocator().CreateBuffer(
                                      buffer, {Render::Vk::MemoryUsage::HostSequential},
                                      &s.buffer, &s.memory, &s.mapped),
                                  "staging");
            }
            std::memcpy(s.mapped.mapped, picture.data(), picture.size() * 4);
            instance.GetAllocator().Flush(s.memory, 0, VK_WHOLE_SIZE);
            const VkCommandBuffer cmd = scheduler.CommandBuffer();
            Barrier(cmd, layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            VkBufferImageCopy region{};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = {Width, Height, 1};
            d.vkCmdCopyBufferToImage(cmd, s.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     1, &region);
            Barrier(cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
            layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        }
        return View{view, image, Width, Height, this->format};
    }

private:
    struct Staging {
        VkBuffer buffer = VK_NULL_HANDLE;
        Render::Vk::MemoryAllocator::Allocation* memory = nullptr;
        Render::Vk::AllocationInfo mapped{};
    };
    void Barrier(VkCommandBuffer cmd, VkImageLayout from, VkImageLayout to) {
        Render::Vk::Test::ColorBarrier(cmd, image, from, to);
    }

    const Render::Vk::Instance& instance;
    Render::Vk::Scheduler& scheduler;
    std::mutex mutex;
    std::vector<u32> picture = std::vector<u32>(std::size_t{Width} * Height, 0xFF000000u);
    u64 version = 1;
    u64 uploaded = 0;
    std::array<Staging, 4> staging{};
    std::size_t next = 0;
    VkImage image = VK_NULL_HANDLE;
    Render::Vk::MemoryAllocator::Allocation* image_memory = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

/// The window's services as the program's are for the overlay: every raw event goes to the
/// overlay core first, and its verdict rides along.
struct OverlayServices final : Frontend::WindowServices {
    bool OverlayEvent(const SDL_Event& event) override { return ImGui::Core::ProcessEvent(event); }
    bool OverlayTakes(const Frontend::WindowEvent& event) override { return event.overlay_takes; }
};

/// The stand-in game on a thread of its own: every ~16 ms it notes the menu backdrop's draw,
/// reads the first pad's queued samples, moves its highlighted row one step for each D-pad
/// press, notes the row a cross press accepts, and flips its picture.
class Game {
public:
    Game(Render::Vk::Presenter& presenter, PaintedSource& source)
        : presenter{presenter}, source{source}, thread{[this](std::stop_token stop) { Run(stop); }} {}
    ~Game() {
        thread.request_stop();
        thread.join();
    }
    std::atomic<int> selected{1};
    std::atomic<int> accepted{-1};
    std::atomic<int> downs{0};
    std::atomic<int> ups{0};

private:
    /// Reads the pad's samples since the last read, as the pad library does: a press that went
    /// down moves the selection or accepts its row.
    void ReadPad() {
        std::array<Input::State, 64> samples;
        const s32 count = MenuMouse::PadController().ReadStates(samples.data(), 64);
        for (s32 i = 0; i < count; ++i) {
            const u32 buttons = samples[i].buttons;
            const u32 went_down = buttons & ~held;
            held = buttons;
            if (went_down & Input::PadDown) {
                ++downs;
                selected = std::min(selected.load() + 1, Rows - 1);
            }
            if (went_down & Input::PadUp) {
                ++ups;
                selected = std::max(selected.load() - 1, 0);
            }
            if (went_down & Input::PadCross) {
                accepted = selected.load();
            }
        }
    }
    void Run(std::stop_token stop) {
        BufferAttributeGroup group;
        group.is_occupied = true;
        group.attrib.pixel_format = 0x80000000;
        group.attrib.width = Width;
        group.attrib.height = Height;
        group.attrib.pitch_in_pixel = Width;
        int painted = -1;
        while (!stop.stop_requested()) {
            const auto next_flip = std::chrono::steady_clock::now() + 16ms;
            do {
                ReadPad();
                std::this_thread::sleep_for(2ms);
            } while (std::chrono::steady_clock::now() < next_flip && !stop.stop_requested());
            if (painted != selected) {
                painted = selected;
                source.Show(PaintOptions(painted));
            }
            Common::Perf::FrameCounter().fetch_add(1);
            Render::MenuProbe::NoteDraw(Render::MenuProbe::MenuBackdropShaderHash);
            const u64 before = presenter.PresentedCount();
            presenter.Present(presenter.PrepareFrame(group, 0x10000), false, true);
            // The pad is read on while the frame is on its way.
            while (presenter.PresentedCount() == before && !stop.stop_requested()) {
                ReadPad();
                std::this_thread::sleep_for(2ms);
            }
        }
    }

    Render::Vk::Presenter& presenter;
    PaintedSource& source;
    u32 held = 0; ///< the game thread's own
    std::jthread thread;
};

class MenuRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.Ok()) {
            GTEST_SKIP() << "Xvfb could not be started";
        }
        if (std::system("command -v xdotool > /dev/null") != 0) {
            GTEST_SKIP() << "no xdotool";
        }
        setenv("DISPLAY", server.Name().c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        if (const std::string why = Render::Vk::Test::Unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        auto& info = Common::ElfInfo::Instance();
        info.initialized = true;
        info.game_serial = "CUSA51807";
        MenuMouse::ResetState();
        MenuMouse::ResetLayerForTest();
        Render::MenuProbe::ResetProbe();
        Render::LiveSettings::menu_seen_frame = 0;
        Common::Perf::FrameCounter().store(1);
        window.emplace(static_cast<s32>(Width), static_cast<s32>(Height),
                       Input::GetGameControllers(), services, "Vantor Emberlin menu");
        ASSERT_NE(window->Handle(), nullptr);
        // The first pad as the keyboard's: the window's 8 ms timer queues its samples.
        MenuMouse::PadController().SetEngine(nullptr);
        window->StartInputTimers();
        present_window.emplace(window->Handle());
        Render::Vk::PresenterConfig config;
        config.validation = true;
        config.display_source = [this](const Render::Vk::Instance& instance,
                                       Render::Vk::Scheduler& scheduler, Render::Vk::Runtime&) {
            auto made = std::make_unique<PaintedSource>(instance, scheduler);
            source = made.get();
            return made;
        };
        messages_before = Render::Vk::ValidationMessageCount();
        presenter = std::make_unique<Render::Vk::Presenter>(*present_window, nullptr,
                                                            std::move(config));
        ImGui::Layer::AddLayer(&MenuMouse::GetGameMenuMouseLayer());
        x_display = ::Test::X11Pixels::Open();
        ASSERT_NE(x_display, nullptr);
        SDL_GetWindowPosition(window->Handle(), &window_x, &window_y);
    }
    void TearDown() override {
        // The game stops flipping, then the presenter goes, then the window.
        game.reset();
        ImGui::Layer::RemoveLayer(&MenuMouse::GetGameMenuMouseLayer());
        presenter.reset();
        EXPECT_EQ(Render::Vk::ValidationMessageCount(), messages_before) << "validation messages";
        if (x_display) {
            ::Test::X11Pixels::Close(x_display);
        }
        present_window.reset();
        window.reset();
        MenuMouse::PadController().Disconnect();
        MenuMouse::ResetState();
        MenuMouse::ResetLayerForTest();
        Render::MenuProbe::ResetProbe();
        Render::LiveSettings::menu_seen_frame = 0;
        Common::ElfInfo::Instance().initialized = false;
    }

    /// Runs the window's event loop on this thread (the window's) until the check holds; false
    /// when it still does not after 20 s.
    template <typename F>
    bool PumpUntil(F&& check) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            SDL_PumpEvents();
            while (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
                window->WaitEvent();
            }
            if (check()) {
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    /// A player's action through the X server; the window's loop runs meanwhile.
    void Xdotool(const std::string& args) {
        std::atomic<bool> done{false};
        std::thread run{[&] {
            EXPECT_EQ(std::system(("xdotool " + args + " 2>/dev/null").c_str()), 0) << args;
            done = true;
        }};
        PumpUntil([&] { return done.load(); });
        run.join();
    }
    /// Moves the pointer to a reference position of the canvas.
    void PointAt(int ref_x, int ref_y) {
        Xdotool("mousemove " + std::to_string(window_x + ref_x / 2) + " " +
                std::to_string(window_y + ref_y / 2));
    }
    /// The window's pixel at a reference position, as 0xRRGGBB.
    u32 Pixel(int ref_x, int ref_y) {
        ::Test::X11Pixels::Sync(x_display);
        return ::Test::X11Pixels::RootPixel(x_display, window_x + ref_x / 2, window_y + ref_y / 2);
    }
    static bool IsAmber(u32 rgb) {
        const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
        return r >= 150 && g >= 100 && b <= 80 && r - b >= 100;
    }

    ::Test::Xvfb server{"1280x720x24"};
    ::Test::RecordingGameUi game_ui;
    OverlayServices services;
    std::optional<Frontend::WindowSDL> window;
    std::optional<Render::Vk::SdlPresentWindow> present_window;
    std::unique_ptr<Render::Vk::Presenter> presenter;
    PaintedSource* source = nullptr;
    std::unique_ptr<Game> game;
    void* x_display = nullptr;
    int window_x = 0;
    int window_y = 0;
    u64 messages_before = 0;
};

TEST_F(MenuRun, ThePointerSteersTheGamesSelectionAndAClickAcceptsTheRow) {
    game = std::make_unique<Game>(*presenter, *source);
    PointAt(1200, 900); // away from the list
    ASSERT_TRUE(PumpUntil([&] { return presenter->PresentedCount() >= 3; }));

    // Escape puts the window into menu mode; the menu mouse becomes active and asks for the
    // probe, whose analysis of the presented picture finds the game's six rows.
    Xdotool("key Escape");
    ASSERT_TRUE(PumpUntil([&] { return MenuMouse::menuMode.load(); }));
    ASSERT_TRUE(PumpUntil([&] { return MenuMouse::probeWanted.load(); }));
    std::optional<Render::MenuProbe::Result> seen;
    ASSERT_TRUE(PumpUntil([&] {
        seen = Render::MenuProbe::LatestResult();
        return seen && seen->rows.size() == Rows && seen->selectedRow == 1;
    })) << (seen ? seen->rows.size() : 0) << " rows, selected "
        << (seen ? seen->selectedRow : -2);
    EXPECT_EQ(seen->rows[0].top, RowTop(0));
    EXPECT_TRUE(seen->rows[0].hasValue);
    EXPECT_FALSE(seen->rows[4].hasValue);

    // The pointer rests on row 4: the hover band is drawn there over the presented picture,
    // and D-pad taps move the game's selection down until it reaches the pointer.
    PointAt(500, RowTop(4) + 10);
    EXPECT_TRUE(PumpUntil([&] { return IsAmber(Pixel(394, RowTop(4) + 10)); }))
        << std::hex << Pixel(394, RowTop(4) + 10);
    EXPECT_FALSE(IsAmber(Pixel(394, RowTop(2) + 10)));
    // (A slow run may see a stale picture after a tap and correct itself: the net steps count.)
    ASSERT_TRUE(PumpUntil([&] { return game->selected == 4; })) << game->selected;
    EXPECT_TRUE(PumpUntil([&] {
        return !MenuMouse::TapRunInProgress() && !MenuMouse::steerRequest.load();
    }));
    EXPECT_EQ(game->selected, 4);
    EXPECT_EQ(game->downs - game->ups, 3);
    EXPECT_EQ(game->accepted, -1);

    // Back up to row 0 and click it: the selection follows and the click accepts that row.
    PointAt(500, RowTop(0) + 10);
    ASSERT_TRUE(PumpUntil([&] { return game->selected == 0 && MenuMouse::hoveredIsSelected; }));
    Xdotool("click 1");
    EXPECT_TRUE(PumpUntil([&] { return game->accepted == 0; })) << game->accepted;
    EXPECT_EQ(game->downs - game->ups, -1);

    // Escape again leaves menu mode: the menu mouse lets the probe go and draws nothing.
    Xdotool("key Escape");
    ASSERT_TRUE(PumpUntil([&] { return !MenuMouse::menuMode.load(); }));
    EXPECT_TRUE(PumpUntil([&] { return !MenuMouse::probeWanted.load(); }));
    EXPECT_TRUE(PumpUntil([&] { return !IsAmber(Pixel(394, RowTop(0) + 10)); }));
    EXPECT_EQ(game->selected, 0);
}

} // namespace
