// The in-game PC settings' hot paths against plain anchors: 13,500 automatic-quality frame
// notes (ten periodic records handed to the writer) against a mutex lock with three adds each,
// with the slowest single note as a counter; and the game menu's rows from a 60-line
// settings.ini against std::getline over the same file; and one frame of the open window on its
// graphics page (embers, frame-time graph) against ImGui's demo window in the same context,
// opened up to fill the viewport with its widgets.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <benchmark/benchmark.h>
#include "common/auto_quality.h"
#include "common/path_util.h"
#include <imgui.h>
#include <imgui_internal.h>
#include "imgui/pc_settings/pc_settings.h"
#include "imgui/pc_settings/settings_window.h"
#include "ratio_report.h"

namespace {

constexpr int FramesPerRun = 13'500;

const std::filesystem::path& BenchRoot() {
    static const std::filesystem::path root = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("vantor_pc_settings_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        Common::FS::SetUserRoot(path);
        return path;
    }();
    return root;
}

void BM_NoteFrame13500(benchmark::State& state) {
    BenchRoot();
    AutoQuality::BeginSession(AutoQuality::DecideFrom(6000, "Bench GPU", std::nullopt));
    for (auto _ : state) {
        for (int i = 0; i < FramesPerRun; ++i) {
            AutoQuality::NoteFrame((i & 7) == 0, 0.5);
        }
    }
    // The slowest single note of one more run, timed apart so the clock reads stay out of the
    // figure.
    double slowest_us = 0.0;
    for (int i = 0; i < FramesPerRun; ++i) {
        const auto start = std::chrono::steady_clock::now();
        AutoQuality::NoteFrame((i & 7) == 0, 0.5);
        const auto took = std::chrono::steady_clock::now() - start;
        slowest_us =
            std::max(slowest_us, std::chrono::duration<double, std::micro>(took).count());
    }
    AutoQuality::EndSession();
    AutoQuality::ResetSessionForTesting();
    state.counters["slowest_us"] = slowest_us;
}
BENCHMARK(BM_NoteFrame13500)->UseRealTime();

void BM_MutexThreeAdds13500(benchmark::State& state) {
    std::mutex mutex;
    u64 frames = 0, bound = 0;
    double sum = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < FramesPerRun; ++i) {
            std::scoped_lock lock{mutex};
            ++frames;
            bound += (i & 7) == 0;
            sum += 0.5;
        }
        benchmark::DoNotOptimize(frames);
        benchmark::DoNotOptimize(bound);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_MutexThreeAdds13500)->UseRealTime();

void WriteSixtyLineIni() {
    std::ofstream file{ImGui::PcSettings::IniPath(), std::ios::trunc};
    file << "; settings of the bench\n[Display]\ndisplay_mode = borderless\npresent_mode = "
            "Mailbox\nfps_limit = 60\nwindow_width = 1920\nwindow_height = 1080\n[Graphics]\n"
            "quality = epic\nshadow_detail = epic\ntexture_detail = epic\nlod_detail = high\n"
            "ssr_quality = epic\n[Advanced]\n";
    for (int i = 0; i < 46; ++i) {
        file << "switch_" << i << " = value " << i << "\n";
    }
}

void BM_MenuRows60Lines(benchmark::State& state) {
    BenchRoot();
    WriteSixtyLineIni();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ImGui::PcSettings::MenuRows());
    }
}
BENCHMARK(BM_MenuRows60Lines)->UseRealTime();

void BM_GetlineSameFile(benchmark::State& state) {
    BenchRoot();
    WriteSixtyLineIni();
    for (auto _ : state) {
        std::ifstream file{ImGui::PcSettings::IniPath()};
        std::string line;
        size_t lines = 0;
        while (std::getline(file, line)) {
            ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_GetlineSameFile)->UseRealTime();

/// A renderer-less ImGui context at 1920 x 1080 with the default font, made current.
class HeadlessContext {
public:
    HeadlessContext() {
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = {1920.0f, 1080.0f};
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
    }
    ~HeadlessContext() { ImGui::DestroyContext(context); }
    HeadlessContext(const HeadlessContext&) = delete;
    HeadlessContext& operator=(const HeadlessContext&) = delete;

    /// One frame; the number of vertices it drew.
    template <typename Draw>
    int Frame(Draw&& draw) {
        ImGui::NewFrame();
        draw();
        ImGui::Render();
        const int vertices = ImGui::GetDrawData()->TotalVtxCount;
        benchmark::DoNotOptimize(vertices);
        return vertices;
    }

private:
    ImGuiContext* context = nullptr;
};

void BM_DrawWindowGraphicsPage(benchmark::State& state) {
    BenchRoot();
    HeadlessContext imgui;
    ImGui::PcSettings::OpenWindow();
    ImGui::PcSettings::SelectPage(1);
    const auto frame = [] {
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(viewport->Pos);
        ImGui::SetNextWindowSize(viewport->Size);
        ImGui::Begin("##settings", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                         ImGuiWindowFlags_NoSavedSettings);
        ImGui::PcSettings::DrawWindow(viewport);
        ImGui::End();
    };
    // Past the opening animation and with a full frame-time graph.
    int vertices = 0;
    for (int i = 0; i < 240; ++i) {
        vertices = imgui.Frame(frame);
    }
    for (auto _ : state) {
        imgui.Frame(frame);
    }
    ImGui::PcSettings::CloseWindow();
    state.counters["vertices"] = vertices;
}
BENCHMARK(BM_DrawWindowGraphicsPage)->UseRealTime();

/// The demo window made a fair anchor: it opens at 550 x 680 with every section collapsed,
/// drawing little more than its menu bar and a column of headers. Here it fills the viewport as
/// the settings window does, with its Widgets section and each of the nodes under it open.
void OpenTheDemosWidgets() {
    static constexpr const char* Open[] = {
        "Widgets",        "Basic",          "Trees",
        "Collapsing Headers", "Bullets",    "Text",
        "Images",         "Combo",          "List boxes",
        "Selectables",    "Text Input",     "Tabs",
        "Plotting",       "Color/Picker Widgets", "Drag/Slider Flags",
        "Range Widgets",  "Data Types",     "Multi-component Widgets",
        "Vertical Sliders", "Drag and Drop",
        "Querying Item Status (Edited/Active/Hovered etc.)"};
    constexpr const char* Demo = "Dear ImGui Demo";
    ImGui::SetWindowPos(Demo, {0.0f, 0.0f});
    ImGui::SetWindowSize(Demo, ImGui::GetIO().DisplaySize);
    ImGuiWindow* window = ImGui::FindWindowByName(Demo);
    // A tree node's open state lives in its window's storage under the id of its label, which
    // the window's own id seeds (headers and nodes at the top level of the window push none).
    for (const char* label : Open) {
        window->StateStorage.SetInt(ImHashStr(label, 0, window->ID), 1);
    }
}

void BM_ShowDemoWindow(benchmark::State& state) {
    HeadlessContext imgui;
    const auto frame = [] { ImGui::ShowDemoWindow(); };
    imgui.Frame(frame);
    imgui.Frame([&] {
        OpenTheDemosWidgets();
        frame();
    });
    int vertices = 0;
    for (int i = 0; i < 10; ++i) {
        vertices = imgui.Frame(frame);
    }
    for (auto _ : state) {
        imgui.Frame(frame);
    }
    state.counters["vertices"] = vertices;
}
BENCHMARK(BM_ShowDemoWindow)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    const int result = Bench::RunWithRatios(
        argc, argv,
        // The rows and the window are single-threaded work: CPU time, so a wait for a core on
        // a busy machine counts in neither. Frame notes hand work to a writer thread: wall time.
        {{"BM_NoteFrame13500/real_time", "BM_MutexThreeAdds13500/real_time", 2.0},
         {"BM_MenuRows60Lines/real_time", "BM_GetlineSameFile/real_time", 4.0, true},
         {"BM_DrawWindowGraphicsPage/real_time", "BM_ShowDemoWindow/real_time", 1.5, true}});
    std::error_code ignored;
    std::filesystem::remove_all(BenchRoot(), ignored);
    return result;
}
