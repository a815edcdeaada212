// The running copy's instance socket, as a local peer can reach it: this process takes the
// instance lock (its own private user folder) and serves; each input is sent by a fresh peer.
// The first byte says how the peer behaves (bit 0: leave without reading the answer, bit 1:
// keep the socket open for writing), the rest is what it sends. The serving copy must outlive
// every peer: a peer that leaves early never ends it.
#include "app/single_instance.h"
#include "common/path_util.h"
#include "fuzz_support.h"
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const std::string& Name() {
    static const std::string name = [] {
        if (App::EnsureSingleInstance() != App::InstanceCheck::Go) {
            std::abort(); // the private user folder is held by another copy or not writable
        }
        return App::InstanceSocketName(Common::FS::GetUserPath(Common::FS::PathType::UserDir));
    }();
    return name;
}

int Connect(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t size = std::min(name.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, name.data(), size);
    if (name.starts_with('@')) {
        address.sun_path[0] = '\0';
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int fd = Connect(Name());
    if (fd < 0) {
        std::abort(); // the serving copy is gone
    }
    [[maybe_unused]] const ssize_t sent = ::send(fd, data + 1, size - 1, MSG_NOSIGNAL);
    if ((data[0] & 2) == 0) {
        ::shutdown(fd, SHUT_WR);
    }
    if ((data[0] & 1) == 0) {
        pollfd watch{fd, POLLIN, 0};
        char answer[16];
        if (::poll(&watch, 1, 2000) == 1) {
            [[maybe_unused]] const ssize_t got = ::read(fd, answer, sizeof(answer));
        }
    }
    ::close(fd);
    return 0;
}
