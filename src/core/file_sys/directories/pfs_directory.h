#pragma once

#include "core/file_sys/directories/base_directory.h"
#include <memory>
#include <string_view>

namespace Core::Directories {

/// A directory of the game's package ("/app0"). The listing is kept as package records (u32
/// file number, u32 type 2 file / 4 directory, u32 name length, u32 record length = name
/// length + 17 rounded up to 8, then the name); read returns them as they are, getdents
/// converts them to the guest's entry records.
class PfsDirectory final : public BaseDirectory {
public:
    static constexpr u32 PfsTypeFile = 2;
    static constexpr u32 PfsTypeDirectory = 4;
    static constexpr u32 PfsHeaderSize = 16;

    /// Lists the guest path through the process-wide mount table.
    static std::shared_ptr<BaseDirectory> Create(std::string_view guest_path);
    explicit PfsDirectory(const std::vector<std::pair<std::string, bool>>& names);

    s64 read(void* buf, u64 nbytes) override;
    s32 fstat(OrbisKernelStat* stat) override;
    s64 getdents(void* buf, u64 nbytes, s64* basep) override;
};

} // namespace Core::Directories
