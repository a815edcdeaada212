/*
 * Packs a directory's names into entry records once, in the constructor, and afterwards only
 * copies from those bytes. Create takes the names from the mount table, so later changes to the
 * folder do not show in an open listing. read may stop at any byte, while getdents hands out whole
 * blocks; both advance the same offset.
 */
#include "core/file_sys/directories/normal_directory.h"
#include "common/alignment.h"
#include "core/file_sys/mount_table.h"
#include <algorithm>
#include <cstring>

namespace Core::Directories {

std::shared_ptr<BaseDirectory> NormalDirectory::Create(std::string_view guest_path) {
    std::vector<std::pair<std::string, bool>> names;
    // Without a listing, names stays empty and the result is a directory with no records, not a
    // null pointer.
    if (const auto listing = FileSys::GetMountTable().OpenDirectory(guest_path)) {
        for (const auto& entry : *listing) {
            names.emplace_back(entry.name, entry.is_directory);
        }
    }
    return std::make_shared<NormalDirectory>(names);
}

NormalDirectory::NormalDirectory(const std::vector<std::pair<std::string, bool>>& names) {
    u64 last_record = 0;
    for (const auto& [name, is_directory] : names) {
        // d_namlen is one byte and d_name must also hold the NUL, hence at most 255. The longest
        // record is then 264 bytes, which fits in a block.
        const u64 name_length = std::min<u64>(name.size(), 255);
        const u64 length = Common::AlignUp<u64>(name_length + DirentHeaderSize + 1, 4);
        const u64 in_block = data.size() % BlockSize;
        // At 500 bytes into a block a 16-byte record would reach 516, so the record before it
        // grows by 12 and the new one starts the next block. A record ending exactly at 512 stays.
        // A non-zero in_block means that an earlier record exists to be grown.
        if (in_block != 0 && in_block + length > BlockSize) {
            // Extend the block's last record to the block's end.
            const u64 pad = BlockSize - in_block;
            const u16 grown =
                static_cast<u16>(data[last_record + 4] | (data[last_record + 5] << 8)) +
                static_cast<u16>(pad);
            std::memcpy(&data[last_record + 4], &grown, 2);
            data.resize(data.size() + pad);
        }
        last_record = data.size();
        // resize fills with zeros, which gives the name its NUL and padding. The record pointer is
        // taken afterwards because resize may move the storage.
        data.resize(data.size() + length);
        u8* record = &data[last_record];
        const u32 fileno = NextFileNumber();
        const u16 reclen = static_cast<u16>(length);
        std::memcpy(record, &fileno, 4);
        std::memcpy(record + 4, &reclen, 2);
        record[6] = is_directory ? DirentTypeDirectory : DirentTypeFile;
        record[7] = static_cast<u8>(name_length);
        std::memcpy(record + DirentHeaderSize, name.data(), name_length);
    }
    // The final block ends the same way.
    const u64 in_block = data.size() % BlockSize;
    // An empty listing skips this, so last_record is not used without a record.
    if (in_block != 0) {
        const u64 pad = BlockSize - in_block;
        const u16 grown = static_cast<u16>(data[last_record + 4] | (data[last_record + 5] << 8)) +
                          static_cast<u16>(pad);
        std::memcpy(&data[last_record + 4], &grown, 2);
        data.resize(data.size() + pad);
    }
}

s64 NormalDirectory::read(void* buf, u64 nbytes) {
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
    offset += count;
    return static_cast<s64>(count);
}

s32 NormalDirectory::fstat(OrbisKernelStat* stat) {
    return FillStat(stat, 0x8000, 8);
}

// nbytes is rounded down to a multiple of 512: a request for 1000 copies at most 512, and one
// below 512 returns 0 and leaves offset in place. Unlike in read, a null buffer is refused even at
// the end.
s64 NormalDirectory::getdents(void* buf, u64 nbytes, s64* basep) {
    if (buf == nullptr) {
        return FileSys::StatusFault;
    }
    if (basep != nullptr) {
        *basep = static_cast<s64>(offset);
    }
    if (offset >= data.size()) {
        return 0;
    }
    // Records never cross a block, so whole blocks are whole records.
    const u64 count =
        std::min<u64>(Common::AlignDown<u64>(nbytes, BlockSize), data.size() - offset);
    std::memcpy(buf, data.data() + offset, count);
    offset += count;
    return static_cast<s64>(count);
}

} // namespace Core::Directories
