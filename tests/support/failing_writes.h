// Makes the host's atomic writes fail, as on a failing disk: a test that needs a save to fail
// cannot count on what stands at the file's name, since the writer clears that out of its way.
#pragma once

#include "common/host/atomic_file.h"
#include <filesystem>
#include <system_error>

namespace Test {

/// While alive, every atomic write fails at its rename (its synced temporary file is taken
/// away first) and leaves its target as it was. One at a time: it owns the writer's hook.
class FailingAtomicWrites {
public:
    FailingAtomicWrites() { Common::Host::SetAtomicWriteHookForTesting(&LoseTemporary); }
    ~FailingAtomicWrites() { Common::Host::SetAtomicWriteHookForTesting(nullptr); }
    FailingAtomicWrites(const FailingAtomicWrites&) = delete;
    FailingAtomicWrites& operator=(const FailingAtomicWrites&) = delete;

private:
    static void LoseTemporary(Common::Host::AtomicWriteStage stage,
                              const std::filesystem::path& target) {
        if (stage == Common::Host::AtomicWriteStage::Synced) {
            std::error_code ec;
            std::filesystem::remove(std::filesystem::path{target} += ".tmp", ec);
        }
    }
};

} // namespace Test
