/*
 * Rewrites the game's texts in its own memory so that button prompts match the device last used.
 * Start launches a thread that runs Load, where ScanTexts collects the texts that differ by device
 * as records. Find then locates them in the text the game has loaded, and Tick copies the fitting
 * variant over them when the device changes. The flags loaded and found hand the records from one
 * step to the next. The variants of a record have the same byte length, as they overwrite each
 * other in place.
 */
#include "core/game_hooks/device_text.h"
#include "common/host/file_stream.h"

#include "common/host/safe_read.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/file_sys/mount_table.h"
#include "core/game_ui.h"
#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace Core::DeviceText {

namespace {
std::atomic<u8> g_device{0};
}

u8 LastDevice() {
    return g_device.load(std::memory_order_relaxed);
}

namespace {

constexpr u64 MaxTextFileSize = 64ull << 20;
constexpr u64 MaxKeyLength = 120;
constexpr const char* TextFiles[] = {"/app0/art/cache/lang_english_text.xpps",
                                     "/app0/art/cache/lang_english_text_p.xpps"};

// The game font's button glyphs, as UTF-8.
constexpr std::string_view GlyphShake = "\xEF\x82\x82";  // U+F082
constexpr std::string_view GlyphButton = "\xEF\x82\x89"; // U+F089
constexpr std::string_view GlyphAim = "\xEF\x82\x8C";    // U+F08C

struct BuiltIn {
    std::string_view key;
    std::string_view parts[3];
};

// clang-format off
constexpr BuiltIn BuiltInXbox[] = {
    {"u_brief_tilt_controller",       {"Aim the can with ", GlyphAim, ""}},
    {"u_hint_three_powers",           {"Press ", GlyphButton, " to drain Smoke or Neon Sources"}},
    {"u_hint_two_powers",             {"Press ", GlyphButton, " to drain Smoke Sources"}},
    {"u_hint_vor_door",               {"Hold ", GlyphButton, " + \xEF\x82\x8C to open the door"}},
    {"u_interact_press_for_details",  {"Press ", GlyphButton, " for Details"}},
    {"u_protip_ftp_12",               {"Press and hold ", GlyphButton, " when near a chimney to drain smoke."}},
    {"u_spray_train_shake",           {GlyphShake, "", ""}},
    {"u_stencil_shake",               {GlyphShake, " Shake the Can", ""}},
    {"u_stencil_shake_can",           {GlyphShake, " Shake", ""}},
    {"u_stencil_shake_controller",    {GlyphShake, " Shake", ""}},
    {"u_stencil_sideways",            {"Get Ready", "", ""}},
    {"u_stencil_sideways_can",        {"Get the Can Ready", "", ""}},
    {"u_stencil_sideways_controller", {"Get the Can Ready", "", ""}},
    {"u_trainer_smi_push_car",        {"Press and Hold ", GlyphButton, ""}},
    {"u_trainer_smi_push_car_alt",    {"Press and Hold ", GlyphButton, " to move the car"}},
};
// clang-format on

constexpr std::string_view TouchPadPhrases[] = {"the Touch Pad Button with both thumbs",
                                                "the Touch Pad Button", "Touch Pad Button"};

struct State {
    std::mutex start_mutex;
    std::thread loader;
    bool started = false;
    // Must not be resized once Find has run, as the written pointer of a found record points into
    // that record itself.
    std::vector<Record> records;
    std::atomic<bool> loaded{false};
    std::atomic<bool> found{false};
    u8 last_device = 0; // the tick's own (one timer thread)
};

// Left on the heap for good: destroying State at exit with the loader still joinable would call
// std::terminate, and a loader still running would lose its data.
State& GetState() {
    static State* const state = new State;
    return *state;
}

bool IsKeyChar(u8 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Gives nothing for a file that does not open, is larger than 64 MiB or reads short; an empty file
// gives an empty vector.
std::optional<std::vector<u8>> ReadHostFile(const std::filesystem::path& path) {
    Common::Host::FileReadStream file{path};
    file.seekg(0, std::ios::end);
    if (!file) {
        return std::nullopt;
    }
    const std::streamoff size = file.tellg();
    if (size < 0 || static_cast<u64>(size) > MaxTextFileSize) {
        return std::nullopt;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(size));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size)) {
        return std::nullopt;
    }
    return bytes;
}

// Cuts to at most length bytes without splitting a character, then pads with blanks.
std::string FitTo(std::string text, std::size_t length) {
    if (text.size() > length) {
        std::size_t cut = length;
        // text[cut] is the first byte dropped; while it is a UTF-8 continuation byte, the cut lies
        // inside a character. With a three-byte glyph at bytes 4 to 6 and a length of 6, the cut
        // moves back to 4 and two blanks fill the rest.
        while (cut > 0 && (static_cast<u8>(text[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        text.resize(cut);
    }
    text.resize(length, ' ');
    return text;
}

} // namespace

std::string XboxText(std::string_view key, std::string_view ps) {
    std::string text;
    const auto built_in = std::find_if(std::begin(BuiltInXbox), std::end(BuiltInXbox),
                                       [&](const BuiltIn& entry) { return entry.key == key; });
    if (built_in != std::end(BuiltInXbox)) {
        for (const std::string_view part : built_in->parts) {
            text += part;
        }
    } else {
        text = ps;
        // The longest phrase goes first, or replacing the inner words would leave a stray "the".
        // "Press the Touch Pad Button" has 26 bytes and becomes "Press " plus the three-byte
        // glyph, 9 bytes, which FitTo pads with 17 blanks.
        for (const std::string_view phrase : TouchPadPhrases) {
            for (std::size_t at = text.find(phrase); at != std::string::npos;
                 at = text.find(phrase, at + GlyphButton.size())) {
                text.replace(at, phrase.size(), GlyphButton);
            }
        }
    }
    return FitTo(std::move(text), ps.size());
}

// Looks for a zero byte, a key starting with u_, a zero, then the text up to the next zero. In the
// nine bytes 0, u_ok, 0, Go, 0 the key starts at 1 and ends at 5, the text starts at 6 with length
// 2, and the search resumes at 8.
void ScanTexts(std::span<const u8> base, std::span<const u8> overlay, std::vector<Record>& out) {
    const u64 size = base.size();
    // Overlay texts are cut out at the base file's offsets, so the sizes must be equal; otherwise
    // kbm is a copy of ps.
    const bool use_overlay = !overlay.empty() && overlay.size() == base.size();
    const auto string_end = [&](u64 from) -> u64 {
        const void* zero = std::memchr(base.data() + from, 0, size - from);
        return zero != nullptr ? static_cast<const u8*>(zero) - base.data() : size;
    };
    u64 j = 0;
    while (j + 4 < size) {
        // Leaves out the last two bytes, so base[k + 1] stays within the file.
        const void* found = std::memchr(base.data() + j, 'u', size - j - 2);
        if (found == nullptr) {
            break;
        }
        const u64 k = static_cast<const u8*>(found) - base.data();
        j = k + 1;
        if (k == 0 || base[k + 1] != '_' || base[k - 1] != 0) {
            continue;
        }
        const u64 key_end = string_end(k);
        const u64 length = key_end - k;
        // string_end gives the file size when it meets no zero, so an unfinished key is rejected
        // here, while a text may run to the end of the file.
        if (length > MaxKeyLength || key_end + 1 >= size) {
            continue;
        }
        if (!std::all_of(base.begin() + k, base.begin() + key_end, IsKeyChar)) {
            continue;
        }
        const u64 text_at = key_end + 1;
        const u64 text_length = string_end(text_at) - text_at;
        const auto bytes = [&](std::span<const u8> file) {
            return std::string(reinterpret_cast<const char*>(file.data() + text_at), text_length);
        };
        Record record;
        record.key.assign(reinterpret_cast<const char*>(base.data() + k), length);
        record.ps = bytes(base);
        record.kbm = use_overlay ? bytes(overlay) : record.ps;
        record.xbox = XboxText(record.key, record.ps);
        if (record.kbm != record.ps || record.xbox != record.ps) {
            out.push_back(std::move(record));
        }
        // Stops on the text's closing zero, which the next key needs as the byte before it.
        j = text_at + text_length;
    }
}

void Load(const FileSys::MountTable& mounts) {
    State& state = GetState();
    std::vector<Record> records;
    for (const char* path : TextFiles) {
        const std::filesystem::path base_path = mounts.ResolveHostPath(path, 1);
        std::optional<std::vector<u8>> base;
        std::optional<std::vector<u8>> overlay;
        if (base_path.empty()) {
            // An archive has no host files: read it as the game would.
            base = mounts.ReadFile(path, MaxTextFileSize);
        } else {
            base = ReadHostFile(base_path);
            const std::filesystem::path seen = mounts.ResolveHostPath(path, 0);
            if (!seen.empty() && seen != base_path) {
                overlay = ReadHostFile(seen);
            }
        }
        if (base) {
            ScanTexts(*base, overlay ? std::span<const u8>(*overlay) : std::span<const u8>{},
                      records);
        }
    }
    LOG_INFO(Core, "Device text: {} strings differ by device", records.size());
    state.records = std::move(records);
    // Stored after the move with release order, so a thread that sees it also sees the records. It
    // is set even when neither file could be read.
    state.loaded.store(true, std::memory_order_release);
}

void Start() {
    State& state = GetState();
    std::scoped_lock lock{state.start_mutex};
    if (state.started) {
        return;
    }
    state.started = true;
    // Reads a few files once and ends; it is joined only by a reset (the process never waits).
    state.loader = std::thread([] {
        Common::SetCurrentThreadName("VantorEmberlin:DeviceText");
        Load(FileSys::GetMountTable());
    });
}

// Makes its pass once: found is set even when no text matched, and later calls return at once
// until a reset.
void Find(const Lookup& lookup) {
    State& state = GetState();
    if (!state.loaded.load(std::memory_order_acquire) ||
        state.found.load(std::memory_order_relaxed)) {
        return;
    }
    u32 count = 0;
    std::string seen;
    for (Record& record : state.records) {
        const u8* const entry = lookup(GameUi::TextHash(record.key));
        if (entry == nullptr) {
            continue;
        }
        u64 key_address = 0;
        if (Common::Host::ReadMemorySafely(&key_address, entry + 8, 8) != 8 || key_address == 0) {
            continue;
        }
        // The key, its zero, the text and its zero, read without trusting the game's memory.
        const std::size_t want = record.key.size() + 1 + record.kbm.size() + 1;
        seen.resize(want);
        if (Common::Host::ReadMemorySafely(seen.data(), reinterpret_cast<const u8*>(key_address),
                                           want) != want) {
            continue;
        }
        // The added characters are real zero bytes. The kbm text must match too, as it is the
        // variant expected in memory before the first write; last_device starts at 0 to agree with
        // that.
        const std::string expected = record.key + '\0' + record.kbm + '\0';
        if (seen != expected) {
            continue;
        }
        record.game = reinterpret_cast<u8*>(key_address) + record.key.size() + 1;
        record.written = &record.kbm;
        ++count;
    }
    LOG_INFO(Core, "Device text: {} of {} strings found in the loaded text", count,
             state.records.size());
    state.found.store(true, std::memory_order_release);
}

void Tick(u8 device) {
    g_device.store(device, std::memory_order_relaxed);
    State& state = GetState();
    // last_device is left alone until the texts are found, so a device chosen earlier is still
    // applied by the first Tick after that.
    if (!state.found.load(std::memory_order_acquire) || device == state.last_device) {
        return;
    }
    state.last_device = device;
    u32 written = 0;
    for (Record& record : state.records) {
        if (record.game == nullptr) {
            continue;
        }
        // The game may have reloaded its texts since: write only over the variant it still
        // holds from the last write, and forget the place otherwise.
        if (std::memcmp(record.game, record.written->data(), record.written->size()) != 0) {
            record.game = nullptr;
            continue;
        }
        const std::string& variant =
            device == 0 ? record.kbm : (device == 2 ? record.xbox : record.ps);
        // Copies no closing zero: the variant is as long as the text it replaces, so the zero in
        // the game's memory stays in place.
        std::memcpy(record.game, variant.data(), variant.size());
        record.written = &variant;
        ++written;
    }
    LOG_INFO(Core, "Device text: {} strings now for device {}", written, device);
}

// The span looks into State's own vector, so it must not be used after a reset.
std::span<const Record> Records() {
    State& state = GetState();
    return state.loaded.load(std::memory_order_acquire) ? std::span<const Record>(state.records)
                                                        : std::span<const Record>{};
}

void ResetForTesting() {
    State& state = GetState();
    std::scoped_lock lock{state.start_mutex};
    // Comes before the clear because the loader writes the records. Load does not take
    // start_mutex, so waiting for it under the lock cannot deadlock.
    if (state.loader.joinable()) {
        state.loader.join();
    }
    state.started = false;
    state.records.clear();
    state.loaded.store(false);
    state.found.store(false);
    state.last_device = 0;
    g_device.store(0);
}

} // namespace Core::DeviceText
