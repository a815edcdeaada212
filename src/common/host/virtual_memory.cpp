/*
 * Reserves, maps, protects and releases ranges of host address space through mmap and its
 * relatives, and keeps one memfd that serves as shared backing memory. Reserve first claims a
 * range as inaccessible, the mapping calls then replace parts of it in place, and Unmap turns them
 * back into reservation, so the range is not given up until Release. CreateBacking has to succeed
 * before MapBacking or DecommitBacking, which use its descriptor and base address. Calls that
 * report failure by their result save errno in a per-thread variable that LastError turns into
 * text.
 */
#include "common/host/virtual_memory.h"
#include "common/logging/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Common::Host {

namespace {

// Each bit is translated on its own, so combined values need no cases: ReadWrite (3) gives
// PROT_READ | PROT_WRITE, and None stays PROT_NONE.
int ToProt(PageAccess access) {
    int prot = PROT_NONE;
    if (True(access & PageAccess::Read)) {
        prot |= PROT_READ;
    }
    if (True(access & PageAccess::Write)) {
        prot |= PROT_WRITE;
    }
    if (True(access & PageAccess::Execute)) {
        prot |= PROT_EXEC;
    }
    return prot;
}

void* AsPointer(u64 addr) {
    return reinterpret_cast<void*>(addr);
}

// The errno of the last failed call of this thread, kept so that logging in between does not
// replace it.
thread_local int last_errno = 0;

// Has to run straight after the host call it judges, because another library call in between could
// overwrite errno. Success leaves the older saved error in place.
bool Check(bool ok) {
    if (!ok) {
        last_errno = errno;
    }
    return ok;
}

// One comparison covers failure too: MAP_FAILED is not page aligned, so it cannot equal an address
// that MAP_FIXED accepts.
bool MapExact(u64 addr, u64 size, int prot, int flags, int fd, u64 offset) {
    void* const result = mmap(AsPointer(addr), size, prot, flags, fd, static_cast<off_t>(offset));
    return Check(result == AsPointer(addr));
}

} // namespace

HostVirtualMemory::HostVirtualMemory() = default;

// The two resources are checked separately because CreateBacking can fail after the descriptor
// exists but before the mapping does. Views made by MapBacking are not tracked here.
HostVirtualMemory::~HostVirtualMemory() {
    // Failures here are reported and left behind: the process goes on (or is ending anyway).
    if (backing_base && munmap(backing_base, backing_size) != 0) {
        LOG_CRITICAL(Core, "Failed to unmap backing memory placeholder");
    }
    if (backing_fd >= 0 && close(backing_fd) != 0) {
        LOG_CRITICAL(Core, "Failed to free backing memory file handle");
    }
}

u64 HostVirtualMemory::PageSize() const {
    static const u64 page_size = static_cast<u64>(sysconf(_SC_PAGESIZE));
    return page_size;
}

// Walks the kernel's list, which is sorted by address, with a cursor marking the end of what is
// already accounted for. With low 0x1000, high 0x9000 and one mapping at 0x3000-0x5000, the result
// is {0x1000, size 0x2000} and {0x5000, size 0x4000}. It is only a snapshot: another thread may
// take a range before Reserve is called, which Reserve then reports.
std::vector<FreeRange> HostVirtualMemory::FindFreeRanges(u64 low, u64 high) {
    std::vector<FreeRange> ranges;
    std::ifstream maps("/proc/self/maps");
    u64 cursor = low;
    std::string line;
    const auto add_gap = [&](u64 gap_end) {
        // A mapping may start beyond high, so the gap is clipped to the window.
        const u64 end = std::min(gap_end, high);
        if (end > cursor) {
            ranges.push_back({cursor, end - cursor});
        }
    };
    while (std::getline(maps, line) && cursor < high) {
        u64 start = 0;
        u64 end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2) {
            continue;
        }
        if (end <= cursor) {
            continue;
        }
        if (start > cursor) {
            add_gap(start);
        }
        // A mapping that straddles low moves the cursor to its end without producing a gap.
        cursor = std::max(cursor, end);
    }
    if (cursor < high) {
        add_gap(high);
    }
    return ranges;
}

bool HostVirtualMemory::Reserve(u64 base, u64 size) {
    // MAP_FIXED_NOREPLACE makes the kernel refuse an occupied range, where plain MAP_FIXED would
    // silently replace the mappings in it.
    void* const result =
        mmap(AsPointer(base), size, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (result == MAP_FAILED) {
        last_errno = errno;
        return false;
    }
    if (result != AsPointer(base)) {
        // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint.
        munmap(result, size);
        // The mmap itself succeeded, so errno says nothing useful; EEXIST is what a kernel that
        // knows the flag reports for an occupied range.
        last_errno = EEXIST;
        return false;
    }
    return true;
}

// Leaves a real hole that later mappings of the process may land in, unlike Unmap, which keeps the
// range occupied.
void HostVirtualMemory::Release(u64 base, u64 size) {
    munmap(AsPointer(base), size);
}

// On failure the descriptor, if it was created, stays in backing_fd for the destructor to close;
// backing_base is set only once the mapping exists.
u8* HostVirtualMemory::CreateBacking(u64 size) {
    backing_fd = memfd_create("vantor_backing", MFD_CLOEXEC);
    if (!Check(backing_fd >= 0)) {
        return nullptr;
    }
    // A new memfd has length zero, and touching a mapped page beyond the end of the file raises
    // SIGBUS.
    if (!Check(ftruncate(backing_fd, static_cast<off_t>(size)) == 0)) {
        return nullptr;
    }
    void* const base =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, backing_fd, 0);
    if (!Check(base != MAP_FAILED)) {
        return nullptr;
    }
    backing_base = static_cast<u8*>(base);
    backing_size = size;
    return backing_base;
}

// Punching a hole frees the pages for every shared view at once, and all of them then read zeros.
// PUNCH_HOLE is only accepted together with KEEP_SIZE, so the file length and later offsets stay
// valid.
void HostVirtualMemory::DecommitBacking(u64 offset, u64 size) {
    if (size == 0) {
        return;
    }
    if (fallocate(backing_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(offset), static_cast<off_t>(size)) != 0) {
        // When the hole cannot be punched, the contents are still zeroed, but the memory remains
        // in use.
        std::memset(backing_base + offset, 0, size);
    }
}

// The view is shared, so two addresses mapped to the same offset see each other's writes.
bool HostVirtualMemory::MapBacking(u64 addr, u64 size, u64 offset, PageAccess access) {
    return MapExact(addr, size, ToProt(access), MAP_SHARED | MAP_FIXED, backing_fd, offset);
}

// The descriptor remains the caller's; the mapping holds its own reference to the file and
// outlives a close.
bool HostVirtualMemory::MapFile(u64 addr, u64 size, s32 fd, u64 offset, PageAccess access) {
    return MapExact(addr, size, ToProt(access), MAP_SHARED | MAP_FIXED, fd, offset);
}

bool HostVirtualMemory::MapAnonymous(u64 addr, u64 size, PageAccess access) {
    return MapExact(addr, size, ToProt(access), MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

// Maps inaccessible memory over the range instead of calling munmap, so no unrelated allocation
// can slip into it.
bool HostVirtualMemory::Unmap(u64 addr, u64 size) {
    return MapExact(addr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                    -1, 0);
}

bool HostVirtualMemory::Protect(u64 addr, u64 size, PageAccess access) {
    return Check(mprotect(AsPointer(addr), size, ToProt(access)) == 0);
}

// Repeats because pread may deliver less than asked. With size 100 and 60 bytes left in the file,
// the first pass reads 60, the second reads 0 and the result is 60. After an error dst may already
// hold some bytes, but no count is returned.
std::optional<u64> HostVirtualMemory::ReadFile(s32 fd, void* dst, u64 size, u64 offset) {
    u64 done = 0;
    while (done < size) {
        const ssize_t n =
            pread(fd, static_cast<u8*>(dst) + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            last_errno = errno;
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<u64>(n);
    }
    return done;
}

std::optional<HostFileInfo> HostVirtualMemory::QueryFile(s32 fd) {
    struct stat st {};
    if (!Check(fstat(fd, &st) == 0)) {
        return std::nullopt;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (!Check(flags >= 0)) {
        return std::nullopt;
    }
    // The access mode is a small field, not a set of bits: O_RDONLY is 0, so it has to be masked
    // out and compared.
    const int mode = flags & O_ACCMODE;
    return HostFileInfo{
        .size = static_cast<u64>(st.st_size),
        .readable = mode == O_RDONLY || mode == O_RDWR,
        .writable = mode == O_WRONLY || mode == O_RDWR,
    };
}

// Uses the saved value rather than errno, which may have changed since. Release and
// DecommitBacking do not record their failures here.
std::string HostVirtualMemory::LastError() const {
    return std::error_code(last_errno, std::generic_category()).message();
}

std::string ReadHostMappings() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str();
}

} // namespace Common::Host
