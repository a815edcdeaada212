#pragma once

#include "common/types.h"
#include <optional>
#include <string>
#include <string_view>

// NIDs: the console names each exported symbol by an 11-character identifier derived from its
// name. The identifier is the base64 text (alphabet A-Z a-z 0-9 '+' '-', no padding) of a 64-bit
// value written most significant byte first; the value is the first eight bytes of the SHA-1 of
// the name followed by a fixed suffix, read as a little-endian number.
namespace Core::AeroLib {

constexpr std::size_t NidLength = 11;

/// The 64-bit value of the NID of a symbol name.
u64 ComputeNidValue(std::string_view name);

/// The NID text of a symbol name. "Func_" followed by 16 hexadecimal digits stands for the NID
/// whose value those digits spell (see ParseFuncName).
std::string NidOfName(std::string_view name);

/// The 11-character text of a NID value.
std::string EncodeNid(u64 value);

/// The value of an 11-character NID text, or nothing when the text is not a canonical NID.
std::optional<u64> DecodeNid(std::string_view nid);

/// For "Func_" + 16 hexadecimal digits, the value those digits spell; nothing otherwise.
std::optional<u64> ParseFuncName(std::string_view name);

/// Value of a short base64 number such as the library and module ids in "NID#L#M" symbol
/// names (most significant digit first); nothing for an empty, too long or invalid text.
std::optional<u16> DecodeBase64Id(std::string_view text);

} // namespace Core::AeroLib
