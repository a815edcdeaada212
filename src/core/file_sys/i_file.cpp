/*
 * Loads an open file into memory in growing steps, with the size the file claims as the target.
 */
#include "core/file_sys/i_file.h"
#include <algorithm>
#include <new>

namespace Core::FileSys {

std::optional<std::vector<u8>> ReadWholeFile(IFile& file, u64 max_size) {
    const u64 size = file.GetSize();
    if (!file.IsOpen() || size > max_size || !file.Seek(0, 0)) {
        return std::nullopt;
    }
    // Start small and at most double what has been read so far.
    constexpr u64 FirstStep = 1_MB;
    std::vector<u8> bytes;
    try {
        while (bytes.size() < size) {
            const u64 done = bytes.size();
            // A 5 MB file is read in steps of 1, 1, 2 and 1 MB when no read comes back short.
            const u64 want = std::min(size - done, std::max(FirstStep, done));
            bytes.resize(done + want);
            const s64 got = file.Read(bytes.data() + done, want);
            if (got <= 0) {
                return std::nullopt;
            }
            // A short read drops the unused tail, so the next pass continues where the data ended.
            bytes.resize(done + std::min(static_cast<u64>(got), want));
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace Core::FileSys
