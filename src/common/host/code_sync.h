#pragma once

// Making code bytes that one thread rewrote safe for every other thread to run: a serialising
// step on every core that runs a thread of this process.
namespace Common::Host {

/// Registers the process for the per-core serialisation; call once, outside signal context,
/// before the first SyncCodeOnAllCores. False when the host offers no such step (then
/// SyncCodeOnAllCores does nothing and writers rely on the processor's own coherence of
/// modified code).
bool PrepareCodeSync();

/// Every core running a thread of this process executes a serialising instruction before this
/// returns, so none of them still runs code bytes fetched before the call. Async-signal-safe
/// (one system call); does nothing before PrepareCodeSync succeeded.
void SyncCodeOnAllCores();

} // namespace Common::Host
