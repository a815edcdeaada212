/*
 * Classifies guest files by path text alone, and tells from a position and byte count whether an
 * access concerns the glyph payload.
 */
#include "core/libraries/kernel/cutscene_files.h"

namespace Libraries::Kernel {

namespace {
constexpr std::string_view CutsceneMarker = "/art/movies/cutscene/";
constexpr std::string_view SplashPrefix = "splash";
constexpr std::string_view GlyphFileName = "core_common.sprig.xpps";
// Byte offsets of the glyph payload inside the file.
constexpr u64 GlyphFirst = 0xD5FD3E5;
constexpr u64 GlyphLast = 0xD60D3E3;
} // namespace

bool IsCutsceneMoviePath(std::string_view guest_path) {
    const auto at = guest_path.find(CutsceneMarker);
    if (at == std::string_view::npos) {
        return false;
    }
    // Judges what follows the marker: "/art/movies/cutscene/intro.mp4" counts,
    // "/art/movies/cutscene/splash_a.mp4" does not.
    return !guest_path.substr(at + CutsceneMarker.size()).starts_with(SplashPrefix);
}

bool IsGlyphPayloadFile(std::string_view guest_path) {
    return guest_path.ends_with(GlyphFileName);
}

bool TouchesGlyphPayload(s64 position, u64 count) {
    // A negative position is treated as the start of the file; a plain cast would make it huge and
    // fail the next check.
    const u64 start = position < 0 ? 0 : static_cast<u64>(position);
    if (start > GlyphLast) {
        return false;
    }
    // start + count >= GlyphFirst, without overflowing for huge counts.
    return start >= GlyphFirst || count >= GlyphFirst - start;
}

} // namespace Libraries::Kernel
