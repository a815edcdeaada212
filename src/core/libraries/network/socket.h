#pragma once

#include "common/types.h"
#include "core/file_sys/guest_types.h"
#include <optional>

namespace Libraries::Net {

/// A guest socket behind a descriptor of type Socket. Results are what the network library's
/// calls return to the game (a byte count or 0, else a negative value), passed on unchanged.
/// Thread-safe: the kernel's file calls use one socket from several guest threads.
class Socket {
public:
    virtual ~Socket() = default;

    virtual s32 Close() = 0;
    virtual s32 SendPacket(const void* msg, u32 len, s32 flags, const void* to, u32 tolen) = 0;
    virtual s32 ReceivePacket(void* buf, u32 len, s32 flags, void* from, u32* fromlen) = 0;
    virtual s32 fstat(Core::FileSys::OrbisKernelStat* stat) = 0;
    /// The host socket descriptor that readiness waits poll, when there is one.
    virtual std::optional<int> Native() = 0;
};

/// A socket that is not connected to anything: every transfer fails with a bad-descriptor
/// status and there is no host descriptor to wait on.
class NullSocket final : public Socket {
public:
    s32 Close() override { return 0; }
    s32 SendPacket(const void*, u32, s32, const void*, u32) override {
        return Core::FileSys::StatusBadF;
    }
    s32 ReceivePacket(void*, u32, s32, void*, u32*) override { return Core::FileSys::StatusBadF; }
    s32 fstat(Core::FileSys::OrbisKernelStat* stat) override {
        if (stat == nullptr) {
            return Core::FileSys::StatusFault;
        }
        *stat = {};
        return 0;
    }
    std::optional<int> Native() override { return std::nullopt; }
};

} // namespace Libraries::Net
