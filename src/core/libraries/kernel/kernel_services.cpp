// Identity and version queries, sysconf, ioctl on device descriptors, the socket forwarders and
// the program arguments. The authentication, application-information, title-workaround,
// registry and core-dump calls only pretend: they fill fixed records and keep the handler
// without ever calling it.

#include "core/libraries/kernel/kernel_services.h"

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/logging/log.h"
#include "core/file_sys/devices/base_device.h"
#include "core/file_sys/handle_table.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/kernel/socket_calls.h"
#include "core/libraries/libs.h"
#include "core/linker.h"
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/random.h>

namespace Libraries::Kernel {

namespace {

// Packed as one byte and two 12-bit groups whose hex digits are read as decimal text:
// sceKernelGetSystemSwVersion prints this value as "14.008.001".
constexpr u32 SystemSwVersion = 0x14008001;
// Shares the upper 20 bits of SystemSwVersion and has the low 12 bits all set, so a version that
// differs from the system's only in its last group still compares as no higher than this. Change
// the two constants together.
constexpr u32 AllowedSdkVersion = 0x14008FFF;
// The guest's number for IPv6 differs from the host's AF_INET6, so a family has to pass through
// HostFamily before it reaches a host call.
constexpr u32 GuestInet6 = 28;
// Highest bit number accepted by sceKernelTitleWorkaroundIsEnabled. As it is below 64, only the
// first flag word of a record is ever read.
constexpr u32 MaxWorkaroundBit = 57;

// The core-dump handler is kept but never called (the console's contract is one registering
// thread, so no lock).
void* g_coredump_handler = nullptr;
void* g_coredump_common = nullptr;

// Maps a guest address family to the host's. Every other family gives -1, which cannot be mistaken
// for a host family, so callers test for a negative result.
s32 HostFamily(s32 family) {
    if (family == 2) {
        return AF_INET;
    }
    if (family == static_cast<s32>(GuestInet6)) {
        return AF_INET6;
    }
    return -1;
}

} // namespace

// Follows the sce* convention of returning the status directly and leaving the guest errno alone.
// A null pointer is EINVAL, while a pointer that cannot be written is EFAULT.
s32 sceKernelGetAllowedSdkVersionOnSystem(u32* ver) {
    if (ver == nullptr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (!Core::WriteGuestRecord(ver, AllowedSdkVersion)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_INFO(Lib_Kernel, "called, returned sw version: {}", AllowedSdkVersion);
    return ORBIS_OK;
}

// A null record counts as success here, unlike in sceKernelGetAllowedSdkVersionOnSystem. The
// answer is built in a local record first, and then only its text and hex fields are copied out.
s32 sceKernelGetSystemSwVersion(OrbisKernelSwVersion* ver) {
    if (ver == nullptr) {
        return ORBIS_OK;
    }
    // The record's own size word is left as the game set it.
    OrbisKernelSwVersion version{};
    // With 0x14008001 the three arguments are 0x14, 0x008 and 0x001, giving "14.008.001". The
    // groups are printed in hex because each digit takes four bits.
    std::snprintf(version.text, sizeof(version.text), "%2x.%03x.%03x", SystemSwVersion >> 24,
                  (SystemSwVersion >> 12) & 0xFFF, SystemSwVersion & 0xFFF);
    version.hex = SystemSwVersion;
    auto* const record = reinterpret_cast<u8*>(ver);
    // Two separate copies keep the size word out of the write. They run in order, so when the
    // second one fails the text has already reached the guest.
    if (!Core::CopyToGuest(record + offsetof(OrbisKernelSwVersion, text), version.text,
                           sizeof(version.text)) ||
        !Core::CopyToGuest(record + offsetof(OrbisKernelSwVersion, hex), &version.hex,
                           sizeof(version.hex))) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_INFO(Lib_Kernel, "called, returned sw version: {}", version.text);
    return ORBIS_OK;
}

// Uses the POSIX convention, with -1 and the guest errno. The null check comes before the pid
// check, so a null record with an unknown pid reports EPERM and not ESRCH. Pid 0 is accepted as
// well as the game's own id.
s32 get_authinfo(s32 pid, void* info) {
    LOG_WARNING(Lib_Kernel, "(STUBBED) called, pid: {}", pid);
    if (info == nullptr) {
        SetPosixErrno(Common::CONSOLE_EPERM);
        return -1;
    }
    if (pid != 0 && pid != GameProcessId) {
        SetPosixErrno(Common::CONSOLE_ESRCH);
        return -1;
    }
    // The record is all zero except for bit 61 of the 64-bit word at offset 8. In little-endian
    // order that is the value 0x20 in byte 15.
    std::array<u8, 136> bytes{};
    const u64 caps = 1ULL << 61;
    std::memcpy(bytes.data() + 8, &caps, sizeof(caps));
    if (!Core::CopyToGuest(info, bytes.data(), bytes.size())) {
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return -1;
    }
    return 0;
}

// Only the game's own id is accepted; pid 0, which get_authinfo takes, gives EPERM here. The pid
// is checked first, so a null record succeeds only with the right pid.
s32 sceKernelGetAppInfo(s32 pid, void* info) {
    LOG_WARNING(Lib_Kernel, "(STUBBED) called, pid: {}", pid);
    if (pid != GameProcessId) {
        return ErrnoToStatus(Common::CONSOLE_EPERM);
    }
    if (info == nullptr) {
        return ORBIS_OK;
    }
    std::array<u8, 72> bytes{};
    const std::string& serial = Common::ElfInfo::Instance().game_serial;
    // At most 10 bytes of the serial go to offsets 16 to 25. A shorter serial is padded by the
    // zeros already in the array, and byte 26 stays zero, so even a cut serial ends in a null.
    std::memcpy(bytes.data() + 16, serial.data(), std::min<std::size_t>(serial.size(), 10));
    const u32 one = 1;
    std::memcpy(bytes.data() + 44, &one, sizeof(one));
    return Core::CopyToGuest(info, bytes.data(), bytes.size()) ? ORBIS_OK
                                                               : ORBIS_KERNEL_ERROR_EFAULT;
}

// Reads one flag bit from a guest record and writes it to result as 0 or 1. Null pointers are
// refused before the bit number is looked at, and result is left unwritten on each error path.
s32 sceKernelTitleWorkaroundIsEnabled(const void* record, u32 bit, s32* result) {
    LOG_ERROR(Lib_Kernel, "(STUBBED) called, bit {:#x}", bit);
    if (record == nullptr || result == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (bit > MaxWorkaroundBit) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    u64 word = 0;
    // The flag words start 8 bytes into the record. Bit 57 gives 57 / 64 = 0, so the word at
    // offset 8 is read and shifted right by 57. The copy must succeed before the second operand
    // uses the word.
    if (!Core::CopyFromGuest(&word, static_cast<const u8*>(record) + 8 + 8 * (bit / 64),
                             sizeof(word)) ||
        !Core::WriteGuestRecord(result, static_cast<s32>((word >> (bit % 64)) & 1))) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ORBIS_OK;
}

// Both 0 and -1 are taken to mean the game's process, whose type is 0. Any other pid gives ESRCH.
s32 sceKernelGetProcessType(s32 pid) {
    LOG_DEBUG(Lib_Kernel, "called, pid: {}", pid);
    if (pid == 0 || pid == -1 || pid == GameProcessId) {
        return 0;
    }
    return ORBIS_KERNEL_ERROR_ESRCH;
}

// Only descriptors backed by a device object are served: an unknown descriptor sets EBADF, and any
// other kind of file sets ENOTTY. The variable arguments are not read here but handed to the
// device, which alone knows what a request expects.
s32 posix_ioctl(s32 fd, u64 request, ...) {
    const auto file = Core::FileSys::GetHandleTable().GetFile(fd);
    if (!file) {
        LOG_INFO(Lib_Kernel, "ioctl: fd = {:X} cmd = {:X} file == nullptr", fd, request);
        SetPosixErrno(Common::CONSOLE_EBADF);
        return -1;
    }
    const auto device = file->type == Core::FileSys::FileType::Device ? file->device : nullptr;
    if (!device) {
        LOG_WARNING(Lib_Kernel, "ioctl: fd = {:X} cmd = {:X} file->type != Device", fd, request);
        SetPosixErrno(Common::CONSOLE_ENOTTY);
        return -1;
    }
    std::va_list args;
    va_start(args, request);
    // The device receives a pointer to the list and takes its arguments from it, so va_end has to
    // wait until the call has returned.
    const s64 result = device->ioctl(request, &args);
    va_end(args);
    // Devices report failure as a negative sce* status. For example 0x80020016 becomes guest errno
    // 0x16 (22) and a result of -1.
    if (result < 0) {
        return StatusToPosixResult(static_cast<s32>(result));
    }
    return static_cast<s32>(result);
}

// The word is the same on every call and in every run. The pointer refers to a string literal, so
// it stays valid and must not be freed or written.
const char* sceKernelGetFsSandboxRandomWord() {
    return "sys";
}

s32 sceKernelUuidCreate(void* uuid) {
    if (uuid == nullptr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // The bytes are drawn and adjusted in a local buffer, so the guest never sees a half-made
    // identifier. A short or failed draw returns before the copy.
    u8 bytes[16];
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // Version 4 (random), variant 1.
    bytes[6] = static_cast<u8>((bytes[6] & 0x0F) | 0x40);
    // Only the top two bits of byte 8 are fixed, to binary 10, while byte 6 loses its whole upper
    // half. A random 0xE7 becomes 0x47 in byte 6 and 0xA7 in byte 8.
    bytes[8] = static_cast<u8>((bytes[8] & 0x3F) | 0x80);
    return Core::CopyToGuest(uuid, bytes, sizeof(bytes)) ? ORBIS_OK : ORBIS_KERNEL_ERROR_EFAULT;
}

// Guest code built with stack protection calls this when its saved copy no longer matches
// __stack_chk_guard. The caller's frame is already damaged by then, so there is nothing sound to
// return to and the failure is reported as fatal.
void __stack_chk_fail() {
    Common::UnreachableMsg(__FILE__, __LINE__, "stack_chk_fail", "Unreachable code!\n");
}

// The guest's page is 16 KiB whatever the host uses. posix_sysconf gives the same 0x4000 for keys
// 30 and 47.
s32 posix_getpagesize() {
    return 0x4000;
}

// Reports success without touching buf, so a caller that reads a value back finds whatever it had
// put there.
s32 __sys_regmgr_call(u32 op, u32 key, void* buf, u64 len) {
    LOG_ERROR(Lib_Kernel, "(STUBBED) called, op: {:#x}, key: {}, len: {}", op, key, len);
    return 0;
}

// Answers come from a fixed table, because the keys are the guest's numbers and would mean
// something else to the host's sysconf. The guest errno is not changed on any path, not even where
// the result is -1.
s64 posix_sysconf(s32 key) {
    // clang-format off
    switch (key) {
    case 0:
        return 0x20000;
    case 1:
        return 0x588BC000;
    case 2:
        return 100;
    case 3:
        return 32;
    case 4:
        return 0x644;
    case 5: case 10: case 13: case 14: case 23: case 24: case 27: case 34: case 35: case 87:
    case 88: case 92: case 95:
        // By the POSIX convention, -1 with errno unchanged means that the option is not supported
        // or that the limit is indefinite, so it is not an error.
        return -1;
    case 6:
        return 6;
    case 7: case 8: case 83: case 84: case 91: case 93: case 94:
        return 1;
    case 9: case 11: case 12: case 15: case 16: case 17: case 18: case 19: case 20: case 21:
    case 22: case 29:
        // The value POSIX.1-2008 assigns to the options it supports.
        return 200809;
    case 25:
        return 0;
    case 26: case 33:
        return 0x7FFFFFFF;
    case 28:
        return 0x8000;
    case 30: case 47:
        return 0x4000;
    case 31:
        return 30;
    case 32:
        return 256;
    case 36: case 38:
        return 99;
    case 37:
        return 2048;
    case 39:
        return 1000;
    case 40:
        return 2;
    case 85:
        return 0x48000;
    case 86:
        return 457913894907351;
    case 89: case 90:
        return 700;
    default:
        // An unknown key returns 0, not -1, so only the log line tells it apart from key 25, whose
        // real answer is 0.
        LOG_ERROR(Lib_Kernel, "unhandled {}", key);
        return 0;
    }
    // clang-format on
}

// The socket forwarders add nothing: arguments pass in order, results come back unchanged.
namespace {

s32 posix_connect(s32 s, const void* addr, u32 addrlen) {
    return GetSocketCalls().sys_connect(s, addr, addrlen);
}
s32 __sys_socketex(const char* name, s32 family, s32 type, s32 protocol) {
    return GetSocketCalls().sys_socketex(name, family, type, protocol);
}
s32 posix_bind(s32 s, const void* addr, u32 addrlen) {
    return GetSocketCalls().sys_bind(s, addr, addrlen);
}
s32 posix_getsockopt(s32 s, s32 level, s32 optname, void* optval, u32* optlen) {
    return GetSocketCalls().sys_getsockopt(s, level, optname, optval, optlen);
}
s32 posix_setsockopt(s32 s, s32 level, s32 optname, const void* optval, u32 optlen) {
    return GetSocketCalls().sys_setsockopt(s, level, optname, optval, optlen);
}
s32 posix_listen(s32 s, s32 backlog) {
    return GetSocketCalls().sys_listen(s, backlog);
}
s32 posix_accept(s32 s, void* addr, u32* addrlen) {
    return GetSocketCalls().sys_accept(s, addr, addrlen);
}
s32 posix_shutdown(s32 s, s32 how) {
    return GetSocketCalls().sys_shutdown(s, how);
}
s32 posix_socket(s32 family, s32 type, s32 protocol) {
    // Shares one entry with __sys_socketex; a plain socket is simply one without a name.
    return GetSocketCalls().sys_socketex(nullptr, family, type, protocol);
}
s32 posix_socketpair(s32 domain, s32 type, s32 protocol, s32* sv) {
    return GetSocketCalls().sys_socketpair(domain, type, protocol, sv);
}
s64 posix_send(s32 s, const void* buf, u64 len, s32 flags) {
    // send is sendto with no destination address, so both go through a single entry in the table.
    return GetSocketCalls().sys_sendto(s, buf, len, flags, nullptr, 0);
}
s64 posix_sendto(s32 s, const void* buf, u64 len, s32 flags, const void* addr, u32 addrlen) {
    return GetSocketCalls().sys_sendto(s, buf, len, flags, addr, addrlen);
}
s64 posix_recv(s32 s, void* buf, u64 len, s32 flags) {
    // The two null pointers mean that the caller does not ask for the sender's address.
    return GetSocketCalls().sys_recvfrom(s, buf, len, flags, nullptr, nullptr);
}
s64 posix_recvfrom(s32 s, void* buf, u64 len, s32 flags, void* addr, u32* addrlen) {
    return GetSocketCalls().sys_recvfrom(s, buf, len, flags, addr, addrlen);
}
s64 posix_recvmsg(s32 s, void* msg, s32 flags) {
    return GetSocketCalls().sys_recvmsg(s, msg, flags);
}
s32 posix_getpeername(s32 s, void* addr, u32* addrlen) {
    return GetSocketCalls().sys_getpeername(s, addr, addrlen);
}
s32 posix_getsockname(s32 s, void* addr, u32* addrlen) {
    return GetSocketCalls().sys_getsockname(s, addr, addrlen);
}
s64 posix_sendmsg(s32 s, const void* msg, s32 flags) {
    return GetSocketCalls().sys_sendmsg(s, msg, flags);
}

} // namespace

// The swap is unconditional, which is right because guest and host are both little-endian:
// 0x01020304 becomes 0x04030201.
u32 posix_htonl(u32 value) {
    return __builtin_bswap32(value);
}

// Port 80, 0x0050, becomes 0x5000.
u16 posix_htons(u16 value) {
    return __builtin_bswap16(value);
}

s32 posix_inet_pton(s32 family, const char* src, void* dst) {
    return GetSocketCalls().inet_pton(family, src, dst);
}

const char* posix_inet_ntop(s32 family, const void* src, char* dst, u32 size) {
    return GetSocketCalls().inet_ntop(family, src, dst, size);
}

// Returns 1 for a parsed address, 0 for text that is not an address, and -1 with the guest errno
// for a bad family or destination. The host parser works on local copies, so guest memory is
// reached only through the checked copy calls.
s32 KernelInetPton(s32 family, const char* src, void* dst) {
    const s32 host_family = HostFamily(family);
    if (host_family < 0) {
        SetPosixErrno(Common::CONSOLE_EAFNOSUPPORT);
        return -1;
    }
    if (dst == nullptr) {
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return -1;
    }
    // Longer than any address text of either family: not an address.
    const auto text = Core::CopyGuestString(src, INET6_ADDRSTRLEN);
    if (!text.Ok()) {
        return 0;
    }
    u8 address[16]{};
    const int parsed = inet_pton(host_family, text.text.c_str(), address);
    // Four bytes are written for IPv4 and all sixteen for IPv6, so an IPv4 caller's 4-byte buffer
    // is not overrun. When parsing fails the destination keeps its old contents.
    if (parsed == 1 &&
        !Core::CopyToGuest(dst, address, host_family == AF_INET ? 4 : sizeof(address))) {
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return -1;
    }
    return parsed;
}

// The reverse of KernelInetPton. It returns the guest's own dst on success, and null with the
// guest errno set on failure.
const char* KernelInetNtop(s32 family, const void* src, char* dst, u32 size) {
    const s32 host_family = HostFamily(family);
    if (host_family < 0) {
        SetPosixErrno(Common::CONSOLE_EAFNOSUPPORT);
        return nullptr;
    }
    if (src == nullptr || dst == nullptr) {
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return nullptr;
    }
    u8 address[16]{};
    // The family decides how much is read, so an IPv4 address needs only four readable bytes at
    // src.
    if (!Core::CopyFromGuest(address, src, host_family == AF_INET ? 4 : sizeof(address))) {
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return nullptr;
    }
    char text[INET6_ADDRSTRLEN]{};
    if (inet_ntop(host_family, address, text, std::min<u32>(size, sizeof(text))) == nullptr) {
        SetPosixErrno(NativeToPosixErrno(errno));
        return nullptr;
    }
    // Only the text and its null are copied, not size bytes, so the rest of the guest's buffer is
    // left as it was.
    if (!Core::CopyToGuest(dst, text, std::strlen(text) + 1)) {
        SetPosixErrno(Common::CONSOLE_EFAULT);
        return nullptr;
    }
    return dst;
}

s32 sceKernelGetGPI() {
    LOG_DEBUG(Kernel, "called");
    return 0;
}

s32 sceKernelSetGPO() {
    LOG_DEBUG(Kernel, "called");
    return 0;
}

s32 getargc() {
    return Core::Linker::Instance()->GetArgc();
}

const char* const* getargv() {
    return Core::Linker::Instance()->GetArgv();
}

// A non-null g_coredump_handler doubles as the "registered" mark, which is why a null handler has
// to be refused. That mark is checked first, so a second registration returns 0x81180002 even if
// its arguments are bad too. The stack size must be below 0x20000000 (512 MiB).
s32 sceCoredumpRegisterCoredumpHandler(void* handler, u64 stack_size, void* common) {
    LOG_WARNING(Lib_Kernel, "(STUBBED) called, handler = {}, stack_size = {:#x}, common = {}",
                handler, stack_size, common);
    if (g_coredump_handler != nullptr) {
        LOG_ERROR(Lib_Kernel, "Coredump handler is already registered");
        return static_cast<s32>(0x81180002);
    }
    if (handler == nullptr || stack_size >= 0x20000000) {
        LOG_ERROR(Lib_Kernel, "Invalid coredump handler parameters");
        return static_cast<s32>(0x81180000);
    }
    g_coredump_handler = handler;
    g_coredump_common = common;
    return ORBIS_OK;
}

// Clearing the handler is what allows a later registration to succeed. Calling this with nothing
// registered returns 0x81180001.
s32 sceCoredumpUnregisterCoredumpHandler() {
    LOG_INFO(Lib_Kernel, "called");
    if (g_coredump_handler == nullptr) {
        LOG_ERROR(Lib_Kernel, "No coredump handler to unregister");
        return static_cast<s32>(0x81180001);
    }
    g_coredump_handler = nullptr;
    g_coredump_common = nullptr;
    return ORBIS_OK;
}

void RegisterCoredump(Core::Loader::SymbolsResolver* sym) {
    s32 sdk = 0;
    // The game's SDK version must be readable by the time this runs. Its value makes no difference
    // to what is registered.
    ASSERT_MSG(GetCompiledSdkVersion(&sdk) == ORBIS_OK, "Failed to retrieve SDK version");
    static const Export Coredump[] = {
        LIB_FUNCTION(sceCoredumpRegisterCoredumpHandler),
        LIB_FUNCTION(sceCoredumpUnregisterCoredumpHandler),
    };
    RegisterExports(sym, Coredump, "libSceCoredump", "libkernel");
}

// The tables are split by the set of libraries that export each name, so a function's table
// decides where the guest can resolve it. Moving an entry changes which imports are satisfied.
void RegisterKernelServices(Core::Loader::SymbolsResolver* sym) {
    // clang-format off
    static const Export Kernel[] = {
        LIB_FUNCTION(sceKernelGetAllowedSdkVersionOnSystem),
        LIB_FUNCTION(sceKernelGetSystemSwVersion),
        LIB_FUNCTION(get_authinfo),
        LIB_FUNCTION(sceKernelGetAppInfo),
        LIB_FUNCTION(sceKernelTitleWorkaroundIsEnabled),
        LIB_FUNCTION(sceKernelGetProcessType),
        LIB_NAMED("ioctl",  posix_ioctl),
        LIB_NAMED("_ioctl", posix_ioctl),
        LIB_FUNCTION(sceKernelGetFsSandboxRandomWord),
        LIB_FUNCTION(sceKernelUuidCreate),
        LIB_FUNCTION(__stack_chk_fail),
        LIB_FUNCTION(__sys_regmgr_call),
        LIB_FUNCTION(__sys_socketex),
        LIB_NAMED("socketpair", posix_socketpair),
        LIB_NAMED("htonl", posix_htonl),
        LIB_NAMED("htons", posix_htons),
        LIB_FUNCTION(sceKernelGetGPI),
        LIB_FUNCTION(sceKernelSetGPO),
        LIB_FUNCTION(getargc),
        LIB_FUNCTION(getargv),
    };
    // This table is registered twice, once for each of libkernel and libScePosix, so an import
    // from either library reaches the same function.
    static const Export Both[] = {
        LIB_NAMED("getpagesize", posix_getpagesize),
        LIB_NAMED("sysconf",     posix_sysconf),
        LIB_NAMED("connect",     posix_connect),
        LIB_NAMED("bind",        posix_bind),
        LIB_NAMED("getsockopt",  posix_getsockopt),
        LIB_NAMED("setsockopt",  posix_setsockopt),
        LIB_NAMED("listen",      posix_listen),
        LIB_NAMED("accept",      posix_accept),
        LIB_NAMED("shutdown",    posix_shutdown),
        LIB_NAMED("socket",      posix_socket),
        LIB_NAMED("send",        posix_send),
        LIB_NAMED("sendto",      posix_sendto),
        LIB_NAMED("recv",        posix_recv),
        LIB_NAMED("recvfrom",    posix_recvfrom),
    };
    // These names are offered under libScePosix only.
    static const Export Posix[] = {
        LIB_NAMED("recvmsg",     posix_recvmsg),
        LIB_NAMED("getpeername", posix_getpeername),
        LIB_NAMED("getsockname", posix_getsockname),
        LIB_NAMED("inet_ntop",   posix_inet_ntop),
        LIB_NAMED("inet_pton",   posix_inet_pton),
        LIB_NAMED("sendmsg",     posix_sendmsg),
    };
    static const Export Psmkit[] = {
        LIB_FUNCTION(sceKernelGetFsSandboxRandomWord),
    };
    // socketpair is listed in the libkernel table as well, and both entries lead to the same
    // forwarder.
    static const Export Ps2emu[] = {
        LIB_NAMED("socketpair", posix_socketpair),
    };
    // clang-format on
    RegisterExports(sym, Kernel, "libkernel", "libkernel");
    RegisterExports(sym, Both, "libkernel", "libkernel");
    // The library name varies from call to call while the module name stays "libkernel", since one
    // module provides all of these libraries.
    RegisterExports(sym, Both, "libScePosix", "libkernel");
    RegisterExports(sym, Posix, "libScePosix", "libkernel");
    RegisterExports(sym, Psmkit, "libkernel_psmkit", "libkernel");
    RegisterExports(sym, Ps2emu, "libkernel_ps2emu", "libkernel");
}

} // namespace Libraries::Kernel
