#pragma once

#include "core/libraries/network/socket.h"
#include <sys/socket.h>
#include <unistd.h>

namespace Test {

/// A guest socket over one end of a host socket pair (or any host descriptor it then owns).
class TestSocket final : public Libraries::Net::NullSocket {
public:
    explicit TestSocket(int fd_) : fd{fd_} {}
    ~TestSocket() override { Close(); }

    s32 Close() override {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        return 0;
    }
    s32 SendPacket(const void* msg, u32 len, s32 flags, const void*, u32) override {
        return Result(::send(fd, msg, len, flags | MSG_NOSIGNAL));
    }
    s32 ReceivePacket(void* buf, u32 len, s32 flags, void*, u32*) override {
        return Result(::recv(fd, buf, len, flags));
    }
    s32 fstat(Core::FileSys::OrbisKernelStat* stat) override {
        *stat = {};
        stat->st_mode = 0xC1FF;
        return 0;
    }
    std::optional<int> Native() override { return fd >= 0 ? std::optional<int>{fd} : std::nullopt; }

private:
    // Host failures as the guest errno EIO (the test sockets need no finer numbers).
    static s32 Result(ssize_t result) {
        return result < 0 ? Libraries::Net::SocketFail(5) : static_cast<s32>(result);
    }

    int fd;
};

} // namespace Test
