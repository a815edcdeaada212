#pragma once

#include "common/logging/config.h"
#include <memory>
#include <spdlog/sinks/sink.h>
#include <string_view>

// Set-up and tear-down of the log's sink chain: class loggers -> (duplicate filter) ->
// asynchronous writer -> console sink and log file sink. The log files live in the user
// folder's log directory.
namespace Common::Log {

/// Starts logging: every class at Trace, lines to the console and, appended, to the start-up
/// log of the given name (an empty name: no file until Setup). A log file that cannot be
/// opened leaves console logging on (with a warning). May be called again; each call replaces
/// the sinks.
void Initialize(std::string_view startup_log_name, const Config& config = {});

/// Rebuilds the duplicate filter and the asynchronous writer from config and hands them to
/// every class logger.
void UpdateSinks(const Config& config);

/// Sets the log up for a run: console sink from config.type, per-class levels, flush level,
/// size cap, and the run's log (the earlier one kept as "<name>.previous.log" unless
/// appending). Lines logged before the call stay in the start-up log.
void Setup(std::string_view run_log_name, bool append, const Config& config);

/// Waits (up to 5000 ms) for the writer to write what was queued, then flushes the file and
/// console sinks. Safe on any thread, also after DestroyLoggers.
void FlushAll();

/// Tears the log down: statements write nothing afterwards, the writer drains and ends, and
/// the log files are closed. Statements racing with it are safe.
void DestroyLoggers();

/// Whether the class loggers are set up (after Initialize or Setup, before DestroyLoggers).
bool IsInitialized();

/// Installs a sink that receives every line synchronously besides the normal chain (for tests
/// that inspect what was logged); null removes it.
void SetCaptureSink(std::shared_ptr<spdlog::sinks::sink> sink);

} // namespace Common::Log
