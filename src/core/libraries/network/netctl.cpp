// Network control: online state from the settings, network facts from the host's interfaces,
// and the game's callbacks kept but never called.

#include "core/libraries/network/netctl.h"

#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "core/guest_copy.h"
#include "core/libraries/lib_rows.h"
#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace Libraries::Net {

namespace {

// Answers the game's questions about the network from the connected setting and from fresh looks
// at the host. The HostNetworkInfo queries defined here run under the record's mutex, store what
// they find and return a copy with an ok flag, so a caller chooses between the last stored value
// and a fallback of its own. The sceNetCtl calls turn such answers into guest bytes through
// guarded copies, and a refused copy becomes ORBIS_NET_CTL_ERROR_INVALID_ADDR. Registrations end
// in g_callbacks, whose slots are never given back, so Register proves the id writable before it
// takes one.
std::mutex g_probe_mutex;
// Guarded by g_probe_mutex. QueryLocalAddress takes this lock while it holds the record's mutex,
// so code that holds g_probe_mutex must not start a query.
std::string g_probe_address{PublicResolverAddress};

// Expects the address in network byte order. The buffer's 16 bytes hold the longest text, 15
// characters and a terminator; an empty result means failure, and callers test for it.
std::string Ipv4Text(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) {
        return {};
    }
    return text;
}

/// getifaddrs's list, freed when it goes.
struct InterfaceList {
    ifaddrs* head = nullptr;
    InterfaceList() {
        if (::getifaddrs(&head) != 0) {
            // A null head makes the callers' loops run zero times, so a failed getifaddrs ends as
            // an ordinary failed query.
            head = nullptr;
        }
    }
    ~InterfaceList() {
        if (head != nullptr) {
            ::freeifaddrs(head);
        }
    }
    // A copy would free the same list a second time.
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;
};

} // namespace

HostNetworkInfo& HostNetworkInfo::Get() {
    // Never destroyed: a game thread may still ask while the process ends.
    static auto* const record = new HostNetworkInfo;
    return *record;
}

// The text is stored unchecked; QueryLocalAddress parses it at its next run, so a malformed
// address shows up there as a failed probe.
void SetProbeAddress(std::string_view address) {
    std::scoped_lock lock{g_probe_mutex};
    g_probe_address = address;
}

// Looks through the AF_PACKET entries, which carry the link-layer address, in the order getifaddrs
// lists them. Until a first success the stored value is six zero bytes, and a failure returns
// those.
HostNetworkInfo::Answer<std::array<u8, 6>> HostNetworkInfo::QueryMacAddress() {
    std::scoped_lock lock{mutex};
    const InterfaceList list;
    for (const ifaddrs* entry = list.head; entry != nullptr; entry = entry->ifa_next) {
        // An entry may have no address at all, so the null test has to come before the family is
        // read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // sll_halen is the hardware address's length in bytes; a device with fewer than six, such
        // as a tunnel with none, would leave part of mac meaningless.
        if (link->sll_halen < mac.size()) {
            continue;
        }
        std::copy_n(link->sll_addr, mac.size(), mac.begin());
        return {true, mac};
    }
    return {false, mac};
}

// Works on text alone and touches neither the host nor the record. A row "eth0 00000000 0101A8C0
// 0003" has destination 0 and flags 3 (up and gateway); the gateway 0x0101A8C0 lies in memory as
// C0 A8 01 01 and comes out as 192.168.1.1.
std::string DefaultGatewayFromRouteTable(std::string_view table) {
    std::istringstream lines{std::string{table}};
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields{line};
        std::string iface, destination, gateway, flags_text;
        if (!(fields >> iface >> destination >> gateway >> flags_text)) {
            continue;
        }
        u32 dest = 0, gate = 0, flags = 0;
        // from_chars stops quietly at the first character that is no hex digit, so the end is
        // compared too: "00zz" is refused instead of read as 0. A number too large for 32 bits
        // fails through ec.
        const auto hex = [](const std::string& text, u32& out) {
            const auto [end, ec] =
                std::from_chars(text.data(), text.data() + text.size(), out, 16);
            return ec == std::errc{} && end == text.data() + text.size();
        };
        if (!hex(destination, dest) || !hex(gateway, gate) || !hex(flags_text, flags)) {
            continue;
        }
        // A default route straight onto a link, with flags 0001, names no gateway; the search goes
        // on to later rows.
        if (dest != 0 || (flags & RTF_UP) == 0 || (flags & RTF_GATEWAY) == 0) {
            continue;
        }
        // The table holds addresses in the host's byte order of the network-order value,
        // which on this little-endian machine is the in_addr's own bytes.
        in_addr address{};
        address.s_addr = gate;
        return Ipv4Text(address);
    }
    return {};
}

HostNetworkInfo::Answer<std::string> HostNetworkInfo::QueryDefaultGateway() {
    std::scoped_lock lock{mutex};
    std::ifstream file{"/proc/net/route"};
    if (!file) {
        return {false, gateway};
    }
    std::ostringstream table;
    // The whole table is read before it is parsed. An empty one gives an empty string, which the
    // parser answers with no gateway.
    table << file.rdbuf();
    std::string found = DefaultGatewayFromRouteTable(table.str());
    if (found.empty()) {
        return {false, gateway};
    }
    gateway = std::move(found);
    return {true, gateway};
}

HostNetworkInfo::Answer<std::string> HostNetworkInfo::QueryNetmask() {
    std::scoped_lock lock{mutex};
    const InterfaceList list;
    std::string found;
    // Every qualifying address replaces the one before: the last one wins.
    for (const ifaddrs* entry = list.head; entry != nullptr; entry = entry->ifa_next) {
        // IFF_UP says the interface is enabled, IFF_RUNNING that it is operational, so an enabled
        // port with its cable pulled does not count.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            entry->ifa_netmask == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0 ||
            (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) {
            continue;
        }
        std::string text =
            Ipv4Text(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr);
        if (!text.empty()) {
            found = std::move(text);
        }
    }
    // The search fills a local string, so a fruitless one leaves the stored netmask alone.
    if (found.empty()) {
        return {false, netmask};
    }
    netmask = std::move(found);
    return {true, netmask};
}

HostNetworkInfo::Answer<std::string> HostNetworkInfo::QueryLocalAddress() {
    std::scoped_lock lock{mutex};
    sockaddr_in target{};
    target.sin_family = AF_INET;
    // The port merely completes the address, as nothing is sent to it.
    target.sin_port = htons(80);
    {
        // Held for the parse alone, so SetProbeAddress does not wait for the socket calls below.
        std::scoped_lock probe_lock{g_probe_mutex};
        if (::inet_pton(AF_INET, g_probe_address.c_str(), &target.sin_addr) != 1) {
            return {false, local_address};
        }
    }
    // A UDP connect only picks the route and the source address: no packet leaves the host.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {false, local_address};
    }
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // getsockname has a source address to report only after connect has picked a route, hence the
    // order. With no route connect fails, and the socket is closed on that path as well.
    const bool ok =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_family == AF_INET;
    ::close(fd);
    if (!ok) {
        return {false, local_address};
    }
    std::string text = Ipv4Text(local.sin_addr);
    if (text.empty()) {
        return {false, local_address};
    }
    local_address = std::move(text);
    return {true, local_address};
}

} // namespace Libraries::Net

namespace Libraries::NetCtl {

namespace {

// The two registration calls fill separate tables, so their ids overlap: the first callback of
// each gets id 0.
CallbackRegistry g_callbacks;

// Reads the setting at each call and does not look at the host's interfaces, so a game can be told
// it is offline on a connected host.
bool Connected() {
    return EmulatorSettingsImpl::GetInstance()->GetConnectedToNetwork();
}

/// Writes a text into a 16-byte address field, the rest of the field zero.
bool WriteAddressField(OrbisNetCtlInfo* info, std::string_view text) {
    // Room for 15 characters and a zero. Text of 16 or more would be cut and lose its terminator;
    // the dotted addresses passed here stay below that.
    char field[16] = {};
    std::memcpy(field, text.data(), std::min(text.size(), sizeof(field)));
    return Core::CopyToGuest(info->text, field, sizeof(field));
}

// T decides how many guest bytes change: u32 writes four, u16 two and char one. Callers that pass
// a literal therefore name the type.
template <typename T>
bool WriteValue(void* guest, T value) {
    return Core::CopyToGuest(guest, &value, sizeof(value));
}

} // namespace

// The caller must hold the mutex. A null callback marks a free slot, which is why Register refuses
// one. The same callback added twice takes two slots, and the ninth registration in a table fails.
s32 CallbackRegistry::Add(std::array<Slot, Slots>& slots, OrbisNetCtlCallback callback, u64 arg) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].callback == nullptr) {
            slots[i] = {callback, arg};
            return static_cast<s32>(i);
        }
    }
    return ORBIS_NET_CTL_ERROR_CALLBACK_MAX;
}

s32 CallbackRegistry::AddNetCtlCallback(OrbisNetCtlCallback callback, u64 arg) {
    std::scoped_lock lock{mutex};
    return Add(net_ctl, callback, arg);
}

s32 CallbackRegistry::AddNpToolkitCallback(OrbisNetCtlCallback callback, u64 arg) {
    std::scoped_lock lock{mutex};
    return Add(np_toolkit, callback, arg);
}

s32 sceNetCtlGetState(s32* state) {
    const bool connected = Connected();
    LOG_DEBUG(Lib_NetCtl, "connected = {}", connected);
    const s32 value = connected ? ORBIS_NET_CTL_STATE_IPOBTAINED : ORBIS_NET_CTL_STATE_DISCONNECTED;
    if (state == nullptr || !WriteValue(state, value)) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    return 0;
}

// The setting is checked before the pointer, so a null info while offline yields NOT_CONNECTED and
// not INVALID_ADDR.
s32 sceNetCtlGetInfo(s32 code, OrbisNetCtlInfo* info) {
    LOG_DEBUG(Lib_NetCtl, "code = {}", code);
    if (!Connected()) {
        return ORBIS_NET_CTL_ERROR_NOT_CONNECTED;
    }
    if (info == nullptr) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    auto& host = Net::HostNetworkInfo::Get();
    // Stays true in the cases that write nothing, such as a netmask or gateway query that failed;
    // those return 0 with the game's union unchanged.
    bool written = true;
    switch (code) {
    case 1: // device
        written = WriteValue<u32>(info, 0);
        break;
    case 2: { // MAC address, the last stored one when the query fails
        // The ok flag is passed over on purpose of the stored value: before any success the game
        // receives six zero bytes.
        const auto mac = host.QueryMacAddress().value;
        written = Core::CopyToGuest(info->ether_addr, mac.data(), mac.size());
        break;
    }
    case 3: // MTU
        written = WriteValue<u32>(info, 1500);
        break;
    case 4: // link
        written = WriteValue<u32>(info, Connected() ? 1 : 0);
        break;
    case 11:
        LOG_DEBUG(Lib_NetCtl, "ip config: {}", 1);
        written = WriteValue<u32>(info, 1);
        break;
    case 12:
        LOG_DEBUG(Lib_NetCtl, "dhcp hostname: none");
        break;
    case 14: {
        // The loopback address when the host has no route out.
        const auto local = host.QueryLocalAddress();
        if (!local.ok) {
            LOG_WARNING(Lib_NetCtl, "local ip: failed to retrieve");
        }
        // The view points into local's string, so local has to stay a named variable until the
        // copy is done.
        written = WriteAddressField(info, local.ok ? std::string_view{local.value} : "127.0.0.1");
        break;
    }
    case 15: {
        const auto mask = host.QueryNetmask();
        if (mask.ok) {
            LOG_DEBUG(Lib_NetCtl, "netmask: {}", mask.value);
            written = WriteAddressField(info, mask.value);
        } else {
            LOG_WARNING(Lib_NetCtl, "netmask: failed to retrieve");
        }
        break;
    }
    case 16: {
        const auto gateway = host.QueryDefaultGateway();
        if (gateway.ok) {
            LOG_DEBUG(Lib_NetCtl, "default gateway: {}", gateway.value);
            written = WriteAddressField(info, gateway.value);
        } else {
            LOG_WARNING(Lib_NetCtl, "default gateway: failed to retrieve");
        }
        break;
    }
    case 17:
    case 18: {
        LOG_DEBUG(Lib_NetCtl, "http {} dns: {}", code == 17 ? "primary" : "secondary",
                  Net::PublicResolverAddress);
        char text[16] = {};
        std::memcpy(text, Net::PublicResolverAddress.data(), Net::PublicResolverAddress.size());
        written = Core::CopyToGuest(info->text, text, Net::PublicResolverAddress.size() + 1);
        break;
    }
    case 19:
        LOG_DEBUG(Lib_NetCtl, "http proxy config: {}", 0);
        written = WriteValue<u32>(info, 0);
        break;
    case 20:
        LOG_DEBUG(Lib_NetCtl, "http proxy server: none");
        written = WriteValue<char>(info->text, '\0');
        break;
    case 21:
        written = WriteValue<u16>(info, 0);
        break;
    default:
        LOG_ERROR(Lib_NetCtl, "{} unsupported code", code);
        break;
    }
    return written ? 0 : ORBIS_NET_CTL_ERROR_INVALID_ADDR;
}

// The record is input and output: its size is read and checked first, then the whole 16 bytes are
// written back.
s32 sceNetCtlGetNatInfo(OrbisNetCtlNatInfo* info) {
    OrbisNetCtlNatInfo record{};
    if (info == nullptr || !Core::ReadGuestRecord(info, record)) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    if (record.size != sizeof(OrbisNetCtlNatInfo)) {
        return ORBIS_NET_CTL_ERROR_INVALID_SIZE;
    }
    record.stun_status = 0;
    record.nat_type = 0;
    // Stands when the probe fails. In memory it is 7F 00 00 01, so the log line below prints it as
    // 0x100007f.
    record.mapped_addr = htonl(INADDR_LOOPBACK);
    if (const auto local = Net::HostNetworkInfo::Get().QueryLocalAddress(); local.ok) {
        in_addr address{};
        // The query answers in text, so it is parsed back; s_addr is then already in the network
        // order the field wants.
        if (::inet_pton(AF_INET, local.value.c_str(), &address) == 1) {
            record.mapped_addr = address.s_addr;
        }
    }
    LOG_DEBUG(Lib_NetCtl, "stun_status={} nat_type={} mapped_addr={:#x}", record.stun_status,
              record.nat_type, record.mapped_addr);
    return Core::WriteGuestRecord(info, record) ? 0 : ORBIS_NET_CTL_ERROR_INVALID_ADDR;
}

s32 sceNetCtlGetResult(s32 event_type, s32* error_code) {
    if (error_code == nullptr) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    LOG_DEBUG(Lib_NetCtl, "(STUBBED) called eventType = {} ", event_type);
    return WriteValue<s32>(error_code, 0) ? 0 : ORBIS_NET_CTL_ERROR_INVALID_ADDR;
}

namespace {

// Both registration calls share these checks and differ only in the member function passed, which
// selects the table.
s32 Register(s32 (CallbackRegistry::*add)(OrbisNetCtlCallback, u64), OrbisNetCtlCallback callback,
             void* arg, s32* id) {
    if (callback == nullptr || id == nullptr) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    // Check the id is writable before a slot is spent on it.
    s32 current = 0;
    // Writing back the number just read tests the address without changing what the game sees
    // there.
    if (!Core::ReadGuestRecord(id, current) || !WriteValue(id, current)) {
        return ORBIS_NET_CTL_ERROR_INVALID_ADDR;
    }
    const s32 slot = (g_callbacks.*add)(callback, reinterpret_cast<u64>(arg));
    // The error codes have their top bit set and are negative as s32, so they cannot be mistaken
    // for a slot from 0 to 7.
    if (slot < 0) {
        return slot;
    }
    // The slot cannot be returned at this point, and the same address accepted a write a moment
    // ago, so the result is dropped.
    static_cast<void>(WriteValue(id, slot));
    return 0;
}

} // namespace

s32 sceNetCtlRegisterCallback(OrbisNetCtlCallback callback, void* arg, s32* id) {
    return Register(&CallbackRegistry::AddNetCtlCallback, callback, arg, id);
}

s32 sceNetCtlRegisterCallbackForNpToolkit(OrbisNetCtlCallback callback, void* arg, s32* id) {
    return Register(&CallbackRegistry::AddNpToolkitCallback, callback, arg, id);
}

// The row list is included twice with different macros. This pass gives bodies to the stub rows
// and expands the other two kinds to nothing; the pass in RegisterLib turns all four kinds into
// export entries. A new kind of row needs a definition in both.
#define LIB_ROW(name, library)
#define LIB_ALIAS_ROW(name, library)
#define LIB_STUB_ROW(name, library) LIB_STUB(Lib_NetCtl, name)
#define LIB_QUIET_STUB_ROW(name, library)                                                          \
    s32 name() {                                                                                   \
        LOG_DEBUG(Lib_NetCtl, "(STUBBED) called");                                                 \
        return 0;                                                                                  \
    }
#include "core/libraries/network/netctl_exports.inc"
#undef LIB_QUIET_STUB_ROW
#undef LIB_STUB_ROW
#undef LIB_ALIAS_ROW
#undef LIB_ROW

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    static const FamilyExport Exports[] = {
#define LIB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_ALIAS_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_STUB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_QUIET_STUB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#include "core/libraries/network/netctl_exports.inc"
#undef LIB_QUIET_STUB_ROW
#undef LIB_STUB_ROW
#undef LIB_ALIAS_ROW
#undef LIB_ROW
    };
    RegisterFamily(sym, Exports, "libSceNetCtl");
}

} // namespace Libraries::NetCtl
