/*
 * Builds the trace text in memory and takes it from armed to recording to written, driven by
 * flips. Request just sets a flag; OnFlip consumes it, clears what the previous trace left and
 * turns recording on, and the renderer's calls then add to the same text and counters under one
 * mutex. The finished text stays readable until the next trace starts.
 */
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "render/frame_trace/frame_trace.h"

namespace Render {

namespace {

s64 UnixNow() {
    return static_cast<s64>(std::time(nullptr));
}

} // Anonymous namespace

FrameTrace::FrameTrace(std::filesystem::path log_dir_) : log_dir{std::move(log_dir_)}, now{&UnixNow} {}

void FrameTrace::Request() {
    requested.store(true);
    LOG_INFO(Render, "Frame trace asked for, starting at the next flip");
}

void FrameTrace::OnFlip() {
    // The exchange takes a request once. One that arrives during a running trace starts over at
    // frame 0 and drops the unwritten text.
    if (requested.exchange(false)) {
        std::scoped_lock lock{mutex};
        text.clear();
        text.reserve(0x800000);
        frames_remaining = 3;
        frame_number = 0;
        items = 0;
        entries = 0;
        described.clear();
        dumped_images.clear();
        saved_targets = 0;
        pictures_folder = log_dir / fmt::format("frame_trace_images_{}", now());
        text += "=== frame 0\n";
        active.store(true);
        return;
    }
    if (!active.load()) {
        return;
    }
    std::scoped_lock lock{mutex};
    // Counting from 3, the first flip after the start sees 3 and opens frame 1, the next sees 2
    // and opens frame 2, and the third sees 1 and goes on to write the file.
    const s32 before = frames_remaining--;
    if (before >= 2) {
        ++frame_number;
        text += fmt::format("=== frame {}\n", frame_number);
        return;
    }
    active.store(false);
    last_file = log_dir / fmt::format("frame_trace_{}.txt", now());
    {
        Common::FS::NativeFile file{last_file, Common::FS::FileAccessMode::Create,
                                    Common::FS::FileType::Text};
        if (!file.IsOpen()) {
            LOG_ERROR(Render, "Frame trace: cannot create {}", last_file.string());
        } else {
            ASSERT_MSG(file.WriteRaw<char>(text.data(), text.size()) == text.size(),
                       "Failed to write to file, error = {}", std::strerror(errno));
            file.Flush();
        }
    }
    LOG_INFO(Render, "Frame trace of {} frames, {} items written to {}, {} render targets saved",
             3, items, last_file.string(), saved_targets);
    // Gives back what is unused of the 8 MiB reserve; the text itself stays for Text().
    text.shrink_to_fit();
}

void FrameTrace::AppendLine(std::string_view line) {
    std::scoped_lock lock{mutex};
    text += line;
    text += '\n';
    ++items;
}

void FrameTrace::CountSavedTarget() {
    std::scoped_lock lock{mutex};
    ++saved_targets;
}

bool FrameTrace::MarkDescribed(u64 key) {
    std::scoped_lock lock{mutex};
    return described.insert(key).second;
}

std::optional<u64> FrameTrace::TakeImageDump(u64 guest_address) {
    std::scoped_lock lock{mutex};
    // The insert is tested last, so an address refused by an earlier condition is not used up.
    if (!active.load() || frame_number != 1 || dumped_images.size() >= MaxImageDumps ||
        !dumped_images.insert(guest_address).second) {
        return std::nullopt;
    }
    // With 5 entries so far, address 0x1234567000 gives 0x51234567000.
    return (guest_address & ((u64{1} << 40) - 1)) | (u64{entries} << 40);
}

u32 FrameTrace::NextEntry() {
    std::scoped_lock lock{mutex};
    return entries++;
}

std::filesystem::path FrameTrace::PicturesFolder() const {
    std::scoped_lock lock{mutex};
    return pictures_folder;
}

std::filesystem::path FrameTrace::LastFile() const {
    std::scoped_lock lock{mutex};
    return last_file;
}

std::string FrameTrace::Text() const {
    std::scoped_lock lock{mutex};
    return text;
}

FrameTrace& GetFrameTrace() {
    static FrameTrace trace{Common::FS::GetUserPath(Common::FS::PathType::LogDir)};
    return trace;
}

} // namespace Render
