#pragma once

// Where long start-up work (shader preparation) shows its progress in the window's title and
// keeps the window answering: the program installs the game window's sink on the thread that
// owns the window; a run without a window keeps the null sink, which takes every call and does
// nothing.

#include <string>
#include <string_view>

namespace Common {

class WindowTitleSink {
public:
    virtual ~WindowTitleSink() = default;
    [[nodiscard]] virtual std::string Title() const { return {}; }
    virtual void SetTitle(std::string_view title) {}
    /// Lets the window system handle the events that came in meanwhile.
    virtual void PumpEvents() {}
};

/// Installs the sink (null: the null sink again); the sink outlives its installation.
void SetWindowTitleSink(WindowTitleSink* sink);
[[nodiscard]] WindowTitleSink& CurrentWindowTitleSink();

/// Shows a title for the life of the object, then puts the one before back.
class ScopedWindowTitle {
public:
    ScopedWindowTitle();
    ~ScopedWindowTitle();
    ScopedWindowTitle(const ScopedWindowTitle&) = delete;
    ScopedWindowTitle& operator=(const ScopedWindowTitle&) = delete;

    void Show(std::string_view title);

private:
    WindowTitleSink& sink;
    std::string previous;
    bool shown = false;
};

} // namespace Common
