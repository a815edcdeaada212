/*
 * Keeps one process-wide sink pointer, with null meaning a shared do-nothing sink, and lets a
 * scoped object set a title through it and restore the earlier one.
 */
#include "common/window_title.h"

#include <atomic>

namespace Common {

namespace {

WindowTitleSink& NullSink() {
    static WindowTitleSink sink;
    return sink;
}

std::atomic<WindowTitleSink*> g_sink{nullptr};

} // namespace

void SetWindowTitleSink(WindowTitleSink* sink) {
    g_sink.store(sink, std::memory_order_release);
}

WindowTitleSink& CurrentWindowTitleSink() {
    WindowTitleSink* const sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr ? *sink : NullSink();
}

ScopedWindowTitle::ScopedWindowTitle() : sink{CurrentWindowTitleSink()} {}

ScopedWindowTitle::~ScopedWindowTitle() {
    if (shown) {
        sink.SetTitle(previous);
    }
}

void ScopedWindowTitle::Show(std::string_view title) {
    // Only the first call saves the old title; saving again would capture this object's own text.
    if (!shown) {
        previous = sink.Title();
        shown = true;
    }
    sink.SetTitle(title);
    sink.PumpEvents();
}

} // namespace Common
