/*
 * Holds what directory listings share: vector reads, seeking and the stat record, over the bytes a
 * derived class lays out in data. A derived read copies from offset and moves it on, which is what
 * lets readv fill its elements one after another.
 */
#include "core/file_sys/directories/base_directory.h"
#include <atomic>

namespace Core::Directories {

u32 NextFileNumber() {
    // Relaxed order is enough, as only the number itself must be distinct. It starts at 0 and
    // wraps after 2^32 calls.
    static std::atomic<u32> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

s64 BaseDirectory::readv(const OrbisKernelIovec* iov, s32 iovcnt) {
    if (iovcnt < 0 || (iovcnt > 0 && iov == nullptr)) {
        return FileSys::StatusInval;
    }
    s64 total = 0;
    for (s32 i = 0; i < iovcnt; ++i) {
        const s64 result = read(iov[i].iov_base, iov[i].iov_len);
        if (result < 0) {
            return result;
        }
        total += result;
    }
    return total;
}

s64 BaseDirectory::preadv(const OrbisKernelIovec* iov, s32 iovcnt, s64 at) {
    if (at < 0) {
        return FileSys::StatusInval;
    }
    // read takes its position from offset, so the wanted one is swapped in and the old one put
    // back, also when readv fails.
    const u64 saved = offset;
    offset = static_cast<u64>(at);
    const s64 result = readv(iov, iovcnt);
    offset = saved;
    return result;
}

s64 BaseDirectory::lseek(s64 to, s32 whence) {
    s64 base = 0;
    switch (whence) {
    case 0:
        base = 0;
        break;
    case 1:
        base = static_cast<s64>(offset);
        break;
    case 2:
        base = static_cast<s64>(data.size());
        break;
    default:
        return FileSys::StatusInval;
    }
    s64 target = 0;
    // With 512 bytes of data, whence 2 and to -600 give -88, which is refused with offset
    // unchanged. A target past the end is accepted.
    if (__builtin_add_overflow(base, to, &target) || target < 0) {
        return FileSys::StatusInval;
    }
    offset = static_cast<u64>(target);
    return target;
}

s32 BaseDirectory::FillStat(OrbisKernelStat* stat, s64 block_size, s64 blocks) const {
    if (stat == nullptr) {
        return FileSys::StatusFault;
    }
    *stat = {};
    stat->st_mode = 0x41FF;
    stat->st_size = static_cast<s64>(data.size());
    stat->st_blksize = block_size;
    stat->st_blocks = blocks;
    return 0;
}

} // namespace Core::Directories
