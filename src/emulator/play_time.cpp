#include "emulator/play_time.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <charconv>
#include <fmt/format.h>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>
#include "common/host/atomic_file.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/thread.h"

namespace Core {

namespace {

// The file holds a line per game; a larger one is not ours.
constexpr std::streamsize MaxFileSize = 1 << 20;

u64 HostSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

s64 HostUnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// "H:M:S" as seconds; nothing when the word is not three integers joined by colons.
std::optional<s64> ParseTotal(std::string_view word) {
    s64 parts[3] = {};
    const char* at = word.data();
    const char* const end = word.data() + word.size();
    for (int i = 0; i < 3; ++i) {
        const auto [next, ec] = std::from_chars(at, end, parts[i]);
        if (ec != std::errc{} || parts[i] < 0 || parts[i] > 0x7FFFFFFF) {
            return std::nullopt;
        }
        at = next;
        if (i < 2) {
            if (at == end || *at != ':') {
                return std::nullopt;
            }
            ++at;
        }
    }
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

} // namespace

std::string FormatPlayTime(s64 total) {
    return fmt::format("{:d}:{:02d}:{:02d}", total / 3600, (total % 3600) / 60, total % 60);
}

PlayTimeUpdate UpdatePlayTimeText(std::string_view file_text, std::string_view serial,
                                  u32 elapsed, s64 stamp) {
    std::vector<std::string> lines;
    std::istringstream in{std::string{file_text}};
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::move(line));
    }
    std::optional<s64> stored;
    for (const auto& line : lines) {
        std::istringstream words{line};
        std::string first;
        std::string second;
        if (!stored && words >> first >> second && first == serial) {
            stored = ParseTotal(second);
        }
    }
    // The total stays within 32 bits, as the launcher reads it.
    const s64 total = std::min<s64>(stored.value_or(0) + elapsed, 0x7FFFFFFF);
    PlayTimeUpdate update;
    update.total = FormatPlayTime(total);
    const std::string record = fmt::format("{} {} {}\n", serial, update.total, stamp);
    bool replaced = false;
    for (const auto& line : lines) {
        std::istringstream words{line};
        std::string first;
        if (words >> first && first == serial) {
            update.text += record;
            replaced = true;
        } else {
            update.text += line + "\n";
        }
    }
    if (!replaced) {
        update.text += record;
    }
    return update;
}

PlayTimeRecord::PlayTimeRecord(std::filesystem::path file_, std::string serial_,
                               SteadyNs steady_, UnixSeconds unix_time_)
    : file{std::move(file_)}, serial{std::move(serial_)},
      steady{steady_ != nullptr ? steady_ : &HostSteadyNs},
      unix_time{unix_time_ != nullptr ? unix_time_ : &HostUnixSeconds} {}

PlayTimeRecord::~PlayTimeRecord() {
    Stop();
}

void PlayTimeRecord::Start(std::chrono::milliseconds interval) {
    start_ns = steady();
    thread = std::jthread{[this, interval](std::stop_token stop) {
        Common::SetCurrentThreadName("VantorEmberlin:PlayTime");
        std::unique_lock lock{mutex};
        for (;;) {
            const auto deadline = std::chrono::steady_clock::now() + interval;
            wake.wait_until(lock, stop, deadline, [] { return false; });
            if (stop.stop_requested()) {
                return;
            }
            lock.unlock();
            Update();
            lock.lock();
        }
    }};
}

void PlayTimeRecord::Stop() {
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
}

void PlayTimeRecord::Update() {
    if (serial.empty() || start_ns == 0) {
        return;
    }
    std::string text;
    if (const int error = Common::Host::ReadFileStart(file, text, MaxFileSize);
        error != 0 && error != ENOENT) {
        // What stands at the name is no file of ours (a FIFO, a folder, a socket, a link to a
        // device): the write below keeps it aside and counts the time in a fresh file. A file
        // of ours that cannot be read is kept, and nothing is counted this time.
        std::error_code ec;
        const auto kind = std::filesystem::symlink_status(file, ec).type();
        if (ec || kind == std::filesystem::file_type::regular) {
            LOG_INFO(Loader, "Error opening play_time.txt");
            return;
        }
        LOG_WARNING(Loader, "{} cannot be read: {}; it is set aside and the time counted afresh",
                    file.string(), std::strerror(error));
    }
    const u64 now = steady();
    const u32 elapsed = static_cast<u32>((now - start_ns) / 1'000'000'000);
    // Whole seconds only: the part below a second counts at the next update.
    start_ns += static_cast<u64>(elapsed) * 1'000'000'000;
    const s64 stamp = unix_time();
    const auto update = UpdatePlayTimeText(text, serial, elapsed, stamp);
    if (const int error = Common::Host::WriteFileAtomically(file, update.text, 0644);
        error != 0) {
        LOG_ERROR(Loader, "Failed to write {}: {}", file.string(), std::strerror(error));
        return;
    }
    LOG_INFO(Loader, "Playing time for {}: {} {}", serial, update.total, stamp);
}

} // namespace Core
