#pragma once

// The end of a process whose memory takes the host long to give back.
namespace Common::Host {

/// Ends the process with `status` at once, as _exit does, but leaves the host's taking back of
/// its memory to a helper process that shares that memory and outlives the process's threads.
/// The last thread to let go of a process's memory pays for its teardown; here that is often a
/// driver's or a library's thread of the lowest priority, which a loaded machine runs so
/// rarely that the process ended seconds after its last step (a launcher waiting for it waited
/// as long). The helper holds no descriptor and no signal reaches its code; it leaves once the
/// process has ended. Without one (the host refuses it) the process ends as _exit ends it.
/// Async-signal-safe.
[[noreturn]] void EndProcessLeavingTeardown(int status);

} // namespace Common::Host
