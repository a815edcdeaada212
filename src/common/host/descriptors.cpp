#include "common/host/descriptors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Common::Host {

namespace {

/// The kernel's largest descriptor table, which bounds what setrlimit accepts.
rlim_t LargestTable() noexcept {
    unsigned long value = 0;
    if (std::FILE* file = std::fopen("/proc/sys/fs/nr_open", "re")) {
        if (std::fscanf(file, "%lu", &value) != 1) {
            value = 0;
        }
        std::fclose(file);
    }
    return value != 0 ? static_cast<rlim_t>(value) : rlim_t{1} << 20;
}

void Fill(const rlimit& limit, DescriptorLimit& out) noexcept {
    const auto clamp = [](rlim_t value) {
        return value == RLIM_INFINITY ? ~u64{0} : static_cast<u64>(value);
    };
    out.soft = clamp(limit.rlim_cur);
    out.hard = clamp(limit.rlim_max);
}

/// The reserve and its lock. Recursive, so that an attempt that itself runs one (a write that
/// reads first) does not wait on its own caller.
std::recursive_mutex reserve_mutex;
int reserve = -1;

int OpenReserve() noexcept {
    return ::open("/", O_PATH | O_CLOEXEC);
}

std::atomic<u64> limit_changes{0};

} // namespace

int KeepDescriptorReserve() noexcept {
    std::scoped_lock lock{reserve_mutex};
    if (reserve < 0) {
        reserve = OpenReserve();
    }
    return reserve < 0 ? errno : 0;
}

int WithDescriptorReserve(const std::function<int()>& attempt) {
    const int error = attempt();
    if (!IsDescriptorShortage(error)) {
        return error;
    }
    std::scoped_lock lock{reserve_mutex};
    if (reserve < 0) {
        // Lost at an earlier retry to another open; with the table full it cannot come back.
        return error;
    }
    ::close(reserve);
    reserve = -1;
    const int retried = attempt();
    // The descriptor the attempt closed is free again, unless another thread took it.
    reserve = OpenReserve();
    return retried;
}

int ReadDescriptorLimit(DescriptorLimit& out) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        out = {};
        return errno;
    }
    Fill(limit, out);
    return 0;
}

int RaiseDescriptorLimit(DescriptorLimit& out) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        out = {};
        return errno;
    }
    int error = 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? LargestTable() : limit.rlim_max;
        if (raised.rlim_cur > limit.rlim_cur) {
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                limit = raised;
                limit_changes.fetch_add(1, std::memory_order_release);
            } else {
                error = errno;
            }
        }
    }
    Fill(limit, out);
    return error;
}

int SetSoftDescriptorLimitForTesting(u64 soft) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return errno;
    }
    limit.rlim_cur = std::min(static_cast<rlim_t>(soft), limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return errno;
    }
    limit_changes.fetch_add(1, std::memory_order_release);
    return 0;
}

u64 DescriptorLimitChanges() noexcept {
    return limit_changes.load(std::memory_order_acquire);
}

bool IsDescriptorShortage(int error) noexcept {
    return error == EMFILE || error == ENFILE;
}

int IsRemovedFolder(int descriptor, bool& removed) noexcept {
    struct stat st {};
    if (::fstat(descriptor, &st) != 0) {
        return errno;
    }
    removed = st.st_nlink == 0;
    return 0;
}

} // namespace Common::Host
