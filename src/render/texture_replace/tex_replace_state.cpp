// The input states the texture replacement follows and the re-upload of the textures that
// depend on them.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/memory.h"
#include "render/texture_replace/tex_replace.h"

namespace Render::TexReplace {

namespace {

std::atomic<u8> g_device{KeyboardMouse};
std::atomic<u8> g_graffiti{0};

struct Range {
    u64 address;
    u32 size;
};

/// The input-dependent textures and the one worker that marks them for upload again. A
/// request sets `pending`; the worker takes the list as it is when it wakes, so a burst of
/// requests becomes one or two passes. Owned by the process: its destructor, at exit, stops
/// and joins the worker.
struct Reuploads {
    // Guards `list` alone, so an upload that notes a texture does not contend for the worker's own
    // state.
    std::mutex list_mutex;
    std::vector<Range> list;

    std::mutex worker_mutex; // before list_mutex
    std::condition_variable_any wake;
    // `pending` is a request no pass has taken yet and `busy` a pass under way; the worker is idle
    // only when both are false.
    bool pending = false;
    bool busy = false;
    u64 passes = 0;
    // When empty, the pass goes to the process's memory manager instead.
    Invalidator invalidate;
    std::jthread worker;

    ~Reuploads() { Stop(); }

    // The thread is moved out under the lock, so of two concurrent calls only one joins it, and a
    // later Request finds no worker and starts a new one. A request not yet taken is dropped.
    void Stop() {
        std::jthread joined;
        {
            std::scoped_lock lock{worker_mutex};
            joined = std::move(worker);
            pending = false;
        }
        // The worker takes worker_mutex itself: joined outside it.
        if (joined.joinable()) {
            // The stop request also ends the worker's wait, which was given the stop token.
            joined.request_stop();
            joined.join();
        }
    }

    void Request() {
        std::scoped_lock lock{worker_mutex};
        pending = true;
        // The worker is made on the first request. It blocks on worker_mutex until this call
        // releases it, and then finds `pending` set.
        if (!worker.joinable()) {
            worker = std::jthread{[this](std::stop_token stop) { Run(stop); }};
        }
        wake.notify_one();
    }

    void Run(std::stop_token stop) {
        Common::SetCurrentThreadName("VantorEmberlin:TexReupload");
        std::unique_lock lock{worker_mutex};
        while (true) {
            wake.wait(lock, stop, [&] { return pending; });
            if (stop.stop_requested()) {
                return;
            }
            // Cleared before the list is copied, so a request that comes during the pass is not
            // lost: three of them set the flag again and cause one further pass.
            pending = false;
            busy = true;
            ++passes;
            const Invalidator call = invalidate;
            // The invalidation runs without either mutex held, so code it reaches may note
            // textures or request another pass without deadlock.
            lock.unlock();
            std::vector<Range> copy;
            {
                std::scoped_lock list_lock{list_mutex};
                copy = list;
            }
            for (const Range& r : copy) {
                // Checked between ranges, so Stop waits for at most the one invalidation in
                // progress.
                if (stop.stop_requested()) {
                    break;
                }
                if (call) {
                    call(r.address, r.size);
                } else if (Core::MemoryManager* memory = Core::TryGetMemoryManager()) {
                    // Tells the renderer, when one is attached, under the manager's lock.
                    memory->InvalidateMemory(r.address, r.size);
                }
            }
            lock.lock();
            busy = false;
            // Wakes WaitForReuploadsForTest, which waits on the same condition variable.
            wake.notify_all();
        }
    }
};

Reuploads& State() {
    static Reuploads state;
    return state;
}

} // namespace

std::string_view DeviceName(u8 device) {
    switch (device) {
    case KeyboardMouse:
        return "keyboard / mouse";
    case PlayStation:
        return "PlayStation";
    case Xbox:
        return "Xbox";
    default:
        return "unknown";
    }
}

u8 LastInputDevice() {
    return g_device.load(std::memory_order_relaxed);
}

u8 GraffitiFlag() {
    return g_graffiti.load(std::memory_order_relaxed);
}

void NoteReplaced(u64 address, u32 size) {
    if (address == 0 || size == 0) {
        return;
    }
    Reuploads& state = State();
    std::scoped_lock lock{state.list_mutex};
    // Address and size must both match; the same address with another size is kept as a second
    // range.
    for (const Range& r : state.list) {
        if (r.address == address && r.size == size) {
            return;
        }
    }
    state.list.push_back({address, size});
}

u64 RequestReupload() {
    Reuploads& state = State();
    u64 count;
    {
        std::scoped_lock lock{state.list_mutex};
        count = state.list.size();
    }
    // With nothing noted no worker is started. A texture noted after the count was taken can still
    // be part of the pass, so the count may be lower than what the pass marks.
    if (count != 0) {
        state.Request();
    }
    return count;
}

std::optional<u64> NoteInputDevice(u8 device, std::string_view reason) {
    // The plain load spares the common unchanged case a write. The exchange settles races: if two
    // threads change 0 to 2, one gets 0 back and goes on, the other gets 2 and returns nothing.
    if (LastInputDevice() == device ||
        g_device.exchange(device, std::memory_order_relaxed) == device) {
        return std::nullopt;
    }
    // The new device is stored before the request, because PlacePictures reads it when the
    // textures are uploaded again.
    const u64 count = RequestReupload();
    LOG_INFO(Render_Vulkan, "TexReplace: prompts now {} ({}; {} textures re-uploaded)",
             DeviceName(device), reason.empty() ? DeviceName(device) : reason, count);
    return count;
}

std::optional<u64> SetSpraying(bool on) {
    const u8 bit = on ? 1 : 0;
    if ((GraffitiFlag() & 1) == bit) {
        return std::nullopt;
    }
    // Only bit 0 changes. Both operations return the value before the change, so a thread that
    // finds the bit already as wanted lost the race and requests nothing.
    const u8 old = on ? g_graffiti.fetch_or(1, std::memory_order_relaxed)
                      : g_graffiti.fetch_and(static_cast<u8>(~1u), std::memory_order_relaxed);
    if ((old & 1) == bit) {
        return std::nullopt;
    }
    const u64 count = RequestReupload();
    LOG_INFO(Render_Vulkan, "TexReplace: graffiti {} ({} textures re-uploaded)", on ? "on" : "off",
             count);
    return count;
}

void StopReuploads() {
    State().Stop();
}

void ResetStateForTest(Invalidator invalidate) {
    Reuploads& state = State();
    // The worker is joined first, so no pass can still use the old invalidation or raise the count
    // after it is cleared.
    state.Stop();
    {
        std::scoped_lock lock{state.worker_mutex};
        state.invalidate = std::move(invalidate);
        state.passes = 0;
        state.busy = false;
    }
    {
        std::scoped_lock lock{state.list_mutex};
        state.list.clear();
    }
    g_device.store(KeyboardMouse);
    g_graffiti.store(0);
}

void WaitForReuploadsForTest() {
    Reuploads& state = State();
    std::unique_lock lock{state.worker_mutex};
    // Request sets `pending` and starts the worker under one lock, and Stop clears both together,
    // so without a worker there is nothing to wait for.
    if (!state.worker.joinable()) {
        return;
    }
    // A default-constructed token can never be stopped, so only the predicate ends this wait.
    std::stop_token never;
    state.wake.wait(lock, never, [&] { return !state.pending && !state.busy; });
}

u64 ReuploadPassesForTest() {
    Reuploads& state = State();
    std::scoped_lock lock{state.worker_mutex};
    return state.passes;
}

} // namespace Render::TexReplace
