#pragma once

// One thread's part of a run of draws (vk_rasterizer_runs.cpp).

#include <array>
#include <memory>
#include "common/types.h"
#include "render/amdgpu/registers.h"
#include "render/vulkan/vk_command_recorder.h"

namespace Render::Vk {

/// One thread's part of a run: inputs written by the draw-recording thread before the go
/// ticket, results written by the recording thread before the done ticket.
struct RunPart {
    RunPart();
    RunPart(const RunPart&) = delete;
    RunPart& operator=(const RunPart&) = delete;

    u32 index = 0; ///< 0: the draw-recording thread's own part
    // Inputs: draws [first, end) of the run's list.
    u32 first = 0;
    u32 end = 0;
    // Results.
    u32 stop = 0;        ///< the first draw the part did not take (end when it took all)
    u32 stop_reason = 0; ///< a PartStopReason when stop < end
    u32 recorded = 0;    ///< draw commands recorded
    u32 empty = 0;       ///< draws without vertices, done without a command
    /// The part's register image, brought to each of its draws in turn. Copied whole once;
    /// after that only the register groups the draw-recording thread's replay ever wrote can
    /// differ from its image, and only those are copied at a part's start.
    std::unique_ptr<AmdGpu::RegisterFile> regs;
    bool regs_filled = false;
    /// Two lists used alternately from run to run; a list is waited for (replayed or
    /// discarded) before it is used again.
    std::array<CommandList, 2> lists;
    std::array<bool, 2> handed{};
    u32 set = 0;
    CommandList& List() { return lists[set]; }
    /// Makes the next set's list ready for recording.
    void OpenNextList();
    /// Waits until every list was replayed or discarded, then frees them.
    void Release();
};

} // namespace Render::Vk
