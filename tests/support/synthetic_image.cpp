/*
 * Maps an image and its trampoline space as one anonymous block and registers both with the
 * linker's allocator for the object's life. The other methods copy code bytes in at image offsets,
 * use up the space, or read whole pages back. Offsets are the caller's to keep inside the image.
 */
#include "support/synthetic_image.h"

#include "core/linker.h"
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>

namespace Test {

namespace {
constexpr u64 Page = 4096;

u64 PageOf(u64 offset) {
    return offset & ~(Page - 1);
}
} // namespace

SyntheticImage::SyntheticImage(u64 size_) : size{size_} {
    // Rounded up so that the space starts on a page: 0x7F78BE8 becomes 0x7F79000.
    mapped_image = (size + Page - 1) & ~(Page - 1);
    void* memory = mmap(nullptr, mapped_image + SpaceSize, PROT_READ | PROT_WRITE | PROT_EXEC,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::runtime_error("cannot map the synthetic image");
    }
    base = static_cast<u8*>(memory);
    Core::RegisterTrampolineSpace(reinterpret_cast<VAddr>(base), size,
                                  reinterpret_cast<VAddr>(Space()), SpaceSize);
}

SyntheticImage::~SyntheticImage() {
    // Done before the unmapping, so the allocator does not hand out memory that is gone.
    Core::UnregisterTrampolineSpace(reinterpret_cast<VAddr>(base));
    munmap(base, mapped_image + SpaceSize);
}

void SyntheticImage::Write(u64 offset, std::span<const u8> bytes) {
    std::memcpy(base + offset, bytes.data(), bytes.size());
}

void SyntheticImage::Place(const Core::GameHooks::HookCode& code) {
    for (const auto& range : code.ranges) {
        Write(range.offset, range.bytes);
    }
}

void SyntheticImage::PlaceJump(u64 offset, const void* target) {
    // The displacement is zero, so the target is read from the 8 bytes right after these 6.
    const u8 jump[6] = {0xFF, 0x25, 0, 0, 0, 0}; // jmp qword [rip]
    Write(offset, jump);
    const u64 address = reinterpret_cast<uintptr_t>(target);
    std::memcpy(base + offset + 6, &address, sizeof(address));
}

void SyntheticImage::ExhaustSpace() {
    // Halving the piece, from 8 MiB down to 64 bytes, fills what the larger ones left over.
    for (u64 piece = SpaceSize; piece >= 64; piece /= 2) {
        while (Core::AllocTrampolineSpace(reinterpret_cast<VAddr>(base), piece) != nullptr) {
        }
    }
}

std::vector<u8> SyntheticImage::CopyPages(const Core::GameHooks::HookCode& code) const {
    std::vector<u8> copy;
    for (const auto& range : code.ranges) {
        const u64 first = PageOf(range.offset);
        // Taken from the last byte, not the end: 16 bytes at 0x1FF0 give one page, not two.
        const u64 last = PageOf(range.offset + range.bytes.size() - 1);
        copy.insert(copy.end(), base + first, base + last + Page);
    }
    return copy;
}

} // namespace Test
