// The time played per game, kept in play_time.txt (one "serial H:MM:SS unix-time" line per
// game; other lines are kept as they are). While a game runs, a thread adds the elapsed time
// every minute; the shutdown step adds the rest.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include "common/types.h"

namespace Core {

/// "{hours}:{minutes:02}:{seconds:02}"; hours are not limited to two digits.
std::string FormatPlayTime(s64 total_seconds);

struct PlayTimeUpdate {
    std::string text;  ///< the file's new content
    std::string total; ///< the serial's new total, formatted
};

/// Adds the elapsed seconds to the total of the serial's first well-formed line (0 when there
/// is none) and writes the new record in place of every line of the serial, or appends it.
PlayTimeUpdate UpdatePlayTimeText(std::string_view file_text, std::string_view serial,
                                  u32 elapsed_seconds, s64 unix_time);

class PlayTimeRecord {
public:
    using SteadyNs = u64 (*)();
    using UnixSeconds = s64 (*)();

    /// The clocks are the host's unless a test gives its own.
    PlayTimeRecord(std::filesystem::path file, std::string serial, SteadyNs steady = nullptr,
                   UnixSeconds unix_time = nullptr);
    ~PlayTimeRecord();

    PlayTimeRecord(const PlayTimeRecord&) = delete;
    PlayTimeRecord& operator=(const PlayTimeRecord&) = delete;

    /// Starts counting now, and the thread that adds the time every interval.
    void Start(std::chrono::milliseconds interval = std::chrono::seconds{60});
    /// Adds the time since the last update to the file. The thread, or the caller of Stop.
    void Update();
    /// Stops and joins the thread (no update of its own). Idempotent.
    void Stop();

private:
    std::filesystem::path file;
    std::string serial;
    SteadyNs steady;
    UnixSeconds unix_time;
    u64 start_ns = 0; ///< 0: never started
    std::jthread thread;
    std::mutex mutex;
    std::condition_variable_any wake;
};

} // namespace Core
