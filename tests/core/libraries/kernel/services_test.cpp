// Kernel services: sysconf, version and identity records, ioctl through the descriptor table,
// the core-dump handler, address conversion, registration in the companion libraries and the
// kernel service thread.
#include "core/aerolib/nid.h"
#include "core/file_sys/devices/character_device.h"
#include "core/file_sys/handle_table.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/kernel_services.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/kernel/service_thread.h"
#include "core/libraries/libs.h"
#include "core/loader/symbols_resolver.h"
#include "support/log_capture.h"
#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace Kernel = Libraries::Kernel;

namespace {

// These statuses are 0x80020000 plus an errno: 0x16 is 22 and 0x0E is 14. The cast gives them the
// signed type that the calls return.
constexpr s32 EINVAL_STATUS = static_cast<s32>(0x80020016);
constexpr s32 EFAULT_STATUS = static_cast<s32>(0x8002000E);

TEST(KernelSysconf, EveryKeyFromMinusOneTo96) {
    // The console's configuration values; every other key is 0 with an error line.
    struct Row {
        std::initializer_list<s32> keys;
        s64 value;
    };
    // Key 25 is listed although its value is 0, because a listed zero is silent while an unlisted
    // key gives 0 and an error line. The -1 entries are ordinary results too, with neither an
    // error line nor an errno.
    const Row rows[] = {
        {{0}, 0x20000},
        {{1}, 0x588BC000},
        {{2}, 100},
        {{3}, 32},
        {{4}, 0x644},
        {{5, 10, 13, 14, 23, 24, 27, 34, 35, 87, 88, 92, 95}, -1},
        {{6}, 6},
        {{7, 8, 83, 84, 91, 93, 94}, 1},
        {{9, 11, 12, 15, 16, 17, 18, 19, 20, 21, 22, 29}, 200809},
        {{25}, 0},
        {{26, 33}, 0x7FFFFFFF},
        {{28}, 0x8000},
        {{30, 47}, 0x4000},
        {{31}, 30},
        {{32}, 256},
        {{36, 38}, 99},
        {{37}, 2048},
        {{39}, 1000},
        {{40}, 2},
        {{85}, 0x48000},
        {{86}, 457913894907351},
        {{89, 90}, 700},
    };
    std::map<s32, s64> known;
    for (const auto& row : rows) {
        for (const s32 key : row.keys) {
            known[key] = row.value;
        }
    }
    *Kernel::__Error() = 0;
    // The range runs from one below the lowest listed key to one above the highest. The log is
    // captured anew for each key, so a line counts just for the key that caused it.
    for (s32 key = -1; key <= 96; ++key) {
        SCOPED_TRACE(key);
        ::Test::LogCapture log;
        const auto it = known.find(key);
        EXPECT_EQ(Kernel::posix_sysconf(key), it == known.end() ? 0 : it->second);
        EXPECT_EQ(log.Contains(fmt::format("unhandled {}", key)), it == known.end());
    }
    EXPECT_EQ(*Kernel::__Error(), 0) << "sysconf never sets the guest errno";
}

TEST(KernelServices, SystemVersionRecord) {
    Kernel::OrbisKernelSwVersion record;
    // The 0x5A fill shows which bytes the call writes. The text starts at offset 8 and the number
    // at 36, and the 11 bytes compared are ten characters and their terminator.
    std::memset(&record, 0x5A, sizeof(record));
    ASSERT_EQ(Kernel::sceKernelGetSystemSwVersion(&record), 0);
    const auto* bytes = reinterpret_cast<const u8*>(&record);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(bytes[i], 0x5A) << "the caller's size field is not written";
    }
    EXPECT_EQ(std::memcmp(bytes + 8, "14.008.001\0", 11), 0);
    u32 hex = 0;
    std::memcpy(&hex, bytes + 36, 4);
    EXPECT_EQ(hex, 0x14008001u);
    EXPECT_EQ(Kernel::sceKernelGetSystemSwVersion(nullptr), 0);

    u32 allowed = 0;
    EXPECT_EQ(Kernel::sceKernelGetAllowedSdkVersionOnSystem(&allowed), 0);
    EXPECT_EQ(allowed, 0x14008FFFu);
    EXPECT_EQ(Kernel::sceKernelGetAllowedSdkVersionOnSystem(nullptr), EINVAL_STATUS);
}

TEST(KernelServices, TitleWorkaroundBits) {
    // Word 0 is all ones and word 1 has just bit 57 set, so the answer for bit 56 tells which word
    // was read: 1 would come from the first, 0 comes from the second. Bit 58 is already out of
    // range, even though the word has room for it.
    u64 record[3] = {~0ULL, 1ULL << 57, 0};
    s32 bit = -1;
    EXPECT_EQ(Kernel::sceKernelTitleWorkaroundIsEnabled(record, 57, &bit), 0);
    EXPECT_EQ(bit, 1);
    EXPECT_EQ(Kernel::sceKernelTitleWorkaroundIsEnabled(record, 56, &bit), 0);
    EXPECT_EQ(bit, 0) << "the word at offset 0 is not part of the set";
    EXPECT_EQ(Kernel::sceKernelTitleWorkaroundIsEnabled(record, 58, &bit), EINVAL_STATUS);
    EXPECT_EQ(Kernel::sceKernelTitleWorkaroundIsEnabled(nullptr, 1, &bit), EFAULT_STATUS);
    EXPECT_EQ(Kernel::sceKernelTitleWorkaroundIsEnabled(record, 1, nullptr), EFAULT_STATUS);
}

TEST(KernelServices, ProcessTypesAndIdentityRecords) {
    struct Case {
        s32 pid;
        u32 type;
    };
    // The ids 1 and 47826 sit right next to accepted ones, so a comparison that is off by one
    // fails here. The result is cast to u32 because the error status is negative as an s32.
    for (const Case c :
         {Case{0, 0}, Case{-1, 0}, Case{47825, 0}, Case{1, 0x80020003}, Case{47826, 0x80020003}}) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(static_cast<u32>(Kernel::sceKernelGetProcessType(c.pid)), c.type);
    }

    u8 auth[136];
    // With every byte preset to 0xFF, the zeros at both ends show that the call clears the record
    // up to byte 135 rather than filling in just the word at offset 8.
    std::memset(auth, 0xFF, sizeof(auth));
    EXPECT_EQ(Kernel::get_authinfo(0, auth), 0);
    u64 caps = 0;
    std::memcpy(&caps, auth + 8, 8);
    EXPECT_EQ(caps, 1ULL << 61);
    EXPECT_EQ(auth[0], 0);
    EXPECT_EQ(auth[135], 0);
    // Unlike the sceKernel calls around it, this one reports failure as -1 with the reason in
    // errno: 3 for an unknown id, 1 for a null record.
    EXPECT_EQ(Kernel::get_authinfo(5, auth), -1);
    EXPECT_EQ(*Kernel::__Error(), 3);
    EXPECT_EQ(Kernel::get_authinfo(0, nullptr), -1);
    EXPECT_EQ(*Kernel::__Error(), 1);

    u8 app[72];
    std::memset(app, 0xFF, sizeof(app));
    EXPECT_EQ(Kernel::sceKernelGetAppInfo(1, app), static_cast<s32>(0x80020001));
    EXPECT_EQ(app[0], 0xFF) << "nothing is written on failure";
    EXPECT_EQ(Kernel::sceKernelGetAppInfo(47825, app), 0);
    u32 one = 0;
    std::memcpy(&one, app + 44, 4);
    EXPECT_EQ(one, 1u);
    EXPECT_EQ(app[71], 0);
}

// The calls form one sequence over a single registration. 0x81180001 means that none is held,
// 0x81180000 that the handler or size is refused, and 0x81180002 that one is already held. Size
// 0x20000000 is refused and 0x1FFFFFFF, one less, is accepted. The handler is not run here, so the
// address of an int will do, and the test ends with nothing registered.
TEST(KernelServices, CoredumpHandlerStatuses) {
    int handler = 0;
    EXPECT_EQ(Kernel::sceCoredumpUnregisterCoredumpHandler(), static_cast<s32>(0x81180001));
    EXPECT_EQ(Kernel::sceCoredumpRegisterCoredumpHandler(&handler, 0x20000000, nullptr),
              static_cast<s32>(0x81180000));
    EXPECT_EQ(Kernel::sceCoredumpRegisterCoredumpHandler(nullptr, 0x1000, nullptr),
              static_cast<s32>(0x81180000));
    EXPECT_EQ(Kernel::sceCoredumpRegisterCoredumpHandler(&handler, 0x1FFFFFFF, nullptr), 0);
    EXPECT_EQ(Kernel::sceCoredumpRegisterCoredumpHandler(&handler, 0x1000, nullptr),
              static_cast<s32>(0x81180002));
    EXPECT_EQ(Kernel::sceCoredumpUnregisterCoredumpHandler(), 0);
    EXPECT_EQ(Kernel::sceCoredumpUnregisterCoredumpHandler(), static_cast<s32>(0x81180001));
}

TEST(KernelServices, AddressConversionMatchesTheHost) {
    struct Case {
        s32 guest_family;
        int host_family;
        const char* text;
    };
    // The guest's number for IPv6 is 28 while Linux uses 10, hence a family for each side. The
    // malformed texts are included because the host's inet_pton returns 0 for them and the guest
    // call has to agree.
    const Case cases[] = {
        {2, AF_INET, "192.168.10.254"},
        {2, AF_INET, "256.1.1.1"},
        {2, AF_INET, "::1"},
        {28, AF_INET6, "fe80::1:2"},
        {28, AF_INET6, "::ffff:10.0.0.1"},
        {28, AF_INET6, "1.2.3.4"},
        {28, AF_INET6, "fe80::zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        u8 ours[16] = {};
        u8 host[16] = {};
        const int want = inet_pton(c.host_family, c.text, host);
        EXPECT_EQ(Kernel::posix_inet_pton(c.guest_family, c.text, ours), want);
        // Comparing all 16 bytes of two zeroed buffers also catches a write past the 4 bytes of an
        // IPv4 address.
        EXPECT_EQ(std::memcmp(ours, host, sizeof(ours)), 0);
    }
    u8 v4[4] = {10, 1, 2, 3};
    char text[32];
    EXPECT_STREQ(Kernel::posix_inet_ntop(2, v4, text, sizeof(text)), "10.1.2.3");
    // The cast drops the upper half first: 0x12345678 becomes 0x5678, whose swapped bytes are
    // 0x7856.
    EXPECT_EQ(Kernel::posix_htons(static_cast<u16>(0x12345678)), 0x7856);
    EXPECT_EQ(Kernel::posix_htonl(0x11223344u), 0x44332211u);
}

TEST(KernelServices, UuidIsVersionFour) {
    u8 a[16] = {};
    u8 b[16] = {};
    ASSERT_EQ(Kernel::sceKernelUuidCreate(a), 0);
    ASSERT_EQ(Kernel::sceKernelUuidCreate(b), 0);
    // The high four bits of byte 6 hold the UUID version. The top two bits of byte 8 hold the
    // variant, binary 10, which the mask 0xC0 leaves as 0x80.
    EXPECT_EQ(a[6] >> 4, 4);
    EXPECT_EQ(a[8] & 0xC0, 0x80);
    EXPECT_NE(std::memcmp(a, b, 16), 0);
    EXPECT_EQ(Kernel::sceKernelUuidCreate(nullptr), EINVAL_STATUS);
}

// A device whose ioctl reads an int from the call's variable arguments.
class ArgDevice : public Core::Devices::CharacterDevice {
public:
    ArgDevice() : CharacterDevice(0) {}
    // va_args points to a va_list, so reading the int advances that list itself. Request 1 returns
    // the int doubled. Other requests return a kernel status, which posix_ioctl turns into -1 with
    // errno 22, the 0x16 in its low byte.
    s64 ioctl(u64 request, void* va_args) override {
        auto& args = *static_cast<std::va_list*>(va_args);
        const int value = va_arg(args, int);
        return request == 1 ? value * 2 : static_cast<s32>(0x80020016);
    }
    s64 read(void*, u64) override { return 0; }
    s64 write(const void*, u64 n) override { return static_cast<s64>(n); }
};

TEST(KernelIoctl, DescriptorKindsAndVariadicArgument) {
    auto& table = Core::FileSys::GetHandleTable();
    const s32 regular = table.CreateHandle();
    table.GetFile(regular)->type = Core::FileSys::FileType::Regular;
    const s32 device = table.CreateHandle();
    auto file = table.GetFile(device);
    file->type = Core::FileSys::FileType::Device;
    file->device = std::make_shared<ArgDevice>();

    *Kernel::__Error() = 0;
    // An open descriptor that is not a device gives errno 25, while one that is not in the table,
    // whether 1000 or -1, gives 9.
    EXPECT_EQ(Kernel::posix_ioctl(regular, 1, 5), -1);
    EXPECT_EQ(*Kernel::__Error(), 25);
    EXPECT_EQ(Kernel::posix_ioctl(1000, 1, 5), -1);
    EXPECT_EQ(*Kernel::__Error(), 9);
    EXPECT_EQ(Kernel::posix_ioctl(-1, 1, 5), -1);
    EXPECT_EQ(*Kernel::__Error(), 9);
    *Kernel::__Error() = 0;
    // 21 comes back doubled as 42, which shows that the variable argument reached the device.
    // errno was cleared first and has to stay 0 on success.
    EXPECT_EQ(Kernel::posix_ioctl(device, 1, 21), 42);
    EXPECT_EQ(*Kernel::__Error(), 0);
    EXPECT_EQ(Kernel::posix_ioctl(device, 2, 21), -1);
    EXPECT_EQ(*Kernel::__Error(), 22);
    // The handle table is shared by the whole test program, so the test removes what it added.
    table.DeleteHandle(device);
    table.DeleteHandle(regular);
}

TEST(KernelDebugOut, WritesToTheStandardOutput) {
    auto& table = Core::FileSys::GetHandleTable();
    // Another test in the same process may have created the standard handles, so they are made
    // just when descriptor 1 is missing.
    if (!table.GetFile(1)) {
        table.CreateStdHandles();
    }
    ::Test::LogCapture log;
    EXPECT_EQ(Kernel::sceKernelDebugOutText(0, "kernel says hi\n"), 0);
    EXPECT_TRUE(log.Contains("[stdout] kernel says hi"));
}

/// Calls a registered entry as guest code does: the argument in rdi, the whole rax read back.
/// rax holds a marker before the call, so bits the entry leaves alone show.
u64 CallEntry(u64 entry, u64 argument) {
    u64 result;
    // The compiler does not see the call, so the asm keeps the calling convention itself. rsp is
    // saved in r12, which the callee preserves, then lowered past the red zone and aligned to 16
    // bytes. The early clobber on rax keeps entry and argument out of the register that the marker
    // overwrites before the call. The clobber list names the registers a callee may change.
    asm volatile("mov %%rsp, %%r12\n\t"
                 "sub $128, %%rsp\n\t" // the red zone of this function
                 "and $-16, %%rsp\n\t"
                 "mov %[argument], %%rdi\n\t"
                 "movabs $0xDEADBEEFDEADBEEF, %%rax\n\t"
                 "call *%[entry]\n\t"
                 "mov %%r12, %%rsp"
                 : "=&a"(result)
                 : [entry] "r"(entry), [argument] "r"(argument)
                 : "rdi", "rsi", "rdx", "rcx", "r8", "r9", "r10", "r11", "r12", "memory", "cc",
                   "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                   "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    return result;
}

// Under the System V convention a function returning u8 may leave the bits of rax above al
// undefined, so a direct call could not promise a clean 64-bit value.
u8 TestLowByte(u64 value) {
    return static_cast<u8>(value);
}
s16 TestLowShort(u64 value) {
    return static_cast<s16>(value);
}

TEST(KernelRegistration, NarrowResultsAreExtendedAtTheRegisteredEntry) {
    Core::Loader::SymbolsResolver sym;
    Kernel::RegisterLib(&sym);
    static const Libraries::Export Tests[] = {
        LIB_FUNCTION(TestLowByte),
        LIB_FUNCTION(TestLowShort),
    };
    Libraries::RegisterExports(&sym, Tests, "libSceTest", "libSceTest");
    // Entries are found by the NID of a name together with library and module. A missing one gives
    // 0, which has to be caught before CallEntry jumps to it.
    const auto entry = [&](std::string_view name, std::string_view library,
                           std::string_view module) -> u64 {
        const auto* record = sym.FindSymbol(Core::AeroLib::NidOfName(name), library, module);
        return record ? record->address : 0;
    };
    // The whole of rax has to hold the value extended by its declared type. 0x1234FFFE cut to s16
    // is 0xFFFE, or -2, so the upper bits fill with ones, while 0xFFFF7FFF gives 0x7FFF with zeros
    // above. The u8 result 0xF0 gets zeros although its top bit is set.
    const struct {
        const char* name;
        const char* library;
        const char* module;
        u64 argument;
        u64 result;
    } cases[] = {
        {"htons", "libkernel", "libkernel", 0x12345678, 0x7856},
        {"TestLowByte", "libSceTest", "libSceTest", 0x1234'5678'9ABC'DEF0, 0xF0},
        {"TestLowShort", "libSceTest", "libSceTest", 0x1234'FFFE, ~u64{1}},
        {"TestLowShort", "libSceTest", "libSceTest", 0xFFFF'7FFF, 0x7FFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 address = entry(c.name, c.library, c.module);
        ASSERT_NE(address, 0u);
        EXPECT_EQ(CallEntry(address, c.argument), c.result);
    }
}

TEST(KernelRegistration, CompanionLibrariesAndSharedBodies) {
    Core::Loader::SymbolsResolver sym;
    Kernel::RegisterLib(&sym);
    const auto find = [&](std::string_view name, std::string_view library) -> u64 {
        const auto* record = sym.FindSymbol(Core::AeroLib::NidOfName(name), library, "libkernel");
        return record ? record->address : 0;
    };
    struct Row {
        const char* name;
        const char* library;
    };
    const Row rows[] = {
        {"sceKernelEnableDmemAliasing", "libkernel_dmem_aliasing2"},
        {"sceKernelAvailableFlexibleMemorySize", "libkernel_avlfmem"},
        {"sceKernelGetFsSandboxRandomWord", "libkernel_psmkit"},
        {"sceKernelGetModuleInfoFromAddr", "libkernel_psmkit"},
        {"sceKernelGetModuleInfo2", "libkernel_module_info"},
        {"sceKernelGetModuleList2", "libkernel_module_info"},
        {"sceKernelIsProspero", "libkernel_cpumode_platform"},
        {"socketpair", "libkernel_ps2emu"},
        {"sceCoredumpRegisterCoredumpHandler", "libSceCoredump"},
        {"inet_pton", "libScePosix"},
        {"sceKernelDebugOutText", "libkernel"},
        {"getargv", "libkernel"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NE(find(row.name, row.library), 0u);
    }
    for (const char* name : {"mmap", "munmap", "mprotect", "mlock", "munlock", "msync", "sysconf",
                             "recv", "getpagesize"}) {
        SCOPED_TRACE(name);
        // Without this check a name missing from both libraries would pass the next one, as 0
        // equals 0.
        EXPECT_NE(find(name, "libkernel"), 0u);
        EXPECT_EQ(find(name, "libkernel"), find(name, "libScePosix"));
    }
    EXPECT_EQ(find("sceKernelMunlock", "libkernel"), find("sceKernelMlock", "libkernel"));
}

TEST(KernelSocketForwarders, NullNetworkRefusesWithOneWarningPerName) {
    Core::Loader::SymbolsResolver sym;
    Kernel::RegisterLib(&sym);
    const auto* recv = sym.FindSymbol(Core::AeroLib::NidOfName("recv"), "libScePosix", "libkernel");
    ASSERT_NE(recv, nullptr);
    const auto guest_recv = reinterpret_cast<s64 (*)(s32, void*, u64, s32)>(recv->address);
    ::Test::LogCapture log;
    char buf[4];
    // Three calls against a count of one show that the warning is not repeated. errno is cleared
    // in each round, so each call has to set 45 itself.
    for (int i = 0; i < 3; ++i) {
        *Kernel::__Error() = 0;
        EXPECT_EQ(guest_recv(3, buf, sizeof(buf), 0), -1);
        EXPECT_EQ(*Kernel::__Error(), 45);
    }
    EXPECT_EQ(log.Count("sys_recvfrom: no network library attached"), 1u);
}

/// utime + stime of a thread of this process, in clock ticks.
u64 ThreadCpuTicks(s32 tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The thread name in field 2 can itself hold spaces and parentheses, so splitting starts after
    // the last ')', and the + 2 skips that and the space behind it.
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    u64 utime = 0;
    u64 stime = 0;
    for (int index = 3; rest >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return utime + stime;
}

TEST(KernelServiceThread, TimersCompleteOnItAndIdleCostsNothing) {
    Kernel::StartKernelServiceThread();
    // The thread publishes its id some time after the start, and 0 means that it is not running
    // yet. The loop waits for 500 sleeps of 2 ms, about one second, before giving up.
    for (int i = 0; i < 500 && Kernel::KernelServiceThreadId() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const s32 service_tid = Kernel::KernelServiceThreadId();
    ASSERT_NE(service_tid, 0);
    ASSERT_NE(service_tid, static_cast<s32>(gettid()));

    boost::asio::steady_timer timer{Kernel::GetKernelIoContext(), std::chrono::milliseconds(20)};
    std::promise<s32> fired;
    // An error is reported as -1, so a cancelled timer cannot pass for one that completed on the
    // service thread.
    timer.async_wait([&](const boost::system::error_code& ec) {
        fired.set_value(ec ? -1 : static_cast<s32>(gettid()));
    });
    // The timer was armed from this thread while the service thread may already be asleep in its
    // wait, so it is woken to take the new timer into account.
    Kernel::WakeKernelServiceThread();
    auto done = fired.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(done.get(), service_tid);

    std::promise<s32> posted;
    Kernel::PostToKernelService([&] { posted.set_value(static_cast<s32>(gettid())); });
    auto ran = posted.get_future();
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ran.get(), service_tid);

    // With nothing armed the thread sleeps in its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The pause above lets the earlier work settle. Equal counts a full second apart then mean
    // that the thread used no measurable processor time, which a busy polling loop would.
    const u64 before = ThreadCpuTicks(service_tid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(ThreadCpuTicks(service_tid), before);
    Kernel::StopKernelServiceThread();
    EXPECT_EQ(Kernel::KernelServiceThreadId(), 0);
}

} // namespace
