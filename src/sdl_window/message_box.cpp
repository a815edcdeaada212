/*
 * Shows messages and yes/no questions in SDL boxes, with stderr as the channel that is written
 * first in either case. A box is tried only outside test scripts, with a real video driver and a
 * named display; otherwise a question is answered No. Box text is wrapped beforehand by code
 * points, while stderr gets it unwrapped.
 */
#include "sdl_window/message_box.h"

#include <SDL.h>
#include "common/env_switch.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include "sdl_window/window.h"

namespace Frontend {

namespace {

constexpr const char* Title = "Vantor Emberlin";

bool BoxesPossible() {
    if (Common::IsTestScriptMode()) {
        return false;
    }
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver != nullptr && std::string_view{driver} == "dummy") {
        return false;
    }
    return DisplayNamed();
}

/// The byte offset after the first `count` code points of the text (its size when it has
/// fewer).
std::size_t OffsetAfter(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size(); ++at) {
        // A continuation byte belongs to the code point before it.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == count) {
            break;
        }
    }
    return at;
}

// Breaks one line at the last space within the limit, or in the middle of a word when there is
// none. With 5 columns, "hello world" has its limit at byte 5, where the space is: "hello" goes
// out, the space is dropped and "world" remains. Needs columns of at least 1, since a limit of 0
// would remove nothing and loop forever.
void WrapLine(std::string_view line, std::size_t columns, std::string& out) {
    for (;;) {
        const std::size_t limit = OffsetAfter(line, columns);
        if (limit >= line.size()) {
            break;
        }
        // A space right at the limit ends a full line too.
        const std::size_t space = line.rfind(' ', limit);
        // A space at offset 0 doesn't count: cutting there would put out an empty line.
        const bool at_space = space != std::string_view::npos && space > 0;
        const std::size_t cut = at_space ? space : limit;
        out.append(line.substr(0, cut)).push_back('\n');
        line.remove_prefix(at_space ? cut + 1 : cut);
    }
    out.append(line);
}

} // namespace

std::string WrapMessageText(std::string_view text, std::size_t columns) {
    std::string out;
    columns = std::max<std::size_t>(columns, 1);
    for (;;) {
        const std::size_t end = text.find('\n');
        // Existing line breaks are kept, empty lines included; when end is npos, substr takes all
        // the remaining text.
        WrapLine(text.substr(0, end), columns, out);
        if (end == std::string_view::npos) {
            return out;
        }
        out.push_back('\n');
        text.remove_prefix(end + 1);
    }
}

bool DisplayNamed() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as no display.
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

void ShowMessage(MessageKind kind, const std::string& text) {
    // Written and flushed before any box opens, so the text is already out while the box waits for
    // the player or if it fails.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (!BoxesPossible()) {
        std::fprintf(stderr, "(no display to show this message on)\n");
        return;
    }
    const Uint32 flags = kind == MessageKind::Error     ? SDL_MESSAGEBOX_ERROR
                         : kind == MessageKind::Warning ? SDL_MESSAGEBOX_WARNING
                                                        : SDL_MESSAGEBOX_INFORMATION;
    const std::string shown = WrapMessageText(text);
    if (SDL_ShowSimpleMessageBox(flags, Title, shown.c_str(), nullptr) != 0) {
        // No message-box tool or no way to reach the display: the text above is all there is.
        std::fprintf(stderr, "(no message box could be shown: %s)\n", SDL_GetError());
    }
}

bool AskYesNo(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    if (!BoxesPossible()) {
        std::fprintf(stderr, "(no display to ask on: No)\n");
        return false;
    }
    const SDL_MessageBoxButtonData buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"},
    };
    const std::string shown = WrapMessageText(text);
    const SDL_MessageBoxData data{SDL_MESSAGEBOX_WARNING, nullptr, Title, shown.c_str(),
                                  SDL_arraysize(buttons), buttons, nullptr};
    // Starts as No, and only the Yes button's id, 1, is taken as consent.
    int answer = 0;
    if (SDL_ShowMessageBox(&data, &answer) != 0) {
        std::fprintf(stderr, "(no message box could be shown: %s; No)\n", SDL_GetError());
        return false;
    }
    return answer == 1;
}

} // namespace Frontend
