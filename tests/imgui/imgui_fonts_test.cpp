// The overlay's font list: which language brings which CJK glyphs, and atlases that fit.
#include "imgui/imgui_fonts.h"
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// One probe character for each script. Together they tell the languages apart: Korean must give
// only 한, Japanese and traditional Chinese 漢 and あ, and simplified Chinese あ without 漢, which is a
// traditional form.
constexpr ImWchar Hangul = 0xD55C;   // 한
constexpr ImWchar Kanji = 0x6F22;    // 漢
constexpr ImWchar Hiragana = 0x3042; // あ

// Ties an ImGui context to a scope. The destructor also frees the context's font atlas, so no
// ImFont pointer or pixel pointer taken from it may be used after the scope ends.
class FontContext {
public:
    FontContext() : context{ImGui::CreateContext()} {}
    ~FontContext() { ImGui::DestroyContext(context); }
    ImGuiContext* context;
};

bool Has(const ImFont* font, ImWchar c) {
    // The plain FindGlyph would answer a missing character with the font's fallback glyph; this
    // lookup gives null, so absence can be seen.
    return font->FindGlyphNoFallback(c) != nullptr;
}

TEST(OverlayFonts, EachLanguageBringsItsOwnCjkGlyphsIntoFontsZeroAndThree) {
    if (!std::filesystem::exists("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc")) {
        GTEST_SKIP() << "fonts-noto-cjk is not installed";
    }
    struct Case {
        s32 language;
        bool hangul, kanji, hiragana;
    };
    const std::vector<Case> cases = {
        {1, false, false, false},  // English: none
        {0, false, true, true},    // Japanese
        {9, true, false, false},   // Korean
        {11, false, false, true},  // simplified Chinese (with kana, as ImGui's ranges have)
        {10, false, true, true},   // traditional Chinese
    };
    // Each language gets a new context and so an empty atlas. With a shared one the fonts would
    // pile up, and indices 0 and 3 would keep naming the first language's fonts.
    for (const Case& c : cases) {
        FontContext ctx;
        ImGuiIO& io = ImGui::GetIO();
        const auto added = ImGui::Fonts::AddFonts(io, c.language, 16384, 16384, {});
        // This stops the test on failure because fonts 0, 2 and 3 are indexed below. It is a lower
        // bound because an overlay font may follow the first four.
        ASSERT_GE(io.Fonts->Fonts.Size, 4) << c.language;
        EXPECT_LE(io.Fonts->TexWidth, 16384);
        EXPECT_LE(io.Fonts->TexHeight, 16384) << c.language;
        EXPECT_FALSE(added.cjk_dropped);
        EXPECT_EQ(io.FontDefault, io.Fonts->Fonts[0]);
        // Fonts 0 and 3 carry the language's CJK glyphs, so both are held to the same row of the
        // table. For Korean (9), each must have 한 and lack 漢 and あ.
        for (const int index : {0, 3}) {
            const ImFont* font = io.Fonts->Fonts[index];
            EXPECT_EQ(Has(font, Hangul), c.hangul) << c.language << " font " << index;
            EXPECT_EQ(Has(font, Kanji), c.kanji) << c.language << " font " << index;
            EXPECT_EQ(Has(font, Hiragana), c.hiragana) << c.language << " font " << index;
        }
        const ImFont* large = io.Fonts->Fonts[2];
        EXPECT_FALSE(Has(large, Hiragana) || Has(large, Hangul)) << "the 128 px font has none";
        // Accented Latin and Cyrillic must be there whichever language is chosen, English
        // included.
        EXPECT_TRUE(Has(io.Fonts->Fonts[0], 0x00E9)) << "é";
        EXPECT_TRUE(Has(io.Fonts->Fonts[0], 0x0416)) << "Cyrillic";
    }
}

TEST(OverlayFonts, AnAtlasTooTallForTheDeviceDropsTheLargeFontsCjkGlyphs) {
    if (!std::filesystem::exists("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc")) {
        GTEST_SKIP() << "fonts-noto-cjk is not installed";
    }
    FontContext ctx;
    ImGuiIO& io = ImGui::GetIO();
    // Korean again, with the same width as above but only 3000 rows of height. Font 0 keeps its
    // Hangul and font 3 gives it up, which cjk_dropped reports to the caller.
    const auto added = ImGui::Fonts::AddFonts(io, 9, 16384, 3000, {});
    EXPECT_TRUE(added.cjk_dropped);
    EXPECT_TRUE(Has(io.Fonts->Fonts[0], Hangul));
    EXPECT_FALSE(Has(io.Fonts->Fonts[3], Hangul));
    EXPECT_LE(io.Fonts->TexHeight, 3000);
}

TEST(OverlayFonts, TheOverlayFontIsTheUsersFileElseTheSystemsCondensedBold) {
    FontContext ctx;
    const auto added = ImGui::Fonts::AddFonts(ImGui::GetIO(), 1, 4096, 16384, "/no/such.ttf");
    // The path given does not exist, so the result depends on whether the system font is
    // installed. Comparing against the file's presence lets the test hold on machines with and
    // without it.
    EXPECT_EQ(added.overlay != nullptr,
              std::filesystem::exists(
                  "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf"));
    if (added.overlay) {
        // The four fonts of the list plus the overlay font, which is added last.
        EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 5);
        EXPECT_FLOAT_EQ(added.overlay->FontSize, 64.0f);
    }
    EXPECT_EQ(ImGui::GetIO().Fonts->TexWidth, 4096) << "the widest power of two allowed";
}

TEST(OverlayFonts, ADeviceTooSmallForAnyListGetsImGuisOwnFont) {
    FontContext ctx;
    ImGuiIO& io = ImGui::GetIO();
    const auto added = ImGui::Fonts::AddFonts(io, 1, 512, 256, {});
    // At 512 by 256 the list is given up as a whole: one font remains, and the caller must cope
    // with a null overlay.
    EXPECT_EQ(added.overlay, nullptr);
    EXPECT_EQ(io.Fonts->Fonts.Size, 1);
    EXPECT_LE(io.Fonts->TexHeight, 256);
}

// The atlas built on a thread (no context yet, as when the renderer starts) and the one built
// at once while a context exists are the atlas AddFonts makes: same fonts, default font and
// overlay font, same size and pixels.
TEST(OverlayFonts, TheAtlasBuildMakesTheAtlasAddFontsMakes) {
    std::vector<unsigned char> want_pixels;
    int want_width = 0, want_height = 0, want_fonts = 0;
    bool want_overlay = false;
    {
        FontContext ctx;
        ImGuiIO& io = ImGui::GetIO();
        const auto added = ImGui::Fonts::AddFonts(io, 1, 4096, 16384, "/no/such.ttf");
        unsigned char* pixels = nullptr;
        io.Fonts->GetTexDataAsAlpha8(&pixels, &want_width, &want_height);
        // The pixels are copied because the atlas owns them and goes with the context at the end
        // of this block. Alpha8 has one byte a pixel, so width times height is the full size.
        want_pixels.assign(pixels, pixels + want_width * want_height);
        want_fonts = io.Fonts->Fonts.Size;
        want_overlay = added.overlay != nullptr;
        EXPECT_EQ(io.FontDefault, io.Fonts->Fonts[0]);
    }
    for (const bool with_context : {false, true}) {
        SCOPED_TRACE(with_context ? "a context exists" : "no context");
        // Declared before the build, so it is destroyed after it: the context outlives both the
        // build and what was taken from it.
        std::unique_ptr<FontContext> ctx;
        if (with_context) {
            ctx = std::make_unique<FontContext>();
        }
        ImGui::Fonts::AtlasBuild build{1, 4096, 16384, "/no/such.ttf"};
        ImGui::Fonts::AtlasBuild::Built built = build.Take();
        ASSERT_NE(built.atlas, nullptr);
        ImFontAtlas& atlas = *built.atlas;
        ASSERT_EQ(atlas.Fonts.Size, want_fonts);
        EXPECT_EQ(built.font_default, atlas.Fonts[0]);
        EXPECT_EQ(built.added.overlay != nullptr, want_overlay);
        if (built.added.overlay) {
            EXPECT_EQ(built.added.overlay, atlas.Fonts[4]);
        }
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
        // Both sizes must match before the pixels are compared, since std::equal reads as many
        // bytes from the new atlas as the wanted one holds.
        ASSERT_EQ(width, want_width);
        ASSERT_EQ(height, want_height);
        EXPECT_TRUE(std::equal(want_pixels.begin(), want_pixels.end(), pixels));
        EXPECT_EQ(build.Take().atlas, nullptr) << "taken once";
    }
}

} // namespace
