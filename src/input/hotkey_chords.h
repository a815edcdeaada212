// The hold-back of hotkey chords: a key that can start a hotkey of two or three keys (Left Ctrl
// of Ctrl+Shift+End) reaches the bindings only once it is clear that no chord is being typed,
// so that a chord the program takes presses nothing in the game. The rule, in press order:
// - a press that, with the keys already held back, makes part of a hotkey chord is held back;
// - a press that completes the chord gives the bindings its keys together (the hotkey takes
//   them before any shorter binding) and at once their releases: the game sees none of them,
//   and their own releases, when they come, are dropped;
// - the held-back keys go to the game, in the order pressed, when another key follows that
//   makes no chord with them (before that key), when one of them is let go (a tap: its release
//   follows TapUs later, so a game reading its pad at frame pace still sees the press), or once
//   they have waited HoldUs.
// Keys the game already has count towards a chord (a chord typed slowly still fires; the
// game then sees those keys let go), and so do keys still held from the chord's last firing. Pure:
// the caller supplies the time and the chords and runs Tick at NextDueUs.
#pragma once

#include "common/types.h"
#include "input/evaluation.h"
#include <optional>
#include <span>
#include <vector>

namespace Input {

/// Batches of key events for the pressed list: each batch goes in whole and is then evaluated
/// once, so keys given together are matched together.
using KeyBatches = std::vector<std::vector<KeyEvent>>;

/// The keys of one hotkey bound to two or three keys.
using Chord = std::vector<KeyId>;

/// The chords of the binding list's hotkeys.
std::vector<Chord> HotkeyChords(std::span<const Binding> bindings);

class ChordGate {
public:
    /// How long the start of a chord waits for the rest before the game gets it.
    static constexpr u64 HoldUs = 200'000;
    /// How long a held-back key that was let go stays pressed for the game: longer than a
    /// frame at 30 fps, so that a game reading only its pad's latest state still sees it.
    static constexpr u64 TapUs = 50'000;

    /// What the bindings get of one event; axes and unknown events pass at once.
    KeyBatches Take(const KeyEvent& event, u64 now_us, std::span<const Chord> chords);
    /// What time lets through: keys held back for HoldUs, taps' releases due.
    KeyBatches Tick(u64 now_us);
    /// When Tick has something to do next; nothing while nothing waits.
    [[nodiscard]] std::optional<u64> NextDueUs() const;

private:
    struct Tap {
        KeyId key;
        u64 due_us;
    };

    /// The held-back presses, given to the game in the order pressed.
    std::vector<KeyEvent> GiveHeld();
    [[nodiscard]] bool Tapping(const KeyId& key) const;

    std::vector<KeyEvent> held;
    u64 held_since_us = 0;
    std::vector<KeyId> given; ///< pressed for the game and not yet let go
    std::vector<KeyId> spent; ///< keys of a chord that fired, dropped until let go
    std::vector<Tap> taps;    ///< given keys already let go, whose release is due
};

} // namespace Input
