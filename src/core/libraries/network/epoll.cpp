// libSceNet's epoll: guest sockets watched through a host epoll.

#include "core/libraries/network/epoll.h"

#include "common/logging/log.h"
#include "core/file_sys/handle_table.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/network/net.h"
#include "core/libraries/network/net_error.h"
#include "core/libraries/network/net_resolver.h"
#include "core/libraries/network/socket.h"
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Libraries::Net {

namespace {

/// The most host events one wait takes.
constexpr s32 MaxHostEvents = 1024;
/// The longest name kept.
constexpr u64 MaxNameLength = 256;

// Reports an error both ways: the net errno gets the plain code, and the return value is the
// status derived from it.
s32 EpollFail(s32 error) {
    *sceNetErrnoLoc() = error;
    return NetErrorStatus(error);
}

// Only readable and writable are passed on; other guest bits are dropped. Errors and hang-ups need
// no request, since the host's epoll reports them regardless. The bits are mapped one by one
// because the values differ: guest OUT is 2, Linux's EPOLLOUT is 4.
u32 HostInterest(u32 guest) {
    u32 host = 0;
    if ((guest & ORBIS_NET_EPOLLIN) != 0) {
        host |= EPOLLIN;
    }
    if ((guest & ORBIS_NET_EPOLLOUT) != 0) {
        host |= EPOLLOUT;
    }
    return host;
}

// The way back, with errors and hang-ups included. Host 0x14 (EPOLLOUT and EPOLLHUP) becomes guest
// 0x12.
u32 GuestEvents(u32 host) {
    u32 guest = 0;
    if ((host & EPOLLIN) != 0) {
        guest |= ORBIS_NET_EPOLLIN;
    }
    if ((host & EPOLLOUT) != 0) {
        guest |= ORBIS_NET_EPOLLOUT;
    }
    if ((host & EPOLLERR) != 0) {
        guest |= ORBIS_NET_EPOLLERR;
    }
    if ((host & EPOLLHUP) != 0) {
        guest |= ORBIS_NET_EPOLLHUP;
    }
    return guest;
}

// More than a log helper: sceNetEpollControl relies on the default case to recognise an op it must
// refuse, so a new op has to be named here first.
std::string_view OpName(s32 op) {
    switch (op) {
    case ORBIS_NET_EPOLL_CTL_ADD:
        return "ORBIS_NET_EPOLL_CTL_ADD";
    case ORBIS_NET_EPOLL_CTL_MOD:
        return "ORBIS_NET_EPOLL_CTL_MOD";
    case ORBIS_NET_EPOLL_CTL_DEL:
        return "ORBIS_NET_EPOLL_CTL_DEL";
    default:
        return "";
    }
}

/// The epoll of a descriptor, or null when it is none.
std::shared_ptr<Epoll> LookUpEpoll(s32 epollid) {
    const auto file = Core::FileSys::GetHandleTable().GetFile(epollid);
    if (file == nullptr || !file->is_opened || file->type != Core::FileSys::FileType::Epoll) {
        return nullptr;
    }
    // The shared pointer keeps the Epoll alive for the caller even when another thread destroys
    // the descriptor meanwhile. Callers must still check `destroyed` once they hold the mutex.
    return file->epoll;
}

// Removes every occurrence of the descriptor and keeps the order of the rest. The caller holds the
// epoll's mutex.
void DropPending(Epoll& epoll, s32 fd) {
    auto& pending = epoll.pending_resolvers;
    pending.erase(std::remove(pending.begin(), pending.end(), fd), pending.end());
}

/// The entry of a descriptor that is still the record it was added as. An entry whose record
/// is gone or was replaced by a new one in the same slot is dropped here (mutex held).
std::vector<Epoll::Entry>::iterator FindLive(Epoll& epoll, s32 fd,
                                             const std::shared_ptr<Core::FileSys::File>& file) {
    // Matching the number alone is not enough. If descriptor 5 was closed and reused, the entry's
    // weak pointer no longer yields the current record, so the old entry goes and the caller sees
    // 5 as unregistered. A null file drops the entry too.
    auto it = std::find_if(epoll.registered.begin(), epoll.registered.end(),
                           [fd](const Epoll::Entry& entry) { return entry.fd == fd; });
    if (it != epoll.registered.end() && (file == nullptr || it->file.lock() != file)) {
        if (it->resolver) {
            DropPending(epoll, fd);
        }
        // Only the guest-side entry goes; the host set is not touched, which is why an ADD in
        // sceNetEpollControl has to cope with EEXIST.
        epoll.registered.erase(it);
        return epoll.registered.end();
    }
    return it;
}

} // namespace

// Sets up both host handles or neither. If any step fails, whatever was opened is closed and
// epoll_handle ends at -1, which sceNetEpollCreate tests.
Epoll::Epoll(std::string epoll_name) : name{std::move(epoll_name)} {
    epoll_handle = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_handle >= 0 && wake_fd >= 0) {
        epoll_event wake{};
        wake.events = EPOLLIN;
        // All 64 bits set. Socket registrations store a descriptor widened from 32 bits, so they
        // can never carry this value.
        wake.data.u64 = WakeData;
        if (::epoll_ctl(epoll_handle, EPOLL_CTL_ADD, wake_fd, &wake) == 0) {
            return;
        }
    }
    CloseHandles();
}

Epoll::~Epoll() {
    // Only reached when no wait holds a reference any more.
    CloseHandles();
}

// Each handle is set to -1 once closed, so a second call does nothing. The destructor may follow
// CloseHandlesIfIdle, and closing the same number twice could hit an unrelated file that has since
// received it.
void Epoll::CloseHandles() {
    if (epoll_handle >= 0) {
        ::close(epoll_handle);
        epoll_handle = -1;
    }
    if (wake_fd >= 0) {
        ::close(wake_fd);
        wake_fd = -1;
    }
}

void Epoll::CloseHandlesIfIdle() {
    // Called by destroy and by each wait that returns from the host, so whichever comes last does
    // the closing. Closing earlier would let the host reuse the number while a thread is still
    // waiting on it.
    if (destroyed && waiters == 0) {
        CloseHandles();
    }
}

s32 sceNetEpollCreate(const char* name, s32 flags) {
    const auto guest_name = Core::CopyGuestString(name, MaxNameLength);
    if (!guest_name.Ok()) {
        return EpollFail(ORBIS_NET_EINVAL);
    }
    LOG_INFO(Lib_Net, "called, name = {}, flags = {}", guest_name.text, flags);
    if (flags != 0) {
        return EpollFail(ORBIS_NET_EINVAL);
    }
    auto epoll = std::make_shared<Epoll>(guest_name.text);
    // The constructor cannot return an error, so a refused host handle shows up here.
    if (epoll->epoll_handle < 0) {
        LOG_ERROR(Lib_Net, "the host refused an epoll handle");
        return EpollFail(ORBIS_NET_EINTERNAL);
    }
    auto& table = Core::FileSys::GetHandleTable();
    const s32 fd = table.CreateHandle();
    const auto file = table.GetFile(fd);
    if (fd < 0 || file == nullptr) {
        // The local shared pointer is the only owner at this point, so returning also closes the
        // host handles.
        return EpollFail(ORBIS_NET_EMFILE);
    }
    file->guest_path = guest_name.text;
    file->epoll = std::move(epoll);
    file->type = Core::FileSys::FileType::Epoll;
    // Set after the type and the epoll, because LookUpEpoll turns away a record that is not
    // opened.
    file->is_opened = true;
    return fd;
}

// Adds, changes or removes one watched descriptor. The epoll's mutex is held to the end, so the
// entry list, the resolver queue and the host set change together as seen by other calls.
// Arguments are checked before the descriptor is looked at.
s32 sceNetEpollControl(s32 epollid, s32 op, s32 id, OrbisNetEpollEvent* event) {
    const auto epoll = LookUpEpoll(epollid);
    if (epoll == nullptr) {
        return EpollFail(ORBIS_NET_EBADF);
    }
    std::scoped_lock lock{epoll->mutex};
    LOG_WARNING(Lib_Net, "called, epollid = {} ({}), op = {}, id = {}", epollid, epoll->name,
                OpName(op), id);
    const bool needs_event = op == ORBIS_NET_EPOLL_CTL_ADD || op == ORBIS_NET_EPOLL_CTL_MOD;
    // The event pointer must be present for ADD and MOD and null for DEL. A DEL with a pointer
    // compares false with true and fails with EINVAL.
    if (OpName(op).empty() || needs_event != (event != nullptr)) {
        return EpollFail(ORBIS_NET_EINVAL);
    }
    OrbisNetEpollEvent record{};
    if (needs_event && !Core::ReadGuestRecord(event, record)) {
        return EpollFail(ORBIS_NET_EFAULT);
    }
    // Destroy can run between the lookup above and taking the mutex; the host handle may be closed
    // by now.
    if (epoll->destroyed) {
        return EpollFail(ORBIS_NET_EBADF);
    }

    const auto file = Core::FileSys::GetHandleTable().GetFile(id);
    const bool live = file != nullptr && file->is_opened;
    // A closed descriptor is passed as null, so its leftover entry is cleared even though the call
    // itself then fails.
    auto entry = FindLive(*epoll, id, live ? file : nullptr);
    const bool registered = entry != epoll->registered.end();
    if (op == ORBIS_NET_EPOLL_CTL_ADD && registered) {
        return EpollFail(ORBIS_NET_EEXIST);
    }
    if (op != ORBIS_NET_EPOLL_CTL_ADD && !registered) {
        return EpollFail(ORBIS_NET_EBADF);
    }
    // Only ADD gets this far with a dead descriptor: FindLive has just dropped any entry, so MOD
    // and DEL have already returned.
    if (!live) {
        LOG_ERROR(Lib_Net, "file id is invalid = {}", id);
        return EpollFail(ORBIS_NET_EBADF);
    }
    const auto type = file->type.load();
    const bool resolver = type == Core::FileSys::FileType::Resolver && file->resolver != nullptr;
    // The host cannot watch a resolver, so it is queued for the next wait instead. One add gives
    // one run; removing and adding it again queues another.
    if (resolver && op == ORBIS_NET_EPOLL_CTL_ADD) {
        epoll->pending_resolvers.push_back(id);
        epoll->registered.push_back({id, record, file, true});
        return 0;
    }
    if (resolver && op == ORBIS_NET_EPOLL_CTL_DEL) {
        DropPending(*epoll, id);
        // `entry` is still valid here, as DropPending changes only the queue and not the vector it
        // points into.
        epoll->registered.erase(entry);
        return 0;
    }
    if (type != Core::FileSys::FileType::Socket || file->socket == nullptr) {
        // A resolver's record cannot be modified; no other kind is watchable.
        LOG_ERROR(Lib_Net, "file type {} ({}) passed", Core::FileSys::GetFileTypeName(type),
                  file->guest_path);
        return 0;
    }
    const auto native = file->socket->Native();
    if (!native) {
        LOG_ERROR(Lib_Net, "P2P socket cannot be {} epoll (unimplemented)",
                  op == ORBIS_NET_EPOLL_CTL_ADD   ? "added to"
                  : op == ORBIS_NET_EPOLL_CTL_MOD ? "modified in"
                                                  : "removed from");
        return EpollFail(ORBIS_NET_EBADF);
    }

    epoll_event host{};
    host.events = HostInterest(record.events);
    // The descriptor itself is stored, not a pointer to the entry. A wait sleeps without the
    // mutex, and the vector may move or lose entries meanwhile, so it looks the number up again
    // afterwards.
    host.data.u64 = static_cast<u32>(id);
    switch (op) {
    case ORBIS_NET_EPOLL_CTL_ADD: {
        // The host goes first and the list follows only on success, so a refused add leaves no
        // entry behind.
        int result = ::epoll_ctl(epoll->epoll_handle, EPOLL_CTL_ADD, *native, &host);
        if (result != 0 && errno == EEXIST) {
            // The host socket of a dropped stale entry can still be in the host set.
            result = ::epoll_ctl(epoll->epoll_handle, EPOLL_CTL_MOD, *native, &host);
        }
        if (result != 0) {
            LOG_ERROR(Lib_Net, "epoll_ctl add failed with {}", std::strerror(errno));
            return EpollFail(ORBIS_NET_EINTERNAL);
        }
        epoll->registered.push_back({id, record, file});
        return 0;
    }
    case ORBIS_NET_EPOLL_CTL_MOD:
        if (::epoll_ctl(epoll->epoll_handle, EPOLL_CTL_MOD, *native, &host) != 0) {
            LOG_ERROR(Lib_Net, "epoll_ctl modify failed with {}", std::strerror(errno));
            return EpollFail(ORBIS_NET_EINTERNAL);
        }
        // Waits return the guest's data value from this copy, so it changes only after the host
        // has accepted the new interest.
        entry->event = record;
        return 0;
    // Can only be DEL, since unknown ops were refused above. ENOENT counts as success: the host no
    // longer has the socket, and the entry must go all the same.
    default:
        if (::epoll_ctl(epoll->epoll_handle, EPOLL_CTL_DEL, *native, nullptr) != 0 &&
            errno != ENOENT) {
            LOG_ERROR(Lib_Net, "epoll_ctl delete failed with {}", std::strerror(errno));
            return EpollFail(ORBIS_NET_EINTERNAL);
        }
        epoll->registered.erase(entry);
        return 0;
    }
}

// Collects events in two stages: sockets from the host's epoll, then queued resolvers in the room
// that is left. Returns the number of records written, packed from the start of `events`. The
// mutex is released for both slow parts, the host wait and the lookups, and the state has to be
// checked again after the first.
s32 sceNetEpollWait(s32 epollid, OrbisNetEpollEvent* events, s32 maxevents, s32 timeout) {
    const auto epoll = LookUpEpoll(epollid);
    if (epoll == nullptr) {
        return EpollFail(ORBIS_NET_EBADF);
    }
    std::unique_lock lock{epoll->mutex};
    LOG_DEBUG(Lib_Net, "called, epollid = {} ({}), maxevents = {}, timeout = {}", epollid,
              epoll->name, maxevents, timeout);
    if (maxevents <= 0) {
        return EpollFail(ORBIS_NET_EINVAL);
    }
    if (epoll->destroyed) {
        return EpollFail(ORBIS_NET_EBADF);
    }
    // One buffer per thread, since several waits can be in the host at once without the mutex; it
    // also keeps 1024 events off the stack.
    thread_local std::array<epoll_event, MaxHostEvents> host_events;
    // A maxevents of 5000 is cut to 1024, the size of the buffer; 4 stays 4.
    const int capacity = std::min(maxevents, MaxHostEvents);
    const bool watches_sockets = std::any_of(epoll->registered.begin(), epoll->registered.end(),
                                             [](const Epoll::Entry& e) { return !e.resolver; });
    // Stays 0 when only resolvers are registered, so the host is not asked and the event loop
    // below does nothing.
    int n = 0;
    if (watches_sockets) {
        // Resolvers to run do not wait behind the sockets: the host is only polled then.
        const int host_timeout = !epoll->pending_resolvers.empty() ? 0
                                 : timeout < 0                     ? -1
                                                                   : timeout / 1000;
        const int handle = epoll->epoll_handle;
        // Counted before the mutex is released: a destroy that comes in between then sees a waiter
        // and leaves the handles open, so the copied handle stays valid during the wait.
        ++epoll->waiters;
        lock.unlock();
        n = ::epoll_wait(handle, host_events.data(), capacity, host_timeout);
        // Saved at once, because locking and closing handles can overwrite errno.
        const int host_errno = errno;
        lock.lock();
        --epoll->waiters;
        const bool destroyed = epoll->destroyed;
        epoll->CloseHandlesIfIdle();
        // Checked before the result: destroy has emptied the entries, so even a wait that returned
        // with events reports EBADF.
        if (destroyed) {
            return EpollFail(ORBIS_NET_EBADF);
        }
        if (n < 0) {
            LOG_ERROR(Lib_Net, "epoll_wait failed with {}", std::strerror(host_errno));
            switch (host_errno) {
            case EINTR:
                return EpollFail(ORBIS_NET_EINTR);
            case EBADF:
                return EpollFail(ORBIS_NET_EBADF);
            case EINVAL:
                return EpollFail(ORBIS_NET_EINVAL);
            default:
                return EpollFail(ORBIS_NET_EINTERNAL);
            }
        }
    }
    s32 count = 0;
    for (int i = 0; i < n; ++i) {
        const u64 data = host_events[i].data.u64;
        LOG_DEBUG(Lib_Net, "native_event[{}] = ( .events = {}, .data = {:#x} )", i,
                  static_cast<u32>(host_events[i].events), data);
        // Looked up anew under the mutex, as a Control may have removed the entry during the wait.
        // Resolver entries are passed over, since the host never reports them.
        const auto entry = std::find_if(
            epoll->registered.begin(), epoll->registered.end(), [data](const Epoll::Entry& e) {
                return !e.resolver && static_cast<u32>(e.fd) == data;
            });
        if (data == Epoll::WakeData || entry == epoll->registered.end()) {
            continue; // deleted while this wait slept
        }
        // `ident` is the descriptor and `data` the value the guest gave with its last ADD or MOD.
        const OrbisNetEpollEvent record{GuestEvents(static_cast<u32>(host_events[i].events)), 0,
                                        static_cast<u64>(static_cast<s64>(entry->fd)),
                                        entry->event.data};
        // Indexed by count and not i, so skipped events leave no gaps: if event 0 of 3 is skipped,
        // the other two land at 0 and 1.
        if (!Core::WriteGuestRecord(events + count, record)) {
            return EpollFail(ORBIS_NET_EFAULT);
        }
        LOG_DEBUG(Lib_Net, "event[{}] = ( .events = {:#x}, .ident = {}, .data = {:#x} )", count,
                  record.events, record.ident, record.data);
        ++count;
    }

    // Then the resolvers, each taken off the queue and run on this thread without the
    // epoll's mutex, so a Control from another thread is not held up by a lookup.
    struct Due {
        s32 fd;
        u64 data;
        std::shared_ptr<Resolver> resolver;
    };
    std::vector<Due> due;
    // Takes only as many as still fit. With maxevents 4 and 3 socket events written, one resolver
    // is taken and the others stay queued for the next wait.
    while (!epoll->pending_resolvers.empty() && count + static_cast<s32>(due.size()) < capacity) {
        const s32 fd = epoll->pending_resolvers.front();
        // Taken off before it is checked, so a resolver that has gone is logged once and not met
        // again by later waits.
        epoll->pending_resolvers.pop_front();
        const auto file = Core::FileSys::GetHandleTable().GetFile(fd);
        const auto entry = std::find_if(
            epoll->registered.begin(), epoll->registered.end(),
            [fd](const Epoll::Entry& e) { return e.resolver && e.fd == fd; });
        // The descriptor may have been closed or reused since it was queued; it must still be the
        // very record that was added.
        if (file == nullptr || !file->is_opened ||
            file->type.load() != Core::FileSys::FileType::Resolver || file->resolver == nullptr ||
            entry == epoll->registered.end() || entry->file.lock() != file) {
            LOG_ERROR(Lib_Net, "resolver {} does not exist", fd);
            continue;
        }
        due.push_back({fd, entry->event.data, file->resolver});
    }
    if (due.empty()) {
        return count;
    }
    lock.unlock();
    for (const Due& d : due) {
        d.resolver->Resolve();
        // A resolver that ends with an error gives no event, and the next one takes its place in
        // the output.
        if (d.resolver->resolution_error.load() != 0) {
            continue;
        }
        const OrbisNetEpollEvent record{ORBIS_NET_EPOLLDESCID, 0,
                                        static_cast<u64>(static_cast<s64>(d.fd)), d.data};
        if (!Core::WriteGuestRecord(events + count, record)) {
            return EpollFail(ORBIS_NET_EFAULT);
        }
        LOG_DEBUG(Lib_Net, "event[{}] = ( .events = {:#x}, .ident = {}, .data = {:#x} )", count,
                  record.events, record.ident, record.data);
        ++count;
    }
    return count;
}

// Marks the epoll dead under its mutex, wakes the waits, then removes the descriptor. The local
// shared pointer keeps the object alive through all of it; waits hold their own.
s32 sceNetEpollDestroy(s32 epollid) {
    const auto epoll = LookUpEpoll(epollid);
    if (epoll == nullptr) {
        return EpollFail(ORBIS_NET_EBADF);
    }
    {
        std::scoped_lock lock{epoll->mutex};
        LOG_DEBUG(Lib_Net, "called, epollid = {} ({})", epollid, epoll->name);
        epoll->registered.clear();
        epoll->pending_resolvers.clear();
        epoll->name.clear();
        epoll->destroyed = true;
        if (epoll->waiters != 0) {
            // Wake the waits in the host; the last to leave closes the handles.
            const u64 one = 1;
            // The wake descriptor is never read, so it stays readable and one write is enough to
            // bring every wait back from the host.
            static_cast<void>(::write(epoll->wake_fd, &one, sizeof(one)));
        }
        epoll->CloseHandlesIfIdle();
    }
    // Until this line another thread can still look the epoll up; it then finds `destroyed` set
    // and gets EBADF.
    Core::FileSys::GetHandleTable().DeleteHandle(epollid);
    return 0;
}

s32 sceNetEpollAbort() {
    LOG_ERROR(Lib_Net, "(STUBBED) called");
    return 0;
}

} // namespace Libraries::Net
