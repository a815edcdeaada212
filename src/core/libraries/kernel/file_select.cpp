// select over the guest's descriptor sets. Only sockets can wait: each socket of the sets is
// one entry of a host poll over its host descriptor, mapped back to its own guest descriptor.
// Files, directories, devices and the event objects are ready at once (descriptor 0 is never
// reported readable); when one is, the sockets are only polled, not waited for.

#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/file_internal.h"
#include "core/libraries/kernel/file_system.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/network/socket.h"
#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <vector>

namespace Libraries::Kernel {

using namespace FileDetail;
using namespace Common;
using Core::FileSys::FileType;

namespace {

// The one limit behind every size here: a set is 1024 / 64 = 16 words, or 128 bytes, and the ready
// bitsets hold the same 1024 descriptors, so a descriptor below it fits all of them.
constexpr s32 MaxSelectDescriptors = 1024;
constexpr s32 BitsPerWord = 64;

// A null set reads as empty, so callers need not check for one. Descriptor 70 is bit 6 of word 1.
bool TestBit(const u64* set, s32 d) {
    return set && ((set[d / BitsPerWord] >> (d % BitsPerWord)) & 1) != 0;
}

// Has no null check: posix_select calls it only for a descriptor that TestBit found in the same
// set, which a null set never yields.
void SetBit(u64* set, s32 d) {
    set[d / BitsPerWord] |= u64{1} << (d % BitsPerWord);
}

void ClearSet(u64* set) {
    if (set) {
        std::fill_n(set, MaxSelectDescriptors / BitsPerWord, u64{0});
    }
}

using FdSet = std::array<u64, MaxSelectDescriptors / BitsPerWord>;

// What the guest asked of one socket. Entry i belongs to entry i of the pollfd array, which has
// room only for the host descriptor.
struct PolledSocket {
    s32 fd;
    bool read;
    bool write;
    bool except;
};

// poll's timeout in ms for a guest time value: -1 without one, rounded up to whole ms.
int TimeoutMs(const OrbisKernelTimeval* timeout) {
    if (timeout == nullptr) {
        return -1;
    }
    // 2147482 s. Longer times are cut before the multiplication below, which a huge tv_sec would
    // overflow.
    const s64 max_sec = INT_MAX / 1000 - 1;
    if (timeout->tv_sec >= max_sec) {
        return INT_MAX;
    }
    // Rounding up keeps a short wait from becoming 0, which would not wait at all: 1 us gives 1
    // ms, 1 s and 1500 us give 1002 ms, and a zero time stays 0. The cap on tv_usec keeps the +
    // 999 from overflowing.
    const s64 ms =
        timeout->tv_sec * 1000 + (std::min<s64>(timeout->tv_usec, 1'000'000'000) + 999) / 1000;
    // Still needed below the cut: 2147481 s with tv_usec at its cap comes to 2148481000 ms, more
    // than an int holds.
    return static_cast<int>(std::min<s64>(ms, INT_MAX));
}

} // namespace

s32 posix_select(s32 nfds, u64* guest_readfds, u64* guest_writefds, u64* guest_exceptfds,
                 const OrbisKernelTimeval* guest_timeout) {
    LOG_DEBUG(Kernel_Fs, "nfds = {}, readfds = {}, writefds = {}, exceptfds = {}, timeout = {}",
              nfds, fmt::ptr(guest_readfds), fmt::ptr(guest_writefds),
              fmt::ptr(guest_exceptfds), fmt::ptr(guest_timeout));
    if (nfds < 0) {
        return Fail(CONSOLE_EINVAL);
    }
    // A larger nfds is cut, not refused; this keeps every index into the sets and bitsets in
    // range.
    nfds = std::min(nfds, MaxSelectDescriptors);
    // The sets and the time are copied in first and the sets out at the end: the words of the
    // first nfds descriptors are read, the whole sets written.
    FdSet sets[3]{};
    u64* const guest_sets[3] = {guest_readfds, guest_writefds, guest_exceptfds};
    // Rounded up to whole words: 65 descriptors read 2 words, 16 bytes. Words beyond that stay
    // zero from the initialisation.
    const u64 read_bytes = static_cast<u64>((nfds + BitsPerWord - 1) / BitsPerWord) * 8;
    for (int i = 0; i < 3; ++i) {
        if (guest_sets[i] && !Core::CopyFromGuest(sets[i].data(), guest_sets[i], read_bytes)) {
            return Fail(CONSOLE_EFAULT);
        }
    }
    // An absent guest set stays null here, so TestBit finds nothing in it and ClearSet skips it.
    u64* const readfds = guest_readfds ? sets[0].data() : nullptr;
    u64* const writefds = guest_writefds ? sets[1].data() : nullptr;
    u64* const exceptfds = guest_exceptfds ? sets[2].data() : nullptr;
    OrbisKernelTimeval time_limit{};
    if (guest_timeout && !Core::ReadGuestRecord(guest_timeout, time_limit)) {
        return Fail(CONSOLE_EFAULT);
    }
    const OrbisKernelTimeval* const timeout = guest_timeout ? &time_limit : nullptr;
    // Must come before TimeoutMs: -1 s would become -1000 ms, and poll waits without limit on a
    // negative timeout.
    if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) {
        return Fail(CONSOLE_EINVAL);
    }
    // Runs only on success, so the error returns elsewhere leave the guest's sets as they were.
    // Descriptors from nfds up come back clear.
    const auto copy_out = [&](s32 count) {
        for (int i = 0; i < 3; ++i) {
            if (guest_sets[i] &&
                !Core::CopyToGuest(guest_sets[i], sets[i].data(), sizeof(FdSet))) {
                return Fail(CONSOLE_EFAULT);
            }
        }
        return count;
    };

    std::bitset<MaxSelectDescriptors> read_ready;
    std::bitset<MaxSelectDescriptors> write_ready;
    std::vector<pollfd> host;
    std::vector<PolledSocket> sockets;
    auto& handles = Core::FileSys::GetHandleTable();
    for (s32 d = 0; d < nfds; ++d) {
        const bool r = TestBit(readfds, d);
        const bool w = TestBit(writefds, d);
        const bool x = TestBit(exceptfds, d);
        if (!r && !w && !x) {
            continue;
        }
        const auto file = handles.GetFile(d);
        const FileType type = file ? file->type.load() : FileType::Regular;
        bool usable = file && file->is_opened;
        // rename resets and reopens the backend file under this same mutex, so the pointer is only
        // looked at with the lock held.
        if (usable && type == FileType::Regular) {
            std::scoped_lock lock{file->mutex};
            usable = file->file && file->file->IsOpen();
        }
        if (!usable) {
            LOG_ERROR(Kernel_Fs, "fd {} is null or not opened", d);
            return Fail(CONSOLE_EBADF);
        }
        if (type != FileType::Socket) {
            // A descriptor asked for only in the except set, or descriptor 0 only for reading,
            // records nothing here and so does not cut short the wait for sockets.
            if (r && d != 0) {
                read_ready.set(static_cast<std::size_t>(d));
            }
            if (w) {
                write_ready.set(static_cast<std::size_t>(d));
            }
            continue;
        }
        // A socket with no host descriptor is left out of the poll; its bits come back clear and
        // it adds nothing to the count.
        const auto native = file->socket ? file->socket->Native() : std::nullopt;
        if (!native) {
            LOG_WARNING(Kernel_Fs, "Unsupported fd {}", d);
            continue;
        }
        // POLLERR and POLLHUP are not requested because poll reports them regardless.
        short events = 0;
        events |= r ? POLLIN : 0;
        events |= w ? POLLOUT : 0;
        events |= x ? POLLPRI : 0;
        host.push_back({*native, events, 0});
        sockets.push_back({d, r, w, x});
    }
    const auto in_set = [&](bool PolledSocket::*member) {
        return std::count_if(sockets.begin(), sockets.end(),
                             [&](const PolledSocket& s) { return s.*member; });
    };
    LOG_DEBUG(Kernel_Fs,
              "Before select(): read_host.fd_count = {}, write_host.fd_count = {}, "
              "except_host.fd_count = {}",
              in_set(&PolledSocket::read), in_set(&PolledSocket::write),
              in_set(&PolledSocket::except));
    if (host.empty()) {
        LOG_WARNING(Kernel_Fs, "No sockets in fd_sets, select() will return immediately");
    }

    // Only now may the requests be wiped, since the scan above read them from these same arrays;
    // from here on they hold results.
    ClearSet(readfds);
    ClearSet(writefds);
    ClearSet(exceptfds);

    s32 count = 0;
    if (!host.empty()) {
        const bool others_ready = read_ready.any() || write_ready.any();
        const int wait_ms = others_ready ? 0 : TimeoutMs(timeout);
        int result;
        do {
            result = ::poll(host.data(), host.size(), wait_ms);
        } while (result < 0 && errno == EINTR && wait_ms < 0);
        if (result < 0) {
            // Saved first, as logging may change errno.
            const int host_errno = errno;
            LOG_ERROR(Kernel_Fs, "select() failed with error {}", host_errno);
            return Fail(host_errno == ENOMEM ? CONSOLE_ENOBUFS : HostErrnoToConsole(host_errno));
        }
        // After a timeout every revents is 0 and nothing is set. The count is of bits, not
        // descriptors: a socket both readable and writable adds 2.
        for (std::size_t i = 0; i < host.size(); ++i) {
            const short got = host[i].revents;
            const PolledSocket& socket = sockets[i];
            // A closed or failed peer counts as readable and writable, as select reports it.
            const bool hangup = (got & (POLLHUP | POLLERR)) != 0;
            if (socket.read && ((got & POLLIN) || hangup)) {
                SetBit(readfds, socket.fd);
                ++count;
            }
            // A hangup alone sets just the read bit; writing needs POLLOUT or POLLERR.
            if (socket.write && ((got & POLLOUT) || (got & POLLERR))) {
                SetBit(writefds, socket.fd);
                ++count;
            }
            if (socket.except && (got & POLLPRI)) {
                SetBit(exceptfds, socket.fd);
                ++count;
            }
        }
    }
    // Adds the descriptors that were ready without polling; sockets never enter these bitsets, so
    // no bit is counted twice.
    for (s32 d = 0; d < nfds; ++d) {
        if (read_ready.test(static_cast<std::size_t>(d))) {
            SetBit(readfds, d);
            ++count;
        }
        if (write_ready.test(static_cast<std::size_t>(d))) {
            SetBit(writefds, d);
            ++count;
        }
    }
    return copy_out(count);
}

} // namespace Libraries::Kernel
