#include <cstdlib>
#include <mutex>
#include <utility>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dup_filter_sink.h>
#include "common/host/file.h"
#include "common/logging/async_sink.h"
#include "common/logging/backend.h"
#include "common/logging/debugger_sink.h"
#include "common/logging/filter.h"
#include "common/logging/log.h"
#include "common/logging/log_file_sink.h"
#include "common/logging/logger_table.h"
#include "common/path_util.h"
#include "common/thread.h"

namespace Common::Log {

namespace {

constexpr auto DrainTimeout = std::chrono::milliseconds(5000);

/// A shared pointer that one thread may replace while others copy it. (The standard atomic
/// shared pointer of this library version unlocks its readers with relaxed order, which race
/// checkers rightly flag; a short lock is as cheap as the reference count it guards.)
template <typename T>
class SharedSlot {
public:
    std::shared_ptr<T> load() const {
        std::scoped_lock lock{mutex};
        return value;
    }
    void store(std::shared_ptr<T> next) {
        std::shared_ptr<T> previous;
        {
            std::scoped_lock lock{mutex};
            previous = std::exchange(value, std::move(next));
        }
        // previous is released outside the lock: releasing a writer joins its thread.
    }

private:
    mutable std::mutex mutex;
    std::shared_ptr<T> value;
};

/// The one sink every class logger holds. It forwards to the current head of the chain, which
/// set-up swaps in one step, so a statement on another thread sees either the old
/// or the new chain, whole.
class ChainRelay final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        if (const auto current = head.load()) {
            current->log(msg);
        }
        if (has_capture.load(std::memory_order_relaxed)) {
            if (const auto tap = capture.load()) {
                tap->log(msg);
            }
        }
    }
    void flush() override {
        if (const auto current = head.load()) {
            current->flush();
        }
        if (const auto tap = capture.load()) {
            tap->flush();
        }
    }
    // Lines arrive fully formatted; the sinks behind the relay carry their own patterns.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    SharedSlot<spdlog::sinks::sink> head;
    SharedSlot<spdlog::sinks::sink> capture;
    std::atomic<bool> has_capture{false};
};

/// Process-wide log state. Allocated once and never freed: threads that outlive static
/// destruction may still log.
struct State {
    std::mutex setup_mutex; ///< serialises Initialize, UpdateSinks, Setup, DestroyLoggers
    std::shared_ptr<ChainRelay> relay = std::make_shared<ChainRelay>();
    spdlog::logger* loggers[NumClasses]{};
    SharedSlot<spdlog::sinks::sink> console;
    SharedSlot<LogFileSink> file;
    SharedSlot<AsyncSink> async;
    bool exit_handlers_registered = false;
    /// What the start-up log's open set aside, said again in the run's log (under setup_mutex).
    std::string startup_note;
};

State& GetState() {
    static State* state = new State;
    return *state;
}

void FlushAtExit() {
    // The loggers stay alive: threads still running at exit may log until the end.
    FlushAll();
}

void FlushAtQuickExit() {
    FlushAll();
}

std::shared_ptr<spdlog::sinks::sink> MakeConsoleSink(const std::string& type) {
    std::shared_ptr<spdlog::sinks::sink> sink;
    // "wincolor" is the name earlier settings files carry for the coloured console.
    if (type == "color" || type == "wincolor") {
        sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
            spdlog::color_mode::automatic);
    } else {
        sink = std::make_shared<DebuggerSink>();
    }
    sink->set_pattern("%^%v%$");
    return sink;
}

void EnsureLoggers(State& state) {
    for (u32 i = 0; i < NumClasses; ++i) {
        if (!state.loggers[i]) {
            state.loggers[i] = new spdlog::logger(std::string{GetLogClassName(i)}, state.relay);
        }
    }
}

void UpdateSinksLocked(State& state, const Config& config) {
    std::vector<spdlog::sink_ptr> downstream;
    if (auto console = state.console.load()) {
        downstream.push_back(std::move(console));
    }
    if (auto file = state.file.load()) {
        downstream.push_back(std::move(file));
    }
    auto async = std::make_shared<AsyncSink>(std::move(downstream),
                                             [] { SetCurrentThreadName("VantorEmberlin:Logger"); });

    std::shared_ptr<spdlog::sinks::sink> head = async;
    if (config.skip_duplicate) {
        auto filter = std::make_shared<spdlog::sinks::dup_filter_sink_mt>(
            std::chrono::microseconds(static_cast<u64>(config.max_skip_duration) * 1000));
        filter->add_sink(async);
        head = std::move(filter);
    }
    state.async.store(std::move(async));
    state.relay->head.store(std::move(head));
}

constexpr std::string_view DefaultRunLogName = "VantorEmberlin.log";

/// A log name is a plain file name inside the log folder. Run log names can come from a
/// game's parameters, so anything that could leave the folder is refused.
bool IsPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::filesystem::path LogPath(std::string_view name) {
    return FS::GetUserPath(FS::PathType::LogDir) / std::filesystem::path{std::string{name}};
}

/// The warning for a log file's name at which something else stood.
std::string SetAsideNote(const std::filesystem::path& path, const std::filesystem::path& aside) {
    return FS::PathToUTF8String(path) + " was no regular file: kept as " +
           FS::PathToUTF8String(aside) + ", and the log starts afresh";
}

} // namespace

void Initialize(std::string_view startup_log_name, const Config& config) {
    State& state = GetState();
    std::string open_error;
    std::string note;
    {
        std::scoped_lock lock{state.setup_mutex};
        if (!state.exit_handlers_registered) {
            state.exit_handlers_registered = true;
            std::atexit(FlushAtExit);
            std::at_quick_exit(FlushAtQuickExit);
        }

        EnsureLoggers(state);
        for (u32 i = 0; i < NumClasses; ++i) {
            state.loggers[i]->set_level(spdlog::level::trace);
            state.loggers[i]->flush_on(spdlog::level::off);
            Filter[i].store(static_cast<u8>(Level::Trace), std::memory_order_relaxed);
            ClassLoggers[i].store(state.loggers[i], std::memory_order_release);
        }

        state.console.store(MakeConsoleSink(config.type));

        auto file = std::make_shared<LogFileSink>(config.size_limit);
        file->set_pattern("%H:%M:%S.%e %v");
        if (!IsPlainFileName(startup_log_name) && !startup_log_name.empty()) {
            open_error = "not a plain file name: " + std::string{startup_log_name};
        } else if (!startup_log_name.empty()) {
            const auto path = LogPath(startup_log_name);
            std::filesystem::path aside;
            if (const int error = file->OpenStartupFile(path, aside); error != 0) {
                open_error = FS::PathToUTF8String(path) + ": " + Host::ErrnoText(error);
            }
            if (!aside.empty()) {
                note = SetAsideNote(path, aside);
            }
        }
        state.startup_note = note;
        state.file.store(std::move(file));

        UpdateSinksLocked(state, config);
    }
    if (!note.empty()) {
        LOG_WARNING(Log, "{}", note);
    }
    if (!open_error.empty()) {
        LOG_WARNING(Log, "Logging to the console only: {}", open_error);
    }
}

void UpdateSinks(const Config& config) {
    State& state = GetState();
    std::scoped_lock lock{state.setup_mutex};
    UpdateSinksLocked(state, config);
}

void Setup(std::string_view run_log_name, bool append, const Config& config) {
    State& state = GetState();
    std::string open_error;
    std::string note;
    std::string startup_note;
    const bool name_refused = !IsPlainFileName(run_log_name);
    if (name_refused) {
        run_log_name = DefaultRunLogName;
    }
    {
        std::scoped_lock lock{state.setup_mutex};
        EnsureLoggers(state);
        for (u32 i = 0; i < NumClasses; ++i) {
            ClassLoggers[i].store(state.loggers[i], std::memory_order_release);
        }
        if (!state.file.load()) {
            auto file = std::make_shared<LogFileSink>(config.size_limit);
            file->set_pattern("%H:%M:%S.%e %v");
            state.file.store(std::move(file));
        }

        // The console type comes from the settings, which are only loaded by now.
        state.console.store(MakeConsoleSink(config.type));
        const auto previous_async = state.async.load();
        UpdateSinksLocked(state, config);
        // What was logged so far belongs in the start-up log: let the old writer finish it
        // before the run's log opens.
        if (previous_async) {
            previous_async->FlushAndWait(DrainTimeout);
        }

        const auto levels = ComputeClassLevels(
            config.enable, config.filter, [] { LOG_ERROR(Config, "bad log filter provided"); });
        for (u32 i = 0; i < NumClasses; ++i) {
            state.loggers[i]->set_level(static_cast<spdlog::level::level_enum>(levels[i]));
            Filter[i].store(static_cast<u8>(levels[i]), std::memory_order_relaxed);
        }

        if (!config.flush_level.empty()) {
            const auto flush_level =
                static_cast<spdlog::level::level_enum>(ParseLevelWord(config.flush_level));
            for (auto* logger : state.loggers) {
                logger->flush_on(flush_level);
            }
        }

        const auto file = state.file.load();
        file->SetSizeLimit(config.size_limit);

        const std::filesystem::path run_path = LogPath(run_log_name);
        const bool keep = append || config.append;
        if (!keep) {
            // Only an earlier log of ours is kept as the previous one; a link (dangling too),
            // a FIFO or a folder at the name is set aside as the file opens.
            std::error_code ec;
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(run_path, ec))) {
                std::filesystem::path previous = run_path;
                previous.replace_extension(".previous.log");
                // A failed rename is ignored: the old log is then started afresh.
                std::filesystem::rename(run_path, previous, ec);
            }
        }
        std::filesystem::path aside;
        if (const int error = file->OpenRunFile(run_path, !keep, aside); error != 0) {
            open_error = FS::PathToUTF8String(run_path) + ": " + Host::ErrnoText(error);
        }
        if (!aside.empty()) {
            note = SetAsideNote(run_path, aside);
        }
        startup_note = std::exchange(state.startup_note, {});
    }
    // The start-up log's own trouble, said again where the player reads the run.
    if (!startup_note.empty()) {
        LOG_WARNING(Log, "{}", startup_note);
    }
    if (!note.empty()) {
        LOG_WARNING(Log, "{}", note);
    }
    if (name_refused) {
        LOG_WARNING(Log, "Log name refused (not a plain file name); using {}", DefaultRunLogName);
    }
    if (!open_error.empty()) {
        LOG_WARNING(Log, "Keeping the start-up log: {}", open_error);
    }
}

void FlushAll() {
    State& state = GetState();
    if (const auto async = state.async.load()) {
        async->FlushAndWait(DrainTimeout);
    }
    if (const auto file = state.file.load()) {
        file->flush();
    }
    if (const auto console = state.console.load()) {
        console->flush();
    }
}

void DestroyLoggers() {
    State& state = GetState();
    std::scoped_lock lock{state.setup_mutex};
    for (auto& slot : ClassLoggers) {
        slot.store(nullptr, std::memory_order_release);
    }
    state.relay->head.store(nullptr);
    // Releasing the writer lets it finish the queued lines; statements that still hold it
    // delay that until they are done.
    state.async.store(nullptr);
    state.file.store(nullptr);
    state.console.store(nullptr);
}

bool IsInitialized() {
    return ClassLoggers[0].load(std::memory_order_acquire) != nullptr;
}

void SetCaptureSink(std::shared_ptr<spdlog::sinks::sink> sink) {
    State& state = GetState();
    state.relay->has_capture.store(sink != nullptr, std::memory_order_relaxed);
    state.relay->capture.store(std::move(sink));
}

} // namespace Common::Log
