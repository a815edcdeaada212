/*
 * Collects the multi-key hotkeys of the binding list and passes key events through a small state
 * machine that answers with zero, one or two batches. A key the gate tracks is in held or in
 * spent, never in both; firing a chord moves its keys to spent, and letting go takes them out.
 * Batches must be evaluated one by one in their order, or the releases would cancel the presses
 * before a binding saw them.
 */
#include "input/hotkey_chords.h"

#include "input/bindings.h"
#include <algorithm>

namespace Input {

namespace {

bool Has(const std::vector<KeyId>& keys, const KeyId& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void Erase(std::vector<KeyId>& keys, const KeyId& key) {
    std::erase(keys, key);
}

KeyEvent Release(const KeyId& key) {
    return {key, false, 0};
}

} // namespace

std::vector<Chord> HotkeyChords(std::span<const Binding> bindings) {
    std::vector<Chord> chords;
    for (const Binding& binding : bindings) {
        const u32 code = binding.output->code;
        if (code < HotkeyFirst || code > HotkeyLast || binding.combo.KeyCount() < 2) {
            continue;
        }
        Chord chord;
        for (const KeyId& key : binding.combo.keys) {
            if (!key.IsEmpty()) {
                chord.push_back(key);
            }
        }
        chords.push_back(std::move(chord));
    }
    return chords;
}

KeyBatches ChordGate::Take(const KeyEvent& event, std::span<const Chord> chords) {
    const KeyId& key = event.key;
    if (key.kind != SourceKind::Kbm && key.kind != SourceKind::Controller) {
        return {{event}};
    }
    if (!event.pressed) {
        // The bindings already got this key's release when the chord fired, so the real one is
        // swallowed.
        if (Has(spent, key)) {
            Erase(spent, key);
            return {};
        }
        Erase(held, key);
        return {{event}};
    }
    if (Has(spent, key)) {
        return {}; // a repeat of a key the chord took
    }
    if (Has(held, key)) {
        return {{event}}; // a repeat
    }
    // The first chord in list order that the key completes wins.
    for (const Chord& chord : chords) {
        const bool completes =
            Has(chord, key) && std::all_of(chord.begin(), chord.end(), [&](const KeyId& k) {
                return k == key || Has(held, k) || Has(spent, k);
            });
        if (!completes) {
            continue;
        }
        // At a first Ctrl+Shift+End only End is pressed here, the other two being in the pressed
        // list already; at a second End they come from spent and are pressed again.
        std::vector<KeyEvent> presses{event};
        // Keys still held from the chord's last firing take part again.
        for (const KeyId& k : chord) {
            if (Has(spent, k)) {
                presses.push_back({k, true, 0});
            }
        }
        std::vector<KeyEvent> releases;
        for (const KeyId& k : chord) {
            releases.push_back(Release(k));
            Erase(held, k);
            if (!Has(spent, k)) {
                spent.push_back(k);
            }
        }
        return {std::move(presses), std::move(releases)};
    }
    held.push_back(key);
    return {{event}};
}

} // namespace Input
