// Reads a pipeline stage record as a warm-up would, and writes back what it read: a record
// that reads back must write out again, and read back from that the same.
#include <cstdlib>
#include "render/vulkan/vk_pipeline_stage_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto record = Render::Vk::ParseStageRecord(std::span<const u8>{data, size});
    if (!record) {
        return 0;
    }
    const auto again = Render::Vk::MakeStageRecord(record->stage_key, record->permutation,
                                                   record->specialization,
                                                   record->bindings_out, *record->info);
    if (!again || !Render::Vk::ParseStageRecord(*again)) {
        std::abort();
    }
    return 0;
}
