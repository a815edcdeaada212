// Reads an imgui.ini as the overlay does at start-up: the check, then Dear ImGui's own reader
// on what the check kept. What Dear ImGui then holds is within the caps, and what it writes back
// passes the check whole.
#include "imgui/ini_check.h"
#include <cstdint>
#include <cstdlib>
#include <imgui.h>
#include <imgui_internal.h>
#include <string_view>

namespace {

ImGuiContext* Context() {
    static ImGuiContext* const context = [] {
        ImGuiContext* made = ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::GetIO().LogFilename = nullptr;
        return made;
    }();
    return context;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0; // the overlay does not read a larger file
    }
    ImGui::SetCurrentContext(Context());
    ImGui::ClearIniSettings();
    const auto check =
        ImGui::Core::CheckIniText({reinterpret_cast<const char*>(data), size});
    ImGui::LoadIniSettingsFromMemory(check.text.data(), check.text.size());

    ImGuiContext& g = *GImGui;
    std::size_t windows = 0;
    for (auto* s = g.SettingsWindows.begin(); s != nullptr; s = g.SettingsWindows.next_chunk(s)) {
        ++windows;
    }
    std::size_t tables = 0;
    for (auto* s = g.SettingsTables.begin(); s != nullptr; s = g.SettingsTables.next_chunk(s)) {
        if (s->ColumnsCount < 1 || s->ColumnsCount > IMGUI_TABLE_MAX_COLUMNS) {
            std::abort();
        }
        ++tables;
    }
    if (windows > ImGui::Core::MaxIniWindows || tables > ImGui::Core::MaxIniTables) {
        std::abort();
    }
    std::size_t saved_size = 0;
    const char* saved = ImGui::SaveIniSettingsToMemory(&saved_size);
    if (ImGui::Core::CheckIniText({saved, saved_size}).dropped != 0) {
        std::abort();
    }
    return 0;
}
