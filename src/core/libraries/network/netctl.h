#pragma once

#include "common/types.h"
#include <array>
#include <mutex>
#include <string>
#include <string_view>

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Net {

/// What the host's network looks like, shared by the network-control and network libraries.
/// Every query asks the host again; one that fails leaves its field as it was.
class HostNetworkInfo {
public:
    /// A query's outcome and the field's value after it (the last stored one after a failure).
    template <typename T>
    struct Answer {
        bool ok;
        T value;
    };

    /// The process's record, made on first use (once, also when first uses race).
    static HostNetworkInfo& Get();

    /// The hardware address of the first interface that is not the loopback.
    Answer<std::array<u8, 6>> QueryMacAddress();
    /// The gateway of the first default route that is up.
    Answer<std::string> QueryDefaultGateway();
    /// The netmask of the last IPv4 address of the last interface that is up and not the
    /// loopback.
    Answer<std::string> QueryNetmask();
    /// The address the host would send from towards the probe address: a UDP socket is
    /// connected (which sends nothing) and asked for its local end.
    Answer<std::string> QueryLocalAddress();
    /// The first IPv4 address the host's name resolution gives for hostname (network byte
    /// order) into addr and 0, or ERETURN (205) with addr unchanged. Blocks for as long as the
    /// host's lookup takes; the record itself is not used.
    s32 ResolveHostname(const std::string& hostname, u32& addr);

private:
    std::mutex mutex;
    std::array<u8, 6> mac{};
    std::string gateway;
    std::string netmask;
    std::string local_address;
};

/// The address of a public name server: told to the game as its DNS servers and the target of
/// the local-address probe.
inline constexpr std::string_view PublicResolverAddress = "1.1.1.1";

/// Where the local-address probe aims (PublicResolverAddress unless a test moved it). An
/// address that is not dotted-decimal IPv4 makes the probe fail.
void SetProbeAddress(std::string_view address);

/// The default gateway in a routing table of /proc/net/route's form: the first route to
/// 0.0.0.0/0 that is up and has a gateway, as dotted-decimal text; empty when there is none.
std::string DefaultGatewayFromRouteTable(std::string_view table);

} // namespace Libraries::Net

namespace Libraries::NetCtl {

inline constexpr s32 ORBIS_NET_CTL_ERROR_CALLBACK_MAX = static_cast<s32>(0x80412103u);
inline constexpr s32 ORBIS_NET_CTL_ERROR_INVALID_ADDR = static_cast<s32>(0x80412107u);
inline constexpr s32 ORBIS_NET_CTL_ERROR_NOT_CONNECTED = static_cast<s32>(0x80412108u);
inline constexpr s32 ORBIS_NET_CTL_ERROR_INVALID_SIZE = static_cast<s32>(0x80412111u);

inline constexpr s32 ORBIS_NET_CTL_STATE_DISCONNECTED = 0;
inline constexpr s32 ORBIS_NET_CTL_STATE_IPOBTAINED = 3;

/// The game's NAT record; the caller sets size to 16.
struct OrbisNetCtlNatInfo {
    u32 size;
    s32 stun_status;
    s32 nat_type;
    u32 mapped_addr; // network byte order
};
static_assert(sizeof(OrbisNetCtlNatInfo) == 16);

/// The network-information union: every member starts at offset 0 and the largest is 256
/// bytes. The calls write only the bytes of the member they answer.
union OrbisNetCtlInfo {
    u32 number;
    u8 ether_addr[6];
    char text[16];
    u16 http_proxy_port;
    u8 bytes[256];
};

using OrbisNetCtlCallback = void (*)(s32 event_type, void* arg);

/// Callbacks the game registered. No slot is ever cleared and no callback is ever called: no
/// state change reaches the game.
class CallbackRegistry {
public:
    static constexpr std::size_t Slots = 8;

    /// The slot index taken (0 to 7), or ORBIS_NET_CTL_ERROR_CALLBACK_MAX.
    s32 AddNetCtlCallback(OrbisNetCtlCallback callback, u64 arg);
    s32 AddNpToolkitCallback(OrbisNetCtlCallback callback, u64 arg);

private:
    struct Slot {
        OrbisNetCtlCallback callback;
        u64 arg;
    };
    static s32 Add(std::array<Slot, Slots>& slots, OrbisNetCtlCallback callback, u64 arg);

    std::array<Slot, Slots> np_toolkit{};
    std::array<Slot, Slots> net_ctl{};
    std::mutex mutex;
};

s32 sceNetCtlGetState(s32* state);
s32 sceNetCtlGetInfo(s32 code, OrbisNetCtlInfo* info);
s32 sceNetCtlGetNatInfo(OrbisNetCtlNatInfo* info);
s32 sceNetCtlGetResult(s32 event_type, s32* error_code);
s32 sceNetCtlRegisterCallback(OrbisNetCtlCallback callback, void* arg, s32* id);
s32 sceNetCtlRegisterCallbackForNpToolkit(OrbisNetCtlCallback callback, void* arg,
                                                       s32* id);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::NetCtl
