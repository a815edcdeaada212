// The in-game overlay layers and the menu probe: one overlay frame with the keyboard-and-mouse
// guide, a toast and the menu mouse over a list of 30 rows (the pointer on one) against Dear
// ImGui's demo window in the same kind of context; the probe's analysis of a 1080p and a 4K
// options-list frame against a copy of the 1080p frame's bytes.
#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>
#include "common/elf_info.h"
#include "common/perf_counters.h"
#include "common/thread.h"
#include "imgui/game_menu_mouse.h"
#include "imgui/game_menu_mouse_layer.h"
#include "imgui/imgui_layer.h"
#include "imgui/kbm_help.h"
#include "imgui/notifications.h"
#include "ratio_report.h"
#include "render/live_settings.h"
#include "render/menu_probe_analysis.h"
#include "support/imgui_headless.h"

namespace {

namespace MenuMouse = ImGui::GameMenuMouse;

/// A probe result of 30 rows 30 reference pixels apart, row 4 selected, fresh now.
Render::MenuProbe::Result ThirtyRows() {
    Render::MenuProbe::Result r;
    for (int i = 0; i < 30; ++i) {
        const float top = 120.0f + 30.0f * static_cast<float>(i);
        r.rows.push_back({top, top + 18.0f, i < 10, 800.0f, 900.0f, i});
    }
    r.selectedRow = 4;
    r.timeNs = Common::SteadyNowNs();
    return r;
}

void BM_OverlayFrame(benchmark::State& state) {
    auto& info = Common::ElfInfo::Instance();
    info.initialized = true;
    info.game_serial = "CUSA51807";
    ::Test::ImGuiHeadless ui{{1920.0f, 1080.0f}};
    ui.ReadTexts(false);
    ImGui::Layer::AddLayer(&ImGui::KbmHelp::GetKbmHelpLayer());
    ImGui::Layer::AddLayer(&MenuMouse::GetGameMenuMouseLayer());
    ImGui::KbmHelp::ToggleGuide();
    MenuMouse::menuMode = true;
    Common::Perf::FrameCounter().store(100);
    Render::LiveSettings::menu_seen_frame = 100;
    ImGui::GetIO().MousePos = {500.0f, 120.0f + 30.0f * 12 + 9.0f};
    const auto frame = [&] {
        // The probe's result is published anew each frame, as the presenter's worker does
        // while a menu is shown (a result is good for 500 ms).
        Render::MenuProbe::Publish(ThirtyRows());
        ui.Frame();
    };
    // Past the guide's and the toast's fade-in; the toast stays for the whole run.
    Notifications::Notify("Screenshot saved", 1e6f, 0);
    for (int i = 0; i < 60; ++i) {
        frame();
    }
    for (auto _ : state) {
        frame();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
    ImGui::KbmHelp::ToggleGuide();
    ImGui::Layer::RemoveLayer(&MenuMouse::GetGameMenuMouseLayer());
    ImGui::Layer::RemoveLayer(&ImGui::KbmHelp::GetKbmHelpLayer());
    ui.Frame();
    Notifications::ResetForTest();
    MenuMouse::ResetState();
    MenuMouse::ResetLayerForTest();
    Render::MenuProbe::ResetProbe();
    Render::LiveSettings::menu_seen_frame = 0;
    info.initialized = false;
}
BENCHMARK(BM_OverlayFrame)->UseRealTime();

void BM_DemoWindowFrame(benchmark::State& state) {
    ::Test::ImGuiHeadless ui{{1920.0f, 1080.0f}};
    ui.ReadTexts(false);
    struct Demo final : ImGui::Layer::Layer {
        void Draw() override { ImGui::ShowDemoWindow(); }
    } demo;
    ImGui::Layer::AddLayer(&demo);
    for (int i = 0; i < 10; ++i) {
        ui.Frame();
    }
    for (auto _ : state) {
        ui.Frame();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
    ImGui::Layer::RemoveLayer(&demo);
    ui.Frame();
}
BENCHMARK(BM_DemoWindowFrame)->UseRealTime();

/// An options list as the game draws it (a heading, 12 rows, the fourth highlighted, values
/// beside the first six, a scroll thumb), BGRA, at the frame's size.
std::vector<u8> OptionsFrame(u32 width, u32 height) {
    std::vector<u8> bytes(std::size_t{width} * height * 4, 0);
    const float s = static_cast<float>(width) / 1920.0f;
    const auto fill = [&](u32 x0, u32 y0, u32 x1, u32 y1, u8 r, u8 g, u8 b) {
        for (u32 y = static_cast<u32>(y0 * s); y < static_cast<u32>(y1 * s); ++y) {
            for (u32 x = static_cast<u32>(x0 * s); x < static_cast<u32>(x1 * s); ++x) {
                u8* p = &bytes[(std::size_t{y} * width + x) * 4];
                p[0] = b;
                p[1] = g;
                p[2] = r;
                p[3] = 255;
            }
        }
    };
    fill(375, 250, 600, 270, 235, 235, 235);
    for (u32 i = 0; i < 12; ++i) {
        const u32 top = 320 + 55 * i;
        const bool lit = i == 3;
        fill(410, top, 620, top + 20, lit ? 230 : 235, lit ? 160 : 235, lit ? 40 : 235);
        if (i < 6) {
            fill(800, top + 2, 900, top + 18, 235, 235, 235);
        }
    }
    fill(1026, 400, 1040, 460, 120, 120, 125);
    return bytes;
}

void Analyse(benchmark::State& state, u32 width, u32 height) {
    const std::vector<u8> frame = OptionsFrame(width, height);
    for (auto _ : state) {
        Render::MenuProbe::Analyse(frame, width, height, width, Render::MenuProbe::PixelOrder::Bgra,
                                   static_cast<float>(width) / 1920.0f,
                                   static_cast<float>(height) / 1080.0f);
    }
    Render::MenuProbe::ResetProbe();
}
void BM_Analyse1080p(benchmark::State& state) {
    Analyse(state, 1920, 1080);
}
void BM_Analyse4K(benchmark::State& state) {
    Analyse(state, 3840, 2160);
}
BENCHMARK(BM_Analyse1080p)->UseRealTime();
BENCHMARK(BM_Analyse4K)->UseRealTime();

/// The anchor: a copy of the 1080p frame's bytes, as the presenter's read-back hands them over.
void BM_Copy1080p(benchmark::State& state) {
    const std::vector<u8> frame = OptionsFrame(1920, 1080);
    std::vector<u8> copy(frame.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Copy1080p)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_OverlayFrame/real_time", "BM_DemoWindowFrame/real_time", 1.5},
                                 {"BM_Analyse1080p/real_time", "BM_Copy1080p/real_time", 10.0},
                                 {"BM_Analyse4K/real_time", "BM_Analyse1080p/real_time", 1.5}});
}
