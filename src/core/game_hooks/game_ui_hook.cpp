/*
 * Puts MenuUpdate into a slot of the game's menu table, so that it runs ahead of the game's own
 * update. There it notes whether the menu changed, keeps the pause prompt current, applies a
 * pending pointer request and publishes a snapshot of the items and the focus. The overlays work
 * from other threads through MenuHook: they read the snapshot and leave requests under the state's
 * mutex. Whatever it does, MenuUpdate ends by calling the game's update. Install checks the code,
 * fills the state and changes the slot before it starts the text hooks that the prompt relies on.
 */
#include "core/game_hooks/game_ui_hook.h"

#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "common/host/safe_read.h"
#include "core/game_hooks/device_text.h"
#include "core/game_hooks/pc_page.h"
#include "core/game_hooks/script_hooks.h"
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace Core::GameUi {

namespace {

using namespace GameHooks;

// The game UI's hooks read up to the game's text table object (8 bytes at 0x7F78BE0).
constexpr u64 MinImageSize = 0x7F78BE8;
constexpr u64 MainMenuPointer = 0x1D1F800;
constexpr u64 VtableOffset = 0xCDFC10;
constexpr u64 SlotOffset = 0xCDFF68;
constexpr u64 ThunkOffset = 0x27F3B0;
constexpr u64 UpdateOffset = 0x27F060;
constexpr u64 FocusOffset = 0x27E4D0;
// The slot's function gets a pointer this far into the menu object; MenuUpdate subtracts it to
// reach the object's start.
constexpr u64 InterfaceOffset = 0x5C8;
// A count above this is taken as a sign that the fields don't hold a menu, and the update passes
// straight to the game. Too many actions only leave the action list empty.
constexpr u32 MaxItems = 512;
constexpr u32 MaxActions = 512;
// Age in nanoseconds (250 ms) after which a snapshot no longer counts, so a menu that stopped
// updating disappears for the overlays.
constexpr s64 FreshNs = 250'000'000;

// The game's main menu object, as far as the hook reads it.
constexpr u64 PageRecordField = 0x28;
constexpr u64 ParentField = 0x38;
constexpr u64 InputOwnerField = 0x5C0;
constexpr u64 ItemsField = 0x5D8;
constexpr u64 ItemCountField = 0x5E0;
constexpr u64 ActionsField = 0x5F0;
constexpr u64 ActionCountField = 0x5F8;
constexpr u64 FocusField = 0x608;
constexpr u64 JoyIdField = 0x610;
constexpr u64 PauseMenuField = 0x618;
constexpr u64 PointerBlockField = 0x648;
constexpr u64 PageAFloatField = 0x774;
// Four floats in a row: left, top, right, bottom.
constexpr u64 ItemRectField = 0x214;
constexpr u64 ItemNameField = 0x28;
constexpr u64 ItemM0Field = 0x1B0;
constexpr u64 ItemFocusField = 0x348;
// Differs from ~0, which stands for "any item" in an action and "no target" in a request.
constexpr u64 FocusChanged = ~u64{1}; // -2: the menu just changed
// Caps on log output for the whole run; the state's counters aren't reset when the menu changes.
constexpr u32 MaxDumps = 80;
constexpr u32 MaxDifferences = 400;
constexpr u32 MaxFocusLines = 300;
constexpr std::size_t MaxNameData = 96;
// Bytes of the focused object compared per update, 384 words at most.
constexpr std::size_t MaxCompared = 1536;

// The game's text lookup and the texts the pause screen's prompt uses.
constexpr u64 TextLookupOffset = 0x535FA0;
constexpr u64 TextTableObject = 0x7F78BE0;
constexpr u64 TemplateHash = 0xC6625C1FB39DFEBA;
constexpr u64 PausePromptHash = 0xF7FB63FFB7FB4FDC;
constexpr std::string_view PcHint = "[P] PC Settings";
constexpr std::string_view HintGap = "     ";
// Includes the terminating zero, so the longest text accepted has 4095 bytes.
constexpr std::size_t MaxGameText = 4096;

// The code compared before the slot is changed. The slot's expected value (base + thunk) is
// checked apart: it depends on where the image lies.
constexpr u8 ThunkBytes[] = {0x48, 0x81, 0xC7, 0x38, 0xFA, 0xFF,
                             0xFF, 0xE9, 0xA4, 0xFC, 0xFF, 0xFF};
constexpr u8 UpdatePrologue[] = {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41,
                                 0x55, 0x41, 0x54, 0x53, 0x48, 0x83, 0xEC, 0x38};
constexpr u8 FocusPrologue[] = {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41,
                                0x55, 0x41, 0x54, 0x53, 0x48, 0x83, 0xEC, 0x28};
constexpr u8 MenuPointerLoad[] = {0x4C, 0x8D, 0x3D, 0x2E, 0x1F, 0xAA, 0x01};
constexpr CodeBytes Ranges[] = {
    {ThunkOffset, ThunkBytes},
    {UpdateOffset, UpdatePrologue},
    {FocusOffset, FocusPrologue},
    {0x27D8CB, MenuPointerLoad},
};

// One entry of the game's navigation list, copied as raw bytes, so the layout must stay at 24
// bytes. ReachSet follows type 0 from one item to another; a from of ~0 applies to every item.
struct Action {
    u32 type;
    u32 mask;
    u64 from;
    u64 to;
};
static_assert(sizeof(Action) == 24);

using UpdateFn = u64 (*)(u8* menu);
using FocusFn = u64 (*)(u8* menu, u64 item);
using VirtualFn = u64 (*)(const u8* object);
using LookupFn = const u8* (*)(const u8* table, u64 hash, u64 zero);

// Three kinds of members: the function pointers, set before the base is published; the menu
// thread's own memory, used without a lock; and the snapshot and request, which other threads
// share under the mutex.
struct State {
    std::atomic<u8*> base{nullptr}; // set last: the hook is in
    UpdateFn update = nullptr;
    FocusFn focus = nullptr;
    LookupFn lookup = nullptr;

    // The update's own memory (the game's menu thread).
    u8* last_menu = nullptr;
    // The address of the item list, its length and the number of actions identify a menu's layout
    // together with the menu pointer; a change in one of them starts a new generation.
    u64 last_items = 0;
    u32 last_count = 0;
    u32 last_actions = 0;
    // A pointer request carries the generation it was made for, so one aimed at an earlier layout
    // is dropped.
    u32 generation = 0;

    // Diagnostics (the menu thread), each kind capped for the run.
    u64 last_focus = FocusChanged;
    u32 dumps = 0;
    u32 differences = 0;
    u32 focus_lines = 0;
    const u8* compared = nullptr;
    std::vector<u8> compared_bytes;

    // The pause screen's prompt (the menu thread).
    bool template_known = false;
    std::atomic<bool> prompt_done{false}; // read by the overlays
    bool prompt_entry_looked_up = false;
    u64 prompt_text = 0; // the game's display text
    std::string prompt_copy;
    // 0xFF equals no device number, which makes the first comparison fail and the prompt get
    // written once.
    u8 prompt_device = 0xFF;
    s32 prompt_entry = -1;
    std::vector<std::unique_ptr<char[]>> prompt_buffers; // the text cave may still hand them out

    // Under the menu-state lock.
    std::mutex mutex;
    MenuState published;
    // A menu of 0 means that no request is waiting, as it can't equal the current menu.
    u64 request_menu = 0;
    u32 request_generation = 0;
    u64 request_target = ~u64{0};
};

// The state is allocated and never deleted, so a game thread still running at process exit doesn't
// meet a destroyed object.
State& GetState() {
    static State* const state = new State;
    return *state;
}

// Reads without a check, so the address must be readable; the copy also works for unaligned
// fields. Peek is the checked counterpart for diagnostics.
template <typename T>
T Field(const u8* object, u64 offset) {
    T value;
    std::memcpy(&value, object + offset, sizeof(T));
    return value;
}

// A virtual call on a game object: slot of its table, or nothing when it has none.
bool CallVirtual(const u8* object, u32 slot, u64& result) {
    const u64 table = Field<u64>(object, 0);
    if (table == 0) {
        return false;
    }
    // Table entries are 8 bytes, so slot 5 lies at +40 and slot 12 at +96.
    const auto fn =
        reinterpret_cast<VirtualFn>(Field<u64>(reinterpret_cast<const u8*>(table), 8 * slot));
    result = fn(object);
    return true;
}

// Decides whether the menu reacts to input now; MenuUpdate refuses pointer requests when it
// doesn't. A positive block count refuses at once.
bool TakesInput(const u8* menu) {
    if (Field<s32>(menu, PointerBlockField) > 0) {
        return false;
    }
    const u8* object = menu;
    // A joy id of -1 defers to the parent. Each parent must exist and answer 43 in slot 5, or the
    // menu counts as taking no input. The limit of eight steps ends the walk even if the parents
    // form a loop.
    for (int step = 0; step < 8 && Field<s32>(object, JoyIdField) == -1; ++step) {
        const u8* parent = reinterpret_cast<const u8*>(Field<u64>(object, ParentField));
        u64 kind = 0;
        if (parent == nullptr || !CallVirtual(parent, 5, kind) || kind != 43) {
            return false;
        }
        object = parent;
    }
    // The owner comes from the object the walk ended on, which is the menu itself if it has a joy
    // id of its own.
    const u8* owner = reinterpret_cast<const u8*>(Field<u64>(object, InputOwnerField));
    u64 taking = 0;
    return owner != nullptr && CallVirtual(owner, 12, taking) && taking != 0;
}

// The items the game's navigation reaches from the focus (the focus included).
std::unordered_set<u64> ReachSet(u64 focus, const std::vector<Action>& actions) {
    std::unordered_set<u64> reached{focus};
    std::vector<u64> stack{focus};
    while (!stack.empty()) {
        const u64 id = stack.back();
        stack.pop_back();
        for (const Action& action : actions) {
            // An item is pushed only when it is new to the set, which ends the walk on circular
            // menus.
            if (action.type == 0 && (action.from == ~u64{0} || action.from == id) &&
                reached.insert(action.to).second) {
                stack.push_back(action.to);
            }
        }
    }
    return reached;
}

// A NUL-terminated text of the game's memory, read without trusting it; nothing when it is
// unreadable or longer than the cap.
std::optional<std::string> ReadGameText(u64 address) {
    std::string text(MaxGameText, '\0');
    const std::size_t got = Common::Host::ReadMemorySafely(
        text.data(), reinterpret_cast<const void*>(address), text.size());
    // The buffer starts out filled with zeros, so a zero at or beyond the bytes read isn't the
    // game's terminator and the text is refused.
    const std::size_t end = text.find('\0');
    if (address == 0 || end == std::string::npos || end >= got) {
        return std::nullopt;
    }
    text.resize(end);
    return text;
}

// The display text of a game text record: the text after the key's terminating zero.
u64 DisplayTextOf(const u8* record) {
    u64 key = 0;
    if (record == nullptr ||
        Common::Host::ReadMemorySafely(&key, record + 8, sizeof(key)) != sizeof(key) || key == 0) {
        return 0;
    }
    const std::optional<std::string> key_text = ReadGameText(key);
    // For a key "abc" at address A the text starts at A + 4. An unreadable key gives 0, which
    // callers take as no text.
    return key_text ? key + key_text->size() + 1 : 0;
}

// The pause screen's prompt gets the PC Settings hint while the keyboard and mouse are the
// last device; the device texts get the game's text lookup.
void AddPcPrompt(State& state) {
    if (!state.template_known) {
        const u8* const record = GameTextLookup(TemplateHash);
        if (record == nullptr) {
            return;
        }
        SetTemplateRecord(record);
        state.template_known = true;
    }
    // Called at each update, but only after the template lookup has succeeded, so the game's table
    // is known to answer.
    DeviceText::Find([](u64 hash) { return GameTextLookup(hash); });
    if (!state.prompt_done) {
        const u64 text_address = DisplayTextOf(GameTextLookup(PausePromptHash));
        const std::optional<std::string> text =
            text_address != 0 ? ReadGameText(text_address) : std::nullopt;
        if (!text) {
            return;
        }
        state.prompt_text = text_address;
        // The registered text is the game's prompt, five blanks and the hint. The entry it creates
        // is looked up at the next update.
        RegisterText(PausePromptHash, *text + std::string(HintGap) + std::string(PcHint));
        state.prompt_done = true;
        LOG_INFO(Core, "Game UI: pause screen prompt \"{}\" gets \"{}\"", *text, PcHint);
        return;
    }
    if (!state.prompt_entry_looked_up) {
        // Looked up a single time: if no entry is found, the index stays -1 and the prompt is left
        // alone from then on.
        state.prompt_entry_looked_up = true;
        state.prompt_entry = FindText(PausePromptHash);
        state.prompt_copy = ReadGameText(state.prompt_text).value_or(std::string{});
    }
    TextTable* const table = Texts();
    if (state.prompt_entry < 0 || table == nullptr) {
        return;
    }
    const u8 device = DeviceText::LastDevice();
    // The game's text is read again each time, because the device texts are written over it in
    // place. Comparing the copy as well as the device catches a text that changes after the device
    // did.
    const std::string game_text = ReadGameText(state.prompt_text).value_or(std::string{});
    if (device == state.prompt_device && game_text == state.prompt_copy) {
        return;
    }
    state.prompt_device = device;
    state.prompt_copy = game_text;
    const std::string text =
        device == 0 ? game_text + std::string(HintGap) + std::string(PcHint) : game_text;
    // Imitates the game's layout, a key with its zero and then the text: "x", 0, "Back", 0 takes 4
    // + 3 = 7 bytes.
    auto buffer = std::make_unique<char[]>(text.size() + 3);
    buffer[0] = 'x';
    buffer[1] = 0;
    std::memcpy(buffer.get() + 2, text.data(), text.size());
    buffer[text.size() + 2] = 0;
    // Word 1 of the record, at +8, is the key pointer that DisplayTextOf follows.
    auto* const record = reinterpret_cast<u64*>(
        table->entries[state.prompt_entry].record.load(std::memory_order_acquire));
    // One aligned store: the text cave hands out the old or the new text, both kept.
    std::atomic_ref<u64>(record[1]).store(reinterpret_cast<uintptr_t>(buffer.get()),
                                          std::memory_order_release);
    // Moving the pointer leaves the characters where they are, so the address just stored stays
    // valid. Replaced buffers are kept too, since a reader may still hold one.
    state.prompt_buffers.push_back(std::move(buffer));
}

// Diagnostic reads of the game's objects: never trusted, never a fault.
template <typename T>
T Peek(u64 address, u64 offset) {
    T value{};
    if (address != 0) {
        Common::Host::ReadMemorySafely(&value, reinterpret_cast<const void*>(address + offset),
                                       sizeof(T));
    }
    return value;
}

// Turns an address within the image into an offset that doesn't depend on where the image was
// loaded. Addresses above the image also become distances; those below are shown unchanged.
u64 Relative(const u8* base, u64 address) {
    const u64 start = reinterpret_cast<uintptr_t>(base);
    return address >= start ? address - start : address;
}

struct Rect {
    float left = 0, top = 0, right = 0, bottom = 0;
};

Rect RectOf(u64 object) {
    return {Peek<float>(object, ItemRectField), Peek<float>(object, ItemRectField + 4),
            Peek<float>(object, ItemRectField + 8), Peek<float>(object, ItemRectField + 12)};
}

// The hash lies at +0x18 of the name record, the same place from which MenuUpdate reads the page's
// name.
u64 NameHashOf(u64 object) {
    const u64 name = Peek<u64>(object, ItemNameField);
    return name != 0 ? Peek<u64>(name, 0x18) : 0;
}

// Writes one menu layout to the log. The menu's own fields were already read by MenuUpdate and are
// read directly; items, names and parents go through checked reads, so a stale pointer shows as
// zeros or a shorter dump.
void DumpMenu(const u8* base, const u8* menu, const MenuState& snapshot,
              const std::vector<Action>& actions) {
    const u64 menu_address = reinterpret_cast<uintptr_t>(menu);
    LOG_INFO(Core,
             "Game UI: menu {:#x} gen {} name {:016x} vt {:#x} pause_menu {} joyid {} items {} "
             "actions {} focus {:#x}",
             Relative(base, menu_address), snapshot.generation, snapshot.page,
             Relative(base, Field<u64>(menu, 0)), Field<u8>(menu, PauseMenuField),
             Field<s32>(menu, JoyIdField), snapshot.items.size(), actions.size(), snapshot.focus);
    const u64 items = Field<u64>(menu, ItemsField);
    std::size_t shown = 0;
    for (std::size_t i = 0; i < snapshot.items.size(); ++i) {
        const MenuItem& item = snapshot.items[i];
        // List entries are 16 bytes, the id first and the object at +8.
        const u64 object = Peek<u64>(items + 16 * i, 8);
        if (object == 0) {
            continue;
        }
        const u64 name = Peek<u64>(object, ItemNameField);
        std::string data = "-";
        if (name != 0) {
            u8 bytes[MaxNameData];
            const std::size_t got = Common::Host::ReadMemorySafely(
                bytes, reinterpret_cast<const void*>(name), sizeof(bytes));
            data.clear();
            for (std::size_t b = 0; b < got; ++b) {
                data += fmt::format("{:02x}", bytes[b]);
            }
        }
        LOG_INFO(Core,
                 "Game UI:   item {:#x} name {:016x} vt {:#x} rect ({:.1f} {:.1f} {:.1f} {:.1f}) "
                 "focus {} reach {} data {}",
                 item.id, NameHashOf(object), Relative(base, Peek<u64>(object, 0)), item.left,
                 item.top, item.right, item.bottom, Peek<u8>(object, ItemFocusField),
                 item.reachable, data);
        // Only the first three items with an object get their parents logged, up to three levels
        // each, to keep the dump short.
        if (shown++ < 3) {
            u64 ancestor = Peek<u64>(object, ParentField);
            for (int level = 0; level < 3 && ancestor != 0; ++level) {
                const Rect rect = RectOf(ancestor);
                LOG_INFO(Core,
                         "Game UI:     parent {} name {:016x} vt {:#x} rect ({:.1f} {:.1f} {:.1f} "
                         "{:.1f}) m0 ({:.3f} {:.3f} {:.3f} {:.3f})",
                         level, NameHashOf(ancestor), Relative(base, Peek<u64>(ancestor, 0)),
                         rect.left, rect.top, rect.right, rect.bottom,
                         Peek<float>(ancestor, ItemM0Field), Peek<float>(ancestor, ItemM0Field + 4),
                         Peek<float>(ancestor, ItemM0Field + 8),
                         Peek<float>(ancestor, ItemM0Field + 12));
                ancestor = Peek<u64>(ancestor, ParentField);
            }
        }
    }
    for (const Action& action : actions) {
        LOG_INFO(Core, "Game UI:   action type {} mask {:#x} from {:#x} to {:#x}", action.type,
                 action.mask, action.from, action.to);
    }
    // One pixel of tolerance around 1920 by 1080. An item with an empty rectangle is enough for
    // "don't fit", and so is a menu with fewer than two items.
    const bool fit =
        snapshot.items.size() >= 2 &&
        std::all_of(snapshot.items.begin(), snapshot.items.end(), [](const MenuItem& item) {
            return item.left >= -1 && item.top >= -1 && item.right <= 1921 &&
                   item.bottom <= 1081 && item.left < item.right && item.top < item.bottom;
        });
    LOG_INFO(Core, "Game UI:   rects {} as 1080p screen space", fit ? "fit" : "don't fit");
}

// The words of the focused item's object that changed since the last update.
void DiffFocused(State& state, const u8* items, u32 count, u64 focus) {
    if (focus != state.last_focus || state.differences >= MaxDifferences) {
        return;
    }
    const u8* object = nullptr;
    for (u32 i = 0; i < count; ++i) {
        if (Field<u64>(items + 16 * i, 0) == focus) {
            object = reinterpret_cast<const u8*>(Field<u64>(items + 16 * i, 8));
        }
    }
    if (object == nullptr) {
        state.compared = nullptr;
        state.compared_bytes.clear();
        return;
    }
    std::vector<u8> bytes(MaxCompared);
    // The length actually read is rounded down to whole words. If it differs from the last one,
    // the bytes only become the new base.
    bytes.resize(Common::Host::ReadMemorySafely(bytes.data(), object, bytes.size()) & ~3ull);
    if (object == state.compared && bytes.size() == state.compared_bytes.size()) {
        for (std::size_t at = 0; at < bytes.size() && state.differences < MaxDifferences;
             at += 4) {
            u32 before = 0, after = 0;
            std::memcpy(&before, state.compared_bytes.data() + at, 4);
            std::memcpy(&after, bytes.data() + at, 4);
            if (before != after) {
                ++state.differences;
                LOG_INFO(Core, "Game UI: focused {:#x} +{:#x}: {:#x} -> {:#x}", focus, at, before,
                         after);
            }
        }
    }
    state.compared = object;
    state.compared_bytes = std::move(bytes);
}

// After a menu change last_focus holds the marker, so the new menu's first focus is remembered
// without a line.
void NoteFocusChange(State& state, const MenuState& snapshot, bool pointer_moved) {
    const u64 focus = snapshot.focus;
    if (focus != state.last_focus && state.last_focus != FocusChanged &&
        state.focus_lines < MaxFocusLines) {
        ++state.focus_lines;
        const auto item = std::find_if(snapshot.items.begin(), snapshot.items.end(),
                                       [&](const MenuItem& entry) { return entry.id == focus; });
        if (item != snapshot.items.end()) {
            LOG_INFO(Core, "Game UI: focus {:#x} -> {:#x} rect ({:.1f} {:.1f} {:.1f} {:.1f}){}",
                     state.last_focus, focus, item->left, item->top, item->right, item->bottom,
                     pointer_moved ? " (pointer)" : "");
        } else {
            LOG_INFO(Core, "Game UI: focus {:#x} -> {:#x} (not an item)", state.last_focus, focus);
        }
    }
    // Updated even when the cap on lines is reached, because DiffFocused relies on it.
    state.last_focus = focus;
}

} // namespace

// Calls the game's own lookup function on the table inside the image. Null until the hook's base
// is published, and afterwards whatever the game returns.
const u8* GameTextLookup(u64 hash) {
    State& state = GetState();
    u8* const base = state.base.load(std::memory_order_acquire);
    if (base == nullptr || state.lookup == nullptr) {
        return nullptr;
    }
    return state.lookup(base + TextTableObject, hash, 0);
}

const GameHooks::HookCode& MenuHookCode() {
    static constexpr GameHooks::HookCode code{"Game UI", MinImageSize, Ranges};
    return code;
}

bool IsInstalled() {
    return GetState().base.load(std::memory_order_acquire) != nullptr;
}

// Stands in for the game's slot function and runs on its menu thread. Only the menu that the main
// menu pointer names is examined; others, and those with implausible lists, go straight to the
// game's update.
u64 MenuUpdate(u8* input_interface) {
    State& state = GetState();
    u8* const base = state.base.load(std::memory_order_acquire);
    u8* const menu = input_interface != nullptr ? input_interface - InterfaceOffset : nullptr;
    const u64 main_menu = Field<u64>(base, MainMenuPointer);
    const u64 items = menu != nullptr ? Field<u64>(menu, ItemsField) : 0;
    const u32 count = menu != nullptr ? Field<u32>(menu, ItemCountField) : 0;
    if (menu == nullptr || reinterpret_cast<u64>(menu) != main_menu || count > MaxItems ||
        (count != 0 && items == 0)) {
        return state.update(menu);
    }

    const u64 actions_address = Field<u64>(menu, ActionsField);
    const u32 action_count = Field<u32>(menu, ActionCountField);
    bool changed = false;
    // Any of the four differing counts as another menu. Resetting last_focus keeps the first focus
    // of the new layout from being logged as a move.
    if (menu != state.last_menu || items != state.last_items || count != state.last_count ||
        action_count != state.last_actions) {
        ++state.generation;
        state.last_menu = menu;
        state.last_items = items;
        state.last_count = count;
        state.last_actions = action_count;
        state.last_focus = FocusChanged;
        changed = true;
    }

    // Null while there is no text table to register with, and then the prompt is left out.
    if (Texts() != nullptr) {
        AddPcPrompt(state);
    }
    const u64 page_record = Field<u64>(menu, PageRecordField);
    const u64 page =
        page_record != 0 ? Field<u64>(reinterpret_cast<const u8*>(page_record), 0x18) : 0;
    // Comes before the pointer request and the game's update, so the PC page knows the current
    // page name first.
    PcPage::PcPageUpdate(page);

    std::vector<Action> actions;
    // With no usable list the vector stays empty; then only the focus itself is reachable and no
    // pointer request passes.
    if (actions_address != 0 && action_count >= 1 && action_count <= MaxActions) {
        actions.resize(action_count);
        std::memcpy(actions.data(), reinterpret_cast<const void*>(actions_address),
                    action_count * sizeof(Action));
    }
    const bool takes_input = TakesInput(menu);

    u64 request_menu = 0;
    u32 request_generation = 0;
    u64 request_target = ~u64{0};
    {
        std::scoped_lock lock{state.mutex};
        // Exchanging takes the request out of the state, so it is tried once even if refused
        // below. The lock ends before any game function is called.
        request_menu = std::exchange(state.request_menu, 0);
        request_generation = std::exchange(state.request_generation, 0);
        request_target = std::exchange(state.request_target, ~u64{0});
    }
    const u64 focus_before = Field<u64>(menu, FocusField);
    // The focus moves only if the request names this menu and generation, the menu takes input,
    // and the game's own navigation could get from the present focus to the target.
    if (request_menu == reinterpret_cast<u64>(menu) && takes_input &&
        request_generation == state.generation && request_target != focus_before &&
        ReachSet(focus_before, actions).contains(request_target)) {
        state.focus(menu, request_target);
    }
    // Judged by the field, not by the call, since the focus function may leave the focus where it
    // was.
    const bool pointer_moved = Field<u64>(menu, FocusField) != focus_before;

    const u64 focus = Field<u64>(menu, FocusField);
    // Computed again, as the items reachable from the new focus can differ from those used for the
    // check.
    const std::unordered_set<u64> reach = ReachSet(focus, actions);
    MenuState snapshot;
    snapshot.menu = reinterpret_cast<u64>(menu);
    snapshot.generation = state.generation;
    snapshot.page = page;
    snapshot.focus = focus;
    snapshot.pause_menu = Field<u8>(menu, PauseMenuField) != 0;
    snapshot.takes_input = takes_input;
    snapshot.page_a_flag = snapshot.page == PageA && Field<float>(menu, PageAFloatField) > 0.0f;
    snapshot.mask_0x10 = std::any_of(actions.begin(), actions.end(),
                                     [](const Action& action) { return action.mask == 0x10; });
    snapshot.items.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        const u8* entry = reinterpret_cast<const u8*>(items) + 16 * i;
        MenuItem item;
        item.id = Field<u64>(entry, 0);
        // An item without an object is still listed, with the rectangle MenuItem starts out with.
        if (const u64 object = Field<u64>(entry, 8)) {
            const u8* at = reinterpret_cast<const u8*>(object) + ItemRectField;
            item.left = Field<float>(at, 0);
            item.top = Field<float>(at, 4);
            item.right = Field<float>(at, 8);
            item.bottom = Field<float>(at, 12);
        }
        item.focused = item.id == focus;
        item.reachable = reach.contains(item.id);
        snapshot.items.push_back(item);
    }
    snapshot.time_ns = Common::SteadyNowNs();
    // One dump per new generation, up to the cap.
    if (changed && state.dumps < MaxDumps) {
        ++state.dumps;
        DumpMenu(base, menu, snapshot, actions);
    }
    DiffFocused(state, reinterpret_cast<const u8*>(items), count, focus);
    NoteFocusChange(state, snapshot, pointer_moved);
    {
        std::scoped_lock lock{state.mutex};
        // Comes after the diagnostics, because the swap leaves the previous state in the local.
        // The old item list is then freed after the lock is released.
        std::swap(state.published, snapshot);
    }
    // The game's update comes last, so it already works with the focus the pointer chose.
    return state.update(menu);
}

// A snapshot of exactly 250 ms still counts; an older one, or none at all, gives an empty state.
// Only the returned copy is marked valid.
MenuState ReadMenuStateAt(s64 now_ns) {
    State& state = GetState();
    std::scoped_lock lock{state.mutex};
    const MenuState& published = state.published;
    if (published.menu == 0 || now_ns - published.time_ns > FreshNs) {
        return {};
    }
    MenuState copy = published;
    copy.valid = 1;
    return copy;
}

namespace {

// The overlays' and the window's view of the hook.
class MenuHook final : public Hook {
public:
    MenuState ReadMenuState() const override { return ReadMenuStateAt(Common::SteadyNowNs()); }
    bool IsPauseScreen() const override {
        const MenuState state = ReadMenuState();
        return state.valid && state.page == PauseScreenPage && state.pause_menu != 0;
    }
    // Replaces a request still waiting, so just the latest pointer position before an update
    // counts. The caller passes the menu and generation from the snapshot it aimed at.
    void SetPointer(u64 menu, u32 generation, u64 target) override {
        State& state = GetState();
        std::scoped_lock lock{state.mutex};
        state.request_menu = menu;
        state.request_generation = generation;
        state.request_target = target;
    }
    void OnMenuKey(std::string_view name, u64 frame) override { TraceMenuKey(name, frame); }
    bool OnPauseScreen() const override { return PcPage::PcPageArmed() && IsPauseScreen(); }
    // Only the atomic flag and the device are read here, so the menu-state lock isn't needed.
    bool PcPromptShown() const override {
        return GetState().prompt_done.load() && DeviceText::LastDevice() == 0;
    }
    void RequestPcPage() override { PcPage::RequestPcPage(); }
    void QueueChoiceStep(s32 row, s32 steps) override { PcPage::RowEntry(row, steps); }
    void OnFrame(bool menu_active, u64 frame) override { TraceFrame(menu_active, frame); }
    s32 RowCount() const override { return static_cast<s32>(PcPage::RowCount()); }
    std::vector<PcLine> ListRows() const override { return PcPage::ListRows(); }
    s32 RowForLine(u32 line) const override { return PcPage::RowForLine(line); }
    OptionsSelection ReadOptionsSelection() override {
        return ReadSelection(Common::SteadyNowNs());
    }
    bool SetDownStep(u32 step) override { return WriteDownStep(step); }
};

MenuHook g_menu_hook;

} // namespace

// Does nothing when already installed. Later failures leave the base null, so IsInstalled stays
// false and the game keeps its own menu code.
void Install(u8* base, u64 image_size) {
    State& state = GetState();
    if (image_size < MinImageSize || IsInstalled()) {
        return;
    }
    if (const auto text = Common::GetEnvSwitch("VANTOR_GAME_UI"); text && text->starts_with("0")) {
        LOG_INFO(Core, "Game UI: off (VANTOR_GAME_UI=0)");
        return;
    }
    // The size check above makes this read possible, as the slot lies well below the required
    // image size.
    const u64 slot_value = Field<u64>(base, SlotOffset);
    if (slot_value != reinterpret_cast<u64>(base + ThunkOffset) ||
        !CodeMatches(base, image_size, Ranges)) {
        LOG_INFO(Core, "Game UI: the menu code isn't the one this was made for - pointer uses "
                       "the picture of the menu instead");
        return;
    }
    // All three pointers and the base must be in place before the slot changes: the game may call
    // MenuUpdate immediately, and it reads through the base and calls the update unchecked.
    state.update = reinterpret_cast<UpdateFn>(base + UpdateOffset);
    state.focus = reinterpret_cast<FocusFn>(base + FocusOffset);
    state.lookup = reinterpret_cast<LookupFn>(base + TextLookupOffset);
    state.base.store(base, std::memory_order_release);
    if (!WritePointer(base + SlotOffset, reinterpret_cast<const void*>(&MenuUpdate))) {
        state.base.store(nullptr);
        LOG_WARNING(Core, "Game UI: VirtualProtect failed - off");
        return;
    }
    // The overlays get the hook only now that the slot is in, so they never see one that failed to
    // install.
    SetHook(&g_menu_hook);
    InstallTracer(base);
    InstallTextHook(base);
    DeviceText::Start();
    LOG_INFO(Core, "Game UI: CMenu input hook in (slot {:#x}, vtable {:#x})",
             reinterpret_cast<uintptr_t>(base + SlotOffset),
             reinterpret_cast<uintptr_t>(base + VtableOffset));
}

void ResetForTesting() {
    // The hook is withdrawn first, so that no new overlay call reaches the state while it is
    // rebuilt.
    SetHook(nullptr);
    ResetScriptHooksForTesting();
    PcPage::ResetPcPageForTesting();
    State& state = GetState();
    // The mutex and atomics can't be assigned, so the object is destroyed and built again in the
    // same memory, which keeps the pointer in GetState valid. No update may be running meanwhile.
    state.~State();
    new (&state) State;
}

} // namespace Core::GameUi
