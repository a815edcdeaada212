#pragma once

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

// Asynchronous file I/O. Every request is carried out inside its submit call through preadv
// or pwritev; a table of 512 request states answers the later poll, wait, cancel and delete
// calls. Ids run from 1 to 511 and then start again at 1.
namespace Libraries::Kernel {

enum class AioState : s32 {
    Unused = 0,
    Processing = 2,
    Completed = 3,
    Aborted = 4, ///< Also a failed or deleted request.
};

inline constexpr s32 AioRequestSlots = 512;

/// One request of a submit call (guest, 40 bytes).
struct OrbisKernelAioRWRequest {
    s64 offset;
    u64 nbyte;
    void* buf;
    struct OrbisKernelAioResult* result;
    s32 fd;
    s32 reserved;
};
static_assert(sizeof(OrbisKernelAioRWRequest) == 40);

/// What a submit call writes back for each request.
struct OrbisKernelAioResult {
    s64 return_value; ///< Byte count, or 0x80020000 + errno sign-extended.
    u32 state;        ///< 3 completed, 4 failed.
};

using OrbisKernelAioSubmitId = s32;

void RegisterAio(Core::Loader::SymbolsResolver* sym);
/// Forgets every request and starts the ids at 1 again (start-up and tests).
void ResetAio();

s32 sceKernelAioSubmitReadCommands(OrbisKernelAioRWRequest* req, s32 size, s32 prio,
                                   OrbisKernelAioSubmitId* id);
s32 sceKernelAioSubmitReadCommandsMultiple(OrbisKernelAioRWRequest* req, s32 size, s32 prio,
                                           OrbisKernelAioSubmitId* id);
s32 sceKernelAioSubmitWriteCommands(OrbisKernelAioRWRequest* req, s32 size, s32 prio,
                                    OrbisKernelAioSubmitId* id);
s32 sceKernelAioSubmitWriteCommandsMultiple(OrbisKernelAioRWRequest* req, s32 size, s32 prio,
                                            OrbisKernelAioSubmitId* id);
s32 sceKernelAioPollRequest(OrbisKernelAioSubmitId id, s32* state);
s32 sceKernelAioPollRequests(const OrbisKernelAioSubmitId* id, s32 num, s32* state);
s32 sceKernelAioCancelRequest(OrbisKernelAioSubmitId id, s32* state);
s32 sceKernelAioCancelRequests(const OrbisKernelAioSubmitId* id, s32 num, s32* state);
s32 sceKernelAioDeleteRequest(OrbisKernelAioSubmitId id, s32* ret);
s32 sceKernelAioDeleteRequests(const OrbisKernelAioSubmitId* id, s32 num, s32* ret);
/// usec: the longest wait in µs (0 waits without limit), counted in 10 µs polls.
s32 sceKernelAioWaitRequest(OrbisKernelAioSubmitId id, s32* state, const u32* usec);
/// mode 2 waits for any request to complete; other modes wait for all.
s32 sceKernelAioWaitRequests(const OrbisKernelAioSubmitId* id, s32 num, s32* state, s32 mode,
                             const u32* usec);

} // namespace Libraries::Kernel
