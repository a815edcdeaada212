#pragma once

#include <cstdarg>
#include <cstddef>

namespace Libraries::LibcInternal {

/// The formatting engine: produces the text of format, storing each character whose index lies
/// below size and a terminator at min(length, size - 1); returns the whole text's length. The
/// arguments are taken from ap, which is advanced (it may be the guest's own argument record).
/// A null buffer stores nothing.
int FormatText(char* buffer, std::size_t size, const char* format, va_list ap);

// The four entry points the game imports. Each returns the length of the complete text, or -1.
int Snprintf(char* buffer, std::size_t size, const char* format, ...);
int Vsnprintf(char* buffer, std::size_t size, const char* format, va_list ap);
/// Formats and discards: the game's output has nowhere to go.
int Printf(const char* format, ...);
int Vprintf(const char* format, va_list ap);

} // namespace Libraries::LibcInternal
