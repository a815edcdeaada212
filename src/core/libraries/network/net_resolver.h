#pragma once

#include "common/types.h"
#include <atomic>
#include <mutex>
#include <string>

// libSceNet's name resolver: IPv4 lookups of a name through the host's name resolution. A
// resolver is a guest descriptor of type Resolver, so a libSceNet epoll can carry out its
// asynchronous request when the game waits on it.
namespace Libraries::Net {

/// The record sceNetResolverStartNtoaMultipleRecords fills: ten 32-byte address records
/// (the address in the first 16 bytes, IPv4 in the first 4 in network order, the family as a
/// u32 at byte 16), then the number of records and the number of IPv4 records.
struct OrbisNetResolverInfo {
    struct Record {
        u8 addr[16];
        u32 family;
        u8 reserved[12];
    };
    Record records[10];
    u32 records_count;
    u32 ipv4_count;
};
static_assert(sizeof(OrbisNetResolverInfo) == 328);

/// Longest host name looked up; a longer one fails as ERETURN.
inline constexpr u64 MaxHostnameLength = 1024;

class Resolver {
public:
    Resolver(std::string name, s32 pool_id) : name{std::move(name)}, pool_id{pool_id} {}

    /// Carries out the stored asynchronous request again and stores its result in
    /// resolution_error (the caller's thread blocks for the host's lookup).
    void Resolve();

    /// 0, or the status code of the last asynchronous resolution.
    std::atomic<s32> resolution_error{0};
    const std::string name;
    const s32 pool_id;
    const s32 flags = 0;

    std::mutex mutex;
    // The stored asynchronous request (guarded by mutex). The name is a copy: the game may
    // reuse its buffer as soon as the start returns. The address lands in `addr` or, for a
    // multiple-records request, in the first record of `info`.
    std::string hostname;
    u32* addr = nullptr;
    OrbisNetResolverInfo* info = nullptr;
    s32 timeout = 0;
    s32 retry = 0;
    s32 request_flags = 0;
    bool async_pending = false;
};

s32 sceNetResolverCreate(const char* name, s32 poolid, s32 flags);
s32 sceNetResolverDestroy(s32 rid);
s32 sceNetResolverGetError(s32 rid, s32* status);
s32 sceNetResolverStartNtoa(s32 rid, const char* hostname, u32* addr, s32 timeout, s32 retry,
                            s32 flags);
s32 sceNetResolverStartNtoaMultipleRecords(s32 rid, const char* hostname,
                                           OrbisNetResolverInfo* info, s32 timeout, s32 retry,
                                           s32 flags);

} // namespace Libraries::Net
