/*
 * Lays out a directory's whole listing as one byte buffer when the object is made, then serves it
 * to the guest in two forms. Create takes the names from the mount table and the constructor
 * writes them as back-to-back records. read and getdents walk that same buffer from one shared
 * offset, so what one of them consumes the other no longer returns. The offset counts bytes of
 * package records in both, not bytes of the converted entries.
 */
#include "core/file_sys/directories/pfs_directory.h"
#include "common/alignment.h"
#include "common/logging/log.h"
#include "core/file_sys/mount_table.h"
#include <algorithm>
#include <cstring>

namespace Core::Directories {

namespace {
u32 Get32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
} // namespace

std::shared_ptr<BaseDirectory> PfsDirectory::Create(std::string_view guest_path) {
    std::vector<std::pair<std::string, bool>> names;
    // A path that cannot be listed leaves names empty: the result is a directory without records,
    // not null.
    if (const auto listing = FileSys::GetMountTable().OpenDirectory(guest_path)) {
        for (const auto& entry : *listing) {
            names.emplace_back(entry.name, entry.is_directory);
        }
    }
    return std::make_shared<PfsDirectory>(names);
}

PfsDirectory::PfsDirectory(const std::vector<std::pair<std::string, bool>>& names) {
    for (const auto& [name, is_directory] : names) {
        // The guest's entry record has an 8-bit name length.
        const u32 name_length = static_cast<u32>(std::min<std::size_t>(name.size(), 255));
        // The extra byte keeps at least one zero after the name, since resize fills new bytes with
        // zero and only name_length bytes are copied in. A 9-byte name gives 9 + 16 + 1 = 26,
        // rounded up to 32.
        const u32 length = Common::AlignUp<u32>(name_length + PfsHeaderSize + 1, 8);
        const u64 at = data.size();
        data.resize(at + length);
        const u32 header[4] = {NextFileNumber(), is_directory ? PfsTypeDirectory : PfsTypeFile,
                               name_length, length};
        std::memcpy(&data[at], header, sizeof(header));
        std::memcpy(&data[at + PfsHeaderSize], name.data(), name_length);
    }
}

s64 PfsDirectory::read(void* buf, u64 nbytes) {
    if (offset >= data.size()) {
        return 0;
    }
    const u64 count = std::min<u64>(nbytes, data.size() - offset);
    if (count == 0) {
        return 0; // nothing to copy: a null buffer is not touched
    }
    if (buf == nullptr) {
        return FileSys::StatusFault;
    }
    std::memcpy(buf, data.data() + offset, count);
    // Find the record the copy ends in: when it ends inside one, part of it went out.
    u64 at = 0;
    // With two 32-byte records and a 40-byte read from the start, at stops at 32, the next record
    // would end at 64, and 8 bytes are logged. The read still returns all 40.
    while (at < offset + count) {
        const u64 next = at + Get32(&data[at + 12]);
        if (next > offset + count) {
            LOG_ERROR(Kernel_Fs, "Dirent may have leaked {} bytes", offset + count - at);
            break;
        }
        at = next;
    }
    offset += count;
    return static_cast<s64>(count);
}

s32 PfsDirectory::fstat(OrbisKernelStat* stat) {
    return FillStat(stat, 0x10000, 128);
}

s64 PfsDirectory::getdents(void* buf, u64 nbytes, s64* basep) {
    if (buf == nullptr) {
        return FileSys::StatusFault;
    }
    if (basep != nullptr) {
        *basep = static_cast<s64>(offset);
    }
    u8* out = static_cast<u8*>(buf);
    u64 written = 0;
    // Records are converted one by one; an offset inside a record (after an odd lseek) reads
    // nothing rather than taking a name's bytes for a record header.
    u64 record_start = 0;
    while (record_start < offset && record_start + PfsHeaderSize <= data.size()) {
        record_start += Get32(&data[record_start + 12]);
    }
    if (record_start != offset) {
        return 0;
    }
    while (offset + PfsHeaderSize <= data.size()) {
        const u8* record = &data[offset];
        const u32 type = Get32(record + 4);
        const u64 name_length = Get32(record + 8);
        const u64 pfs_length = Get32(record + 12);
        if (name_length > 255 || pfs_length < PfsHeaderSize + name_length ||
            offset + pfs_length > data.size()) {
            break;
        }
        const u64 length = Common::AlignUp<u64>(DirentHeaderSize + name_length + 1, 4);
        // An entry that does not fit is left whole: offset has not moved past its record, so the
        // next call starts with it.
        if (written + length > nbytes) {
            break;
        }
        u8* dirent = out + written;
        // Zeroing first supplies the name's terminator and the padding, as the copies below write
        // neither.
        std::memset(dirent, 0, length);
        const u32 fileno = Get32(record);
        const u16 reclen = static_cast<u16>(length);
        std::memcpy(dirent, &fileno, 4);
        std::memcpy(dirent + 4, &reclen, 2);
        dirent[6] = type == PfsTypeDirectory ? DirentTypeDirectory : DirentTypeFile;
        dirent[7] = static_cast<u8>(name_length);
        std::memcpy(dirent + DirentHeaderSize, record + PfsHeaderSize, name_length);
        written += length;
        offset += pfs_length;
    }
    return static_cast<s64>(written);
}

} // namespace Core::Directories
