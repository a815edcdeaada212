// vk_device_info: makes the renderer's Vulkan device as the program would (headless) and
// prints what it decided: the GPU lines, the enabled extensions and flags, the queues and the
// video-memory budget. The renderer's own log lines go to the console as well.
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include "common/logging/backend.h"
#include "render/vulkan/vk_instance.h"

// Exits with 2 on a bad command line, 1 when the Vulkan loader is not available and 0 once the
// report is printed.
int main(int argc, char** argv) {
    bool validation = false;
    // Stays -1 and goes to the instance like that when no --gpu is given.
    int gpu = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--validation") == 0) {
            // A --gpu with no value after it fails this test and ends in the usage message.
            validation = true;
        } else if (std::strcmp(argv[i], "--gpu") == 0 && i + 1 < argc) {
            // The increment steps over the value, so the loop does not take the index for an
            // option of its own.
            gpu = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--validation] [--gpu INDEX]\n", argv[0]);
            return 2;
        }
    }
    Common::Log::Initialize("");
    std::string why;
    if (!Render::Vk::LoadVulkanLoader(&why)) {
        std::fprintf(stderr, "vk_device_info: Vulkan is not available: %s\n", why.c_str());
        return 1;
    }
    {
        // The instance lives only inside this block. props and f are used as references next to
        // it, so the report has to be built before the block closes.
        Render::Vk::Instance instance{Render::Vk::WindowSystem::Headless, gpu, validation, false};
        const auto& props = instance.GetProperties();
        const u32 v = props.apiVersion;
        // Flushes what was logged while the device was made before the report goes to stdout.
        Common::Log::FlushAll();
        std::string text;
        text += fmt::format("GPU_Vendor: {}\n", instance.GetVendorName());
        text += fmt::format("GPU_Model: {}\n", props.deviceName);
        // Vulkan packs the version as major from bit 22, minor in bits 12 to 21 and patch in the
        // low 12 bits: 0x403000 prints as 1.3.0. The variant bits above the major number are 0 for
        // Vulkan itself.
        text += fmt::format("GPU_Vulkan_Version: {}.{}.{}\n", v >> 22, (v >> 12) & 0x3ff,
                            v & 0xfff);
        text += fmt::format("Enabled device extensions: {}\n",
                            fmt::join(instance.GetEnabledExtensions(), ", "));
        const auto& f = instance.Flags();
        // Each name is paired by hand with its field, so a new flag shows up in the report only
        // once it has a row here.
        const std::pair<const char*, bool> flags[] = {
            {"custom_border_color", f.custom_border_color},
            {"dynamic_state_3", f.dynamic_state_3},
            {"depth_clip_control", f.depth_clip_control},
            {"vertex_input_dynamic_state", f.vertex_input_dynamic_state},
            {"list_restart", f.list_restart},
            {"fragment_shader_barycentric", f.fragment_shader_barycentric},
            {"provoking_vertex", f.provoking_vertex},
            {"shader_stencil_export", f.shader_stencil_export},
            {"shader_atomic_float", f.shader_atomic_float},
            {"image_2d_view_of_3d", f.image_2d_view_of_3d},
            {"memory_budget", f.memory_budget},
            {"external_memory_host", f.external_memory_host},
            {"multi_draw", f.multi_draw},
            {"device_fault", f.device_fault},
        };
        for (const auto& [name, on] : flags) {
            // fmt would print a bool as true or false; the conversion gives 1 or 0.
            text += fmt::format("Flag {}: {}\n", name, on ? 1 : 0);
        }
        text += fmt::format("Max multi-draw count: {}\n", instance.GetMaxMultiDrawCount());
        // Equal handles mean that presenting and drawing go through one and the same queue.
        text += fmt::format("Present queue: {}\n",
                            instance.GetPresentQueue() == instance.GetGraphicsQueue()
                                ? "shared"
                                : "separate");
        // The shift divides by 1048576 and rounds down, so 8589934592 prints as 8192.
        text += fmt::format("VRAM budget: {} MB\n", instance.GetVramBudget() >> 20);
        std::fputs(text.c_str(), stdout);
        // Pushes the report out before the instance is destroyed at the end of the block.
        std::fflush(stdout);
    }
    // Runs after the instance is gone, so lines logged during its teardown are flushed too.
    Common::Log::FlushAll();
    return 0;
}
