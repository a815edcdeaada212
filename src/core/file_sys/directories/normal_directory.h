#pragma once

#include "core/file_sys/directories/base_directory.h"
#include <memory>
#include <string_view>

namespace Core::Directories {

/// An ordinary directory: entry records of length (name length + 9) rounded up to 4, laid out
/// in 512-byte blocks (the last record of a block reaches to the block's end).
class NormalDirectory final : public BaseDirectory {
public:
    static constexpr u64 BlockSize = 512;

    /// Lists the guest path through the process-wide mount table.
    static std::shared_ptr<BaseDirectory> Create(std::string_view guest_path);
    /// Lays out the given names (name, is-directory).
    explicit NormalDirectory(const std::vector<std::pair<std::string, bool>>& names);

    s64 read(void* buf, u64 nbytes) override;
    s32 fstat(OrbisKernelStat* stat) override;
    s64 getdents(void* buf, u64 nbytes, s64* basep) override;
};

} // namespace Core::Directories
