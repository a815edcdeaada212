#pragma once

// The process's debug state: the guest-thread list with pause and resume, the overlay's frame
// rate, frame statistics, the frame-dump recorder and the collected shaders.
//
// Pause stops every listed thread with a real-time signal of its own: the handler marks the
// thread stopped and sleeps on a futex until the resume (async-signal-safe work only). The
// pause and resume path takes no lock a guest thread may hold, and neither logs nor allocates
// while threads are stopped; what it has to say waits for the resume.

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include "core/debug_state.h"

namespace Core {

/// The binary info block a shader program carries: its position and the fields used here.
struct ShaderBinaryInfo {
    u64 offset = 0; ///< byte offset of the block from the code start
    u32 length = 0; ///< the length word at byte 8
    u64 hash = 0;   ///< the shader hash at byte 16
};

/// Finds the "OrbShdr" block of the program at code: at the position the 0xBEEB03FF header
/// names, else at the first 4-byte step of the first 64 KiB. Reads only readable memory;
/// nothing when there is no block.
std::optional<ShaderBinaryInfo> SearchBinaryInfo(VAddr code);

class DebugStateImpl final : public DebugState {
public:
    /// Names of the command-buffer kinds, by QueueDumpKind.
    static constexpr u32 NumRegisters = 0xD000;
    static constexpr u32 ComputeRegisterBase = 0x2E00;
    static constexpr u32 ComputeRegisterCount = 80;

    struct QueueDump {
        u32 kind = 0; ///< 0 "dcb", 1 "ccb", 2 "acb"
        u32 submission = 0;
        u32 buffer_index = 0;
        std::vector<u32> words;
        VAddr base = 0;
    };

    struct StageDump {
        std::string name; ///< "{stage}_{hash:#018x}"
        u64 hash = 0;
        std::array<u32, 20> registers{};
        std::vector<u8> code;
    };

    struct ComputeStageDump {
        std::string name;
        u64 hash = 0;
        std::array<u32, ComputeRegisterCount> registers{};
        std::vector<u8> code;
    };

    struct RegDump {
        bool compute = false;
        std::vector<u32> registers = std::vector<u32>(NumRegisters);
        std::array<StageDump, 5> stages; ///< fs, vs, gs, es, hs
        ComputeStageDump compute_stage;
    };

    struct FrameDump {
        std::vector<QueueDump> queues;
        std::unordered_map<u64, RegDump> regs; ///< by packet address - base address
    };

    struct ShaderDump {
        std::string name;
        u32 stage = 0;
        u64 module = 0;
        std::vector<u32> spirv;
        std::vector<u32> guest_code;
        std::vector<u32> patched_spirv;
        bool is_patched = false;
    };

    DebugStateImpl();
    ~DebugStateImpl() override;

    // Guest threads, pause and resume.
    void AddCurrentThreadToGuestList() override;
    void RemoveCurrentThreadFromGuestList() override;
    /// Stops every listed thread but the caller, then the caller when it is listed (it stays
    /// stopped until another thread resumes). Returns once every signalled thread stopped, or
    /// after a bound; a thread that did not answer is logged at the resume.
    void PauseGuestThreads() override;
    void ResumeGuestThreads() override;
    bool GuestThreadsPaused() const override { return paused.load(std::memory_order_acquire); }
    bool PauseAtSubmitRequested() const override;

    // Frame statistics and the overlay's frame rate.
    void SetFrameRate(float frames_per_second, float frame_time_s) override;
    float FrameRate() const override { return frame_rate.load(std::memory_order_relaxed); }
    float FrameTime() const override { return frame_time.load(std::memory_order_relaxed); }
    void CountDrawWork(u32 draws, u32 dispatches) override {
        draws_this_frame.fetch_add(static_cast<s32>(draws), std::memory_order_relaxed);
        dispatches_this_frame.fetch_add(static_cast<s32>(dispatches), std::memory_order_relaxed);
    }
    /// A presented game frame: folds the frame's counts into the averages.
    void OnFramePresented() override;
    void SetFrameSizes(const FrameSizes& sizes) override;
    FrameSizes LastFrameSizes() const override;
    float DrawsPerFrame() const { return draws_per_frame; }
    float DispatchesPerFrame() const { return dispatches_per_frame; }

    // The frame-dump recorder.
    /// Records the next count frames (command buffers and register snapshots). Nothing in the
    /// program asks for this yet; it is the recorder's entry for a dump viewer.
    void RequestFrameDumps(s32 count);
    s32 FramesLeftToDump() const override;
    void OnFrameSubmitted() override;
    void PushQueueDump(QueueDumpKind kind, u32 number, u32 position, std::vector<u32> dwords,
                       VAddr address) override;
    u64 WaitingRegDumps() const override { return waiting_count.load(std::memory_order_acquire); }
    void PushRegsDump(VAddr base, VAddr packet_address, std::span<const u32> registers) override;
    void PushRegsDumpCompute(VAddr base, VAddr packet_address,
                             std::span<const u32> compute_registers) override;
    void CollectShader(std::string name, u32 stage, u64 module, std::span<const u32> spirv,
                       std::span<const u32> guest_code, std::span<const u32> patched_spirv,
                       bool is_patched) override;

    /// Copies for a viewer (and tests), taken under the dump lock.
    std::vector<FrameDump> FrameDumps() const;
    std::vector<ShaderDump> CollectedShaders() const;
    std::string WaitingDescription(VAddr packet_address) const;

private:
    /// Takes the entry out of the waiting maps; the frame record it waits for, or null.
    FrameDump* TakeWaiting(VAddr packet_address);

    // The guest-thread lock guards the list and the pause bookkeeping. Guest threads take it
    // only to enter or leave the list, with the pause signal held off. Lock order: the
    // guest-thread lock, then the dump lock.
    mutable std::mutex guest_mutex;
    std::vector<int> guest_threads;
    std::atomic<bool> paused{false};
    u64 pause_start = 0;
    u32 silent_threads = 0;
    bool silent_logged = false;

    std::atomic<s32> presents{0};
    std::atomic<s32> submissions_done{0};
    std::atomic<s32> draws_this_frame{0};
    std::atomic<s32> dispatches_this_frame{0};
    float draws_per_frame = 0.0f;
    float dispatches_per_frame = 0.0f;

    // The dump lock guards the records, both waiting maps and the collected shaders.
    mutable std::mutex dump_mutex;
    std::atomic<s32> frames_to_dump{-1};
    std::unordered_map<u64, std::size_t> waiting; ///< packet address -> frame record index
    std::unordered_map<u64, std::string> waiting_text;
    std::atomic<u64> waiting_count{0};
    bool pause_at_dump_end = false;
    bool show_frame_dump = false;
    std::vector<FrameDump> frames;
    std::vector<ShaderDump> shaders;
    /// Programs recorded without a binary info block: the warning is logged at 1, 2, 4, ...
    u64 missing_binary_info = 0;

    std::atomic<float> frame_rate{1.0f / 60.0f};
    std::atomic<float> frame_time{0.0f};
    /// Display image width << 32 | height, the frame's the same way, and FSR 1's flag: each
    /// stored alone, so a reader may pair one frame's display size with the next's frame size.
    std::atomic<u64> display_size{0};
    std::atomic<u64> frame_size{0};
    std::atomic<bool> fsr_ran{false};
};

} // namespace Core
