#pragma once

// The PC Settings page's tests over the main menu: PC settings of two groups of two rows, the
// game's Options builder as the recognition table knows it, and the page's value texts looked
// up as the game looks them up.

#include "core/game_hooks/pc_page.h"
#include "game_ui_fixture.h"
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Test {

using namespace Core::GameUi;

inline constexpr u64 PcTemplateHash = 0xC6625C1FB39DFEBA;

// Two groups of two rows; the last one can't change.
class FakeSettings : public PcSettingsSource {
public:
    std::vector<PcMenuRow> MenuRows() override {
        std::scoped_lock lock{mutex};
        return rows;
    }
    std::vector<std::string> PageTitles() override { return {"PC DISPLAY", "PC GRAPHICS"}; }
    void SetChoice(const std::string& key, s32 index) override {
        std::scoped_lock lock{mutex};
        set.emplace_back(key, index);
        for (PcMenuRow& row : rows) {
            if (row.key == key) {
                row.choice = index;
            }
        }
    }

    std::vector<PcMenuRow> rows{
        {0, "vsync", "V-Sync", {"Off", "On"}, 1, ""},
        {0, "fps", "Frame limit", {"30", "60", "120", "None"}, 3, ""},
        {1, "shadows", "Shadows", {"Low", "Medium", "High"}, 0, ""},
        {1, "fsr", "FSR", {"Off", "On"}, 0, "Turn DLSS off first"},
    };
    std::vector<std::pair<std::string, s32>> set;
    std::mutex mutex;
};

class PcPageTest : public GameUiHookTest {
protected:
    PcPageTest() {
        with_scripts = true;
        game_texts.Add(PcTemplateHash, "u_template", "T");
        SetPcSettings(&settings);
        // The game's Options builder as the recognition table knows it.
        auto put64 = [&](u64 at, u64 value) { std::memcpy(builder.data() + at, &value, 8); };
        auto put32 = [&](u64 at, u32 value) { std::memcpy(builder.data() + at, &value, 4); };
        const u64 start[5] = {8, 0, 40, 0x41E00000421, 0};
        for (int i = 0; i < 5; ++i) {
            put64(8 * i, start[i]);
        }
        builder[0x760] = 1;
        put64(0x768, 0xB496FA38131AE240);
        builder[0x784] = 7;
        put32(0x788, 0x250);
        builder[0x8B8] = 1;
        put64(0x8C0, 0xBF89E48F87CBCD39);
        builder[0x8CC] = 7;
        put32(0x8D0, 0x220);
        builder[0xC3C] = 0x26;
        builder[0x400] = 0xB1; // head
        builder[0xA00] = 0xB2; // tail
    }
    ~PcPageTest() override { SetPcSettings(nullptr); }

    /// The hook in, and the game running its builder once.
    void Start() {
        Install();
        ASSERT_NE(Mailbox(), nullptr);
        Mailbox()->builder.store(reinterpret_cast<uintptr_t>(builder.data()));
        Update(menu.data());
        ASSERT_TRUE(log.Contains("Game UI: Options builder at"));
    }

    /// The page shows a row's value: the game looks its text up.
    void Shows(const std::string& key, int choice) {
        ASSERT_NE(Lookup(TextHash("u_pc_" + key + "=" + std::to_string(choice))), nullptr);
    }

    void Updates(int count) {
        for (int i = 0; i < count; ++i) {
            Update(menu.data());
        }
    }

    s32 Current(int row) { return PcPage::RowsForTesting()[row].current; }

    FakeSettings settings;
    alignas(8) std::array<u8, PcPage::BuilderSize> builder{};
};

} // namespace Test
