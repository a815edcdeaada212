#pragma once

#include "common/types.h"
#include <functional>

namespace boost::asio {
class io_context;
}

// The kernel service thread: one host thread, "VantorEmberlin:KernelServiceThread", that runs
// the kernel's I/O context, on which the kernel's timer events place their waits. It sleeps
// while nothing is pending and uses no processor time then.
namespace Libraries::Kernel {

/// The kernel I/O context. Work placed on it runs on the service thread, one handler at a time,
/// once the thread is woken with WakeKernelServiceThread.
boost::asio::io_context& GetKernelIoContext();

/// Tells the service thread that work was placed on the I/O context. Any thread may call it;
/// a wake is never lost between the thread's test and its wait.
void WakeKernelServiceThread();

/// Runs fn on the service thread: posts it to the I/O context and wakes the thread.
void PostToKernelService(std::function<void()> fn);

/// Starts the service thread (step 1 of the kernel's registration). A running one is asked to
/// stop and joined first.
void StartKernelServiceThread();

/// Stops and joins the service thread; pending waits on the I/O context are abandoned. Also
/// done at process exit.
void StopKernelServiceThread();

/// The host thread id of the running service thread, 0 when none runs (tests and tools).
s32 KernelServiceThreadId();

} // namespace Libraries::Kernel
