#pragma once

#include "common/types.h"
#include <span>
#include <vector>

namespace Core {

/// Set to 1 by the start-up when red-zone patching is asked for. Fault handling here runs on
/// per-thread alternate signal stacks, which never touch the guest's red zone, so guest code
/// needs no change for it; the loader and the patcher only note the request.
extern u32 g_red_zone_patching;

/// What one call of PatchGuestCode changed.
struct CodePatchStats {
    u64 instructions = 0; ///< instructions decoded
    u64 undecodable = 0;  ///< bytes skipped because no instruction starts there
    u32 fs_to_gs = 0;     ///< fs-segment memory operands moved to gs
    u32 syscalls = 0;     ///< raw system calls replaced by a trap
};

/// Prepares freshly mapped guest code, still writable, before it is protected and run:
///  - every fs-segment memory operand becomes a gs one (prefix 0x64 -> 0x65, same length):
///    the host's C library owns fs, the guest's thread control block is the gs base;
///  - every `syscall` becomes `ud2` of the same length. The illegal-instruction handler this
///    installs sends a call the kernel answers (SetRawSyscallAnswer) to that answer and refuses
///    every other with ENOSYS in the console's convention (rax = 78, carry set), resuming after
///    it, so a console system call number never reaches the host kernel.
/// Decoding is a linear sweep with Zydis over the whole range; only decoded instructions are
/// changed. Use the form with hints for segments that also hold read-only data.
CodePatchStats PatchGuestCode(VAddr start, u64 size);

/// What the loader knows of where code lies in an executable segment.
struct CodeHints {
    VAddr eh_frame_hdr = 0;          ///< the EH frame header inside the segment, 0 when none
    std::vector<VAddr> entry_points; ///< entry, DT_INIT, DT_FINI, exported functions...
};

/// The same rewrites, kept to the segment's code: the stretch from the first to the last
/// function of the unwind table, grown to everything the entry points and the direct branches
/// and calls lead to (start-up code and library code built without unwind information), is
/// swept linearly. What lies outside it, such as the linker's tables ahead of the code and the
/// read-only data and unwind tables behind it, stays as it is. Without usable hints this is the
/// plain linear sweep of the whole segment.
CodePatchStats PatchGuestCode(VAddr start, u64 size, const CodeHints& hints);

/// One stretch of a segment, [begin, end) in guest addresses.
struct CodeRange {
    VAddr begin;
    VAddr end;
};

/// The function ranges of an EH frame header and the frame descriptions it indexes, sorted and
/// clipped to the segment. Everything is read from the segment's bytes, with every offset
/// bounds-checked: a malformed table gives an empty result.
std::vector<CodeRange> FindUnwindCodeRanges(std::span<const u8> segment, VAddr segment_address,
                                            VAddr eh_frame_hdr);

/// Whether the address is a system call site that PatchGuestCode replaced.
bool IsPatchedSyscallSite(VAddr address);

/// Raw system calls refused since the start (for tests and reports).
u64 RefusedSyscallCount();

/// The six arguments of a raw system call, in the console kernel's order (rdi, rsi, rdx, r10,
/// r8, r9). They come straight from guest registers: an answer checks every pointer and length.
struct RawSyscallArgs {
    u64 arg[6];
};

/// What the call returns: the result in rax with the carry clear, or, with failed set, the
/// console's error number in rax with the carry set.
struct RawSyscallResult {
    u64 value;
    bool failed;
};

/// Answers one call number on the calling guest thread, as ordinary host code (locks, logging
/// and guest memory access through the checked copies are all allowed). The calling code sees
/// only rax, rcx, r11 and the flags changed, as after the console's own system call.
using RawSyscallAnswer = RawSyscallResult (*)(const RawSyscallArgs& args);

/// Call numbers that can be answered; the others are always refused.
inline constexpr u64 RawSyscallNumbers = 1024;

/// Makes the kernel answer a call number in place of refusing it (null refuses it again). A
/// number past RawSyscallNumbers is ignored.
void SetRawSyscallAnswer(u64 number, RawSyscallAnswer answer);

/// Refusals from one call site after which one log line says that the game keeps retrying.
inline constexpr u64 RefusalRetryBound = 1000;

} // namespace Core
