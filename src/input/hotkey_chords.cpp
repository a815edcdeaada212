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

KeyBatches ChordGate::Take(const KeyEvent& event, u64 now_us, std::span<const Chord> chords) {
    const KeyId& key = event.key;
    if (key.kind != SourceKind::Kbm && key.kind != SourceKind::Controller) {
        return {{event}};
    }
    const auto is_held = [&](const KeyId& k) {
        return std::any_of(held.begin(), held.end(), [&](const KeyEvent& e) { return e.key == k; });
    };
    if (!event.pressed) {
        if (Has(spent, key)) {
            Erase(spent, key);
            return {};
        }
        if (is_held(key)) {
            // A tap: the game gets the press now and the release a little later.
            taps.push_back({key, now_us + TapUs});
            return {GiveHeld()};
        }
        if (Tapping(key)) {
            return {};
        }
        Erase(given, key);
        return {{event}};
    }
    if (Has(spent, key) || is_held(key)) {
        return {}; // a repeat
    }
    if (Tapping(key)) {
        // Pressed again before the tap's release went out: the game goes on seeing it held.
        std::erase_if(taps, [&](const Tap& t) { return t.key == key; });
        return {};
    }
    if (Has(given, key)) {
        return {{event}};
    }
    std::vector<KeyId> typed;
    for (const KeyEvent& e : held) {
        typed.push_back(e.key);
    }
    typed.push_back(key);
    bool starts_chord = false;
    for (const Chord& chord : chords) {
        const bool part =
            std::all_of(typed.begin(), typed.end(), [&](const KeyId& k) { return Has(chord, k); });
        if (!part) {
            continue;
        }
        starts_chord = true;
        const bool complete = std::all_of(chord.begin(), chord.end(), [&](const KeyId& k) {
            return Has(typed, k) || Has(spent, k) || (Has(given, k) && !Tapping(k));
        });
        if (!complete) {
            continue;
        }
        std::vector<KeyEvent> presses = std::move(held);
        held.clear();
        presses.push_back(event);
        // Keys still held from the chord's last firing take part again (End pressed anew with
        // Ctrl and Shift held).
        for (const KeyId& k : chord) {
            if (Has(spent, k)) {
                presses.push_back({k, true, 0});
                Erase(spent, k);
            }
        }
        std::vector<KeyEvent> releases;
        for (const KeyId& k : chord) {
            releases.push_back(Release(k));
            Erase(given, k);
            spent.push_back(k);
        }
        return {std::move(presses), std::move(releases)};
    }
    if (starts_chord) {
        if (held.empty()) {
            held_since_us = now_us;
        }
        held.push_back(event);
        return {};
    }
    std::vector<KeyEvent> presses = GiveHeld();
    presses.push_back(event);
    given.push_back(key);
    return {std::move(presses)};
}

KeyBatches ChordGate::Tick(u64 now_us) {
    KeyBatches batches;
    if (!held.empty() && now_us - held_since_us >= HoldUs) {
        batches.push_back(GiveHeld());
    }
    std::vector<KeyEvent> releases;
    std::erase_if(taps, [&](const Tap& tap) {
        if (tap.due_us > now_us) {
            return false;
        }
        releases.push_back(Release(tap.key));
        Erase(given, tap.key);
        return true;
    });
    if (!releases.empty()) {
        batches.push_back(std::move(releases));
    }
    return batches;
}

std::optional<u64> ChordGate::NextDueUs() const {
    std::optional<u64> due;
    if (!held.empty()) {
        due = held_since_us + HoldUs;
    }
    for (const Tap& tap : taps) {
        due = std::min(due.value_or(tap.due_us), tap.due_us);
    }
    return due;
}

std::vector<KeyEvent> ChordGate::GiveHeld() {
    std::vector<KeyEvent> presses = std::move(held);
    held.clear();
    for (const KeyEvent& e : presses) {
        given.push_back(e.key);
    }
    return presses;
}

bool ChordGate::Tapping(const KeyId& key) const {
    return std::any_of(taps.begin(), taps.end(), [&](const Tap& t) { return t.key == key; });
}

} // namespace Input
