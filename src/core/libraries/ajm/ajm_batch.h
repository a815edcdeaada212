#pragma once

#include "common/types.h"
#include <array>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <memory>
#include <optional>
#include <vector>

// The batch buffer the game writes its decode jobs into, the builders that write it and the
// parser that turns it into jobs. The buffer lies in the game's memory: every read and write
// of it goes through the checked guest copies, so a bad address makes a malformed batch (or
// a failed builder) instead of a fault.
namespace Libraries::Ajm {

/// The instance id of statistics jobs.
constexpr u32 AJM_STATISTICS_INSTANCE = 0x80000;

/// Chunk kinds (the low 6 bits of a chunk header).
enum class ChunkIdent : u32 {
    JobHeader = 0,
    InputBuffer = 1,
    InputControl = 2,
    ControlFlags = 3,
    RunFlags = 4,
    ReturnAddress = 6,
    InlineData = 7,
    OutputBuffer = 17,
    OutputControl = 18,
};

// Job flags of decode and control jobs.
constexpr u64 AjmFlagCodecInfo = 1ULL << 11;
constexpr u64 AjmFlagMultipleFrames = 1ULL << 12;
constexpr u64 AjmFlagReset = 1ULL << 13;
constexpr u64 AjmFlagInitParams = 1ULL << 14;
constexpr u64 AjmFlagResampleParams = 1ULL << 15;
constexpr u64 AjmFlagGapless = 1ULL << 45;
constexpr u64 AjmFlagFormat = 1ULL << 46;
constexpr u64 AjmFlagStream = 1ULL << 47;
// Job flags of statistics jobs.
constexpr u64 AjmStatFlagMemory = 1ULL << 15;
constexpr u64 AjmStatFlagCodecEngine = 1ULL << 30;
constexpr u64 AjmStatFlagEngine = 1ULL << 31;

// The masks the builders apply.
constexpr u64 ControlFlagsMaskStatistics = 0xC0018007ULL;
constexpr u64 ControlFlagsMask = 0x7FFULL | (7ULL << 13) | AjmFlagGapless | AjmFlagFormat;
constexpr u64 RunFlagsMask = 0x1FFFULL | AjmFlagGapless | AjmFlagFormat | AjmFlagStream;

/// A guest buffer: its address and size in bytes.
struct AjmBuffer {
    u64 address = 0;
    u64 size = 0;
};

/// Gapless-decode parameters as a job gives them.
struct AjmGaplessParams {
    u32 total_samples = 0;
    u16 skip_samples = 0;
};

/// Record sizes of the output control buffer.
constexpr u64 ResultRecordSize = 8;
constexpr u64 StreamRecordSize = 16;
constexpr u64 FormatRecordSize = 24;
constexpr u64 GaplessRecordSize = 8;
constexpr u64 MultipleFramesRecordSize = 8;
constexpr u64 EngineStatsRecordSize = 16;
constexpr u64 CodecEngineStatsRecordSize = 16;
constexpr u64 MemoryStatsRecordSize = 24;

/// Where a job's output records lie in the game's memory (0: not laid out).
struct AjmJobRecords {
    u64 result = 0;
    u64 stream = 0;
    u64 format = 0;
    u64 memory_stats = 0;
    u64 codec_engine_stats = 0;
    u64 engine_stats = 0;
    u64 gapless = 0;
    u64 multiple_frames = 0;
    u64 codec_info = 0;
    u64 codec_info_size = 0;
};

/// One parsed job, owned by its batch.
struct AjmJob {
    u32 instance_id = 0;
    u64 flags = 0;
    std::optional<std::array<u8, 8>> init_params;
    std::optional<std::array<u8, 8>> resample_params;
    std::optional<std::array<u8, 16>> statistics_input;
    std::optional<std::array<u8, 24>> format_params;
    std::optional<AjmGaplessParams> gapless_params;
    std::vector<u8> input;
    boost::container::small_vector<AjmBuffer, 8> output_buffers;
    AjmJobRecords records;
};

/// A batch's life: queued until the worker takes it or a cancel comes first. One word, so a
/// batch is either run whole or reported cancelled, never both.
enum class AjmBatchState : u32 {
    Queued = 0,
    Processing = 1,
    Cancelled = 2,
};

struct AjmBatch {
    u32 id = 0;
    std::atomic<bool> waiting{false};
    std::atomic<AjmBatchState> state{AjmBatchState::Queued};
    /// 1 once the worker is done; the waiter sleeps on it and consumes it.
    std::atomic<u32> finished{0};
    boost::container::small_vector<AjmJob, 16> jobs;

    /// Parses the batch at address (size bytes, a multiple of 8) from the game's memory.
    /// Returns null for a malformed batch (logged): a rule of the format broken, a chunk
    /// reaching past the batch, or a part of the batch or its buffers that cannot be read
    /// (or, for output control records, written).
    static std::shared_ptr<AjmBatch> FromBatchBuffer(u64 address, u64 size);
};

// The builders. Each writes at buffer and returns the address after what it wrote, or 0 when
// the buffer (or the data it copies) cannot be reached.
u64 AjmBatchJobControlBufferRa(u64 buffer, u32 instance_id, u64 flags, u64 input_control,
                               u64 input_control_size, u64 output_control, u64 output_control_size,
                               u64 return_address);
u64 AjmBatchJobRunBufferRa(u64 buffer, u32 instance_id, u64 flags, u64 input, u64 input_size,
                           u64 output, u64 output_size, u64 output_control, u64 output_control_size,
                           u64 return_address);
/// input_list and output_list are arrays of 16-byte entries (address, size).
u64 AjmBatchJobRunSplitBufferRa(u64 buffer, u32 instance_id, u64 flags, u64 input_list,
                                u64 input_count, u64 output_list, u64 output_count,
                                u64 output_control, u64 output_control_size, u64 return_address);
/// Copies size bytes of data into an inline chunk and stores the copy's address at out.
u64 AjmBatchJobInlineBuffer(u64 buffer, u64 data, u64 size, u64 out);

} // namespace Libraries::Ajm
