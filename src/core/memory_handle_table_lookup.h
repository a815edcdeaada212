#pragma once

#include "core/memory_file_lookup.h"

namespace Core {

/// The memory manager's descriptor lookup over the guest file system's descriptor table. The
/// start-up attaches one with MemoryManager::SetFileLookup once both exist.
class HandleTableFileLookup final : public FileLookup {
public:
    std::optional<MappableFile> Find(s32 fd) override;
};

} // namespace Core
