#pragma once

// Device texts: the game's interface texts name the PlayStation pad's buttons. For every text
// that depends on the input device three variants are kept (the game's own, a keyboard-and-
// mouse one from an overlay copy of the text file, an Xbox one from a built-in table or with
// the touch pad's words replaced by a button glyph), all of the game text's length, and the
// variant of the last used device is written over the game's loaded text when the device
// changes. A loader thread reads the files once; the menu hook hands over the game's text
// lookup so that each text's place in memory is found; the pad polling ticks.

#include "common/types.h"
#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Core::FileSys {
class MountTable;
}

namespace Core::DeviceText {

struct Record {
    std::string key;
    std::string ps;     ///< the game's own text
    std::string kbm;    ///< keyboard and mouse (the overlay's text, or the game's)
    std::string xbox;   ///< the Xbox text, as long as the game's
    u8* game = nullptr; ///< where the text lies in the game's loaded text
    const std::string* written = nullptr; ///< the variant last written there
};

/// Scans one text file and appends a record for each text whose variants differ. An overlay
/// of another size than the base is ignored (the keyboard-and-mouse texts are the game's).
void ScanTexts(std::span<const u8> base, std::span<const u8> overlay, std::vector<Record>& out);

/// The Xbox variant of a text: the built-in one for its key, else the text with the touch pad's
/// phrases replaced by the glyph; cut at a character boundary or padded with blanks to the
/// game text's length.
std::string XboxText(std::string_view key, std::string_view ps);

/// Reads the English text files through the mount table (base and overlay) and publishes the
/// records; what Start runs on its thread.
void Load(const Core::FileSys::MountTable& mounts);
/// Starts the loader thread over the process's mount table, once.
void Start();

/// The game's text lookup: text hash to the game's text entry (its word at +8 points to the
/// key, which the text follows), or null.
using Lookup = std::function<const u8*(u64 hash)>;
/// Finds each record's text in the game's memory; does its work once, after loading.
void Find(const Lookup& lookup);

/// The pad polling's tick with the last used input device (0 keyboard and mouse, 1 the
/// PlayStation pad, 2 an Xbox pad): writes the device's variants when it changed.
void Tick(u8 device);
/// The device of the last tick (0 until one comes).
u8 LastDevice();

/// The records (after loading) and their number found (tests).
std::span<const Record> Records();
/// Back to not started (tests; no loader may run).
void ResetForTesting();

} // namespace Core::DeviceText
