#pragma once

// The PC Settings page inside the game's pause menu. The game builds its Options page by
// running a piece of its script (the Options builder); we keep a copy of it whose row code adds
// one row per PC setting, with a group line before each group, and on request the dispatch
// cave makes the game build its page from the copy. The page's texts are ours (the text cave
// serves them), and the value texts the game looks up tell which choice each row now shows:
// each change becomes a step of that PC setting. All of it runs inside the main menu's update,
// on the game's thread, except the requests and the readers, which the overlays call.

#include "common/types.h"
#include "core/game_ui.h"
#include <string>
#include <vector>

namespace Core::GameUi::PcPage {

/// What a row's value code reads: the address of its first hash, the count n, the value 7,
/// then n text hashes, entry i being that of choice (current + i) mod n.
struct ValueList {
    u64 first;
    u64 count;
    u64 seven;
    u64 hashes[1];
};

struct PcRow {
    std::string key;
    std::vector<u64> hashes; ///< the value texts' hashes, in choice order
    ValueList* values = nullptr;
    s32 current = 0;
    std::vector<std::string> labels;
    s32 page = 0;
    std::string constraint; ///< not empty while the setting can't change
    s32 last_seen = 0;
    u64 ignore_until = 0;
};

struct PendingStep {
    s32 row = 0;
    s32 expected = 0;
    s32 choice = 0;
    u64 deadline = 0; ///< update count; 0: not started
};

/// The Options builder's size and its recognition.
inline constexpr u64 BuilderSize = 3136;
bool IsOptionsBuilder(const u8* builder);

/// The page's upkeep in each main-menu update, in this order: the copy kept current with the
/// game's builder, the update count, the value texts the page looked up (with the pending
/// steps) and the check whether the player left the page. page is the menu's page hash.
void PcPageUpdate(u64 page);
void PrepareOptionsCopy();
void HandleValueTexts();

/// Arms the page (the next Options page the game builds is ours), once a copy exists.
void RequestPcPage();
/// Queues a step of a row's value by delta (wrapping).
void RowEntry(s32 row, s32 delta);
/// Takes every row's current choice and constraint from the PC settings again.
void RefreshRows();
bool PcPageArmed();

u32 RowCount();
std::vector<PcLine> ListRows();
s32 RowForLine(u32 line);

/// The rows and pending steps as they are now (tests).
std::vector<PcRow> RowsForTesting();
std::vector<PendingStep> PendingForTesting();
u64 UpdateCountForTesting();
void ResetPcPageForTesting();

} // namespace Core::GameUi::PcPage
