/*
 * Binds RenderDoc's in-application interface at run time and drives single-frame captures through
 * it. Load finds the library and stores its function table in a global pointer; SetOutputDir,
 * StartCapture and EndCapture do nothing while that pointer is null. A capture passes through one
 * atomic state, from idle to requested to capturing and back, and each step acts only when it
 * finds the state before its own.
 */
#include "render/renderdoc.h"

#include <atomic>
#include <dlfcn.h>
#include <renderdoc_app.h>
#include "common/logging/log.h"
#include "common/path_util.h"

namespace Render::RenderDoc {

namespace {

RENDERDOC_API_1_6_0* g_api = nullptr;
std::atomic<u32> g_state{0};

} // namespace

bool Load(bool enabled, const char* library) {
    // Started from RenderDoc: its library is already there, whatever the setting says.
    void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD yields a handle only for a library already in the process, so null here means
    // not started from RenderDoc. The handle is never closed, which keeps the stored function
    // table valid.
    if (!handle) {
        if (!enabled) {
            return false;
        }
        handle = dlopen(library, RTLD_NOW);
        if (!handle) {
            return false; // not installed: capture is simply not used
        }
    }
    const auto get_api = reinterpret_cast<pRENDERDOC_GetAPI>(dlsym(handle, "RENDERDOC_GetAPI"));
    void* api = nullptr;
    if (!get_api || get_api(eRENDERDOC_API_Version_1_6_0, &api) != 1 || !api) {
        LOG_WARNING(Common, "RenderDoc: the library refused interface version 1.6.0 - frame "
                            "capture off");
        return false;
    }
    g_api = static_cast<RENDERDOC_API_1_6_0*>(api);
    g_api->SetCaptureKeys(nullptr, 0);
    g_api->UnloadCrashHandler();
    return true;
}

void SetOutputDir(const std::filesystem::path& folder, std::string_view name) {
    if (!g_api) {
        return;
    }
    // The name comes from the game's param.sfo: only its plain characters make the folder,
    // so it can never climb out of the captures folder.
    std::string safe{name};
    // Works byte by byte: "../x" becomes "___x", and a two-byte UTF-8 letter becomes two
    // underscores.
    for (char& c : safe) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                           (c >= 'a' && c <= 'z') || c == '-' || c == '_';
        if (!plain) {
            c = '_';
        }
    }
    const std::string path = Common::FS::PathToUTF8String(folder / safe);
    LOG_WARNING(Common, "RenderDoc capture path: {}", path);
    g_api->SetCaptureFilePathTemplate(path.empty() ? nullptr : path.c_str());
}

bool Available() {
    return g_api != nullptr;
}

void RequestCapture() {
    if (g_state.load(std::memory_order_relaxed) == static_cast<u32>(CaptureState::Idle)) {
        g_state.store(static_cast<u32>(CaptureState::Requested), std::memory_order_relaxed);
    }
}

void StartCapture() {
    if (g_api &&
        g_state.load(std::memory_order_relaxed) == static_cast<u32>(CaptureState::Requested)) {
        // Null device and window are wildcards, so no graphics handles are needed here; EndCapture
        // must pass the same pair.
        g_api->StartFrameCapture(nullptr, nullptr);
        g_state.store(static_cast<u32>(CaptureState::Capturing), std::memory_order_relaxed);
    }
}

void EndCapture() {
    if (g_api &&
        g_state.load(std::memory_order_relaxed) == static_cast<u32>(CaptureState::Capturing)) {
        // The result is ignored: even a failed capture returns to idle, so the next request can
        // start.
        g_api->EndFrameCapture(nullptr, nullptr);
        g_state.store(static_cast<u32>(CaptureState::Idle), std::memory_order_relaxed);
    }
}

CaptureState State() {
    return static_cast<CaptureState>(g_state.load(std::memory_order_relaxed));
}

void ResetForTest() {
    g_api = nullptr;
    g_state.store(0, std::memory_order_relaxed);
}

} // namespace Render::RenderDoc
