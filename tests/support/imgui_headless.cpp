#include "support/imgui_headless.h"

#include "imgui/imgui_layer.h"

namespace Test {

ImGuiHeadless::ImGuiHeadless(ImVec2 display) {
    IMGUI_CHECKVERSION();
    context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
}

ImGuiHeadless::~ImGuiHeadless() {
    // Layers still queued or registered are left to the next context.
    ImGui::DestroyContext(context);
}

void ImGuiHeadless::Frame() {
    ImGui::SetCurrentContext(context);
    ImGui::NewFrame();
    for (ImGui::Layer::Layer* layer : ImGui::Layer::ApplyChanges()) {
        layer->Draw();
    }
    ImGui::Render();
    texts.clear();
    if (!read_texts) {
        return;
    }
    const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            for (const ImFontGlyph& g : font->Glyphs) {
                if (g.Visible && g.U0 == v.uv.x && g.V0 == v.uv.y && g.Codepoint < 128) {
                    texts += static_cast<char>(g.Codepoint);
                    break;
                }
            }
        }
    }
}

void ImGuiHeadless::Click(ImVec2 point) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = point;
    Frame();
    io.MouseDown[0] = true;
    Frame();
    io.MouseDown[0] = false;
    Frame();
}

void ImGuiHeadless::Nav(ImGuiNavInput input) {
    ImGuiIO& io = ImGui::GetIO();
    io.NavInputs[input] = 1.0f;
    Frame();
    io.NavInputs[input] = 0.0f;
    Frame();
}

bool ImGuiHeadless::Drew(std::string_view text) const {
    std::string glyphs;
    for (const char c : text) {
        if (c != ' ' && c != '\n') {
            glyphs += c;
        }
    }
    return texts.find(glyphs) != std::string::npos;
}

ImGuiWindow* ImGuiHeadless::Window(const char* name) const {
    return ImGui::FindWindowByName(name);
}

ImGuiID ButtonId(const ImGuiWindow* window, int push_id, const char* label) {
    const ImGuiID seed = ImHashData(&push_id, sizeof(push_id), window->ID);
    return ImHashStr(label, 0, seed);
}

} // namespace Test
