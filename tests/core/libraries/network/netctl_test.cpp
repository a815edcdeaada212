// Network control: its rows and NIDs, the online state, the network facts read from this
// machine's interfaces, and the callback slots.

#include "core/emulator_settings.h"
#include "core/libraries/network/net.h"
#include "core/libraries/network/netctl.h"
#include "core/loader/symbols_resolver.h"
#include "support/bad_pages.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

using namespace Libraries::NetCtl;
using Libraries::Net::HostNetworkInfo;

struct NidRow {
    const char* name;
    const char* nid;
    const char* library;
};
constexpr NidRow ConsoleNids[] = {
#include "netctl_nids.inc"
};

void SetConnected(bool on) {
    EmulatorSettingsImpl::GetInstance()->SetConnectedToNetwork(on);
}

/// An information union filled with a marker byte, so that what a call leaves is visible.
OrbisNetCtlInfo Marked() {
    OrbisNetCtlInfo info;
    std::memset(&info, 0xA5, sizeof(info));
    return info;
}

/// How many leading bytes of the union differ from the marker.
std::size_t Touched(const OrbisNetCtlInfo& info) {
    std::size_t last = 0;
    for (std::size_t i = 0; i < sizeof(info.bytes); ++i) {
        if (info.bytes[i] != 0xA5) {
            last = i + 1;
        }
    }
    return last;
}

void Noop(s32, void*) {}

TEST(NetCtlRegistration, EveryRowUnderTheConsolesNid) {
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    const auto& records = sym.GetSymbols();
    ASSERT_EQ(records.size(), std::size(ConsoleNids));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(ConsoleNids[i].name);
        EXPECT_EQ(records[i].nid, ConsoleNids[i].nid);
        EXPECT_EQ(records[i].library, ConsoleNids[i].library);
        EXPECT_EQ(records[i].module, "libSceNetCtl");
        EXPECT_EQ(records[i].library_version, 1);
        EXPECT_EQ(records[i].type, Core::Loader::SymbolType::Function);
        EXPECT_NE(records[i].address, 0u);
    }
    const auto* state = sym.FindSymbol("uBPlr0lbuiI", "libSceNetCtl", "libSceNetCtl");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->address, reinterpret_cast<u64>(&sceNetCtlGetState));
    // The V6 names under both libraries are one function.
    const auto* v6 = sym.FindSymbol("+lxqIKeU9UY", "libSceNetCtlV6", "libSceNetCtl");
    const auto* v6_again = sym.FindSymbol("+lxqIKeU9UY", "libSceNetCtl", "libSceNetCtl");
    ASSERT_NE(v6, nullptr);
    ASSERT_NE(v6_again, nullptr);
    EXPECT_EQ(v6->address, v6_again->address);
}

TEST(NetCtl, StateAndInformationFollowTheSetting) {
    SetConnected(false);
    s32 state = -1;
    EXPECT_EQ(sceNetCtlGetState(&state), 0);
    EXPECT_EQ(state, ORBIS_NET_CTL_STATE_DISCONNECTED);
    for (s32 code = 0; code <= 22; ++code) {
        OrbisNetCtlInfo info = Marked();
        EXPECT_EQ(sceNetCtlGetInfo(code, &info), ORBIS_NET_CTL_ERROR_NOT_CONNECTED) << code;
        EXPECT_EQ(Touched(info), 0u) << code;
    }
    EXPECT_EQ(sceNetCtlGetInfo(99, nullptr), ORBIS_NET_CTL_ERROR_NOT_CONNECTED);

    // The setting is read at every call.
    SetConnected(true);
    EXPECT_EQ(sceNetCtlGetState(&state), 0);
    EXPECT_EQ(state, ORBIS_NET_CTL_STATE_IPOBTAINED);

    struct Case {
        s32 code;
        std::size_t size; // bytes written
        u32 number;       // the first four bytes' value, where size is at least 4
    };
    for (const Case& c : {Case{1, 4, 0}, Case{3, 4, 1500}, Case{4, 4, 1}, Case{11, 4, 1},
                          Case{19, 4, 0}, Case{21, 2, 0}, Case{20, 1, 0}, Case{0, 0, 0},
                          Case{5, 0, 0}, Case{10, 0, 0}, Case{12, 0, 0}, Case{13, 0, 0},
                          Case{22, 0, 0}, Case{-1, 0, 0}}) {
        SCOPED_TRACE(c.code);
        OrbisNetCtlInfo info = Marked();
        EXPECT_EQ(sceNetCtlGetInfo(c.code, &info), 0);
        // Bytes written as zero do not differ from a marker-free check, so count exactly.
        std::size_t written = 0;
        while (written < sizeof(info.bytes) && info.bytes[written] != 0xA5) {
            ++written;
        }
        EXPECT_EQ(written, c.size);
        EXPECT_EQ(Touched(info), c.size);
        if (c.size >= 4) {
            EXPECT_EQ(info.number, c.number);
        } else if (c.size > 0) {
            EXPECT_EQ(info.bytes[0], 0);
        }
    }
    for (const s32 code : {17, 18}) {
        OrbisNetCtlInfo info = Marked();
        EXPECT_EQ(sceNetCtlGetInfo(code, &info), 0);
        EXPECT_EQ(std::string{info.text}, Libraries::Net::PublicResolverAddress);
        EXPECT_EQ(Touched(info), Libraries::Net::PublicResolverAddress.size() + 1);
    }

    EXPECT_EQ(sceNetCtlGetState(nullptr), ORBIS_NET_CTL_ERROR_INVALID_ADDR);
    EXPECT_EQ(sceNetCtlGetInfo(3, nullptr), ORBIS_NET_CTL_ERROR_INVALID_ADDR);
    ::Test::BadPages pages;
    ::Test::ForEachBadPointer("state", true, [&](::Test::BadPointer kind) {
        EXPECT_EQ(sceNetCtlGetState(static_cast<s32*>(pages.Get(kind, 4))),
                  ORBIS_NET_CTL_ERROR_INVALID_ADDR);
        EXPECT_EQ(sceNetCtlGetInfo(14, static_cast<OrbisNetCtlInfo*>(pages.Get(kind, 16))),
                  ORBIS_NET_CTL_ERROR_INVALID_ADDR);
    });
    SetConnected(false);
}

/// What a command prints (the namespace's own `ip`), or empty when it cannot be run.
std::string CommandOutput(const char* command) {
    std::string out;
    if (FILE* pipe = popen(command, "r")) {
        char chunk[512];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            out.append(chunk, got);
        }
        pclose(pipe);
    }
    return out;
}

/// The word after `key` on the first line of `text` that holds it and none of `skip`.
std::string WordAfter(const std::string& text, const std::string& key, const char* skip = "") {
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(key);
        if (at == std::string::npos || (*skip != '\0' && line.find(skip) != std::string::npos)) {
            continue;
        }
        std::istringstream rest{line.substr(at + key.size())};
        std::string word;
        rest >> word;
        return word;
    }
    return {};
}

/// One counter of /proc/net/snmp ("Tcp", "ActiveOpens"): this namespace's own.
long SnmpCounter(const std::string& group, const std::string& name) {
    std::ifstream file{"/proc/net/snmp"};
    std::string names;
    std::string values;
    while (std::getline(file, names) && std::getline(file, values)) {
        if (names.rfind(group + ":", 0) != 0) {
            continue;
        }
        std::istringstream n{names};
        std::istringstream v{values};
        std::string key;
        std::string value;
        while (n >> key && v >> value) {
            if (key == name) {
                return std::stol(value);
            }
        }
    }
    return -1;
}

TEST(NetCtl, HostFactsFromThisMachine) {
    SetConnected(true);
    Libraries::Net::SetProbeAddress("127.0.0.2");

    OrbisNetCtlInfo info = Marked();
    ASSERT_EQ(sceNetCtlGetInfo(14, &info), 0);
    EXPECT_EQ(std::string{info.text}, "127.0.0.1");
    EXPECT_EQ(Touched(info), 16u); // the whole field, zero after the text
    OrbisNetCtlNatInfo nat{16, -1, -1, 0};
    ASSERT_EQ(sceNetCtlGetNatInfo(&nat), 0);
    EXPECT_EQ(nat.stun_status, 0);
    EXPECT_EQ(nat.nat_type, 0);
    EXPECT_EQ(nat.mapped_addr, htonl(INADDR_LOOPBACK));

    // A probe that cannot be made leaves the loopback text.
    Libraries::Net::SetProbeAddress("not an address");
    info = Marked();
    ASSERT_EQ(sceNetCtlGetInfo(14, &info), 0);
    EXPECT_EQ(std::string{info.text}, "127.0.0.1");
    EXPECT_FALSE(HostNetworkInfo::Get().QueryLocalAddress().ok);
    Libraries::Net::SetProbeAddress("127.0.0.2");

    // The first non-loopback interface's hardware address, as `ip` lists it.
    const std::string mac = WordAfter(CommandOutput("ip -o link"), "link/ether ", "LOOPBACK");
    info = Marked();
    ASSERT_EQ(sceNetCtlGetInfo(2, &info), 0);
    EXPECT_EQ(Touched(info) <= 6, true);
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", info.ether_addr[0],
                  info.ether_addr[1], info.ether_addr[2], info.ether_addr[3], info.ether_addr[4],
                  info.ether_addr[5]);
    EXPECT_EQ(std::string{text}, mac);
    if (std::getenv("VANTOR_IN_NETNS") != nullptr) {
        EXPECT_EQ(mac, "02:00:00:aa:bb:cc"); // tools/netns_run.sh's interface
    }
    // The network library answers from the same record.
    u8 net_mac[6] = {};
    EXPECT_EQ(Libraries::Net::sceNetGetMacAddress(net_mac, 0), 0);
    EXPECT_EQ(std::memcmp(net_mac, info.ether_addr, 6), 0);
    EXPECT_EQ(Libraries::Net::sceNetGetMacAddress(nullptr, 0), 22);

    // The gateway and the netmask against `ip`'s default route and address prefix.
    const std::string gateway = WordAfter(CommandOutput("ip -o -4 route show default"), "via ");
    info = Marked();
    if (gateway.empty()) {
        EXPECT_EQ(sceNetCtlGetInfo(16, &info), 0);
        EXPECT_EQ(Touched(info), 0u);
    } else {
        ASSERT_EQ(sceNetCtlGetInfo(16, &info), 0);
        EXPECT_EQ(std::string{info.text}, gateway);
    }
    std::string prefix;
    {
        std::istringstream lines{CommandOutput("ip -o -4 addr show up")};
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" lo ") == std::string::npos) {
                prefix = WordAfter(line, "inet "); // the last one counts
            }
        }
    }
    const auto mask = HostNetworkInfo::Get().QueryNetmask();
    if (!prefix.empty() && prefix.find('/') != std::string::npos) {
        const int bits = std::stoi(prefix.substr(prefix.find('/') + 1));
        in_addr expected{htonl(bits == 0 ? 0u : ~0u << (32 - bits))};
        ASSERT_TRUE(mask.ok);
        EXPECT_EQ(mask.value, std::string{inet_ntoa(expected)});
    }
    if (std::getenv("VANTOR_IN_NETNS") != nullptr) {
        EXPECT_EQ(gateway, "10.200.0.254");
        EXPECT_EQ(mask.value, "255.255.255.0");
        // The local address is the source `ip` gives for the probe address.
        EXPECT_EQ(WordAfter(CommandOutput("ip -o route get 127.0.0.2"), " src "), "127.0.0.1");
    }

    // None of these queries opens a connection or sends a datagram.
    const long opens = SnmpCounter("Tcp", "ActiveOpens");
    const long datagrams = SnmpCounter("Udp", "OutDatagrams");
    for (int i = 0; i < 10; ++i) {
        info = Marked();
        ASSERT_EQ(sceNetCtlGetInfo(14, &info), 0);
        OrbisNetCtlNatInfo nat_again{16, -1, -1, 0};
        ASSERT_EQ(sceNetCtlGetNatInfo(&nat_again), 0);
    }
    EXPECT_EQ(SnmpCounter("Tcp", "ActiveOpens"), opens);
    EXPECT_EQ(SnmpCounter("Udp", "OutDatagrams"), datagrams);
    SetConnected(false);
}

TEST(NetCtl, DefaultGatewayFromTheRouteTable) {
    const char* heading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
    struct Case {
        const char* rows;
        const char* gateway;
    };
    for (const Case& c : {
             Case{"eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\n", "192.0.2.1"},
             // a network route first, then the default one
             Case{"eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"
                  "eth1\t00000000\tFE00C80A\t0003\t0\t0\t0\t00000000\n",
                  "10.200.0.254"},
             Case{"eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\n", ""}, // not up
             Case{"eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n", ""}, // no gateway
             Case{"eth0\t0000zz00\t010200C0\t0003\n", ""},                   // malformed
             Case{"eth0\n", ""},
             Case{"", ""},
         }) {
        SCOPED_TRACE(c.rows);
        EXPECT_EQ(Libraries::Net::DefaultGatewayFromRouteTable(std::string{heading} + c.rows),
                  c.gateway);
    }
}

TEST(NetCtl, NatInfoAndResultRecords) {
    SetConnected(false); // the NAT record does not depend on the setting
    Libraries::Net::SetProbeAddress("127.0.0.2");
    OrbisNetCtlNatInfo nat{12, 7, 7, 7};
    EXPECT_EQ(sceNetCtlGetNatInfo(&nat), ORBIS_NET_CTL_ERROR_INVALID_SIZE);
    EXPECT_EQ(nat.stun_status, 7);
    EXPECT_EQ(nat.mapped_addr, 7u);
    EXPECT_EQ(sceNetCtlGetNatInfo(nullptr), ORBIS_NET_CTL_ERROR_INVALID_ADDR);
    nat.size = 16;
    EXPECT_EQ(sceNetCtlGetNatInfo(&nat), 0);
    EXPECT_EQ(nat.mapped_addr, htonl(INADDR_LOOPBACK));

    s32 error = -1;
    EXPECT_EQ(sceNetCtlGetResult(1, &error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(sceNetCtlGetResult(1, nullptr), ORBIS_NET_CTL_ERROR_INVALID_ADDR);

    ::Test::BadPages pages;
    // A read-only record holds size 0 here, which is refused as a size before anything is written.
    ::Test::ForEachBadPointer("nat record", false, [&](::Test::BadPointer kind) {
        EXPECT_EQ(sceNetCtlGetNatInfo(static_cast<OrbisNetCtlNatInfo*>(pages.Get(kind, 16))),
                  ORBIS_NET_CTL_ERROR_INVALID_ADDR);
    });
}

TEST(NetCtl, EachArrayHandsOutEightIds) {
    ::Test::BadPages pages;
    s32 id = -1;
    // Refused registrations store nothing: the first real one still gets id 0.
    EXPECT_EQ(sceNetCtlRegisterCallback(nullptr, nullptr, &id), ORBIS_NET_CTL_ERROR_INVALID_ADDR);
    EXPECT_EQ(sceNetCtlRegisterCallback(&Noop, nullptr, nullptr),
              ORBIS_NET_CTL_ERROR_INVALID_ADDR);
    EXPECT_EQ(sceNetCtlRegisterCallback(
                  &Noop, nullptr, static_cast<s32*>(pages.Get(::Test::BadPointer::ReadOnly, 4))),
              ORBIS_NET_CTL_ERROR_INVALID_ADDR);
    EXPECT_EQ(id, -1);
    for (s32 expected = 0; expected < 8; ++expected) {
        ASSERT_EQ(sceNetCtlRegisterCallback(&Noop, nullptr, &id), 0);
        EXPECT_EQ(id, expected);
    }
    id = -1;
    EXPECT_EQ(sceNetCtlRegisterCallback(&Noop, nullptr, &id), ORBIS_NET_CTL_ERROR_CALLBACK_MAX);
    EXPECT_EQ(id, -1);

    // The toolkit's array is its own.
    EXPECT_EQ(sceNetCtlRegisterCallbackForNpToolkit(nullptr, nullptr, &id),
              ORBIS_NET_CTL_ERROR_INVALID_ADDR);
    for (s32 expected = 0; expected < 8; ++expected) {
        ASSERT_EQ(sceNetCtlRegisterCallbackForNpToolkit(&Noop, nullptr, &id), 0);
        EXPECT_EQ(id, expected);
    }
    EXPECT_EQ(sceNetCtlRegisterCallbackForNpToolkit(&Noop, nullptr, &id),
              ORBIS_NET_CTL_ERROR_CALLBACK_MAX);
}

} // namespace
