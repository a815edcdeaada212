#pragma once

// A stand-in for the game's loaded executable: an anonymous mapping as large as the real
// image (untouched pages cost nothing) with 8 MiB of executable trampoline space right behind
// it, registered so that the hooks' AllocTrampolineSpace finds it. Tests place the code bytes
// a hook was made for at their offsets, install, and look at what changed.

#include "common/types.h"
#include "core/game_hooks/hook_frame.h"
#include <span>
#include <vector>

namespace Test {

class SyntheticImage {
public:
    /// Covers every offset the game hooks read.
    static constexpr u64 DefaultSize = 0x7F78BE8;
    static constexpr u64 SpaceSize = 0x800000;

    explicit SyntheticImage(u64 size = DefaultSize);
    ~SyntheticImage();
    SyntheticImage(const SyntheticImage&) = delete;
    SyntheticImage& operator=(const SyntheticImage&) = delete;

    u8* Base() const { return base; }
    u64 Size() const { return size; }
    u8* At(u64 offset) const { return base + offset; }
    /// The trampoline space behind the image.
    u8* Space() const { return base + mapped_image; }

    void Write(u64 offset, std::span<const u8> bytes);
    /// Places every range of the hook's expected code.
    void Place(const Core::GameHooks::HookCode& code);
    /// Writes an indirect jump to target at the offset (6 bytes and the 8-byte address),
    /// which changes no register: the way back from the game's bytes to a test harness.
    void PlaceJump(u64 offset, const void* target);
    /// Takes all that is left of the trampoline space.
    void ExhaustSpace();

    /// Copies of the pages holding the hook's ranges, for comparing after an install.
    std::vector<u8> CopyPages(const Core::GameHooks::HookCode& code) const;

private:
    u8* base = nullptr;
    u64 size = 0;
    u64 mapped_image = 0;
};

} // namespace Test
