// The in-game overlay layers and the menu probe: one overlay frame with the keyboard-and-mouse
// guide, a toast and the menu mouse over a list of 30 rows (the pointer on one) against Dear
// ImGui's demo window in the same kind of context; the probe's analysis of a 1080p and a 4K
// options-list frame against a copy of the 1080p frame's bytes; 50 pictures of 256 x 256 through
// the texture manager until each is done, against decoding them with stb_image in place.
#include <benchmark/benchmark.h>
#include <png.h>
#include <stb_image.h>
#include <cstring>
#include <thread>
#include <vector>
#include "common/elf_info.h"
#include "common/perf_counters.h"
#include "common/thread.h"
#include "imgui/game_menu_mouse.h"
#include "imgui/game_menu_mouse_layer.h"
#include "imgui/imgui_layer.h"
#include "imgui/imgui_texture.h"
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

/// 50 PNGs of 256 x 256, each a gradient of its own (so they compress as pictures do).
const std::vector<std::vector<u8>>& FiftyPngs() {
    static const std::vector<std::vector<u8>> pngs = [] {
        std::vector<std::vector<u8>> out;
        std::vector<u8> pixels(256 * 256 * 4);
        for (u32 n = 0; n < 50; ++n) {
            for (u32 y = 0; y < 256; ++y) {
                for (u32 x = 0; x < 256; ++x) {
                    u8* p = &pixels[(y * 256 + x) * 4];
                    p[0] = static_cast<u8>(x + n);
                    p[1] = static_cast<u8>(y * 2 + n);
                    p[2] = static_cast<u8>((x ^ y) + 3 * n);
                    p[3] = 255;
                }
            }
            png_image image{};
            image.version = PNG_IMAGE_VERSION;
            image.width = image.height = 256;
            image.format = PNG_FORMAT_RGBA;
            png_alloc_size_t size = 0;
            png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
            std::vector<u8> png(size);
            png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr);
            png.resize(size);
            out.push_back(std::move(png));
        }
        return out;
    }();
    return pngs;
}

/// The texture manager from queueing to every picture done (decoded on its worker; no device
/// here, so no upload).
void BM_FiftyPngsToReady(benchmark::State& state) {
    const auto& pngs = FiftyPngs();
    std::vector<ImGui::RefCountedTexture> pictures;
    pictures.reserve(pngs.size());
    for (auto _ : state) {
        pictures.clear();
        for (const auto& png : pngs) {
            pictures.push_back(ImGui::RefCountedTexture::DecodePngMemory(png));
        }
        for (const auto& picture : pictures) {
            while (!picture.Done()) {
                std::this_thread::yield();
            }
        }
    }
}
BENCHMARK(BM_FiftyPngsToReady)->UseRealTime();

/// The anchor: the same 50 decoded one after another by stb_image on the calling thread.
void BM_FiftyPngsStbi(benchmark::State& state) {
    const auto& pngs = FiftyPngs();
    for (auto _ : state) {
        for (const auto& png : pngs) {
            int w = 0, h = 0, channels = 0;
            stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w,
                                                    &h, &channels, 4);
            benchmark::DoNotOptimize(pixels);
            stbi_image_free(pixels);
        }
    }
}
BENCHMARK(BM_FiftyPngsStbi)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_OverlayFrame/real_time", "BM_DemoWindowFrame/real_time", 1.5},
                                 {"BM_Analyse1080p/real_time", "BM_Copy1080p/real_time", 10.0},
                                 {"BM_Analyse4K/real_time", "BM_Analyse1080p/real_time", 1.5},
                                 {"BM_FiftyPngsToReady/real_time", "BM_FiftyPngsStbi/real_time",
                                  1.5}});
}
