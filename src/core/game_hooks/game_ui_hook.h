#pragma once

// The game UI's menu hook: one slot of the virtual table of the input interface of the game's
// menu class is pointed at MenuUpdate. The game then calls it at each update of any of its
// menus; for its main menu object it moves the focus where the menu-mouse overlay points (when
// the game's own navigation can reach that item), publishes a snapshot of the menu for the
// overlays, and runs the game's own update.

#include "common/types.h"
#include "core/game_hooks/hook_frame.h"
#include "core/game_ui.h"

namespace Core::GameUi {

/// The install, second of the game hooks (switch VANTOR_GAME_UI; "0..." turns it off).
void Install(u8* image_base, u64 image_size);
bool IsInstalled();

/// What the game calls in place of its menu update: the argument is the input interface inside
/// a menu object (System V, as the game calls). Returns what the game's own update returns.
u64 MenuUpdate(u8* input_interface);

/// The main menu's snapshot as a reader at the time sees it: valid when one was published and
/// it is at most 250 ms old.
MenuState ReadMenuStateAt(s64 now_ns);

/// The game's own text lookup (through the text cave, once it is in): the text record of the
/// hash, or null; null before the hook is in.
const u8* GameTextLookup(u64 hash);

/// The image size and code the hook needs.
const GameHooks::HookCode& MenuHookCode();

/// Forgets the installed hook and the update's memory (tests).
void ResetForTesting();

} // namespace Core::GameUi
