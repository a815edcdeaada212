#pragma once

// The frame trace: a developer aid that records what the renderer does over three
// consecutive frames. A request arms it, the next flip starts it, each flip marks a frame and
// the third flip after the start writes the text to "frame_trace_{unix time}.txt" in the log
// folder. The renderer appends its lines under the trace lock while the trace is active.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include "common/types.h"

namespace Render {

class FrameTrace {
public:
    /// log_dir: where the text and the pictures folder go.
    explicit FrameTrace(std::filesystem::path log_dir);

    /// Arms the trace for the next flip.
    void Request();
    /// The flip step, once per executed flip (vertical-blank thread).
    void OnFlip();

    [[nodiscard]] bool IsActive() const noexcept { return active.load(); }

    /// The renderer's writers: append a line and count it, under the trace lock.
    void AppendLine(std::string_view line);
    /// Records that a render target picture was saved.
    void CountSavedTarget();
    /// True the first time a key is described in this trace.
    bool MarkDescribed(u64 key);
    /// A bound image at the guest address may be dumped now: in the trace's second frame, at
    /// most 80 a trace, each address once. Gives its picture number (the address's low 40 bits
    /// under the entry count) when it may.
    std::optional<u64> TakeImageDump(u64 guest_address);
    static constexpr u32 MaxImageDumps = 80;
    /// The renderer's entries (draws, dispatches, skipped ones) are numbered from 0 in each
    /// trace: the number of the next one.
    u32 NextEntry();

    [[nodiscard]] std::filesystem::path PicturesFolder() const;
    [[nodiscard]] std::filesystem::path LastFile() const;
    [[nodiscard]] std::string Text() const;

    /// Seconds since the Unix epoch, replaceable by tests.
    using Clock = s64 (*)();
    void SetClock(Clock clock) { now = clock; }

private:
    std::filesystem::path log_dir;
    std::atomic<bool> requested{false};
    std::atomic<bool> active{false};
    mutable std::mutex mutex;
    s32 frames_remaining = 0;
    s32 frame_number = 0;
    s32 items = 0;
    u32 entries = 0;
    s32 saved_targets = 0;
    std::string text;
    std::unordered_set<u64> described;
    std::unordered_set<u64> dumped_images;
    std::filesystem::path pictures_folder;
    std::filesystem::path last_file;
    Clock now;
};

/// The process-wide trace in the user's log folder.
FrameTrace& GetFrameTrace();

} // namespace Render
