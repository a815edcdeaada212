// In-game changes, made through the PC settings' own entry, reach the parts of the renderer that
// act on them; and the facts the upscaler layers publish decide which rows are offered.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include "common/memory_patcher.h"
#include "common/path_util.h"
#include "imgui/pc_settings/pc_settings.h"
#include "imgui/pc_settings/render_size.h"
#include "render/live_settings.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/upscaler_logic.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_upscaler.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/test_upscaler.h"

namespace {

namespace Pc = ImGui::PcSettings;
namespace Live = Render::LiveSettings;
using Render::Vk::UpscalerImage;

/// An upscaler module that only notes the DLSS mode its evaluation was asked for.
class ModeRecorder final : public ::Test::SimpleUpscaler {
public:
    bool Evaluate(VkCommandBuffer, const UpscalerImage&, const UpscalerImage&,
                  const UpscalerImage&, const UpscalerImage&, float, float, bool,
                  u8 mode_setting) override {
        mode = mode_setting;
        return true;
    }
    // Starts at a value neither check expects, so a module that was never called can't pass for
    // one that got its mode.
    u8 mode = 0xFF;
};

// Put in place of vkGetDeviceProcAddr while the layers get a null device. It answers every name
// with null, so that handle never reaches a real driver.
PFN_vkVoidFunction NoFunction(VkDevice, const char*) {
    return nullptr;
}

// The hooks, atomics and rows used here belong to the whole process, so TearDown sets them back by
// hand for the next test.
class LiveApply : public ::testing::Test {
protected:
    void SetUp() override {
        Common::FS::SetUserRoot(root.Path());
        Render::Vk::ResetUpscalerState();
    }
    void TearDown() override {
        // The modules are locals of the test bodies and are gone by the time TearDown runs, so the
        // pointer to them is dropped first.
        Render::Vk::SetUpscalerModule(nullptr);
        Render::Vk::ResetUpscalerState();
        MemoryPatcher::SetRenderSizeHooks({});
        MemoryPatcher::g_render_size_sites_found.store(false);
        MemoryPatcher::g_game_data_address.store(0);
        Live::ssr_level.store(-1);
        Live::dlss_mode_override.store(0xFF);
        for (auto* flag : {&Live::dlss_fg_available, &Live::reflex_available,
                           &Live::fsr3_fg_available, &Live::fsr3_fg_on, &Live::fsr3_fg_failed,
                           &Live::fsr3_fg_wanted}) {
            flag->store(false);
        }
        Live::dlss_fg_max_generated.store(1);
        std::scoped_lock lock{Pc::TableMutex()};
        Pc::rows.clear();
    }
    /// The game's menu choosing a row's value, as a player does.
    static void Choose(const std::string& key, std::string_view value) {
        // MenuRows also builds the table from the current file and upscaler facts, so a test can
        // change those and call Choose at once.
        const auto menu = Pc::MenuRows();
        const auto row = std::find_if(menu.begin(), menu.end(),
                                      [&](const Pc::MenuRow& r) { return r.key == key; });
        // A fatal assertion leaves only this helper; the test that called it goes on.
        ASSERT_NE(row, menu.end()) << key;
        // Held from the lookup through SetChoice, so a rebuild on another thread can't replace the
        // row between finding the index and using it.
        std::scoped_lock lock{Pc::TableMutex()};
        const Pc::Row* table_row = Pc::FindRow(key);
        const auto at = std::find(table_row->values.begin(), table_row->values.end(), value);
        ASSERT_NE(at, table_row->values.end()) << key << " " << value;
        // SetChoice takes a position in the row's values. The position depends on which values are
        // offered, so it is worked out from the name each time.
        Pc::SetChoice(key, static_cast<s32>(at - table_row->values.begin()));
    }
    // True for a locked row too: it asks only whether the menu lists the key.
    static bool Offered(std::string_view key) {
        const auto menu = Pc::MenuRows();
        return std::any_of(menu.begin(), menu.end(),
                           [&](const Pc::MenuRow& r) { return r.key == key; });
    }
    ::Test::TempDir root;
    ::Test::LogCapture log;
};

TEST_F(LiveApply, ReflectionQualityReachesTheReflectionPasses) {
    // The row starts at "medium", and each value differs from the one before it, so no step is
    // dropped as a choice already made.
    for (const auto& [value, level] :
         {std::pair{"high", 3u}, {"off", 0u}, {"epic", 4u}, {"low", 1u}}) {
        Choose("ssr_quality", value);
        EXPECT_EQ(Render::Vk::HostPasses::SsrQuality(), level) << value;
    }
}

TEST_F(LiveApply, ADlssModeChosenWhilePlayingIsTheOneTheEvaluationUses) {
    ModeRecorder module;
    Render::Vk::SetUpscalerModule(&module);
    // The DLSS row is built only when the upscaler reports itself ready, so this comes before the
    // first Choose.
    Render::Vk::GetUpscalerState().dlss_ready.store(true);
    // The render-size code found: the mode's size can be written into the game.
    MemoryPatcher::SetRenderSizeHooks({nullptr, [](std::string_view) { return true; }, nullptr});
    // Without this flag the row offers just Off and DLAA, and "balanced" would not be found.
    MemoryPatcher::g_render_size_sites_found.store(true);
    Choose("dlss", "balanced");
    // The recorder ignores its images, so null handles will do. The mode it receives is the
    // position in the row: false 0, dlaa 1, quality 2, balanced 3, performance 4.
    ASSERT_TRUE(Render::Vk::Dlss::Evaluate(VK_NULL_HANDLE, {}, {}, {}, {}, 0.0f, 0.0f, false));
    EXPECT_EQ(module.mode, 3);
    Choose("dlss", "performance");
    Render::Vk::Dlss::Evaluate(VK_NULL_HANDLE, {}, {}, {}, {}, 0.0f, 0.0f, false);
    EXPECT_EQ(module.mode, 4);
}

TEST_F(LiveApply, WithoutTheGamesCodeFoundNoRowOffersAChangeThatDoesNothing) {
    // The search the program runs before the game's first frame finds no known code.
    MemoryPatcher::g_render_size_sites_found.store(true);
    ImGui::PcSettings::RenderSize::SearchAndInstall();
    EXPECT_FALSE(MemoryPatcher::g_render_size_sites_found.load());
    EXPECT_TRUE(log.Contains("Render size: the game's render-size and level-of-detail code are "
                             "not known for this build"));
    for (const char* key : {"render_resolution", "lod_detail"}) {
        const auto menu = Pc::MenuRows();
        const auto row = std::find_if(menu.begin(), menu.end(),
                                      [&](const Pc::MenuRow& r) { return r.key == key; });
        ASSERT_NE(row, menu.end()) << key;
        EXPECT_EQ(row->lock_reason, "Not found in this game build") << key;
        // Picks an index other than the current one, because choosing the current one would change
        // nothing even on an unlocked row.
        Pc::SetChoice(key, row->choice == 0 ? 1 : 0);
        std::scoped_lock lock{Pc::TableMutex()};
        EXPECT_EQ(Pc::FindRow(key)->choice, row->choice) << key << " does not move";
        EXPECT_EQ(Pc::ReadIni().count(key), 0u) << key << " is not written";
    }
    // The upscalers' modes below the whole screen would render it whole too: not offered, and
    // one chosen before shows as the whole screen.
    auto& state = Render::Vk::GetUpscalerState();
    state.dlss_ready.store(true);
    state.fsr3_ready.store(true);
    {
        // The unnamed stream closes at the end of the statement, so the text is on disk before
        // MenuRows reads it.
        std::ofstream{Pc::IniPath()} << "[Advanced]\ndlss = quality\n";
    }
    const auto menu = Pc::MenuRows();
    for (const auto& [key, labels] :
         {std::pair{"dlss", std::vector<std::string>{"Off", "DLAA"}},
          {"fsr3", std::vector<std::string>{"Off", "Native"}}}) {
        const auto row = std::find_if(menu.begin(), menu.end(),
                                      [&](const Pc::MenuRow& r) { return r.key == key; });
        ASSERT_NE(row, menu.end()) << key;
        EXPECT_EQ(row->labels, labels) << key;
    }
    std::scoped_lock lock{Pc::TableMutex()};
    EXPECT_EQ(Pc::FindRow("dlss")->Value(), "dlaa");
}

TEST_F(LiveApply, FoundRenderSizeCodeTakesTheChosenResolutionAndDlssModes) {
    // The game's code: a page holding its own width and height; its data with the switch.
    const long page = sysconf(_SC_PAGESIZE);
    void* code = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(code, MAP_FAILED);
    auto* const values = static_cast<u32*>(code);
    values[0] = 1920;
    values[1] = 1080;
    // The buffer ends exactly at offset 0xDF0F08, which makes data.back() the switch byte.
    std::vector<u8> data(0xDF0F08 + 1);
    const u64 at = reinterpret_cast<u64>(code);
    // Each site is an address with the value standing there; the height lies four bytes after the
    // width.
    ImGui::PcSettings::RenderSize::Install(
        {{{at, 1920}, {at + 4, 1080}}, reinterpret_cast<u64>(data.data())});

    EXPECT_EQ(Pc::LockReason("render_resolution"), nullptr);
    // Half of 1920 by 1080 is 960 by 540, written straight into the page.
    Choose("render_resolution", "50");
    EXPECT_EQ(values[0], 960u);
    EXPECT_EQ(values[1], 540u);
    EXPECT_EQ(data.back(), 1) << "the game makes its render targets again";
    // Quality gives two thirds of the game's own 1920 by 1080, that is 1280 by 720. It is not
    // taken from the 960 by 540 now in the page, so scales don't pile up.
    EXPECT_TRUE(MemoryPatcher::SetDlssModeLive("quality"));
    EXPECT_EQ(values[0], 1280u);
    EXPECT_EQ(values[1], 720u);
    EXPECT_EQ(data.back(), 0);
    EXPECT_TRUE(log.Contains("DLSS quality: render resolution 1280x720 from the game's next frame"));
    // Full size restores the numbers Install was given.
    Choose("render_resolution", "100");
    EXPECT_EQ(values[0], 1920u);
    EXPECT_EQ(values[1], 1080u);
    munmap(code, page);
}

TEST_F(LiveApply, TheFsr3LayersFactsOfferFrameGenerationAndItsSwitchReachesThem) {
    ::Test::TempDir exe;
    // The stub gets the loader's file name in the folder handed to LibraryUpscalers, so the layers
    // find it there.
    std::filesystem::copy_file(FFX_LOADER_STUB, exe.Path() / "amd_fidelityfx_loader_vk.dll");
    Render::Vk::LibraryUpscalers layers{exe.Path()};
    Render::Vk::SetUpscalerModule(&layers);
    const auto saved = Render::Vk::Dispatch().vkGetDeviceProcAddr;
    // Replaced only around Startup and DeviceCreated.
    Render::Vk::Dispatch().vkGetDeviceProcAddr = &NoFunction;
    std::vector<std::string> extensions;
    layers.Startup(extensions);
    Render::Vk::UpscalerQueueLayout layout;
    layout.fsr3_first_index = 2;
    layers.DeviceCreated(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, layout);
    // Put back before the assertion below, which would otherwise leave the test with the
    // replacement still in the shared dispatch table.
    Render::Vk::Dispatch().vkGetDeviceProcAddr = saved;
    ASSERT_TRUE(Render::Vk::GetUpscalerState().fsr3_ready.load());

    EXPECT_TRUE(Offered("fsr3_fg"));
    EXPECT_FALSE(Offered("dlss_fg")) << "no DLSS";
    // FSR has to be on first, since the frame generation row is locked without it. Turning FSR on
    // does not yet ask for generated frames.
    Choose("fsr3", "native");
    EXPECT_FALSE(layers.Fsr3FrameGenWanted());
    Choose("fsr3_fg", "true");
    EXPECT_TRUE(layers.Fsr3FrameGenWanted()) << "the swapchain's owner choice asks this";
    // The swapchain took over for it (it publishes that it runs); then switched off.
    Live::fsr3_fg_on.store(true);
    Choose("fsr3_fg", "false");
    EXPECT_FALSE(layers.Fsr3FrameGenWanted());

    // Its swapchain failing turns the row into its restart notice.
    layers.FrameGenFailed(2, "ErrorInitializationFailed");
    const auto menu = Pc::MenuRows();
    const auto row = std::find_if(menu.begin(), menu.end(),
                                  [](const Pc::MenuRow& r) { return r.key == "fsr3_fg"; });
    ASSERT_NE(row, menu.end());
    // The row stays in the menu after the failure and is locked, so the player can read why.
    EXPECT_EQ(row->lock_reason, "Failed this session (restart)");
    layers.Shutdown();
}

TEST_F(LiveApply, WithoutTheUpscalersLibrariesNoFrameGenerationRowIsOffered) {
    // Facts left over from before (as a test or an earlier device would leave them) are
    // replaced by what the layers find.
    Live::fsr3_fg_available.store(true);
    Live::dlss_fg_available.store(true);
    ::Test::TempDir exe;
    // The folder is empty, so the layers find no library to load.
    Render::Vk::LibraryUpscalers layers{exe.Path()};
    Render::Vk::SetUpscalerModule(&layers);
    std::vector<std::string> extensions;
    layers.Startup(extensions);
    EXPECT_FALSE(layers.DeviceSupported(VK_NULL_HANDLE));
    EXPECT_FALSE(Live::fsr3_fg_available.load());
    EXPECT_FALSE(Live::dlss_fg_available.load());
    EXPECT_FALSE(Live::reflex_available.load());
    // Rows that depend on a missing library are left out of the menu altogether, not shown as
    // locked.
    for (const char* key : {"fsr3", "fsr3_fg", "dlss", "dlss_fg", "reflex"}) {
        EXPECT_FALSE(Offered(key)) << key;
    }
}

} // namespace
