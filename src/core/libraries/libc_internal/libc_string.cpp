/*
 * Forwards the plain memory and string calls to the host C library and implements the
 * bounds-checked copies on top of it. A checked copy validates its arguments, measures the source
 * without reading past the limit it was given, and only then writes. When it fails with a usable
 * destination, it empties that destination first and then reports through one process-wide
 * handler. The error code reaches the caller only if that handler returns.
 */
#include "core/libraries/libc_internal/libc_string.h"
#include "core/signals.h"
#include <atomic>
#include <cerrno>
#include <cstring>

namespace Libraries::LibcInternal {

namespace {

void DefaultViolation() {
    Core::SignalDispatch::InvalidParameter();
}

std::atomic<ViolationHandler> violation_handler{&DefaultViolation};

// Runs the handler before handing the error back, so callers can write `return Violation(...)`.
// The acquire load pairs with the release store in SetViolationHandler.
int Violation(int error) {
    violation_handler.load(std::memory_order_acquire)();
    return error;
}

// The checks every string copy starts with: 0 when the arguments may be used.
int CheckStringArgs(char* dest, std::size_t dest_size, const char* src) {
    // With no destination or no room, not even a terminator can be stored, so nothing is written.
    if (dest == nullptr || dest_size == 0) {
        return Violation(EINVAL);
    }
    if (src == nullptr) {
        dest[0] = '\0';
        return Violation(EINVAL);
    }
    return 0;
}

} // namespace

void SetViolationHandler(ViolationHandler handler) {
    // Null restores the default, which lets Violation call the stored pointer without a check.
    violation_handler.store(handler != nullptr ? handler : &DefaultViolation,
                            std::memory_order_release);
}

void* Memcpy(void* dest, const void* src, std::size_t count) {
    return std::memcpy(dest, src, count);
}

void* Memset(void* dest, int ch, std::size_t count) {
    return std::memset(dest, ch, count);
}

int Memcmp(const void* a, const void* b, std::size_t count) {
    return std::memcmp(a, b, count);
}

int Strcmp(const char* a, const char* b) {
    return std::strcmp(a, b);
}

int Strncmp(const char* a, const char* b, std::size_t count) {
    return std::strncmp(a, b, count);
}

std::size_t Strlen(const char* str) {
    return std::strlen(str);
}

char* Strncpy(char* dest, const char* src, std::size_t count) {
    return std::strncpy(dest, src, count);
}

char* Strcat(char* dest, const char* src) {
    return std::strcat(dest, src);
}

const char* Strchr(const char* str, int ch) {
    return std::strchr(str, ch);
}

int MemcpyS(void* dest, std::size_t dest_size, const void* src, std::size_t count) {
    // A zero count succeeds before either pointer is looked at, so null pointers are accepted
    // here.
    if (count == 0) {
        return 0;
    }
    if (dest == nullptr) {
        return Violation(EINVAL);
    }
    if (src != nullptr && dest_size >= count) {
        std::memcpy(dest, src, count);
        return 0;
    }
    // Clears the whole destination, not just its first byte: dest_size 4 with count 6 zeroes 4
    // bytes and reports ERANGE.
    std::memset(dest, 0, dest_size);
    return Violation(src == nullptr ? EINVAL : ERANGE);
}

int StrcpyS(char* dest, std::size_t dest_size, const char* src) {
    if (const int error = CheckStringArgs(dest, dest_size, src); error != 0) {
        return error;
    }
    // A result equal to dest_size means no terminator was found in range. "abc" measures 3: it
    // fits a size of 4, but fails with a size of 3.
    const std::size_t length = strnlen(src, dest_size);
    if (length == dest_size) {
        dest[0] = '\0';
        return Violation(ERANGE);
    }
    std::memcpy(dest, src, length + 1);
    return 0;
}

int StrcatS(char* dest, std::size_t dest_size, const char* src) {
    if (const int error = CheckStringArgs(dest, dest_size, src); error != 0) {
        return error;
    }
    const std::size_t used = strnlen(dest, dest_size);
    // The destination holds no terminator within its size, so there is no end to append at.
    if (used == dest_size) {
        dest[0] = '\0';
        return Violation(EINVAL);
    }
    // The room includes the terminator: "abc" in 8 bytes leaves 5, so at most 4 characters can be
    // appended.
    const std::size_t room = dest_size - used;
    const std::size_t length = strnlen(src, room);
    if (length == room) {
        dest[0] = '\0';
        return Violation(ERANGE);
    }
    std::memcpy(dest + used, src, length + 1);
    return 0;
}

int StrncpyS(char* dest, std::size_t dest_size, const char* src, std::size_t count) {
    if (dest == nullptr && dest_size == 0 && count == 0) {
        return 0;
    }
    if (const int error = CheckStringArgs(dest, dest_size, src); error != 0) {
        return error;
    }
    if (count == 0) {
        dest[0] = '\0';
        return 0;
    }
    // A count of all ones asks for as much as fits. Cutting the source then returns StrTruncated
    // without calling the handler, while any other count that does not fit is a violation.
    const bool truncate = count == static_cast<std::size_t>(-1);
    const std::size_t length = strnlen(src, count);
    if (length < dest_size) {
        std::memcpy(dest, src, length);
        dest[length] = '\0';
        return 0;
    }
    if (truncate) {
        std::memcpy(dest, src, dest_size - 1);
        dest[dest_size - 1] = '\0';
        return StrTruncated;
    }
    dest[0] = '\0';
    return Violation(ERANGE);
}

} // namespace Libraries::LibcInternal
