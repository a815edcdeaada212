// Asynchronous I/O done synchronously: a submit call transfers its requests at once and keeps
// only their states, which the poll, wait, cancel and delete calls report. The state table and
// the id counter are atomics: submissions on several threads never share an id, and a wait
// sees a state written by another thread. Ids outside the table get EINVAL.

#include "core/libraries/kernel/aio.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/file_internal.h"
#include "core/libraries/kernel/file_system.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/libs.h"
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace Libraries::Kernel {

namespace {

constexpr s32 AioModeAny = 2;
constexpr u32 PollStepUs = 10;

std::array<std::atomic<s32>, AioRequestSlots> states{};
std::atomic<s32> next_id{1};

s32 TakeId() {
    s32 id = next_id.load(std::memory_order_relaxed);
    s32 following;
    do {
        following = (id + 1) % AioRequestSlots;
        if (following == 0) {
            following = 1;
        }
    } while (!next_id.compare_exchange_weak(id, following, std::memory_order_relaxed));
    return id;
}

bool ValidId(s32 id) {
    return id >= 0 && id < AioRequestSlots;
}

// The status of a single-id call's arguments: a null output pointer, then an id outside the
// table.
s32 CheckOne(s32 id, const void* out) {
    if (out == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ValidId(id) ? ORBIS_OK : ORBIS_KERNEL_ERROR_EINVAL;
}

/// The status of a plural call's id list: EFAULT for one that cannot be read, EINVAL for an
/// id outside the table. The ids are the game's: each is read through the guest copy.
s32 CheckIds(const OrbisKernelAioSubmitId* ids, s32 num) {
    // The whole list must be readable before any id is judged, as a copy-in finds it.
    bool valid = true;
    for (s32 i = 0; i < num; ++i) {
        OrbisKernelAioSubmitId id = 0;
        if (!Core::ReadGuestRecord(ids + i, id)) {
            return ORBIS_KERNEL_ERROR_EFAULT;
        }
        valid = valid && ValidId(id);
    }
    return valid ? ORBIS_OK : ORBIS_KERNEL_ERROR_EINVAL;
}

/// Writes a state or result word for the game; ORBIS_OK, or EFAULT when it cannot be written.
s32 WriteWord(s32* out, s32 value) {
    return Core::WriteGuestRecord(out, value) ? ORBIS_OK : ORBIS_KERNEL_ERROR_EFAULT;
}

std::atomic<s32>& StateOf(s32 id) {
    return states[static_cast<std::size_t>(id)];
}

void SetState(s32 id, AioState state) {
    StateOf(id).store(static_cast<s32>(state), std::memory_order_release);
}

s32 GetState(s32 id) {
    return StateOf(id).load(std::memory_order_acquire);
}

// Carries out one request (copied in) and fills its result record; returns its final state.
// A result record the game cannot take is not written; the transfer stands.
AioState Transfer(const OrbisKernelAioRWRequest& request, bool is_write) {
    const OrbisKernelIovec element{request.buf, request.nbyte};
    s64 result = is_write ? pwritev(request.fd, &element, 1, request.offset)
                          : preadv(request.fd, &element, 1, request.offset);
    if (result < 0) {
        result = FileDetail::ToStatus(result, is_write ? "sceKernelPwrite" : "sceKernelPreadv");
    }
    const AioState state = result < 0 ? AioState::Aborted : AioState::Completed;
    if (request.result &&
        !Core::WriteGuestRecord(request.result,
                                OrbisKernelAioResult{result, static_cast<u32>(state)})) {
        LOG_ERROR(Kernel, "An asynchronous request's result record cannot be written");
    }
    return state;
}

// One 10 µs poll step (the host sleep cannot be interrupted here).
void PollSleep() {
    std::this_thread::sleep_for(std::chrono::microseconds(PollStepUs));
}

s32 Submit(OrbisKernelAioRWRequest* req, s32 size, OrbisKernelAioSubmitId* id, bool is_write) {
    if (req == nullptr || id == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    const s32 request_id = TakeId();
    if (!is_write) {
        SetState(request_id, AioState::Processing);
    }
    s32 status = ORBIS_OK;
    for (s32 i = 0; i < size; ++i) {
        OrbisKernelAioRWRequest request{};
        if (!Core::ReadGuestRecord(req + i, request)) {
            // The requests before it were carried out; the id reports them.
            status = ORBIS_KERNEL_ERROR_EFAULT;
            break;
        }
        if (is_write) {
            SetState(request_id, AioState::Processing);
            SetState(request_id, Transfer(request, true));
        } else {
            Transfer(request, false);
        }
    }
    if (!is_write) {
        // The read form reports its id completed even when requests failed.
        SetState(request_id, AioState::Completed);
    }
    if (WriteWord(id, request_id) != ORBIS_OK) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return status;
}

s32 SubmitMultiple(OrbisKernelAioRWRequest* req, s32 size, OrbisKernelAioSubmitId* ids,
                   bool is_write) {
    if (req == nullptr || ids == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    for (s32 i = 0; i < size; ++i) {
        OrbisKernelAioRWRequest request{};
        if (!Core::ReadGuestRecord(req + i, request)) {
            return ORBIS_KERNEL_ERROR_EFAULT;
        }
        const s32 request_id = TakeId();
        SetState(request_id, AioState::Processing);
        SetState(request_id, Transfer(request, is_write));
        if (WriteWord(ids + i, request_id) != ORBIS_OK) {
            return ORBIS_KERNEL_ERROR_EFAULT;
        }
    }
    return ORBIS_OK;
}

enum class WaitResult { Done, TimedOut, NoTimePointer };

/// The wait's time limit, read once from the game's word: null when it gave none or the word
/// cannot be read (both answer EFAULT once a wait is needed).
std::optional<u32> ReadTimeLimit(const u32* usec) {
    u32 limit = 0;
    if (usec == nullptr || !Core::ReadGuestRecord(usec, limit)) {
        return std::nullopt;
    }
    return limit;
}

// Waits while the id is processing; elapsed counts the nominal 10 µs polls of the whole call.
WaitResult WaitOne(s32 id, const std::optional<u32>& usec, u32& elapsed) {
    while (GetState(id) == static_cast<s32>(AioState::Processing)) {
        if (!usec) {
            return WaitResult::NoTimePointer;
        }
        PollSleep();
        elapsed += PollStepUs;
        if (*usec != 0 && elapsed > *usec) {
            return WaitResult::TimedOut;
        }
    }
    return WaitResult::Done;
}

s32 AioStub() {
    LOG_ERROR(Kernel, "(STUBBED) called");
    return ORBIS_OK;
}

s32 sceKernelAioInitializeImpl() {
    return ORBIS_OK;
}

s32 sceKernelAioInitializeParam() {
    return AioStub();
}

s32 sceKernelAioSetParam() {
    return AioStub();
}

} // namespace

void ResetAio() {
    for (auto& state : states) {
        state.store(0, std::memory_order_relaxed);
    }
    next_id.store(1);
}

// The plural poll, cancel and delete forms: the single form for each id, after every id and
// pointer has been checked (a bad one changes nothing).
static s32 EachId(const OrbisKernelAioSubmitId* ids, s32 num, s32* out,
                  s32 (*single)(OrbisKernelAioSubmitId, s32*)) {
    if (out == nullptr || (num > 0 && ids == nullptr)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (const s32 status = CheckIds(ids, num); status != ORBIS_OK) {
        return status;
    }
    for (s32 i = 0; i < num; ++i) {
        OrbisKernelAioSubmitId id = 0;
        if (!Core::ReadGuestRecord(ids + i, id)) {
            return ORBIS_KERNEL_ERROR_EFAULT;
        }
        if (const s32 status = single(id, &out[i]); status != ORBIS_OK) {
            return status;
        }
    }
    return ORBIS_OK;
}

s32 sceKernelAioSubmitReadCommands(OrbisKernelAioRWRequest* req, s32 size, s32,
                                   OrbisKernelAioSubmitId* id) {
    return Submit(req, size, id, false);
}

s32 sceKernelAioSubmitReadCommandsMultiple(OrbisKernelAioRWRequest* req, s32 size, s32,
                                           OrbisKernelAioSubmitId* id) {
    return SubmitMultiple(req, size, id, false);
}

s32 sceKernelAioSubmitWriteCommands(OrbisKernelAioRWRequest* req, s32 size, s32,
                                    OrbisKernelAioSubmitId* id) {
    return Submit(req, size, id, true);
}

s32 sceKernelAioSubmitWriteCommandsMultiple(OrbisKernelAioRWRequest* req, s32 size, s32,
                                            OrbisKernelAioSubmitId* id) {
    return SubmitMultiple(req, size, id, true);
}

s32 sceKernelAioPollRequest(OrbisKernelAioSubmitId id, s32* state) {
    if (const s32 status = CheckOne(id, state); status != ORBIS_OK) {
        return status;
    }
    return WriteWord(state, GetState(id));
}

s32 sceKernelAioPollRequests(const OrbisKernelAioSubmitId* id, s32 num, s32* state) {
    return EachId(id, num, state, &sceKernelAioPollRequest);
}

s32 sceKernelAioCancelRequest(OrbisKernelAioSubmitId id, s32* state) {
    if (const s32 status = CheckOne(id, state); status != ORBIS_OK) {
        return status;
    }
    if (id == 0) {
        return WriteWord(state, static_cast<s32>(AioState::Processing));
    }
    SetState(id, AioState::Aborted);
    return WriteWord(state, static_cast<s32>(AioState::Aborted));
}

s32 sceKernelAioCancelRequests(const OrbisKernelAioSubmitId* id, s32 num, s32* state) {
    return EachId(id, num, state, &sceKernelAioCancelRequest);
}

s32 sceKernelAioDeleteRequest(OrbisKernelAioSubmitId id, s32* ret) {
    if (const s32 status = CheckOne(id, ret); status != ORBIS_OK) {
        return status;
    }
    SetState(id, AioState::Aborted);
    return WriteWord(ret, 0);
}

s32 sceKernelAioDeleteRequests(const OrbisKernelAioSubmitId* id, s32 num, s32* ret) {
    return EachId(id, num, ret, &sceKernelAioDeleteRequest);
}

s32 sceKernelAioWaitRequest(OrbisKernelAioSubmitId id, s32* state, const u32* usec) {
    if (const s32 status = CheckOne(id, state); status != ORBIS_OK) {
        return status;
    }
    u32 elapsed = 0;
    const WaitResult result = WaitOne(id, ReadTimeLimit(usec), elapsed);
    if (WriteWord(state, GetState(id)) != ORBIS_OK) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    switch (result) {
    case WaitResult::TimedOut:
        return ORBIS_KERNEL_ERROR_ETIMEDOUT;
    case WaitResult::NoTimePointer:
        return ORBIS_KERNEL_ERROR_EFAULT;
    case WaitResult::Done:
        break;
    }
    return ORBIS_OK;
}

s32 sceKernelAioWaitRequests(const OrbisKernelAioSubmitId* id, s32 num, s32* state, s32 mode,
                             const u32* usec) {
    if (state == nullptr || (num > 0 && id == nullptr)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (num <= 0) {
        return ORBIS_OK;
    }
    if (const s32 status = CheckIds(id, num); status != ORBIS_OK) {
        return status;
    }
    const std::optional<u32> limit = ReadTimeLimit(usec);
    u32 elapsed = 0;
    bool timed_out = false;
    bool completed = false;
    for (s32 i = 0; i < num; ++i) {
        OrbisKernelAioSubmitId one = 0;
        if (!Core::ReadGuestRecord(id + i, one) || !ValidId(one)) {
            return ORBIS_KERNEL_ERROR_EFAULT; // changed under the call
        }
        // In "any" mode the waiting stops at the first completed request.
        const bool wait = !timed_out && (mode != AioModeAny || !completed);
        if (wait) {
            const WaitResult result = WaitOne(one, limit, elapsed);
            if (result == WaitResult::NoTimePointer) {
                (void)WriteWord(state + i, GetState(one));
                return ORBIS_KERNEL_ERROR_EFAULT;
            }
            timed_out = result == WaitResult::TimedOut;
        }
        const s32 now = GetState(one);
        if (WriteWord(state + i, now) != ORBIS_OK) {
            return ORBIS_KERNEL_ERROR_EFAULT;
        }
        if (now == static_cast<s32>(AioState::Completed)) {
            completed = true;
        }
    }
    return timed_out ? ORBIS_KERNEL_ERROR_ETIMEDOUT : ORBIS_OK;
}

void RegisterAio(Core::Loader::SymbolsResolver* sym) {
    ResetAio();
    // clang-format off
    static const Export Exports[] = {
        LIB_FUNCTION(sceKernelAioCancelRequest),
        LIB_FUNCTION(sceKernelAioCancelRequests),
        LIB_FUNCTION(sceKernelAioDeleteRequest),
        LIB_FUNCTION(sceKernelAioDeleteRequests),
        LIB_FUNCTION(sceKernelAioInitializeImpl),
        LIB_FUNCTION(sceKernelAioInitializeParam),
        LIB_FUNCTION(sceKernelAioPollRequest),
        LIB_FUNCTION(sceKernelAioPollRequests),
        LIB_FUNCTION(sceKernelAioSetParam),
        LIB_FUNCTION(sceKernelAioSubmitReadCommands),
        LIB_FUNCTION(sceKernelAioSubmitReadCommandsMultiple),
        LIB_FUNCTION(sceKernelAioSubmitWriteCommands),
        LIB_FUNCTION(sceKernelAioSubmitWriteCommandsMultiple),
        LIB_FUNCTION(sceKernelAioWaitRequest),
        LIB_FUNCTION(sceKernelAioWaitRequests),
    };
    // clang-format on
    RegisterExports(sym, Exports, "libkernel", "libkernel");
}

} // namespace Libraries::Kernel
