#pragma once

// The game's main menu over a synthetic image for the menu hook's tests: the hook installed
// through the game's virtual-table slot, fake bodies behind the game's update and focus
// prologues, and a menu of five items on the pause screen.

#include "hook_fixture.h"
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <gtest/gtest.h>
#include <vector>
#include <xbyak/xbyak.h>

namespace Test {

inline constexpr u64 MainMenuPointer = 0x1D1F800;
inline constexpr u64 None = ~u64{0};

inline u64 ReturnsOne(const u8*) {
    return 1;
}

// What the fake game functions saw.
struct Calls {
    u64 count = 0;
    u64 argument = 0;
};

// A fake game function behind the real prologue (frame size at +0x10): records its call and
// its argument, and for the focus function also sets the menu's focus; returns 0x77.
class FakeBody : public Xbyak::CodeGenerator {
public:
    FakeBody(u8* at, Calls* calls, int frame, bool focus) : Xbyak::CodeGenerator(96, at) {
        mov(rcx, reinterpret_cast<uintptr_t>(calls));
        inc(qword[rcx]);
        if (focus) {
            mov(ptr[rcx + 8], rsi);
            mov(ptr[rdi + 0x608], rsi);
        } else {
            mov(ptr[rcx + 8], rdi);
        }
        mov(eax, 0x77);
        add(rsp, frame);
        pop(rbx);
        pop(r12);
        pop(r13);
        pop(r14);
        pop(r15);
        pop(rbp);
        ret();
    }
};

struct Action {
    u32 type, mask;
    u64 from, to;
};

// The game's texts for the fake text lookup: hash to a 32-byte record whose word 1 points at
// "key\0text\0".
struct GameTexts {
    struct Text {
        std::array<u8, 32> record{};
        std::vector<char> bytes;
    };
    std::unordered_map<u64, std::unique_ptr<Text>> texts;

    void Add(u64 hash, const std::string& key, const std::string& text) {
        auto entry = std::make_unique<Text>();
        entry->bytes.assign(key.begin(), key.end());
        entry->bytes.push_back(0);
        entry->bytes.insert(entry->bytes.end(), text.begin(), text.end());
        entry->bytes.push_back(0);
        entry->record[0] = 0x5A; // a mark that records copied from it keep
        const u64 address = reinterpret_cast<uintptr_t>(entry->bytes.data());
        std::memcpy(entry->record.data() + 8, &address, 8);
        texts[hash] = std::move(entry);
    }
    const u8* Find(u64 hash) const {
        const auto found = texts.find(hash);
        return found != texts.end() ? found->second->record.data() : nullptr;
    }
};
inline GameTexts* g_game_texts = nullptr;

inline const u8* FindGameText(u64 hash) {
    return g_game_texts != nullptr ? g_game_texts->Find(hash) : nullptr;
}

// The game's text lookup behind its 20-byte prologue: asks the test's texts.
class FakeLookupBody : public Xbyak::CodeGenerator {
public:
    explicit FakeLookupBody(u8* at) : Xbyak::CodeGenerator(96, at) {
        mov(rdi, rsi);
        mov(rax, reinterpret_cast<uintptr_t>(&FindGameText));
        call(rax);
        add(rsp, 0x118);
        pop(rbx);
        pop(r12);
        pop(r13);
        pop(r14);
        pop(r15);
        pop(rbp);
        ret();
    }
};

/// The text (after "x" and its zero) of a text record that we added.
inline std::string RecordText(const u8* record) {
    u64 address = 0;
    std::memcpy(&address, record + 8, 8);
    const char* text = reinterpret_cast<const char*>(address);
    return std::string(text + std::strlen(text) + 1);
}

class GameUiHookTest : public HookTest {
protected:
    /// Calls the game's text lookup as the game does (through the text cave once it is in).
    const u8* Lookup(u64 hash) {
        using Fn = const u8* (*)(const void*, u64, u64);
        return reinterpret_cast<Fn>(image.At(0x535FA0))(image.At(0x7F78BE0), hash, 0);
    }

    void Install() {
        if (with_scripts) {
            image.Place(Core::GameUi::DispatchCode());
            image.Place(Core::GameUi::TextLookupCode());
            FakeLookupBody lookup(image.At(0x535FB4));
            g_game_texts = &game_texts;
        }
        image.Place(Core::GameUi::MenuHookCode());
        PlaceMenuSlot(image);
        FakeBody update(image.At(0x27F071), &update_calls, 0x38, false);
        FakeBody focus(image.At(0x27E4E1), &focus_calls, 0x28, true);
        Core::GameUi::Install(image.Base(), image.Size());
        ASSERT_TRUE(Core::GameUi::IsInstalled());

        // The main menu: five items, the focus on item 1, its own input owner taking input.
        const u64 menu_address = reinterpret_cast<uintptr_t>(menu.data());
        std::memcpy(image.At(MainMenuPointer), &menu_address, 8);
        for (u64 i = 0; i < 5; ++i) {
            item_objects[i].fill(0);
            const float rect[4] = {10.0f * i, 20, 10.0f * i + 5, 25};
            std::memcpy(item_objects[i].data() + 0x214, rect, sizeof(rect));
            items[2 * i] = i + 1;
            items[2 * i + 1] = reinterpret_cast<uintptr_t>(item_objects[i].data());
        }
        actions = {{0, 0, 1, 2}, {0, 0x10, 2, 3}, {1, 0, 1, 4}, {0, 0, 9, 5}};
        owner_table[12] = reinterpret_cast<uintptr_t>(&ReturnsOne);
        owner[0] = reinterpret_cast<uintptr_t>(owner_table.data());
        page_record[3] = Core::GameUi::PauseScreenPage;
        Set<u64>(0x28, reinterpret_cast<uintptr_t>(page_record.data()));
        Set<u64>(0x5C0, reinterpret_cast<uintptr_t>(owner.data()));
        Set<u64>(0x5D8, reinterpret_cast<uintptr_t>(items.data()));
        Set<u32>(0x5E0, 5);
        Set<u64>(0x5F0, reinterpret_cast<uintptr_t>(actions.data()));
        Set<u32>(0x5F8, static_cast<u32>(actions.size()));
        Set<u64>(0x608, 1);
        Set<s32>(0x610, 0);
        Set<u8>(0x618, 1);
    }

    template <typename T>
    void Set(u64 offset, T value) {
        std::memcpy(menu.data() + offset, &value, sizeof(T));
    }

    /// The game's call of the slot for a menu object.
    u64 Update(u8* object) {
        u64 slot = 0;
        std::memcpy(&slot, image.At(0xCDFF68), 8);
        return reinterpret_cast<u64 (*)(u8*)>(slot)(object + 0x5C8);
    }

    Core::GameUi::MenuState Now() const { return Core::GameUi::ReadMenuState(); }

    ~GameUiHookTest() override { g_game_texts = nullptr; }

    bool with_scripts = false; ///< the script dispatch and the text lookup too
    GameTexts game_texts;
    SyntheticImage image;
    Calls update_calls;
    Calls focus_calls;
    alignas(16) std::array<u8, 0x800> menu{};
    alignas(16) std::array<u8, 0x800> other_menu{};
    std::array<std::array<u8, 0x400>, 5> item_objects{};
    std::array<u64, 10> items{};
    std::vector<Action> actions;
    std::array<u64, 16> owner_table{};
    std::array<u64, 2> owner{};
    std::array<u64, 4> page_record{};
};

} // namespace Test
