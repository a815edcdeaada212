/*
 * Decide looks up the card and the saved record once, DecideFrom turns them into a level for this
 * start, and BeginSession writes that record back with its counters at zero. NoteFrame then adds
 * up frames under session_mutex and regularly leaves a copy in a one-slot mailbox, which a
 * background thread writes to disk so that the frame path does no file work. The next start reads
 * those counts and judges the level by them. EndSession has to follow the last frames, since it
 * joins the thread after flushing the mailbox.
 */
#include "common/auto_quality.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <thread>
#include <fmt/format.h>
#include "common/host/atomic_file.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/thread.h"

namespace AutoQuality {

namespace {

// Matched as substrings of a lowercased name, so entries must be lower case; "gtx 9" covers "GTX
// 970". The array size must equal the number of entries: unfilled slots would be empty views,
// which are found in every name and would mark every card as older.
constexpr std::array<std::string_view, 25> OlderGpuFragments{
    "gtx 9",    "gtx 10",   "gt 10",   "gt 7",    "gtx 7",   "mx1",
    "mx2",      "mx3",      "mx4",     "mx5",     "quadro p", "quadro k",
    "quadro m", "rx 4",     "rx 550",  "rx 560",  "rx 570",  "rx 580",
    "rx 590",   "r9 ",      "r7 ",     "vega 8",  "vega 11", "radeon(tm) graphics",
    "intel",
};

/// A file this large is not ours; it is not read.
constexpr std::size_t MaxFileBytes = 64 * 1024;

template <typename T>
void ReadNumber(std::string_view value, T& field) {
    // std::from_chars does not skip leading blanks itself.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    T parsed{};
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (error == std::errc{}) {
        field = parsed;
    }
}

// The session and its writer. Lock order: session_mutex, then writer_mutex; the writer thread
// takes only writer_mutex, and file_mutex (held around every write of the file) alone.
struct Session {
    std::mutex session_mutex;
    std::optional<Record> record;
    u32 write_counter = 0;

    std::mutex writer_mutex;
    std::condition_variable writer_wake;
    // One slot, not a queue: a newer record replaces an unwritten one, and as the counts are
    // running totals nothing is lost.
    std::optional<Record> pending;
    bool stop = false;
    std::thread writer;

    std::mutex file_mutex;

    std::mutex decision_mutex;
    std::optional<Decision> decision;
    VideoMemoryQuery query = nullptr;
};

// Lives to the end of the process: the writer may still run when static destructors would.
Session& State() {
    static Session* const session = new Session;
    return *session;
}

void WriterLoop(Session& s) {
    Common::SetCurrentThreadName("VantorEmberlin:AutoQualityIO");
    std::unique_lock lock{s.writer_mutex};
    while (true) {
        s.writer_wake.wait(lock, [&] { return s.stop || s.pending.has_value(); });
        // Checked before stop, so a record handed over just before shutdown is still written.
        if (s.pending) {
            const Record record = std::move(*s.pending);
            s.pending.reset();
            // The disk write runs unlocked; otherwise NoteFrame, which takes writer_mutex, would
            // stall a frame on file access.
            lock.unlock();
            Write(record);
            lock.lock();
            continue;
        }
        if (s.stop) {
            return;
        }
    }
}

// Returns at once when no writer runs, so a repeated EndSession does nothing. The join happens
// with writer_mutex released, because the writer needs that mutex to wake and finish.
void StopWriter(Session& s) {
    {
        std::scoped_lock lock{s.writer_mutex};
        if (!s.writer.joinable()) {
            return;
        }
        s.stop = true;
    }
    s.writer_wake.notify_one();
    s.writer.join();
    std::scoped_lock lock{s.writer_mutex};
    // Cleared so that a writer started by a later BeginSession does not quit on its first check.
    s.stop = false;
}

} // namespace

bool IsOlderGpuName(std::string_view name) {
    std::string lower{name};
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes of a non-ASCII name can be.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(OlderGpuFragments.begin(), OlderGpuFragments.end(),
                       [&](std::string_view fragment) {
                           return lower.find(fragment) != std::string::npos;
                       });
}

// The order of the tests matters: the older-card test comes before the plain 5000 and 7000 steps.
// With 4000 MB an older card gets 0 and another gets 1; 6000 MB gives 0 or 2; 8000 MB gives 3 for
// both.
s32 FreshLevel(u64 mb, std::string_view gpu_name) {
    if (mb == 0) {
        return 2;
    }
    if (mb < 2000) {
        return 0;
    }
    if (IsOlderGpuName(gpu_name) && mb < 7000) {
        return 0;
    }
    if (mb < 5000) {
        return 1;
    }
    return mb < 7000 ? 2 : 3;
}

Decision DecideFrom(u64 mb, std::string_view gpu_name, const std::optional<Record>& file) {
    const s32 fresh = FreshLevel(mb, gpu_name);
    Decision decision;
    Record& r = decision.record;
    r.gpu = gpu_name.empty() ? std::string{"unknown"} : std::string{gpu_name};
    r.level = fresh;
    decision.reason = fmt::format("{} MB of video memory on {}", mb, r.gpu);
    // A record from another card says nothing about this one, so its level, ceiling and counts are
    // all ignored.
    if (!file || file->gpu != r.gpu) {
        return decision;
    }
    // The file's values stay in 0 to 3 whatever it held, so the level indexes the presets.
    r.level = std::clamp(file->level, 0, 3);
    r.ceiling = std::clamp(file->ceiling, 0, 3);
    // Pulls an older card back to its fresh estimate when the file holds a higher level and an
    // untouched ceiling. With 4000 MB and a saved level of 2, the result is level 0 and ceiling 2.
    // The lowered ceiling also keeps this branch from firing again at the next start, since
    // nothing here raises a ceiling.
    if (r.level > fresh && IsOlderGpuName(gpu_name) && r.ceiling == 3) {
        r.level = fresh;
        r.ceiling = 2;
        decision.reason = fmt::format("started at the lowest on {}", r.gpu);
        return decision;
    }
    // This also keeps the divisions below away from a zero frame count.
    if (file->frames < MinJudgedFrames) {
        decision.reason = fmt::format(
            "kept: last session had {} gameplay frames, too few to judge", file->frames);
        return decision;
    }
    const double frames = static_cast<double>(file->frames);
    const double bound = static_cast<double>(file->bound_frames) / frames;
    const double busy = file->load_sum / frames;
    std::string_view verdict = "kept";
    // With 2400 limited frames out of 6000, bound is 0.40 and level 2 becomes 1. At level 0 there
    // is nowhere to go, and the verdict stays "kept".
    if (bound > 0.35 && r.level > 0) {
        // The ceiling drops only if the previous start had stepped up to this level: going from 1
        // to 2 and failing there sets it to 1, so 2 is not tried again.
        if (file->moved > 0) {
            r.ceiling = r.level - 1;
        }
        r.level -= 1;
        r.moved = -1;
        // Stepping up needs both few limited frames and a low average load, such as 0.03 and 0.40.
        // Between the two bound limits, 0.05 and 0.35, the level holds, which stops it from
        // swinging on small changes.
        verdict = "stepped down";
    } else if (bound < 0.05 && std::isfinite(busy) && busy < 0.45 && r.level < r.ceiling) {
        // A sum that is not a number (or infinite) says nothing about room to spare.
        r.level += 1;
        r.moved = 1;
        verdict = "stepped up";
    }
    decision.reason = fmt::format(
        "{} after a session where the GPU was the limit in {:.0f}% of {} gameplay frames, busy "
        "{:.0f}% of the time",
        verdict, bound * 100.0, file->frames, busy * 100.0);
    return decision;
}

std::optional<Record> ParseRecord(std::string_view text) {
    Record record;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Only the first " = " splits the line, so a GPU name may contain one itself. Unknown keys
        // are passed over, and a repeated gpu line replaces the earlier one.
        const std::size_t equals = line.find(" = ");
        if (line.empty() || line.front() == ';' || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 3);
        if (key == "gpu") {
            record.gpu = value;
        } else if (key == "level") {
            ReadNumber(value, record.level);
        } else if (key == "ceiling") {
            ReadNumber(value, record.ceiling);
        } else if (key == "moved") {
            ReadNumber(value, record.moved);
        } else if (key == "frames") {
            ReadNumber(value, record.frames);
        } else if (key == "bound_frames") {
            ReadNumber(value, record.bound_frames);
        } else if (key == "load_sum") {
            ReadNumber(value, record.load_sum);
        }
    }
    // The level is rejected rather than clamped, so a damaged file leads to a fresh estimate.
    if (record.gpu.empty() || record.level < 0 || record.level > 3) {
        return std::nullopt;
    }
    record.ceiling = std::clamp(record.ceiling, 0, 3);
    return record;
}

std::string FormatRecord(const Record& r) {
    // Six significant digits, as a stream writes a double by default.
    char load_sum[64];
    std::snprintf(load_sum, sizeof(load_sum), "%g", r.load_sum);
    return fmt::format("; Written by the game for quality = auto; delete to start over.\n"
                       "gpu = {}\nlevel = {}\nceiling = {}\nmoved = {}\nframes = {}\n"
                       "bound_frames = {}\nload_sum = {}\n",
                       r.gpu, r.level, r.ceiling, r.moved, r.frames, r.bound_frames, load_sum);
}

std::filesystem::path FilePath() {
    return Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "auto_quality.ini";
}

std::optional<Record> Load() {
    std::string text;
    if (const int error = Common::Host::ReadRegularFile(FilePath(), text, MaxFileBytes);
        error != 0) {
        // A missing file is normal on a first start and is not logged.
        if (error != ENOENT) {
            LOG_WARNING(Config, "{} cannot be read ({}): quality is chosen afresh",
                        Common::FS::PathToUTF8String(FilePath()), Common::Host::ErrnoText(error));
        }
        return std::nullopt;
    }
    return ParseRecord(text);
}

void Write(const Record& record) {
    const std::string text = FormatRecord(record);
    // BeginSession writes from its caller's thread while an earlier writer may still be busy; this
    // mutex keeps the two writes apart.
    std::scoped_lock lock{State().file_mutex};
    Common::Host::WriteFileAtomically(FilePath(), text, 0644);
}

const Decision& Decide() {
    Session& s = State();
    // Held through the query and the file read, so simultaneous first callers wait and share one
    // decision. The query must not call Decide itself, or it would deadlock.
    std::scoped_lock lock{s.decision_mutex};
    if (!s.decision) {
        const auto [mb, name] = s.query ? s.query() : QueryVideoMemory();
        s.decision = DecideFrom(mb, name, Load());
    }
    return *s.decision;
}

void SetVideoMemoryQueryForTesting(VideoMemoryQuery query) {
    Session& s = State();
    std::scoped_lock lock{s.decision_mutex};
    s.query = query;
    // References returned by earlier Decide calls dangle after this.
    s.decision.reset();
}

void BeginSession(const Decision& decision) {
    Session& s = State();
    Record record = decision.record;
    record.frames = 0;
    record.bound_frames = 0;
    record.load_sum = 0.0;
    {
        std::scoped_lock lock{s.session_mutex};
        s.record = record;
        s.write_counter = 0;
    }
    // Saves the new level and move even if the session ends before the first periodic write. The
    // next start then finds 0 frames and keeps the level.
    Write(record);
    std::scoped_lock lock{s.writer_mutex};
    if (!s.writer.joinable()) {
        s.writer = std::thread{WriterLoop, std::ref(s)};
    }
}

void NoteFrame(bool gpu_limited, double busy_share) {
    Session& s = State();
    std::scoped_lock lock{s.session_mutex};
    if (!s.record) {
        return;
    }
    Record& r = *s.record;
    ++r.frames;
    r.bound_frames += gpu_limited ? 1 : 0;
    r.load_sum += busy_share;
    // Four periodic writes make 5400 frames, the least that DecideFrom will judge. Frames past the
    // last full batch stay in memory: after 6000 frames the file holds 5400.
    if (++s.write_counter < FramesPerWrite) {
        return;
    }
    s.write_counter = 0;
    {
        std::scoped_lock writer_lock{s.writer_mutex};
        // Without a writer, as after EndSession, a pending record would sit there until a later
        // session's writer put it in the file.
        if (!s.writer.joinable()) {
            return;
        }
        s.pending = r;
    }
    s.writer_wake.notify_one();
}

void EndSession() {
    StopWriter(State());
}

std::optional<Record> SessionRecordForTesting() {
    Session& s = State();
    std::scoped_lock lock{s.session_mutex};
    return s.record;
}

void ResetSessionForTesting() {
    Session& s = State();
    {
        std::scoped_lock lock{s.writer_mutex};
        // Emptied before the stop, because the writer would otherwise flush it on its way out.
        s.pending.reset();
    }
    StopWriter(s);
    std::scoped_lock lock{s.session_mutex};
    s.record.reset();
    s.write_counter = 0;
}

} // namespace AutoQuality
