#pragma once

// The automatic quality governor: picks the level (0 lowest to 3 high) of the automatic
// quality preset from the graphics card's video memory and name, then moves it by at most one
// step per start from what the last session measured (how often the GPU was the limit during
// gameplay), never climbing back above a level it had to leave. What it learnt is kept in
// auto_quality.ini in the Engine folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "common/types.h"
#include "common/video_memory.h"

namespace AutoQuality {

/// The content of auto_quality.ini.
struct Record {
    std::string gpu;
    s32 level = 2;
    s32 ceiling = 3;
    s32 moved = 0; ///< -1 stepped down, 0 kept, 1 stepped up
    u64 frames = 0;
    u64 bound_frames = 0;
    double load_sum = 0.0;

    bool operator==(const Record&) const = default;
};

struct Decision {
    Record record;
    std::string reason;
};

/// Frames judged too few below this count.
inline constexpr u64 MinJudgedFrames = 5400;
/// Counted frames between two writes of the session's record.
inline constexpr u32 FramesPerWrite = 1350;

/// Whether a GPU name (any case) belongs to an older or weaker card.
bool IsOlderGpuName(std::string_view name);

/// The estimate from video memory alone (0 MB: no adapter found).
s32 FreshLevel(u64 video_memory_mb, std::string_view gpu_name);

/// The decision for a card, given what the file held (already validated by ParseRecord).
Decision DecideFrom(u64 video_memory_mb, std::string_view gpu_name,
                    const std::optional<Record>& file);

/// The record a file's text holds; nothing when it names no GPU or its level is outside 0 to
/// 3. Lines are "key = value"; numbers that do not parse or fit leave the default, and the
/// ceiling is held to 0 to 3.
std::optional<Record> ParseRecord(std::string_view text);
/// The file's eight lines.
std::string FormatRecord(const Record& record);

/// The Engine folder joined with "auto_quality.ini".
std::filesystem::path FilePath();
std::optional<Record> Load();
/// Replaces the file atomically; a failure is skipped silently.
void Write(const Record& record);

/// The process's decision: QueryVideoMemory and the file, made on the first call.
const Decision& Decide();

/// Starts counting gameplay frames for the decision's record and writes it at once; the
/// periodic writes go through the writer thread "VantorEmberlin:AutoQualityIO" started here.
void BeginSession(const Decision& decision);
/// One presented gameplay frame (the profiler's GPU-limited state and the frame's busy share).
/// Does nothing until a session began; every FramesPerWrite frames hands the record to the
/// writer. Any thread, cheap.
void NoteFrame(bool gpu_limited, double busy_share);
/// Writes what was handed to the writer and joins it; the session stays (NoteFrame keeps
/// counting, without writes). Call before the process ends.
void EndSession();

/// The session's record as counted so far (nothing before a session), for tests.
std::optional<Record> SessionRecordForTesting();
/// Drops the session and any pending write (the writer stopped first).
void ResetSessionForTesting();

} // namespace AutoQuality

namespace AutoQuality {
using VideoMemoryQuery = std::pair<u64, std::string> (*)();
/// Replaces the query Decide uses (nullptr: QueryVideoMemory again), and forgets the
/// decision so that the next Decide asks again. Tests only.
void SetVideoMemoryQueryForTesting(VideoMemoryQuery query);
} // namespace AutoQuality
