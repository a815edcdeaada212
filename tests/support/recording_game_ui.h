// A game-UI hook that records what the window and the menu mouse tell it, and answers the
// page questions as the test sets them. Installed for its lifetime.
#pragma once

#include <string>
#include <utility>
#include <vector>
#include "core/game_ui.h"

namespace Test {

struct RecordingGameUi : Core::GameUi::Hook {
    RecordingGameUi() { Core::GameUi::SetHook(this); }
    ~RecordingGameUi() override { Core::GameUi::SetHook(nullptr); }
    RecordingGameUi(const RecordingGameUi&) = delete;
    RecordingGameUi& operator=(const RecordingGameUi&) = delete;

    void OnMenuKey(std::string_view name, u64 frame) override {
        keys.emplace_back(std::string{name}, frame);
    }
    bool IsPauseScreen() const override { return pause_screen; }
    bool OnPauseScreen() const override { return pc_page; }
    void RequestPcPage() override { ++pc_page_requests; }
    void QueueChoiceStep(s32 row, s32 steps) override { choice_steps.emplace_back(row, steps); }

    bool pause_screen = false; ///< the options list page is shown
    bool pc_page = false;      ///< ... as the PC Settings page
    std::vector<std::pair<std::string, u64>> keys;
    std::vector<std::pair<s32, s32>> choice_steps;
    int pc_page_requests = 0;
};

} // namespace Test
