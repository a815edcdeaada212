#pragma once

#include "common/types.h"
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Core::FileSys {
struct File;
}

namespace Libraries::Net {

inline constexpr u32 ORBIS_NET_EPOLLIN = 0x1;
inline constexpr u32 ORBIS_NET_EPOLLOUT = 0x2;
inline constexpr u32 ORBIS_NET_EPOLLERR = 0x8;
inline constexpr u32 ORBIS_NET_EPOLLHUP = 0x10;
inline constexpr u32 ORBIS_NET_EPOLLDESCID = 0x10000;

inline constexpr s32 ORBIS_NET_EPOLL_CTL_ADD = 1;
inline constexpr s32 ORBIS_NET_EPOLL_CTL_MOD = 2;
inline constexpr s32 ORBIS_NET_EPOLL_CTL_DEL = 3;

struct OrbisNetEpollEvent {
    u32 events;
    u32 reserved;
    u64 ident;
    u64 data;
};
static_assert(sizeof(OrbisNetEpollEvent) == 24);

/// A guest epoll over a host epoll. `mutex` guards everything but the host handle's wait:
/// a wait lets go of it while it sleeps in the host, so Control from another thread goes on.
class Epoll {
public:
    struct Entry {
        s32 fd;
        OrbisNetEpollEvent event;
        /// The descriptor's record when it was added: a slot reused by another record is a
        /// different descriptor, whose entry this is not.
        std::weak_ptr<Core::FileSys::File> file;
        /// A resolver's entry: no host registration, reported through pending_resolvers.
        bool resolver = false;
    };

    /// The host handle is -1 when the host refused one.
    explicit Epoll(std::string name);
    ~Epoll();
    Epoll(const Epoll&) = delete;
    Epoll& operator=(const Epoll&) = delete;

    std::mutex mutex;
    std::vector<Entry> registered;
    std::string name;
    int epoll_handle = -1;
    /// Registered resolvers not reported since they were added; a wait runs their requests.
    std::deque<s32> pending_resolvers;
    /// Written by destroy to wake the waits sleeping in the host; registered under WakeData.
    int wake_fd = -1;
    /// Waits in the host now; the host handles are closed when the last one has left.
    u32 waiters = 0;
    bool destroyed = false;

    static constexpr u64 WakeData = ~u64{0};

    /// Closes the host handles once no wait is in the host (mutex held).
    void CloseHandlesIfIdle();

private:
    void CloseHandles();
};

s32 sceNetEpollCreate(const char* name, s32 flags);
s32 sceNetEpollControl(s32 epollid, s32 op, s32 id, OrbisNetEpollEvent* event);
s32 sceNetEpollWait(s32 epollid, OrbisNetEpollEvent* events, s32 maxevents, s32 timeout);
s32 sceNetEpollDestroy(s32 epollid);
s32 sceNetEpollAbort();

} // namespace Libraries::Net
