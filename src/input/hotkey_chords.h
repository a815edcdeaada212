// The hotkey chords' gate: the keys of a hotkey bound to two or three keys (Left Ctrl and Left
// Shift of Ctrl+Shift+End) reach the bindings on their own events, as any key does, so a key the
// game also binds is never late. A chord fires when its last key comes while its other keys are
// held, however slowly it was typed: the bindings then get its keys together (the hotkey takes
// them before any shorter binding) and at once their releases, so the game lets go of every
// chord key it held, and those keys stay out of the bindings until they are let go. Keys still
// held from a chord's firing count towards it again (End pressed anew with Ctrl and Shift held).
// Pure: the caller supplies the chords.
#pragma once

#include "common/types.h"
#include "input/evaluation.h"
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
    /// What the bindings get of one event; axes and unknown events pass as they are.
    KeyBatches Take(const KeyEvent& event, std::span<const Chord> chords);

private:
    std::vector<KeyId> held;  ///< pressed for the bindings and not yet let go
    std::vector<KeyId> spent; ///< keys of a chord that fired, kept out until let go
};

} // namespace Input
