#pragma once

// The frame every game hook shares: the check that the loaded game is the one a hook was made
// for (image size, code bytes at fixed offsets), the piece of trampoline space behind the image
// where the hook's cave goes, the cave's code generator over that piece, and the jump written
// over the game's instruction. Each hook's install runs these steps in its own order; the steps
// log nothing, and the two logged forms below (build a cave, patch a site) print a hook's
// messages under its display name. All offsets are relative to the game image's base. Also the
// cave that calls host code at a function's entry and the report thread that several hooks
// keep.

#include "common/types.h"
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <xbyak/xbyak.h>

namespace Core::GameHooks {

/// Bytes of the game's code (or data) that a hook was made for.
struct CodeBytes {
    u64 offset;
    std::span<const u8> bytes;
};

/// What a hook needs of the image: the size it must reach and the bytes it must find.
struct HookCode {
    const char* name;   ///< the feature's display name ("Mouse aim")
    u64 min_image_size; ///< the image must be at least this large
    std::span<const CodeBytes> ranges;
};

/// True when every range lies inside the image and equals the game's bytes.
bool CodeMatches(const u8* base, u64 image_size, std::span<const CodeBytes> ranges);

/// A piece of the trampoline space behind the image that holds the site (64-byte aligned,
/// readable, writable and executable, never given back), or null when there is none.
u8* TakeTrampoline(const u8* site, u64 size);

/// A zeroed read-write block of host memory that lives to the end of the process, or null.
u8* AllocHostBlock(u64 size);

enum class PatchResult {
    Ok,
    OutOfRange,    ///< the cave is more than a signed 32-bit displacement away
    ProtectFailed, ///< the site's pages could not be made writable; nothing written
};

/// The displacement of a near jump at site to target, when it fits in 32 bits.
bool JumpDisplacement(const u8* site, const void* target, s32& displacement);

/// Overwrites the site with a near jump to the cave (E9 and its displacement) followed by the
/// fill, so the patch is 5 + fill.size() bytes; the pages keep their access and the instruction
/// cache sees the new bytes.
PatchResult PatchJump(u8* site, const void* cave, std::span<const u8> fill);

/// Replaces the 8-byte pointer at slot (read-only data keeps its access).
bool WritePointer(u8* slot, const void* value);

/// The run of mapped pages with one access around an address, as the host reports it.
struct MemoryRegion {
    uintptr_t start = 0;
    uintptr_t end = 0;
    bool readable = false;
    bool writable = false;
};
/// False when nothing is mapped at the address.
bool QueryRegion(const void* address, MemoryRegion& region);

/// Base of the caves' code generators: emits into a fixed piece of memory that is never grown
/// or moved, so absolute jumps and calls are encoded for where the code runs.
class CaveGenerator : public Xbyak::CodeGenerator {
public:
    CaveGenerator(u8* memory, std::size_t capacity) : Xbyak::CodeGenerator(capacity, memory) {}

    /// A near jump (E9 with a 32-bit displacement) to an absolute address.
    void JumpTo(const void* target) { jmp(target, T_NEAR); }

    /// The game's function prologue that entry hooks replace: push rbp; mov rbp, rsp; push r15.
    void FramePrologue();

    /// xmm0 to xmm7 (the vector arguments) to the 128 bytes at rsp, and back.
    void SaveVectorArguments();
    void RestoreVectorArguments();
};

/// At the entry of a game function that begins with push rbp; mov rbp, rsp; push r15 (the six
/// bytes the jump replaces): calls host (System V) with the function's own argument registers,
/// the third replaced by the call's return address when asked, keeping every register the
/// function may take from its caller (rdi, rsi, rdx, rcx, r8, r9, rax, r10, r11, xmm0 to xmm7),
/// then runs the prologue and jumps to resume, the site + 6. Overwrites the flags only.
class PrologueCallCave : public CaveGenerator {
public:
    enum class Third { Argument, ReturnAddress };
    PrologueCallCave(u8* memory, std::size_t capacity, const void* host, const u8* resume,
                     Third third);
};

/// Builds a cave with its generator's constructor; returns 0, or the generator's error code
/// when the code does not fit or an operand cannot be encoded (the piece stays taken).
template <typename Cave, typename... Args>
int GenerateCave(std::size_t& size, Args&&... args) {
    try {
        Cave cave(std::forward<Args>(args)...);
        cave.ready();
        size = cave.getSize();
        return 0;
    } catch (const Xbyak::Error& error) {
        return static_cast<int>(error) != 0 ? static_cast<int>(error) : -1;
    }
}

/// The warnings of BuildCave under a hook's display name (the first returns null).
u8* LogMissingSpace(const char* name);
void LogCaveError(const char* name, int error);

/// Takes the piece of trampoline space at the site and builds the cave in it. On failure logs
/// (warning) "{name}: no trampoline space" or "{name}: cave generation failed ({})" and
/// returns null.
template <typename Cave, typename... Args>
u8* BuildCave(const char* name, u8* site, u64 piece_size, Args&&... args) {
    u8* const piece = TakeTrampoline(site, piece_size);
    if (piece == nullptr) {
        return LogMissingSpace(name);
    }
    std::size_t size = 0;
    if (const int error = GenerateCave<Cave>(size, piece, piece_size, std::forward<Args>(args)...)) {
        LogCaveError(name, error);
        return nullptr;
    }
    return piece;
}

/// PatchJump, logging (warning) "{name}: cave out of jump range" or "{name}: VirtualProtect
/// failed" when it fails; true when the jump is in.
bool PatchJumpLogged(const char* name, u8* site, const void* cave, std::span<const u8> fill);

/// A hook's report thread: runs the report every period until it is asked to stop, which
/// wakes it at once. Its owner starts it once; stopping (or the owner's end) joins it.
class ReportThread {
public:
    void Start(void (*report)(), std::chrono::seconds period = std::chrono::seconds(10));
    /// Asks the thread to stop and joins it (nothing when it does not run).
    void Stop();

private:
    std::mutex mutex;
    std::condition_variable_any wake;
    std::jthread thread; // last: joined before the mutex and the condition go
};

/// The no-operation fills the hooks write after their jump.
inline constexpr u8 Nop1[] = {0x90};
inline constexpr u8 Nop2[] = {0x66, 0x90};
inline constexpr u8 Nop3[] = {0x90, 0x90, 0x90};
inline constexpr u8 Nop4[] = {0x0F, 0x1F, 0x40, 0x00};
inline constexpr u8 Nop15[] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                               0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};

} // namespace Core::GameHooks
