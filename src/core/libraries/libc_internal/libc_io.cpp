/*
 * Gives the guest buffered file streams on top of kernel descriptors. OpenStream takes a record
 * from a shared table with Fofind and lets Foprep parse the mode text, open the file and make the
 * stream lock. Fread drains pushed-back bytes, then the buffer, and has Frprep refill it; Fspos
 * turns a seek into a kernel offset and discards what was buffered. Fclose flushes, closes and
 * hands the record to Release. The table has one lock and each record its own, and the mode bits
 * decide which steps may come next.
 */
#include "core/libraries/libc_internal/libc_io.h"
#include "common/logging/log.h"
#include "core/libraries/kernel/file_system.h"
#include "core/libraries/kernel/kernel.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace Libraries::LibcInternal {

namespace {

constexpr u32 FirstIndex = 5;
constexpr u32 LastIndex = 255;

struct StreamTable {
    // Recursive because OpenStream holds it while Fofind locks it again, and a failed Foprep gets
    // there once more through Fclose.
    std::recursive_mutex mutex;
    std::map<u32, FileStream*> records;
};

StreamTable& Table() {
    static StreamTable table;
    return table;
}

// One past pushback[6], since one_byte follows it directly (120 + 6 = 126). When pushback_next
// equals this address, nothing is pushed back.
u8* PushbackEnd(FileStream* s) {
    return &s->one_byte;
}

// Lets all byte pointers meet at one_byte, so nothing counts as readable or waiting to be written.
// The index and lock are left alone because Release still needs them afterwards.
void Reset(FileStream* s) {
    s->mode = 0;
    s->fd = -1;
    u8* one = &s->one_byte;
    s->buffer_start = one;
    s->next = one;
    s->read_end = one;
    s->write_end = one;
    s->pushback_next = one;
    s->wide_read_end = one;
    s->wide_write_end = one;
    s->wide_pushback = reinterpret_cast<u8*>(&s->zero68);
}

// Translates stream mode bits to kernel open flags. For "w" the mode is 0x001A, which gives 1 |
// 0x400 | 0x200 = 0x601; for "r+" it is 0x0003, which gives 2.
s32 OpenFlags(u32 mode) {
    s32 flags = 0;
    if ((mode & StreamMode::Write) != 0) {
        flags = (mode & StreamMode::Read) != 0 ? 2 : 1;
    }
    if ((mode & StreamMode::Append) != 0) {
        flags |= 0x8;
    }
    if ((mode & StreamMode::Truncate) != 0) {
        flags |= 0x400;
    }
    if ((mode & StreamMode::Create) != 0) {
        flags |= 0x200;
    }
    return flags;
}

// Resets a record and, when the table made it and still holds this very record at its index,
// removes and frees it. A record the game altered is only reset. The table lock is held.
void Release(FileStream* s) {
    // Must be read before Reset, which clears OwnRecord with the rest of the mode.
    const bool owned = (s->mode & StreamMode::OwnRecord) != 0;
    Reset(s);
    if (!owned) {
        return;
    }
    auto& records = Table().records;
    const auto it = records.find(s->index);
    if (it == records.end() || it->second != s) {
        LOG_ERROR(Lib_LibcInternal, "stream {} is not the table's record at index {}, only reset",
                  fmt::ptr(s), s->index);
        return;
    }
    // The entry goes first so the table never points at freed memory, and the lock is destroyed
    // while the record containing it still exists.
    records.erase(it);
    StreamLockDestroy(&s->lock);
    std::free(s);
}

// Writes the buffered output of one stream; the caller holds no stream lock.
s32 FlushOne(FileStream* s) {
    if ((s->mode & StreamMode::LastWrite) == 0) {
        return 0;
    }
    StreamLock(&s->lock);
    u8* position = s->buffer_start;
    s32 result = 0;
    // A write may take only a part: with 100 bytes waiting and 60 accepted, the next round asks
    // for the last 40. A result of 0 counts as a failure, since the loop would otherwise make no
    // progress.
    while (position < s->next) {
        const s64 written =
            FileCalls().write(s->fd, position, static_cast<u64>(s->next - position));
        if (written <= 0) {
            s->mode |= StreamMode::Error;
            result = -1;
            break;
        }
        position += written & 0x7FFFFFFF;
    }
    // The buffer is emptied on either outcome, but only success clears LastWrite, and while that
    // bit is set Frprep refuses to read.
    s->next = s->buffer_start;
    s->write_end = s->buffer_start;
    s->wide_write_end = s->buffer_start;
    if (result == 0) {
        s->mode &= ~StreamMode::LastWrite;
    }
    StreamUnlock(&s->lock);
    return result;
}

void MakeStreamLock(FileStream* s, const char* name) {
    s->lock = nullptr;
    if (Mtxinit(&s->lock, name) != 0) {
        s->lock = nullptr;
    }
}

} // namespace

StreamFileCalls& FileCalls() {
    static StreamFileCalls calls{&Kernel::open, &Kernel::close, &Kernel::lseek,
                                 &Kernel::sceKernelRead, &Kernel::sceKernelWrite};
    return calls;
}

// Picks the lowest index that is vacant or whose record has mode 0, which is what Release leaves
// of a record without OwnRecord. Returns null when memory or indexes run out.
FileStream* Fofind() {
    auto& table = Table();
    std::scoped_lock lock{table.mutex};
    for (u32 index = FirstIndex; index <= LastIndex; ++index) {
        const auto it = table.records.find(index);
        if (it == table.records.end()) {
            auto* s = static_cast<FileStream*>(std::calloc(1, sizeof(FileStream)));
            if (s == nullptr) {
                return nullptr;
            }
            table.records.emplace(index, s);
            s->mode = StreamMode::OwnRecord;
            s->index = static_cast<u8>(index);
            return s;
        }
        if (it->second->mode == 0) {
            // Marks the record as taken with every bit except OwnRecord (0x0080). Foprep keeps
            // only that bit, so a reused record ends up without it and Release later resets it
            // instead of freeing it.
            it->second->mode = 0xFF7F;
            return it->second;
        }
    }
    return nullptr;
}

// On failure this returns null with errno set, and the record has already been released. With
// keep_lock set the record keeps its lock, which the failure path unlocks, so the caller must hold
// it on entry.
FileStream* Foprep(const char* path, const char* mode, FileStream* s, s32 fd, char perm,
                   s32 keep_lock) {
    if (s == nullptr) {
        Kernel::SetPosixErrno(ENOMEM);
        return nullptr;
    }
    const LockWord kept_lock = s->lock;
    const u8 kept_index = s->index;
    const u16 kept_mode = s->mode;
    std::memset(s, 0, sizeof(*s));
    Reset(s);
    s->mode = kept_mode & StreamMode::OwnRecord;
    s->index = kept_index;
    s->buffer_end = &s->zero127;

    s32 error = 0;
    const char first = mode != nullptr ? mode[0] : '\0';
    if (first == 'r') {
        s->mode |= 0x0001;
    } else if (first == 'w') {
        s->mode |= 0x001A;
    } else if (first == 'a') {
        s->mode |= 0x0016;
    } else {
        error = EINVAL;
    }
    if (error == 0) {
        // Stops at the first unknown or repeated letter and ignores the rest: "rb+" gives Read,
        // Write and Binary, while "rbb+" stops at the second b and stays read-only.
        for (const char* p = mode + 1;; ++p) {
            if (*p == 'b' && (s->mode & StreamMode::Binary) == 0) {
                s->mode |= StreamMode::Binary;
            } else if (*p == '+' && (s->mode & 0x0003) != 0x0003) {
                s->mode |= 0x0003;
            } else {
                break;
            }
        }
        // A descriptor is adopted only without a path and after the mode text was accepted, so a
        // bad mode leaves the caller's descriptor open.
        if (path == nullptr && fd >= 0) {
            s->fd = fd;
        } else {
            s->fd = FileCalls().open(path, OpenFlags(s->mode), perm == 'U' ? 0600 : 0666);
            if (s->fd < 0) {
                error = *Kernel::__Error();
            }
        }
    }
    if (error == 0) {
        if (keep_lock != 0) {
            s->lock = kept_lock;
        } else {
            char name[32];
            std::snprintf(name, sizeof(name), "FileFD:0x%08X", static_cast<u32>(s->fd));
            MakeStreamLock(s, name);
        }
        return s;
    }
    if (keep_lock != 0) {
        s->lock = kept_lock;
        StreamUnlock(&s->lock);
    } else {
        MakeStreamLock(s, nullptr);
    }
    // No descriptor is held here, so Fclose only releases the record. It sets EBADF on the way,
    // which is why the real error is stored after it.
    Fclose(s);
    Kernel::SetPosixErrno(error);
    return nullptr;
}

s32 Fopen(const char* path, u32 mode, s32 is_private) {
    s32 flags = OpenFlags(mode);
    if ((mode & 0x0040) != 0) {
        flags |= 0x800;
    }
    return FileCalls().open(path, flags, is_private != 0 ? 0600 : 0666);
}

s32 Fspos(FileStream* s, const StreamPosition* pos, s64 offset, s32 whence) {
    if (s == nullptr) {
        Kernel::SetPosixErrno(EBADF);
        return -1;
    }
    if ((s->mode & (StreamMode::Read | StreamMode::Write)) == 0) {
        return -1;
    }
    // Waiting output goes out first so that it lands at the old position.
    if (FlushOne(s) != 0) {
        return -1;
    }
    if (whence < 0 || whence > 2) {
        Kernel::SetPosixErrno(EINVAL);
        return -1;
    }
    s64 target = offset + (pos != nullptr ? pos->offset : 0);
    // The kernel is ahead of the reader by whatever is still buffered. After a read of 65536 bytes
    // with 100 consumed, a relative seek by 10 becomes 10 - 65436 = -65426 and lands on 110.
    // Pushed-back bytes are subtracted likewise.
    if (whence == 1 && (s->mode & StreamMode::LastRead) != 0) {
        if (s->pushback_next < PushbackEnd(s)) {
            target += s->pushback_next - PushbackEnd(s);
        }
        const u8* end = s->saved_read_end != nullptr ? s->saved_read_end : s->read_end;
        if (s->next < end) {
            target += s->next - end;
        }
        if (s->next < s->wide_read_end) {
            target += s->next - s->wide_read_end;
        }
    }
    // A relative move of 0 needs no kernel call, and an absolute target of -1 skips it too; both
    // still go through the resets below and return 0.
    const bool seek = whence == 2 || (whence == 1 && target != 0) || (whence == 0 && target != -1);
    if (seek && FileCalls().lseek(s->fd, target, whence) == -1) {
        return -1;
    }
    if ((s->mode & (StreamMode::LastRead | StreamMode::LastWrite)) != 0) {
        s->next = s->buffer_start;
        s->read_end = s->buffer_start;
        s->wide_read_end = s->buffer_start;
        s->write_end = s->buffer_start;
        s->wide_write_end = s->buffer_start;
        s->pushback_next = PushbackEnd(s);
        s->wide_pushback = reinterpret_cast<u8*>(&s->zero68);
        s->saved_read_end = nullptr;
    }
    if (pos != nullptr) {
        std::memcpy(s->conversion_state, pos->conversion_state, sizeof(s->conversion_state));
    }
    s->mode &= ~(StreamMode::Eof | StreamMode::LastRead | StreamMode::LastWrite);
    return 0;
}

// Makes sure a byte is ready: 1 when there is one, 0 at the end of the file, -1 on failure. It
// takes no lock itself; Fread calls it with the stream lock held.
s32 Frprep(FileStream* s) {
    if (s == nullptr) {
        Kernel::SetPosixErrno(EBADF);
        return -1;
    }
    if (s->read_end > s->next) {
        return 1;
    }
    if ((s->mode & StreamMode::Eof) != 0) {
        return 0;
    }
    // The mask is Wide | LastWrite | Read, so reading goes on only for a readable stream that is
    // not wide and has no write still marked.
    if ((s->mode & 0xA001) != 0x0001) {
        s->mode |= StreamMode::Error;
        if ((s->mode & StreamMode::Wide) == 0) {
            s->mode |= StreamMode::Byte;
        }
        return -1;
    }
    if (s->buffer_start == &s->one_byte && (s->mode & StreamMode::Unbuffered) == 0) {
        auto* block = static_cast<u8*>(std::malloc(StreamBufferSize));
        if (block != nullptr) {
            s->mode |= StreamMode::OwnBuffer;
            s->buffer_start = block;
            s->wide_read_end = block;
            s->wide_write_end = block;
            s->buffer_end = block + StreamBufferSize;
        } else {
            s->buffer_end = s->buffer_start + 1;
        }
    }
    s->next = s->buffer_start;
    s->read_end = s->buffer_start;
    s->write_end = s->buffer_start;
    const s64 count = FileCalls().read(s->fd, s->buffer_start,
                                       static_cast<u64>(s->buffer_end - s->buffer_start));
    if (count < 0) {
        s->mode |= StreamMode::Error | StreamMode::Byte;
        return -1;
    }
    if (count == 0) {
        s->mode &= ~StreamMode::LastRead;
        s->mode |= StreamMode::Eof | StreamMode::Byte;
        return 0;
    }
    s->mode |= StreamMode::LastRead | StreamMode::Byte;
    s->read_end += count & 0x7FFFFFFF;
    return 1;
}

std::size_t Nnl(FileStream*, const u8* start, const u8* end) {
    return end > start ? static_cast<std::size_t>(end - start) : 0;
}

void Fofree(FileStream* s) {
    if (s == nullptr) {
        return;
    }
    std::scoped_lock lock{Table().mutex};
    Release(s);
}

void Lockfilelock(FileStream* s) {
    if (s != nullptr) {
        StreamLock(&s->lock);
    }
}

void Unlockfilelock(FileStream* s) {
    if (s != nullptr) {
        StreamUnlock(&s->lock);
    }
}

FileStream* OpenStream(const char* path, const char* mode) {
    std::scoped_lock lock{Table().mutex};
    LOG_INFO(Lib_LibcInternal, "called, path {}, mode {}", path != nullptr ? path : "(null)",
             mode != nullptr ? mode : "(null)");
    FileStream* s = Foprep(path, mode, Fofind(), -1, 0, 0);
    if (s == nullptr) {
        LOG_ERROR(Lib_LibcInternal, "failed to open file {}", path != nullptr ? path : "(null)");
    }
    return s;
}

s32 Fseek(FileStream* s, s64 offset, s32 whence) {
    if (s == nullptr) {
        Kernel::SetPosixErrno(EBADF);
        return -1;
    }
    StreamLock(&s->lock);
    const s32 result = Fspos(s, nullptr, offset, whence);
    StreamUnlock(&s->lock);
    return result;
}

// Returns whole elements only: with size 4 and 10 bytes left in the file, all 10 can be copied but
// the result is 2. The end of the file and a read error both give a short count; the Eof and Error
// bits tell them apart.
std::size_t Fread(void* dest, std::size_t size, std::size_t count, FileStream* s) {
    if (size == 0 || count == 0) {
        return 0;
    }
    if (s == nullptr) {
        Kernel::SetPosixErrno(EBADF);
        return 0;
    }
    std::size_t total = 0;
    if (__builtin_mul_overflow(size, count, &total)) {
        Kernel::SetPosixErrno(EINVAL);
        return 0;
    }
    StreamLock(&s->lock);
    auto* out = static_cast<u8*>(dest);
    std::size_t copied = 0;
    if ((s->mode & StreamMode::Byte) != 0) {
        while (copied < total && s->pushback_next < PushbackEnd(s) &&
               s->pushback_next >= s->pushback) {
            out[copied++] = *s->pushback_next++;
        }
    }
    while (copied < total) {
        if (s->saved_read_end != nullptr) {
            s->read_end = s->saved_read_end;
            s->saved_read_end = nullptr;
        }
        if (s->read_end > s->next) {
            const std::size_t chunk =
                std::min(total - copied, static_cast<std::size_t>(s->read_end - s->next));
            std::memcpy(out + copied, s->next, chunk);
            s->next += chunk;
            copied += chunk;
            continue;
        }
        if (Frprep(s) <= 0) {
            break;
        }
    }
    StreamUnlock(&s->lock);
    return copied / size;
}

s32 Fflush(FileStream* s) {
    if (s != nullptr) {
        return FlushOne(s);
    }
    auto& table = Table();
    std::scoped_lock lock{table.mutex};
    s32 result = 0;
    for (const auto& [index, record] : table.records) {
        // One failure is remembered but does not keep the remaining streams from being flushed.
        if (FlushOne(record) != 0) {
            result = -1;
        }
    }
    return result;
}

s32 Fclose(FileStream* s) {
    if (s == nullptr) {
        return -1;
    }
    LOG_INFO(Lib_LibcInternal, "called, file handle {:#x}", s->fd);
    if ((s->mode & (StreamMode::Read | StreamMode::Write)) != 0 && s->fd >= 0) {
        // The order matters: the flush needs the buffer and the descriptor, and Release resets fd
        // and may free the record. A failed flush does not stop the close, it only shows in the
        // result.
        const s32 flushed = FlushOne(s);
        std::scoped_lock lock{Table().mutex};
        if ((s->mode & StreamMode::OwnBuffer) != 0) {
            std::free(s->buffer_start);
        }
        const s32 closed = FileCalls().close(s->fd);
        Release(s);
        return closed != 0 ? -1 : flushed;
    }
    std::scoped_lock lock{Table().mutex};
    Release(s);
    Kernel::SetPosixErrno(EBADF);
    return 0;
}

} // namespace Libraries::LibcInternal
