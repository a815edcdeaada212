#pragma once

// Checks on settings text made before a parser sees it: parsers and the code that copies
// their documents recurse once per nesting level, so a deep document would run off the stack.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Common {

/// Settings documents nested deeper than this are refused as malformed.
inline constexpr std::size_t MaxDocumentNesting = 64;

/// True when text is well-formed UTF-8 (no overlong forms, surrogates, or code points past
/// U+10FFFF).
bool IsValidUtf8(std::string_view text);

/// Nesting depth of the first JSON value in text (arrays and objects; strings skipped),
/// counted no further than limit + 1.
std::size_t JsonNestingDepth(std::string_view text, std::size_t limit = MaxDocumentNesting);

/// Nesting depth of a TOML document: arrays and inline tables, plus each part of a dotted
/// key or table name, counted no further than limit + 1.
std::size_t TomlNestingDepth(std::string_view text, std::size_t limit = MaxDocumentNesting);

/// Why a legacy TOML settings file is refused before parsing (not UTF-8, or nested deeper
/// than MaxDocumentNesting); nullopt when it may be parsed.
std::optional<std::string> CheckTomlText(std::string_view text);

} // namespace Common
