#pragma once

#include "common/types.h"
#include <string_view>

// Two rules that know this game's data files: cutscene movies (whose reads end while the
// player skips) and the file holding the keyboard-and-mouse glyph payload (whose reads are
// logged).
namespace Libraries::Kernel {

/// The guest path holds "/art/movies/cutscene/" and what follows its first occurrence does
/// not begin with "splash". Case-sensitive.
bool IsCutsceneMoviePath(std::string_view guest_path);

/// The guest path ends in "core_common.sprig.xpps".
bool IsGlyphPayloadFile(std::string_view guest_path);

/// A read of count bytes at position touches the glyph payload range.
bool TouchesGlyphPayload(s64 position, u64 count);

} // namespace Libraries::Kernel
