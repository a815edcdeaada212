// Reads a pipeline key record as a warm-up would, and writes back what it read.
#include "render/vulkan/vk_pipeline_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto record = Render::Vk::ParseKeyRecord(std::span<const u8>{data, size});
    if (record && record->kind == Render::Vk::GraphicsRecordKind) {
        volatile std::size_t sink =
            Render::Vk::MakeGraphicsKeyRecord(record->graphics_key, record->support).size();
        (void)sink;
    }
    return 0;
}
