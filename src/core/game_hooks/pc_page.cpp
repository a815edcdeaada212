/*
 * Makes a PC Settings page by copying the game's Options builder, putting generated rows in place
 * of its own and redirecting the builder to the copy while the page is asked for. PcPageUpdate
 * drives it on the menu thread: it keeps the copy current, turns the value texts the game looks up
 * into setting changes and notices when the page is left. Overlays ask for the page, list its rows
 * and queue steps from their own threads, so the rows sit behind a mutex and the page's flags are
 * atomics. Settings are changed with that mutex released.
 */
#include "core/game_hooks/pc_page.h"

#include "common/host/safe_read.h"
#include "common/logging/log.h"
#include "core/game_hooks/game_ui_hook.h"
#include "core/game_hooks/hook_frame.h"
#include "core/game_hooks/script_hooks.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string.h>
#include <unordered_map>

namespace Core::GameUi::PcPage {

namespace {

using namespace GameHooks;

constexpr u64 TemplateHash = 0xC6625C1FB39DFEBA;
constexpr u64 OptionsTitleHash = 0x43DD7D1C26072F41;
// The title's text entry is parked under this hash while the page isn't wanted, so a lookup of the
// Options title doesn't find it.
constexpr u64 TitleHash = 1;
// 4 MiB, the furthest FindBuilder looks beyond the anchor.
constexpr u64 SearchReach = 4 << 20;

// The builder's parts: its start before the rows, the game's row code, its end.
constexpr u64 HeadSize = 0x40C;
constexpr u64 TailOffset = 0x9E8;
constexpr u64 TailSize = BuilderSize - TailOffset;
constexpr u64 RowSequenceOffset = 0x760;
constexpr u64 RowSequenceSize = 56;
constexpr u64 GroupSequenceOffset = 0x8B8;
constexpr u64 GroupSequenceSize = 40;
// Space in the block beyond the generated code. It has to hold HeadSize, TailSize and up to seven
// bytes of alignment, so check it when one of those sizes changes.
constexpr u64 CopySlack = 0x674;

constexpr u64 BuilderStart[5] = {8, 0, 40, 0x41E00000421, 0};

// Updates after a redirect during which looked-up value texts are taken as the page being built,
// not as the player's changes.
constexpr u32 SettleUpdates = 4;
// How long a queued step waits for the page to show it before it is applied without the page.
constexpr u64 PendingUpdates = 8;
// After a step applied that way, texts of the row that come late must not move it a second time.
constexpr u64 IgnoreUpdates = 30;

template <typename T>
T Field(const u8* at, u64 offset) {
    T value;
    std::memcpy(&value, at + offset, sizeof(T));
    return value;
}

template <typename T>
void Put(std::vector<u8>& out, u64 offset, T value) {
    std::memcpy(out.data() + offset, &value, sizeof(T));
}

struct State {
    // Under the rows lock.
    std::mutex rows_mutex;
    std::vector<PcRow> rows;
    std::unordered_map<u64, std::pair<s32, s32>> choices; // value text -> (row, choice)
    std::vector<PendingStep> pending;
    // Lists are added and never removed, since an older copy of the builder still holds their
    // addresses.
    std::deque<std::unique_ptr<u64[]>> value_lists; // the game may still read old ones

    // The game's menu thread (MenuUpdate) alone.
    const u8* copied_from = nullptr;
    std::vector<u8> builder_bytes;
    s32 title_entry = -1;
    u64 counter = 0;
    u64 last_redirects = 0;
    u64 settle = 0;
    u64 next_hit = 0;

    // Read by the overlays' threads as well.
    std::atomic<u64> copy{0};
    std::atomic<u64> builder{0};
    std::atomic<s32> title_index{-1};
    std::atomic<u8> armed{0};
    std::atomic<u64> request_count{0};
    std::atomic<u8> opened{0};
    std::atomic<u8> back_on_pause{0};
};

State& GetState() {
    static State* const state = new State;
    return *state;
}

// Fills the row's value list from its current choice; under the rows lock.
void FillValues(PcRow& row) {
    const u64 n = row.hashes.size();
    if (row.values == nullptr || n == 0) {
        return;
    }
    for (u64 i = 0; i < n; ++i) {
        const u64 choice = (static_cast<u64>(std::max(row.current, 0)) + i) % n;
        // The game may read the list while it is rewritten; the atomic store keeps each hash
        // whole.
        std::atomic_ref<u64>(row.values->hashes[i]).store(row.hashes[choice],
                                                          std::memory_order_relaxed);
    }
    row.last_seen = row.current;
}

void FillAllValues(State& state) {
    std::scoped_lock lock{state.rows_mutex};
    for (PcRow& row : state.rows) {
        FillValues(row);
    }
}

// Moves the title's entry to another hash. Under OptionsTitleHash the game's lookup of its Options
// title finds "PC SETTINGS", and under TitleHash it no longer does. Does nothing until the entry
// is registered.
void SetTitleHash(State& state, u64 hash) {
    const s32 index = state.title_index.load();
    TextTable* const table = Texts();
    if (index >= 0 && table != nullptr) {
        table->entries[index].hash.store(hash, std::memory_order_release);
    }
}

// A copy of the builder's bytes at the address, when they are all readable and recognised.
bool ReadBuilder(const u8* address, std::vector<u8>& bytes) {
    bytes.resize(BuilderSize);
    return address != nullptr &&
           Common::Host::ReadMemorySafely(bytes.data(), address, BuilderSize) == BuilderSize &&
           IsOptionsBuilder(bytes.data());
}

// The builder the cave saw last, else the first one after the search anchor.
const u8* FindBuilder(const ScriptMailbox& mailbox, std::vector<u8>& bytes) {
    const auto* candidate = reinterpret_cast<const u8*>(mailbox.builder.load());
    if (ReadBuilder(candidate, bytes)) {
        return candidate;
    }
    const auto* anchor = reinterpret_cast<const u8*>(mailbox.anchor.load());
    // The anchor's region bounds the search, so memmem doesn't run past memory known to be
    // readable.
    MemoryRegion region;
    if (anchor == nullptr || !QueryRegion(anchor, region) || !region.readable) {
        return nullptr;
    }
    const u8* const end = reinterpret_cast<const u8*>(
        std::min<uintptr_t>(region.end, reinterpret_cast<uintptr_t>(anchor) + SearchReach));
    const u8* at = anchor;
    while (end - at >= static_cast<std::ptrdiff_t>(BuilderSize)) {
        const void* hit = memmem(at, static_cast<std::size_t>(end - at), BuilderStart,
                                 sizeof(BuilderStart));
        if (hit == nullptr) {
            return nullptr;
        }
        const u8* const found = static_cast<const u8*>(hit);
        // The start pattern alone isn't proof: a full builder must fit before the end and pass
        // IsOptionsBuilder. Otherwise the search goes on four bytes further.
        if (end - found >= static_cast<std::ptrdiff_t>(BuilderSize) && ReadBuilder(found, bytes)) {
            return found;
        }
        at = found + 4;
    }
    return nullptr;
}

// builder is the game's, bytes a copy of it as it is now.
void BuildCopy(State& state, const u8* builder, const std::vector<u8>& bytes,
               ScriptMailbox& mailbox) {
    const u8* const source = bytes.data();
    PcSettingsSource& settings = GetPcSettings();
    const std::vector<PcMenuRow> menu_rows = settings.MenuRows();
    const std::vector<std::string> titles = settings.PageTitles();

    std::vector<PcRow> rows;
    std::unordered_map<u64, std::pair<s32, s32>> choices;
    // Starts with four zero bytes because the head ends at 0x40C: the first sequence then lands at
    // 0x410, a multiple of 8 like the offsets 0x760 and 0x8B8 it is copied from.
    std::vector<u8> code(4, 0);
    std::deque<std::unique_ptr<u64[]>> lists;
    s32 previous_page = -1;
    for (const PcMenuRow& menu_row : menu_rows) {
        // A group heading is made at each change of page, so rows of one page must be adjacent or
        // their heading repeats. ListRows and RowForLine count headings by the same change.
        if (menu_row.page != previous_page) {
            const std::string title =
                titles.empty() ? std::string{}
                               : titles[std::min<std::size_t>(std::max(menu_row.page, 0),
                                                              titles.size() - 1)];
            const u64 hash = TextHash("u_pc_group_" + title);
            RegisterText(hash, title);
            const std::size_t at = code.size();
            code.insert(code.end(), source + GroupSequenceOffset,
                        source + GroupSequenceOffset + GroupSequenceSize);
            Put<u64>(code, at + 8, hash);
            previous_page = menu_row.page;
        }
        const u64 label_hash = TextHash("u_pc_" + menu_row.key);
        RegisterText(label_hash, menu_row.label);
        PcRow row;
        const s32 index = static_cast<s32>(rows.size());
        for (std::size_t i = 0; i < menu_row.labels.size(); ++i) {
            // Each choice gets a hash of its own, so a lookup tells both row and choice. Two rows
            // with the same key would share hashes, and the later row would get all the hits.
            const u64 hash = TextHash("u_pc_" + menu_row.key + "=" + std::to_string(i));
            // The game draws a blank for the value; the readable labels are handed out by
            // ListRows.
            RegisterText(hash, " ");
            row.hashes.push_back(hash);
            choices[hash] = {index, static_cast<s32>(i)};
        }
        const u64 n = row.hashes.size();
        // Three header words, then the hashes, with room for at least one even when a row has no
        // choices. The memory stays put when the owning pointer is moved, so the address written
        // into the code below remains valid.
        auto list = std::make_unique<u64[]>(3 + std::max<u64>(n, 1));
        auto* const values = reinterpret_cast<ValueList*>(list.get());
        values->first = reinterpret_cast<uintptr_t>(values->hashes);
        values->count = n;
        values->seven = 7;
        lists.push_back(std::move(list));
        const std::size_t at = code.size();
        code.insert(code.end(), source + RowSequenceOffset,
                    source + RowSequenceOffset + RowSequenceSize);
        // Overwrites the two operands that make the copied sequence this row: the label's hash at
        // +8 and the address of its value list at +0x18.
        Put<u64>(code, at + 8, label_hash);
        Put<u64>(code, at + 0x18, reinterpret_cast<uintptr_t>(values));

        row.key = menu_row.key;
        row.values = values;
        row.current = menu_row.choice;
        row.labels = menu_row.labels;
        row.page = menu_row.page;
        row.constraint = menu_row.lock_reason;
        rows.push_back(std::move(row));
    }
    for (PcRow& row : rows) {
        FillValues(row);
    }
    const std::size_t row_count = rows.size();
    {
        std::scoped_lock lock{state.rows_mutex};
        state.rows = std::move(rows);
        state.choices = std::move(choices);
        // Queued steps hold row indexes of the old rows, so they can't be carried over.
        state.pending.clear();
        for (auto& list : lists) {
            state.value_lists.push_back(std::move(list));
        }
    }

    // The tail comes from 0x9E8, a multiple of 8, and the head's size leaves 4 over, so the code
    // must leave 4 as well. Four bytes plus sequences of 40 and 56 do: one group and two rows give
    // 156, which is 19 * 8 + 4.
    if (code.size() % 8 != 4) {
        return;
    }
    const uintptr_t alignment = reinterpret_cast<uintptr_t>(builder) % 8;
    u8* const block = AllocHostBlock(code.size() + CopySlack);
    if (block == nullptr) {
        return;
    }
    // Gives the copy the same address modulo 8 as the game's builder, so its fields are aligned as
    // in the original.
    u8* const copy = block + alignment;
    std::memcpy(copy, source, HeadSize);
    std::memcpy(copy + HeadSize, code.data(), code.size());
    std::memcpy(copy + HeadSize + code.size(), source + TailOffset, TailSize);
    // Remembered only once the copy exists. After a failed allocation PrepareOptionsCopy still
    // sees a difference and tries again on the next update.
    state.copied_from = builder;
    state.builder_bytes = bytes;

    if (state.title_index.load() < 0 && Texts() != nullptr) {
        state.title_index.store(RegisterText(TitleHash, "PC SETTINGS"));
    }
    state.copy.store(reinterpret_cast<uintptr_t>(copy));
    state.builder.store(reinterpret_cast<uintptr_t>(builder));
    // The target is stored before the source, because a nonzero source is what turns the redirect
    // on. It stays 0 unless the page has been asked for.
    mailbox.redirect_target.store(reinterpret_cast<uintptr_t>(copy));
    mailbox.redirect_source.store(state.armed.load() ? reinterpret_cast<uintptr_t>(builder) : 0);
    LOG_INFO(Core, "Game UI: Options builder at {:#x}: PC Settings copy at {} with {} rows ({} "
                   "bytes)",
             reinterpret_cast<uintptr_t>(builder), fmt::ptr(copy), row_count, code.size());
}

// The pending steps that are due; applied after the lock is let go.
void RunPendingSteps(State& state, bool& any_set) {
    std::vector<std::pair<std::string, s32>> applied;
    {
        std::scoped_lock lock{state.rows_mutex};
        auto& pending = state.pending;
        for (auto step = pending.begin(); step != pending.end();) {
            if (step->row < 0 || step->row >= static_cast<s32>(state.rows.size())) {
                step = pending.erase(step);
                continue;
            }
            PcRow& row = state.rows[step->row];
            // 0 means no update has seen the step yet. RowEntry can't set the deadline itself, as
            // the counter belongs to the menu thread.
            if (step->deadline == 0) {
                step->deadline = state.counter + PendingUpdates;
                ++step;
                continue;
            }
            // The row has moved since the step was queued, so the step's target no longer follows
            // from what was on screen.
            if (row.current != step->expected) {
                step = pending.erase(step);
                continue;
            }
            if (state.counter < step->deadline) {
                ++step;
                continue;
            }
            row.current = step->choice;
            row.ignore_until = state.counter + IgnoreUpdates;
            applied.emplace_back(row.key, step->choice);
            step = pending.erase(step);
        }
    }
    // rows_mutex isn't recursive: a setting change that led back into this page's functions under
    // the lock would deadlock.
    for (const auto& [key, choice] : applied) {
        LOG_INFO(Core, "Game UI: PC row {} -> choice {} (the page didn't show it)", key, choice);
        GetPcSettings().SetChoice(key, choice);
        any_set = true;
    }
}

} // namespace

// Reads up to offset 0xC3C, so the caller must pass a full builder, as ReadBuilder does with its
// own copy.
bool IsOptionsBuilder(const u8* builder) {
    for (int i = 0; i < 5; ++i) {
        if (Field<u64>(builder, 8 * i) != BuilderStart[i]) {
            return false;
        }
    }
    // Confirms the two sequences BuildCopy clones, at 0x760 and 0x8B8, with the game's label
    // hashes at +8 where the new ones will go, and a byte near the end. A builder with another
    // layout is refused instead of being cut in the wrong places.
    return builder[0x760] == 1 && Field<u64>(builder, 0x768) == 0xB496FA38131AE240 &&
           builder[0x784] == 7 && Field<u32>(builder, 0x788) == 0x250 && builder[0x8B8] == 1 &&
           Field<u64>(builder, 0x8C0) == 0xBF89E48F87CBCD39 && builder[0x8CC] == 7 &&
           Field<u32>(builder, 0x8D0) == 0x220 && builder[0xC3C] == 0x26;
}

void PrepareOptionsCopy() {
    State& state = GetState();
    ScriptMailbox* const mailbox = Mailbox();
    if (mailbox == nullptr) {
        return;
    }
    std::vector<u8> bytes;
    const u8* const builder = FindBuilder(*mailbox, bytes);
    if (builder == nullptr || Texts() == nullptr) {
        return;
    }
    // Runs on each update, so the usual case ends here. A builder that moved or whose bytes
    // changed gets a new copy.
    if (builder == state.copied_from && bytes == state.builder_bytes) {
        return;
    }
    // Without the template record no copy is made; the lookup is repeated on later updates until
    // it gives one.
    if (!HasTemplateRecord()) {
        SetTemplateRecord(GameTextLookup(TemplateHash));
        if (!HasTemplateRecord()) {
            return;
        }
    }
    BuildCopy(state, builder, bytes, *mailbox);
}

void HandleValueTexts() {
    State& state = GetState();
    TextTable* const table = Texts();
    if (table == nullptr) {
        return;
    }
    const u64 hits = table->hits.load(std::memory_order_acquire);
    // Only the last 256 hits are in the ring.
    u64 k = std::max(state.next_hit, hits > HitRingSize ? hits - HitRingSize : 0);
    state.next_hit = hits;
    std::vector<std::pair<std::string, s32>> moved;
    {
        std::scoped_lock lock{state.rows_mutex};
        for (; k < hits; ++k) {
            const u64 hash = table->ring[k % HitRingSize].load(std::memory_order_relaxed);
            const auto found = state.choices.find(hash);
            if (found == state.choices.end() ||
                found->second.first >= static_cast<s32>(state.rows.size())) {
                continue;
            }
            const auto [index, choice] = found->second;
            PcRow& row = state.rows[index];
            const s32 n = static_cast<s32>(row.hashes.size());
            // Steps forward from the last text seen, wrapped into 0 to n - 1: with four choices,
            // going from 3 to 0 gives ((0 - 3) % 4 + 4) % 4 = 1.
            const s32 delta = ((choice - row.last_seen) % n + n) % n;
            // Updated even when the hit is ignored below, so the next real change is measured from
            // what the page shows now.
            row.last_seen = choice;
            if (delta == 0 || state.counter < state.settle || state.counter < row.ignore_until) {
                continue;
            }
            s32 next = (row.current + delta) % n;
            auto& pending = state.pending;
            for (auto step = pending.begin(); step != pending.end();) {
                if (step->row == index) {
                    // The page has reacted to a queued step, so the step's own target wins over
                    // the computed one. Removing it keeps RunPendingSteps from applying it again.
                    next = step->choice;
                    step = pending.erase(step);
                } else {
                    ++step;
                }
            }
            row.current = next;
            moved.emplace_back(row.key, next);
        }
    }
    bool any_set = !moved.empty();
    for (const auto& [key, choice] : moved) {
        LOG_INFO(Core, "Game UI: PC row {} -> choice {}", key, choice);
        GetPcSettings().SetChoice(key, choice);
    }
    RunPendingSteps(state, any_set);
    if (any_set) {
        // A change can alter or lock other rows, or be refused, so the rows are read back from the
        // settings.
        RefreshRows();
    }
    // True in a single update after a redirect, as the counter grows by one each time. The lookups
    // made while the page was built have moved last_seen; this puts it and the lists back in step
    // with the current choices.
    if (state.counter == state.settle) {
        FillAllValues(state);
    }
}

void PcPageUpdate(u64 page) {
    State& state = GetState();
    ScriptMailbox* const mailbox = Mailbox();
    PrepareOptionsCopy();
    // Counts even when the rest can't run. HandleValueTexts already sees the raised value: with
    // before at 10 the settle mark is 14, so hits are ignored at 11, 12 and 13 and count again at
    // 14.
    const u64 before = state.counter++;
    if (Texts() == nullptr || mailbox == nullptr) {
        return;
    }
    const u64 redirects = mailbox->redirect_count.load(std::memory_order_acquire);
    if (redirects != state.last_redirects) {
        state.last_redirects = redirects;
        state.settle = before + SettleUpdates;
    }
    HandleValueTexts();

    if (!state.armed.load()) {
        return;
    }
    // A redirect since the request means the game has entered the copy, so the page is open.
    if (redirects != state.request_count.load()) {
        state.opened.store(1);
    }
    const bool on_pause = page == PauseScreenPage;
    // Closing takes two stages: first an update on the pause screen after the page has opened,
    // then one on any other page. The flag remembers the first, and the redirect stays armed until
    // the second.
    if (!state.back_on_pause.load()) {
        state.back_on_pause.store(state.opened.load() && on_pause ? 1 : 0);
    }
    if (state.back_on_pause.load() && !on_pause) {
        state.armed.store(0);
        state.opened.store(0);
        state.back_on_pause.store(0);
        mailbox->redirect_source.store(0);
        SetTitleHash(state, TitleHash);
        LOG_INFO(Core, "Game UI: PC Settings page closed");
    }
}

void RequestPcPage() {
    State& state = GetState();
    ScriptMailbox* const mailbox = Mailbox();
    if (mailbox == nullptr || state.copy.load() == 0) {
        return;
    }
    // Taken before the redirect is turned on, so the first redirect that follows shows up as a
    // difference in PcPageUpdate.
    state.request_count.store(mailbox->redirect_count.load());
    state.opened.store(0);
    state.back_on_pause.store(0);
    RefreshRows();
    FillAllValues(state);
    SetTitleHash(state, OptionsTitleHash);
    // The rows, lists and title must be ready by now: from this store on the game can enter the
    // copy.
    mailbox->redirect_source.store(state.builder.load());
    state.armed.store(1);
    LOG_INFO(Core, "Game UI: PC Settings page asked for");
}

void RowEntry(s32 index, s32 delta) {
    State& state = GetState();
    std::scoped_lock lock{state.rows_mutex};
    if (index < 0 || index >= static_cast<s32>(state.rows.size())) {
        return;
    }
    const PcRow& row = state.rows[index];
    const s32 n = static_cast<s32>(row.hashes.size());
    // Locked rows and rows without choices take no steps; the check on n also keeps the modulo
    // below from dividing by zero.
    if (!row.constraint.empty() || n == 0) {
        return;
    }
    // Wraps both ways: with three choices, current 0 and delta -1 this gives 2.
    const s32 choice = ((row.current + delta) % n + n) % n;
    // Only queued. Either the page shows a new value and HandleValueTexts takes the step, or
    // RunPendingSteps applies it after the wait.
    state.pending.push_back({index, row.current, choice, 0});
}

void RefreshRows() {
    State& state = GetState();
    // The settings are asked before the lock is taken, so their code never runs under it.
    const std::vector<PcMenuRow> menu_rows = GetPcSettings().MenuRows();
    std::scoped_lock lock{state.rows_mutex};
    for (PcRow& row : state.rows) {
        // Matched by key, not by position. A row the settings no longer list keeps its old values
        // until the copy is rebuilt.
        const auto found = std::find_if(menu_rows.begin(), menu_rows.end(),
                                        [&](const PcMenuRow& menu) { return menu.key == row.key; });
        if (found != menu_rows.end()) {
            row.current = found->choice;
            row.constraint = found->lock_reason;
        }
    }
}

bool PcPageArmed() {
    return GetState().armed.load() != 0;
}

u32 RowCount() {
    State& state = GetState();
    std::scoped_lock lock{state.rows_mutex};
    return static_cast<u32>(state.rows.size());
}

std::vector<PcLine> ListRows() {
    State& state = GetState();
    std::scoped_lock lock{state.rows_mutex};
    std::vector<PcLine> lines;
    for (std::size_t i = 0; i < state.rows.size(); ++i) {
        const PcRow& row = state.rows[i];
        // Each heading takes an empty line, so that line numbers agree with RowForLine.
        if (i == 0 || row.page != state.rows[i - 1].page) {
            lines.push_back({});
        }
        if (!row.constraint.empty()) {
            lines.push_back({row.constraint, true});
        } else if (row.current >= 0 && row.current < static_cast<s32>(row.labels.size())) {
            lines.push_back({row.labels[row.current], false});
        } else {
            // A choice outside the labels still takes up a line, or the rows below would shift up.
            lines.push_back({});
        }
    }
    return lines;
}

s32 RowForLine(u32 wanted) {
    State& state = GetState();
    std::scoped_lock lock{state.rows_mutex};
    u32 line = 0;
    for (std::size_t i = 0; i < state.rows.size(); ++i) {
        if (i == 0 || state.rows[i].page != state.rows[i - 1].page) {
            if (line++ == wanted) {
                return -1;
            }
        }
        if (line++ == wanted) {
            return static_cast<s32>(i);
        }
    }
    return -1;
}

std::vector<PcRow> RowsForTesting() {
    State& state = GetState();
    std::scoped_lock lock{state.rows_mutex};
    return state.rows;
}

std::vector<PendingStep> PendingForTesting() {
    State& state = GetState();
    std::scoped_lock lock{state.rows_mutex};
    return state.pending;
}

u64 UpdateCountForTesting() {
    return GetState().counter;
}

// Frees the value lists too, so nothing may still be using an earlier copy, and no other thread
// may be inside these functions.
void ResetPcPageForTesting() {
    State& state = GetState();
    state.~State();
    new (&state) State;
}

} // namespace Core::GameUi::PcPage
