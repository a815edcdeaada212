#pragma once

#include "common/types.h"
#include "core/libraries/libc_internal/libc_mutex.h"
#include <cstddef>

namespace Libraries::LibcInternal {

/// A stream record as the game's copy of the C library sees it (456 bytes).
struct FileStream {
    u16 mode;
    u8 index;
    u8 zero3;
    s32 fd;
    u8* buffer_start;
    u8* buffer_end;
    u8* next;
    u8* read_end;
    u8* write_end;
    u8* pushback_next;   ///< pushed-back bytes run from here to pushback_end
    u8* wide_pushback;   ///< &wide_pushback_area[4] when empty
    u8 wide_pushback_area[4];
    u32 zero68;
    u8* saved_read_end; ///< replaces read_end before the next buffered read when set
    u8* wide_read_end;
    u8* wide_write_end;
    u8 conversion_state[16];
    u64 unused112;
    u8 pushback[6];
    u8 one_byte; ///< the buffer before a real one exists, and of unbuffered streams
    u8 zero127;
    LockWord lock;
    u8 unused136[320];
};
static_assert(offsetof(FileStream, mode) == 0);
static_assert(offsetof(FileStream, index) == 2);
static_assert(offsetof(FileStream, fd) == 4);
static_assert(offsetof(FileStream, buffer_start) == 8);
static_assert(offsetof(FileStream, buffer_end) == 16);
static_assert(offsetof(FileStream, next) == 24);
static_assert(offsetof(FileStream, read_end) == 32);
static_assert(offsetof(FileStream, write_end) == 40);
static_assert(offsetof(FileStream, pushback_next) == 48);
static_assert(offsetof(FileStream, wide_pushback) == 56);
static_assert(offsetof(FileStream, wide_pushback_area) == 64);
static_assert(offsetof(FileStream, zero68) == 68);
static_assert(offsetof(FileStream, saved_read_end) == 72);
static_assert(offsetof(FileStream, wide_read_end) == 80);
static_assert(offsetof(FileStream, wide_write_end) == 88);
static_assert(offsetof(FileStream, conversion_state) == 96);
static_assert(offsetof(FileStream, unused112) == 112);
static_assert(offsetof(FileStream, pushback) == 120);
static_assert(offsetof(FileStream, one_byte) == 126);
static_assert(offsetof(FileStream, zero127) == 127);
static_assert(offsetof(FileStream, lock) == 128);
static_assert(sizeof(FileStream) == 456);

namespace StreamMode {
constexpr u16 Read = 0x0001;
constexpr u16 Write = 0x0002;
constexpr u16 Append = 0x0004;
constexpr u16 Truncate = 0x0008;
constexpr u16 Create = 0x0010;
constexpr u16 Binary = 0x0020;
constexpr u16 OwnBuffer = 0x0040;
constexpr u16 OwnRecord = 0x0080;
constexpr u16 Eof = 0x0100;
constexpr u16 Error = 0x0200;
constexpr u16 Unbuffered = 0x0800;
constexpr u16 LastRead = 0x1000;
constexpr u16 LastWrite = 0x2000;
constexpr u16 Byte = 0x4000;
constexpr u16 Wide = 0x8000;
} // namespace StreamMode

/// Position record given to _Fspos.
struct StreamPosition {
    s64 offset;
    u8 conversion_state[16];
};

/// The kernel file calls the streams use; tests may replace them.
struct StreamFileCalls {
    s32 (*open)(const char* path, s32 flags, u16 mode);
    s32 (*close)(s32 fd);
    s64 (*lseek)(s32 fd, s64 offset, s32 whence);
    s64 (*read)(s32 fd, void* buf, u64 nbytes);
    s64 (*write)(s32 fd, const void* buf, u64 nbytes);
};
StreamFileCalls& FileCalls();

/// Size of the buffer a stream allocates on its first buffered read.
constexpr std::size_t StreamBufferSize = 64 * 1024;

FileStream* Fofind();
FileStream* Foprep(const char* path, const char* mode, FileStream* stream, s32 fd, char perm,
                   s32 keep_lock);
s32 Fopen(const char* path, u32 mode, s32 is_private);
s32 Fspos(FileStream* stream, const StreamPosition* pos, s64 offset, s32 whence);
s32 Frprep(FileStream* stream);
std::size_t Nnl(FileStream* stream, const u8* start, const u8* end);
void Fofree(FileStream* stream);
void Lockfilelock(FileStream* stream);
void Unlockfilelock(FileStream* stream);
FileStream* OpenStream(const char* path, const char* mode);
s32 Fseek(FileStream* stream, s64 offset, s32 whence);
std::size_t Fread(void* dest, std::size_t size, std::size_t count, FileStream* stream);
s32 Fflush(FileStream* stream);
s32 Fclose(FileStream* stream);

} // namespace Libraries::LibcInternal
