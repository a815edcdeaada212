#pragma once

#include "common/types.h"
#include <cstddef>

namespace Libraries::LibcInternal {

// The host's C library for the plain memory and string functions.
void* Memcpy(void* dest, const void* src, std::size_t count);
void* Memset(void* dest, int ch, std::size_t count);
int Memcmp(const void* a, const void* b, std::size_t count);
int Strcmp(const char* a, const char* b);
int Strncmp(const char* a, const char* b, std::size_t count);
std::size_t Strlen(const char* str);
char* Strncpy(char* dest, const char* src, std::size_t count);
char* Strcat(char* dest, const char* src);
const char* Strchr(const char* str, int ch);

/// Result of strncpy_s when a count of all ones cut the source to fit.
constexpr int StrTruncated = 80;

// Bounds-checked copies. Every failure is reported as an invalid parameter of a C run-time
// function, which ends the process (exit code 3).
int MemcpyS(void* dest, std::size_t dest_size, const void* src, std::size_t count);
int StrcpyS(char* dest, std::size_t dest_size, const char* src);
int StrcatS(char* dest, std::size_t dest_size, const char* src);
int StrncpyS(char* dest, std::size_t dest_size, const char* src, std::size_t count);

/// Where a constraint violation goes; the process's invalid-parameter report unless a test
/// replaced it.
using ViolationHandler = void (*)();
void SetViolationHandler(ViolationHandler handler);

} // namespace Libraries::LibcInternal
