// Key names, the input side of binding lines, the output tables and the binding order.
#include "input/bindings.h"
#include "support/log_capture.h"
#include <algorithm>
#include <gtest/gtest.h>

namespace {

using Input::KeyId;
using Input::SourceKind;

// Builds an expected keyboard or mouse key; its last field is 1, as in the axis and controller
// keys expected below.
KeyId Kbm(u32 code) {
    return {SourceKind::Kbm, code, 1};
}

// The expected keys stand in sorted order, not typed order: "w,a" gives 0x61 before 0x77. A
// repeated key counts once, and a fourth key is dropped, so "a,b,c,d" keeps a, b and c.
TEST(Bindings, InputSidesParse) {
    struct Case {
        const char* text;
        std::array<KeyId, 3> want;
    };
    // Slots beyond the parsed keys must equal a default KeyId, and so must all three slots of a
    // rejected line, whose {} value-initializes the array.
    const KeyId none{};
    // One bad token rejects the whole line: "a,,b" yields no keys, not even a. Names are matched
    // exactly, so a leading space or a capital letter fails too. Both directions of a stick axis
    // give the same key.
    const Case cases[] = {
        {"w,w", {Kbm(0x77), none, none}},
        {"w,a", {Kbm(0x61), Kbm(0x77), none}},
        {"a,b,c,d", {Kbm(0x61), Kbm(0x62), Kbm(0x63)}},
        {"lshift,w", {Kbm(0x77), Kbm(0x400000E1), none}},
        {"axis_left_x_minus", {KeyId{SourceKind::Axis, 0, 1}, none, none}},
        {"axis_left_x_plus", {KeyId{SourceKind::Axis, 0, 1}, none, none}},
        {"l2", {KeyId{SourceKind::Axis, 4, 1}, none, none}},
        {"l1", {KeyId{SourceKind::Controller, 9, 1}, none, none}},
        {"back", {KeyId{SourceKind::Controller, 4, 1}, none, none}},
        {"share", {KeyId{SourceKind::Controller, 4, 1}, none, none}},
        {"lwin", {Kbm(0x400000E3), none, none}},
        {"lmeta", {Kbm(0x400000E3), none, none}},
        {"hotkey_pause", {KeyId{SourceKind::Controller, 0xF0000002, 1}, none, none}},
        {"mousewheelright", {Kbm(1034), none, none}},
        {"unmapped", {Kbm(0xFFFFFFFE), none, none}},
        {"kpcomma,f12", {Kbm(0x40000045), Kbm(0x40000085), none}},
        // The kinds order before the codes: an axis key sorts before a keyboard key.
        {"space,r2", {KeyId{SourceKind::Axis, 5, 1}, Kbm(0x20), none}},
        {"a,,b", {}},
        {"a,", {}},
        {" a", {}},
        {"A", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Input::GetBindingFromString(c.text).keys, c.want);
    }
}

TEST(Bindings, PrintedFormsAndMessages) {
    EXPECT_EQ(Input::GetBindingFromString("w,lshift").ToString(),
              "((1. KBM: 77), (1. KBM: 400000e1))");
    EXPECT_EQ(Input::KeyCombo{}.ToString(), "Empty");
    // Codes print in hexadecimal without a prefix. The kind outranks the code, so cross comes last
    // although its code 0 is the lowest.
    EXPECT_EQ(Input::GetBindingFromString("cross,l2,z").ToString(),
              "((1. Axis: 4), (1. KBM: 7a), (1. Controller: 0))");
    ::Test::LogCapture log;
    // Only the log matters here. Both parses run before the checks, so these don't tell which call
    // wrote which message.
    Input::GetBindingFromString("a,,b");
    Input::GetBindingFromString("");
    EXPECT_TRUE(log.Contains("Invalid token found: "));
    EXPECT_TRUE(log.Contains("Parsed line: Empty"));
}

TEST(Bindings, TryParseInt) {
    struct Case {
        const char* text;
        std::optional<s32> want;
    };
    // Leading blanks and a sign are accepted and trailing text is ignored, so "+3x" gives 3. A
    // value outside s32 gives no result rather than a clamped one. The minimum is written as a
    // subtraction because 2147483648 does not fit in an int.
    const Case cases[] = {
        {"42", 42},
        {"  -7", -7},
        {"+3x", 3},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"x1", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Input::TryParseInt(c.text), c.want);
    }
}

TEST(Bindings, OutputTablesAndMasks) {
    const auto table = Input::MakeOutputTable(3);
    EXPECT_EQ(table[0].code, Input::LeftStickHalfMode);
    EXPECT_EQ(table[4].code, 3u);   // triangle first of the buttons
    EXPECT_EQ(table[16].code, 30u); // two-finger touch
    EXPECT_EQ(table[24].axis, 0);
    EXPECT_TRUE(table[24].IsStick());
    EXPECT_TRUE(table[29].IsAxis());
    EXPECT_FALSE(table[29].IsStick()) << "R2 is a trigger";
    EXPECT_EQ(table[30].code, 0xF0000001u);
    EXPECT_EQ(table[39].code, 0xF000000Eu);
    EXPECT_EQ(table[51].code, 0xF0000016u);
    EXPECT_FALSE(table[52].IsButton());
    EXPECT_FALSE(table[52].IsAxis());
    for (const auto& record : table) {
        EXPECT_EQ(record.slot, 3);
    }
    // The result is compared by address: it must point into the shared table of that slot, not to
    // a copy. An axis of -1 goes with a search by button code.
    EXPECT_EQ(Input::FindOutput(2, 0, -1), &Input::OutputTables()[2][6]);
    EXPECT_EQ(Input::FindOutput(9, 0, -1), nullptr);
    EXPECT_EQ(Input::FindOutput(0, 4, -1), nullptr) << "back has no output";

    // The code is not the bit number: code 0 maps to bit 14 and code 14 to bit 5. Codes without a
    // button give an empty mask.
    EXPECT_EQ(Input::PadButtonMask(0), 0x4000u);
    EXPECT_EQ(Input::PadButtonMask(14), 0x20u);
    EXPECT_EQ(Input::PadButtonMask(30), 0x100000u);
    EXPECT_EQ(Input::PadButtonMask(31), 0u);
    EXPECT_EQ(Input::PadButtonMask(0xFFFFFFFF), 0u);
}

TEST(Bindings, OrderPutsLongerCombinationsFirstAndSticksLast) {
    auto* stick = Input::FindOutput(0, Input::NoCode, 0);
    auto* trigger = Input::FindOutput(0, Input::NoCode, 5);
    auto* cross = Input::FindOutput(0, 0, -1);
    std::vector<Input::Binding> list{
        {Input::GetBindingFromString("a"), stick, 0},
        {Input::GetBindingFromString("a"), cross, 0},
        {Input::GetBindingFromString("a,b"), stick, 0},
        {Input::GetBindingFromString("a"), trigger, 0},
        {Input::GetBindingFromString("a,b,c"), cross, 0},
    };
    // Key count decides first, then stick or not. The cross and trigger bindings with one key each
    // land at 2 and 3, and their mutual order is left unchecked.
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list[0].combo.KeyCount(), 3);
    EXPECT_EQ(list[1].combo.KeyCount(), 2) << "two keys and a stick before one key";
    EXPECT_EQ(list[4].output, stick) << "equal counts: the stick last";
}

} // namespace
