// libSceNet's name resolver over the host's name resolution (IPv4 only).

#include "core/libraries/network/net_resolver.h"

#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "core/file_sys/handle_table.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/network/net.h"
#include "core/libraries/network/net_error.h"
#include "core/libraries/network/netctl.h"
#include "core/libraries/network/socket.h"
#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace Libraries::Net {

namespace {

// Stores into the same per-thread errno as the socket calls, so a game reads resolver errors
// through sceNetErrnoLoc too.
s32 ResolverFail(s32 error) {
    *sceNetErrnoLoc() = error;
    return NetErrorStatus(error);
}

// Reads the emulator's setting on each call, not the state of the host's link, so a change takes
// effect at the next request.
bool Connected() {
    return EmulatorSettingsImpl::GetInstance()->GetConnectedToNetwork();
}

// The returned reference keeps the resolver alive while the caller uses it. Descriptors of other
// types are refused like closed ones.
std::shared_ptr<Resolver> LookUpResolver(s32 rid) {
    const auto file = Core::FileSys::GetHandleTable().GetFile(rid);
    if (file == nullptr || !file->is_opened ||
        file->type.load() != Core::FileSys::FileType::Resolver) {
        LOG_ERROR(Lib_Net, "invalid resolverid {}", rid);
        return nullptr;
    }
    return file->resolver;
}

/// The first record of a multiple-records answer: the address, family 2, both counts 1.
bool WriteFirstRecord(OrbisNetResolverInfo* info, u32 address) {
    OrbisNetResolverInfo::Record record{};
    std::memcpy(record.addr, &address, sizeof(address));
    record.family = ORBIS_NET_AF_INET;
    const u32 one = 1;
    // The record goes out before the two counts, and the first failed write stops the rest, so the
    // counts are not set for a record that could not be written.
    return Core::WriteGuestRecord(&info->records[0], record) &&
           Core::WriteGuestRecord(&info->records_count, one) &&
           Core::WriteGuestRecord(&info->ipv4_count, one);
}

/// A start's checks and its synchronous lookup, or the stored asynchronous request. Exactly
/// one of addr and info is the game's destination.
s32 StartNtoa(s32 rid, const char* hostname, u32* addr, OrbisNetResolverInfo* info,
              s32 timeout, s32 retry, s32 flags) {
    // Copied first because the log line needs it; whether the copy succeeded is judged only after
    // the resolver and the connection are checked.
    const auto name = Core::CopyGuestString(hostname, MaxHostnameLength);
    LOG_INFO(Lib_Net, "called, resolverid = {}, hostname = {}, timeout = {}, retry = {}, flags = {}",
             rid, name.text, timeout, retry, flags);
    const auto resolver = LookUpResolver(rid);
    if (resolver == nullptr) {
        return ResolverFail(ORBIS_NET_EBADF);
    }
    if (!Connected()) {
        // Also kept in the resolver, so sceNetResolverGetError later tells the same 0x804101E1
        // that this call returns.
        resolver->resolution_error = NetErrorStatus(ORBIS_NET_ERESOLVER_ENODNS);
        return ResolverFail(ORBIS_NET_ERESOLVER_ENODNS);
    }
    if (name.status == Core::GuestStringStatus::Fault || (addr == nullptr && info == nullptr)) {
        return ResolverFail(ORBIS_NET_EFAULT);
    }
    // Bit 0 asks for an asynchronous lookup: the request is only stored here and 0 means it was
    // accepted. Resolve does the lookup later.
    if ((flags & 1) != 0) {
        std::scoped_lock lock{resolver->mutex};
        // A resolver holds one request; a second start while it is pending gets 221 and leaves the
        // stored one untouched.
        if (resolver->async_pending) {
            return ResolverFail(ORBIS_NET_ERESOLVER_EBUSY);
        }
        resolver->hostname = name.text;
        // The name is copied, but these are the game's own pointers: the memory must stay valid
        // until Resolve has written to it.
        resolver->addr = addr;
        resolver->info = info;
        resolver->timeout = timeout;
        resolver->retry = retry;
        resolver->request_flags = flags;
        // A name past the bound is kept as it was cut: its lookup fails as the host's would.
        resolver->async_pending = true;
        return 0;
    }
    // Only a synchronous start refuses a name that is too long. Its outcome goes back as the
    // result and the errno, not through resolution_error.
    if (!name.Ok()) {
        LOG_ERROR(Lib_Net, "host name longer than {} bytes", MaxHostnameLength);
        return ResolverFail(ORBIS_NET_ERETURN);
    }
    u32 address = 0;
    if (HostNetworkInfo::Get().ResolveHostname(name.text, address) != 0) {
        return ResolverFail(ORBIS_NET_ERETURN);
    }
    const bool written = info != nullptr ? WriteFirstRecord(info, address)
                                         : Core::WriteGuestRecord(addr, address);
    return written ? 0 : ResolverFail(ORBIS_NET_EFAULT);
}

} // namespace

s32 HostNetworkInfo::ResolveHostname(const std::string& hostname, u32& addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // AI_ADDRCONFIG asks for IPv4 results only if the host has an IPv4 address configured.
    // AI_V4MAPPED acts only on IPv6 lookups, so it changes nothing with AF_INET.
    hints.ai_flags = AI_ADDRCONFIG | AI_V4MAPPED;
    addrinfo* results = nullptr;
    const int error = ::getaddrinfo(hostname.c_str(), nullptr, &hints, &results);
    if (error != 0 || results == nullptr || results->ai_addr == nullptr ||
        results->ai_addr->sa_family != AF_INET) {
        LOG_ERROR(Lib_Net, "address resolution for {} failed: {}", hostname, error);
        if (results != nullptr) {
            ::freeaddrinfo(results);
        }
        return ORBIS_NET_ERETURN;
    }
    in_addr found{};
    // Copied out before freeaddrinfo, which releases the memory that ai_addr points into. Only the
    // first result is used.
    std::memcpy(&found, &reinterpret_cast<const sockaddr_in*>(results->ai_addr)->sin_addr,
                sizeof(found));
    ::freeaddrinfo(results);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &found, text, sizeof(text));
    LOG_DEBUG(Lib_Net, "resolved address for {}: {}", hostname, text);
    // Set only on success and already in network order, so callers write it to the game without a
    // swap.
    addr = found.s_addr;
    return 0;
}

// Carries out the request that an asynchronous StartNtoa stored. It returns nothing: the outcome
// goes to resolution_error, where sceNetResolverGetError reads it.
void Resolver::Resolve() {
    if (!Connected()) {
        resolution_error = NetErrorStatus(ORBIS_NET_ERESOLVER_ENODNS);
        return;
    }
    std::string request;
    u32* destination = nullptr;
    OrbisNetResolverInfo* records = nullptr;
    {
        std::scoped_lock lock{mutex};
        // Without a stored request resolution_error keeps its earlier value.
        if (!async_pending) {
            LOG_ERROR(Lib_Net, "async resolution has not been set-up");
            return;
        }
        request = hostname;
        destination = addr;
        records = info;
    }
    // The lookup runs without the mutex: a start on another thread is refused, not blocked.
    u32 address = 0;
    // A name that fills the bound counts as too long and fails with 205 without asking the host.
    if (request.size() >= MaxHostnameLength ||
        HostNetworkInfo::Get().ResolveHostname(request, address) != 0) {
        resolution_error = NetErrorStatus(ORBIS_NET_ERETURN);
        return;
    }
    const bool written = records != nullptr ? WriteFirstRecord(records, address)
                                            : Core::WriteGuestRecord(destination, address);
    // Stored last, after the address has been written to the game's memory.
    resolution_error = written ? 0 : NetErrorStatus(ORBIS_NET_EFAULT);
}

s32 sceNetResolverCreate(const char* name, s32 poolid, s32 flags) {
    const auto guest_name = Core::CopyGuestString(name, MaxHostnameLength);
    LOG_INFO(Lib_Net, "name = {}, poolid = {}, flags = {}", guest_name.text, poolid, flags);
    if (flags != 0) {
        return ResolverFail(ORBIS_NET_EINVAL);
    }
    // A null name is allowed and gives an unnamed resolver, while a given name must be readable
    // and within the bound.
    if (name != nullptr && !guest_name.Ok()) {
        return ResolverFail(ORBIS_NET_EFAULT);
    }
    auto& table = Core::FileSys::GetHandleTable();
    const s32 fd = table.CreateHandle();
    const auto file = table.GetFile(fd);
    // Both are tested before the record is touched, and either failure is reported as 24.
    if (fd < 0 || file == nullptr) {
        return ResolverFail(ORBIS_NET_EMFILE);
    }
    file->resolver = std::make_shared<Resolver>(guest_name.text, poolid);
    file->guest_path = guest_name.text;
    file->type = Core::FileSys::FileType::Resolver;
    // Set after the resolver and the type, since LookUpResolver refuses a record that is not open.
    file->is_opened = true;
    return fd;
}

s32 sceNetResolverDestroy(s32 rid) {
    // The descriptor and its resolver stay to the end of the process.
    LOG_ERROR(Lib_Net, "(STUBBED) called rid = {}", rid);
    return 0;
}

s32 sceNetResolverGetError(s32 rid, s32* status) {
    if (status == nullptr) {
        LOG_ERROR(Lib_Net, "status == nullptr");
        return ResolverFail(ORBIS_NET_EINVAL);
    }
    const auto resolver = LookUpResolver(rid);
    if (resolver == nullptr) {
        return ResolverFail(ORBIS_NET_EBADF);
    }
    // Loaded once, so the value written and the value logged agree even if Resolve stores a new
    // one meanwhile. The call returns 0 although the status it delivers may itself be a failure
    // such as 0x804101CD.
    const s32 error = resolver->resolution_error.load();
    if (!Core::WriteGuestRecord(status, error)) {
        return ResolverFail(ORBIS_NET_EFAULT);
    }
    LOG_INFO(Lib_Net, "called rid = {}, error = {:#x}", rid, static_cast<u32>(error));
    return 0;
}

s32 sceNetResolverStartNtoa(s32 rid, const char* hostname, u32* addr, s32 timeout, s32 retry,
                            s32 flags) {
    return StartNtoa(rid, hostname, addr, nullptr, timeout, retry, flags);
}

s32 sceNetResolverStartNtoaMultipleRecords(s32 rid, const char* hostname,
                                           OrbisNetResolverInfo* info, s32 timeout, s32 retry,
                                           s32 flags) {
    LOG_WARNING(Lib_Net, "redirected to sceNetResolverStartNtoa");
    // Tested before the descriptor, so a null info gives 14 even with an invalid rid.
    if (info == nullptr) {
        return ResolverFail(ORBIS_NET_EFAULT);
    }
    // An asynchronous request delivers into info's first record when it is resolved.
    return StartNtoa(rid, hostname, nullptr, info, timeout, retry, flags);
}

} // namespace Libraries::Net
