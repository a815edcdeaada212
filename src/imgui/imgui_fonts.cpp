/*
 * Fills a Dear ImGui font atlas from files built into the program and files on disk, and cuts it
 * down until it fits the device's image limits. AddFontsTo does the work for both entries:
 * AddFonts runs it at once on io's atlas, AtlasBuild on an atlas of its own, on a thread if no
 * context exists. Sources are lent to the atlas, so their bytes and glyph ranges must outlive the
 * build.
 */
#include "imgui/imgui_fonts.h"
#include "common/host/file_stream.h"
#include <atomic>

#include "common/logging/log.h"
#include "common/thread.h"
#include <fstream>
#include <mutex>
#include <span>
#include <vector>

// The UI font's files, built into the program where the build found them.
#define VANTOR_INCBIN(name, file)                                                              \
    asm(".section .rodata\n.balign 16\n.global " #name "\n" #name ":\n.incbin \"" file         \
        "\"\n.global " #name "_end\n" #name "_end:\n.byte 0\n.previous\n");                     \
    extern "C" const unsigned char name[];                                                     \
    extern "C" const unsigned char name##_end[];

#ifdef VANTOR_FONT_SANS
VANTOR_INCBIN(vantor_font_sans, VANTOR_FONT_SANS)
VANTOR_INCBIN(vantor_font_arabic, VANTOR_FONT_ARABIC)
VANTOR_INCBIN(vantor_font_thai, VANTOR_FONT_THAI)
VANTOR_INCBIN(vantor_font_symbols, VANTOR_FONT_SYMBOLS)
#endif

namespace ImGui::Fonts {
namespace {

struct Embedded {
    std::span<const unsigned char> sans, arabic, thai, symbols;
};

// Without built-in files all four spans are empty; AddUiFont reads an empty sans as the sign to
// use ImGui's own font.
Embedded EmbeddedFonts() {
#ifdef VANTOR_FONT_SANS
    const auto span = [](const unsigned char* begin, const unsigned char* end) {
        return std::span<const unsigned char>{begin, static_cast<std::size_t>(end - begin)};
    };
    return {span(vantor_font_sans, vantor_font_sans_end),
            span(vantor_font_arabic, vantor_font_arabic_end),
            span(vantor_font_thai, vantor_font_thai_end),
            span(vantor_font_symbols, vantor_font_symbols_end)};
#else
    return {};
#endif
}

constexpr const char* CjkCollection = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr const char* CondensedBold = "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf";

// Inclusive first and last pairs, closed by a 0: 0x2190, 0x21FF means U+2190 to U+21FF. The atlas
// keeps the pointer until it is built.
constexpr ImWchar SymbolRanges[] = {
    0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100, 0x214F, 0x2190, 0x21FF, 0x2200, 0x22FF,
    0x2300, 0x23FF, 0x2460, 0x24FF, 0x25A0, 0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF,
    0x2B00, 0x2BFF, 0,
};
constexpr ImWchar ArabicRanges[] = {
    0x0600, 0x06FF, 0x0750, 0x077F, 0x08A0, 0x08FF, 0xFB50, 0xFDFF, 0xFE70, 0xFEFF, 0,
};

// Built once for the process; the atlas keeps pointers into it.
const ImWchar* UiRanges() {
    // Allocated once and not freed, so the pointer handed out stays valid until the process ends.
    static const ImVector<ImWchar>* const ranges = [] {
        ImFontGlyphRangesBuilder builder;
        ImFontAtlas scratch;
        builder.AddRanges(scratch.GetGlyphRangesDefault());
        builder.AddRanges(scratch.GetGlyphRangesCyrillic());
        builder.AddRanges(scratch.GetGlyphRangesVietnamese());
        constexpr ImWchar extra[] = {0x0370, 0x03FF, 0x0100, 0x024F, 0x1E00, 0x1EFF,
                                     0x2122, 0x2122, 0};
        builder.AddRanges(extra);
        builder.AddRanges(SymbolRanges);
        auto* out = new ImVector<ImWchar>;
        builder.BuildRanges(out);
        return out;
    }();
    return ranges->Data;
}

// Every failure gives an empty vector, which the callers test for: a missing file (the error code
// keeps file_size from throwing), no bytes, more than 256 MiB, or a short read.
std::vector<u8> ReadFile(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0 || size > (256u << 20)) {
        return {};
    }
    std::vector<u8> bytes(size);
    Common::Host::FileReadStream file{path};
    if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        return {};
    }
    return bytes;
}

ImFontConfig BaseConfig() {
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 1;
    // The bytes belong to the program's image or to vectors in AddFontsTo; an atlas that owned
    // them would free memory it did not allocate.
    config.FontDataOwnedByAtlas = false;
    return config;
}

ImFont* AddMemory(ImFontAtlas& atlas, std::span<const unsigned char> data, float size,
                  ImFontConfig config, const ImWchar* ranges) {
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                      static_cast<int>(data.size()), size, &config, ranges);
}

ImFont* AddUiFont(ImFontAtlas& atlas, const Embedded& fonts, float size,
                  const std::vector<u8>* cjk, int face, const ImWchar* cjk_ranges) {
    ImFontConfig config = BaseConfig();
    // Oversampling sharpens small text; at 128 px it gains nothing and would double the
    // largest font's share of the atlas.
    if (size >= 128.0f) {
        config.OversampleH = 1;
    }
    if (fonts.sans.empty()) {
        config.SizePixels = size;
        return atlas.AddFontDefault(&config);
    }
    if (size >= 128.0f) {
        // The large font draws titles and figures: Latin glyphs only, which keeps it a small
        // part of the atlas that every start builds.
        return AddMemory(atlas, fonts.sans, size, config, atlas.GetGlyphRangesDefault());
    }
    ImFont* font = AddMemory(atlas, fonts.sans, size, config, UiRanges());
    // Merging goes into the font added last, so sans has to come first. Where two sources hold the
    // same character ImGui keeps the earlier glyph, so the CJK file at the end only fills gaps.
    config.MergeMode = true;
    AddMemory(atlas, fonts.arabic, size, config, ArabicRanges);
    AddMemory(atlas, fonts.thai, size, config, atlas.GetGlyphRangesThai());
    AddMemory(atlas, fonts.symbols, size, config, SymbolRanges);
    if (cjk && !cjk->empty()) {
        config.FontNo = face;
        AddMemory(atlas, {cjk->data(), cjk->size()}, size, config, cjk_ranges);
    }
    return font;
}

} // namespace

// Leaves both outputs alone when it returns false. The faces do not follow the language numbers:
// 10 takes face 3 and 11 takes face 2.
bool CjkFace(s32 language, int* face, const ImWchar** ranges) {
    static ImFontAtlas scratch;
    switch (language) {
    case 0:
        *face = 0;
        *ranges = scratch.GetGlyphRangesJapanese();
        return true;
    case 9:
        *face = 1;
        *ranges = scratch.GetGlyphRangesKorean();
        return true;
    case 10:
        *face = 3;
        *ranges = scratch.GetGlyphRangesChineseFull();
        return true;
    case 11:
        *face = 2;
        *ranges = scratch.GetGlyphRangesChineseSimplifiedCommon();
        return true;
    default:
        return false;
    }
}

namespace {

Added AddFontsTo(ImFontAtlas& atlas, ImFont*& font_default, s32 language, u32 max_width,
                 u32 max_height, const std::filesystem::path& overlay_font_file) {
    const Embedded fonts = EmbeddedFonts();
    int face = 0;
    const ImWchar* cjk_ranges = nullptr;
    std::vector<u8> cjk;
    if (CjkFace(language, &face, &cjk_ranges)) {
        cjk = ReadFile(CjkCollection);
        if (cjk.empty()) {
            LOG_WARNING(ImGui, "No CJK font at {}: those characters show as '?'", CjkCollection);
        }
    }
    // Read once, outside the loop, because both passes point into these bytes. ClearInputData at
    // the end makes the atlas forget them before the vectors are destroyed.
    std::vector<u8> overlay_bytes = ReadFile(overlay_font_file);
    if (overlay_bytes.empty()) {
        overlay_bytes = ReadFile(CondensedBold);
    }
    // Doubles from 512 while the limit allows: 5000 gives 4096, 16384 gives 16384, and a limit
    // below 512 still gives 512. A wider picture needs fewer rows.
    u32 width = 512;
    while (width * 2 <= std::max<u32>(max_width, 512)) {
        width *= 2;
    }
    Added added;
    // At most two passes. The second runs only when the first came out too high with CJK glyphs
    // loaded, and leaves them out of the 64 px font; with none loaded a retry would change
    // nothing.
    for (const bool cjk_in_large : {true, false}) {
        atlas.Clear();
        atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
        atlas.TexDesiredWidth = static_cast<int>(width);
        // Merged sources get no entry of their own in the atlas's font list, so each AddUiFont
        // call takes one index. The overlay font goes last: when it is absent, no other index
        // shifts.
        font_default = AddUiFont(atlas, fonts, 32.0f, &cjk, face, cjk_ranges);
        ImFontConfig proggy;
        proggy.SizePixels = 32.0f;
        atlas.AddFontDefault(&proggy);
        AddUiFont(atlas, fonts, 128.0f, nullptr, 0, nullptr);
        AddUiFont(atlas, fonts, 64.0f, cjk_in_large ? &cjk : nullptr, face, cjk_ranges);
        added.overlay = nullptr;
        if (!overlay_bytes.empty()) {
            ImFontConfig config = BaseConfig();
            config.OversampleH = 3;
            added.overlay = atlas.AddFontFromMemoryTTF(overlay_bytes.data(),
                                                       static_cast<int>(overlay_bytes.size()),
                                                       64.0f, &config);
        }
        if (!atlas.Build()) {
            LOG_ERROR(ImGui, "The overlay fonts could not be built");
        }
        if (static_cast<u32>(atlas.TexHeight) <= max_height || cjk.empty() || !cjk_in_large) {
            break;
        }
        LOG_WARNING(ImGui, "The overlay font atlas is {} pixels high, past the device's {}: the "
                           "64 px font goes without CJK glyphs",
                    atlas.TexHeight, max_height);
        added.cjk_dropped = true;
    }
    // The last resort when the final pass is still too high. Clear invalidates the fonts made so
    // far, so font_default is replaced and added reset; the atlas then holds index 0 alone.
    if (static_cast<u32>(atlas.TexHeight) > max_height) {
        LOG_ERROR(ImGui, "The overlay font atlas is {} pixels high, past the device's {}: the "
                         "overlay draws with ImGui's own font",
                  atlas.TexHeight, max_height);
        atlas.Clear();
        font_default = atlas.AddFontDefault();
        added = {};
        atlas.Build();
    }
    LOG_INFO(ImGui, "Overlay fonts: {} (CJK face {}), atlas {}x{}",
             fonts.sans.empty() ? "built-in" : "Noto Sans", cjk.empty() ? -1 : face,
             atlas.TexWidth, atlas.TexHeight);
    // The glyphs are in the atlas's picture now; the font files can go.
    atlas.ClearInputData();
    return added;
}

/// Run on a build's thread before it builds (tests only).
std::atomic<void (*)()> g_before_build{nullptr};

} // namespace

Added AddFonts(ImGuiIO& io, s32 language, u32 max_width, u32 max_height,
               const std::filesystem::path& overlay_font_file) {
    return AddFontsTo(*io.Fonts, io.FontDefault, language, max_width, max_height,
                      overlay_font_file);
}

void SetBeforeBuildForTesting(void (*hook)()) {
    g_before_build.store(hook, std::memory_order_release);
}

// The limits are set before the thread starts and stay unchanged, so BuiltFor can be asked during
// the build; built belongs to the thread until it is joined.
AtlasBuild::AtlasBuild(s32 language, u32 max_width_, u32 max_height_,
                       std::filesystem::path overlay_font_file)
    : max_width{max_width_}, max_height{max_height_} {
    built.atlas = std::make_unique<ImFontAtlas>();
    const auto build = [this, language, file = std::move(overlay_font_file)] {
        built.added =
            AddFontsTo(*built.atlas, built.font_default, language, max_width, max_height, file);
    };
    // Tested only here: a context made later, while the thread still runs, would have its
    // allocation count changed from two threads.
    if (ImGui::GetCurrentContext() != nullptr) {
        build();
        return;
    }
    thread = std::thread{[build] {
        Common::SetCurrentThreadName("VantorEmberlin:OverlayFonts");
        if (const auto hook = g_before_build.load(std::memory_order_acquire)) {
            hook();
        }
        build();
    }};
}

// Not joinable after Take or an in-place build. Otherwise the wait is required, since the thread
// writes into built and destroying a joinable std::thread terminates the program.
AtlasBuild::~AtlasBuild() {
    if (thread.joinable()) {
        thread.join();
    }
}

// The join makes the thread's writes to built visible here. The font pointers stay valid, because
// only ownership of the atlas moves, not the atlas object.
AtlasBuild::Built AtlasBuild::Take() {
    if (thread.joinable()) {
        thread.join();
    }
    return std::move(built);
}

} // namespace ImGui::Fonts
