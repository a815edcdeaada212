#pragma once

// Host pages for hostile-pointer tests: a writable page, an inaccessible one, a read-only one
// and another inaccessible one. The inaccessible pages stand for unmapped memory (the host
// refuses both alike); they stay reserved so that no other allocation of the test lands there.
// A call handed one of these pointers must fail with the console's error, never fault.

#include "common/types.h"
#include <cstddef>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>

namespace Test {

/// The three bad pointers a call that copies a record of some size must refuse.
enum class BadPointer {
    Unmapped, ///< the first byte of a page with nothing behind it
    CutShort, ///< a record whose first half is mapped and whose second half is not
    ReadOnly, ///< a readable, not writable page (refused for outputs only)
};

inline const char* BadPointerName(BadPointer kind) {
    switch (kind) {
    case BadPointer::Unmapped:
        return "unmapped";
    case BadPointer::CutShort:
        return "cut short";
    case BadPointer::ReadOnly:
        return "read-only";
    }
    return "?";
}

/// The bad pointers a call must refuse for one record: every kind for an output, all but the
/// read-only page for an input. Each runs under a trace naming the record and the kind.
template <typename Check>
void ForEachBadPointer(const char* record, bool output, Check check) {
    for (const BadPointer kind :
         {BadPointer::Unmapped, BadPointer::CutShort, BadPointer::ReadOnly}) {
        if (kind == BadPointer::ReadOnly && !output) {
            continue;
        }
        SCOPED_TRACE(std::string{record} + ", " + BadPointerName(kind));
        check(kind);
    }
}

class BadPages {
public:
    static constexpr std::size_t Page = 4096;

    BadPages() {
        void* mapping = mmap(nullptr, 4 * Page, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) {
            ADD_FAILURE() << "mmap failed";
            return;
        }
        base = static_cast<u8*>(mapping);
        mprotect(base + Page, Page, PROT_NONE);
        mprotect(base + 2 * Page, Page, PROT_READ);
        mprotect(base + 3 * Page, Page, PROT_NONE);
    }
    ~BadPages() {
        if (base != nullptr) {
            munmap(base, 4 * Page);
        }
    }
    BadPages(const BadPages&) = delete;
    BadPages& operator=(const BadPages&) = delete;

    /// A pointer of the kind for a record of size bytes (size at least 2).
    void* Get(BadPointer kind, std::size_t size) const {
        switch (kind) {
        case BadPointer::Unmapped:
            return base + Page;
        case BadPointer::CutShort:
            return base + Page - size / 2;
        case BadPointer::ReadOnly:
            return base + 2 * Page;
        }
        return nullptr;
    }

private:
    u8* base = nullptr;
};

} // namespace Test
