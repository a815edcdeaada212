// PlayGo over the game's chunk file, read once at initialisation. The state and the pointer
// that owns it are guarded by one mutex, so a call racing initialisation or termination on
// another thread sees the state whole or not at all. Guest arrays are copied in before the
// lock is taken and results copied out after it is released.

#include "core/libraries/playgo/playgo.h"

#include <atomic>
#include <chrono>
#include <algorithm>
#include <memory>
#include <optional>
#include <mutex>
#include <vector>
#include "common/logging/log.h"
#include "core/file_format/playgo_file.h"
#include "core/file_sys/mount_table.h"
#include "core/guest_copy.h"
#include "core/libraries/libs.h"
#include "core/libraries/system/systemservice.h"

namespace Libraries::PlayGo {

namespace {

constexpr const char* ChunkFilePath = "/app0/sce_sys/playgo-chunk.dat";
/// A chunk file larger than this is not read (65535 chunks with their tables fit many times).
constexpr u64 MaxChunkFileSize = 64ull << 20;
/// The most chunk ids a call copies in; the chunk list holds at most 65535.
constexpr u32 MaxEntries = 65536;

std::mutex g_mutex;
/// The owner of the state; itself never destroyed, since game threads may call to the end.
std::unique_ptr<PlaygoFile>& g_state = *new std::unique_ptr<PlaygoFile>;

// The steady clock cannot run backwards or jump with the wall clock, so the difference taken in
// scePlayGoGetInstallSpeed measures real waiting time.
s64 HostSteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Atomic because the setter swaps it without g_mutex. The install speed calls run it while holding
// g_mutex and speed_lock, so a replacement clock must not call back into PlayGo functions that
// lock.
std::atomic<SteadyClockMs> g_clock{&HostSteadyMs};

/// The game's chunk ids, or nothing when the array cannot be read.
std::optional<std::vector<u16>> CopyIds(const u16* ids, u32 entries) {
    // The cap bounds the allocation whatever count the game passes: 0xFFFFFFFF entries still
    // allocate only 65536 ids, 128 KiB.
    std::vector<u16> out(std::min(entries, MaxEntries));
    if (!Core::CopyFromGuest(out.data(), ids, out.size() * sizeof(u16))) {
        return std::nullopt;
    }
    return out;
}

/// The argument checks the calls share, in the order the game sees their errors: the handle,
/// the pointers (`pointers_set` is false when one is null), then the entry count.
s32 CheckArgs(u32 handle, bool pointers_set, u32 entries = 1) {
    // The first failing check wins, so a wrong handle together with a null pointer reports
    // BAD_HANDLE. Calls without an array leave `entries` at its default of 1, which always passes
    // the size check.
    if (handle != PlaygoHandle) {
        return ORBIS_PLAYGO_ERROR_BAD_HANDLE;
    }
    if (!pointers_set) {
        return ORBIS_PLAYGO_ERROR_BAD_POINTER;
    }
    return entries == 0 ? ORBIS_PLAYGO_ERROR_BAD_SIZE : 0;
}

/// Whether PlayGo is initialised, for the calls that read nothing of its state.
s32 CheckInitialized() {
    // The lock ends with the return, so the answer is a snapshot: another thread may terminate
    // PlayGo right after. Calls that go on to use the state must test g_state under their own lock
    // instead.
    std::scoped_lock lock{g_mutex};
    return g_state ? 0 : ORBIS_PLAYGO_ERROR_NOT_INITIALIZED;
}

// T is deduced from both arguments and must agree, which is why callers spell out literals such as
// s64{0} and u32{0}.
template <typename T>
s32 WriteOut(T* out, const T& value) {
    return Core::WriteGuestRecord(out, value) ? 0 : ORBIS_PLAYGO_ERROR_BAD_POINTER;
}

} // namespace

void SetSteadyClockForTests(SteadyClockMs clock) {
    g_clock.store(clock != nullptr ? clock : &HostSteadyMs);
}

u64 LanguageMask(s32 language) {
    // A negative language turns into a large unsigned value, so the one comparison below rejects
    // it too.
    const u32 l = static_cast<u32>(language);
    if (l >= 48) {
        return 0;
    }
    // The subtraction wraps for l above 31, and the modulo brings it back into range. Language 1
    // gives bit 30, 0x40000000; language 33 wraps to bit 30 again; language 47 gives bit 16.
    const s32 bit = static_cast<s32>(u32{1} << ((31 - l) % 32));
    // Widening through s64 copies bit 31 upwards, so languages 0 and 32 yield 0xFFFFFFFF80000000
    // while the others keep their upper half zero.
    return static_cast<u64>(static_cast<s64>(bit));
}

s32 scePlayGoInitialize(const OrbisPlayGoInitParams* params) {
    OrbisPlayGoInitParams record{};
    // The record is copied once and only the copy is used afterwards, so the game changing it
    // meanwhile cannot alter values already checked.
    const bool readable = params != nullptr && Core::ReadGuestRecord(params, record);
    LOG_INFO(Lib_PlayGo, "called, bufSize = {}", readable ? record.buf_size : 0);
    if (!readable || record.buf_addr == 0) {
        return ORBIS_PLAYGO_ERROR_BAD_POINTER;
    }
    // The game's buffer is only checked for a nonzero address and a minimum size; nothing is
    // stored in it, as the state lives in host memory.
    if (record.buf_size < MinBufferSize) {
        return ORBIS_PLAYGO_ERROR_BAD_SIZE;
    }
    auto state = std::make_unique<PlaygoFile>();
    {
        // This early test spares a repeated call the file read. The lock is dropped again before
        // the read, so other PlayGo calls do not wait for disk access.
        std::scoped_lock lock{g_mutex};
        if (g_state) {
            return ORBIS_PLAYGO_ERROR_ALREADY_INITIALIZED;
        }
    }
    // A missing or unparsable file is only logged, and initialisation still succeeds. Later calls
    // ask HasChunkFile and choose their own answer.
    if (const auto bytes = Core::FileSys::GetMountTable().ReadFile(ChunkFilePath, MaxChunkFileSize)) {
        if (!state->Load(*bytes)) {
            LOG_WARNING(Lib_PlayGo, "Could not parse PlayGo file");
        }
    } else {
        LOG_WARNING(Lib_PlayGo, "Could not open PlayGo file");
    }
    // The call's result is not looked at; if it leaves the variable untouched, the mask is that of
    // language 0.
    s32 language = 0;
    Libraries::SystemService::sceSystemServiceParamGetInt(1, &language);
    state->language_mask = LanguageMask(language);
    std::scoped_lock lock{g_mutex};
    // Two threads can both pass the early test, so it is repeated under the lock that publishes
    // the state. The loser's own state is freed on return and the winner's stays in place.
    if (g_state) {
        return ORBIS_PLAYGO_ERROR_ALREADY_INITIALIZED; // initialised meanwhile
    }
    g_state = std::move(state);
    return 0;
}

s32 scePlayGoTerminate() {
    LOG_INFO(Lib_PlayGo, "called");
    // Declared before the lock, so it is destroyed after the lock is released: the state is
    // unpublished under the mutex but freed outside it.
    std::unique_ptr<PlaygoFile> gone;
    std::scoped_lock lock{g_mutex};
    if (!g_state) {
        return ORBIS_PLAYGO_ERROR_NOT_INITIALIZED;
    }
    gone = std::move(g_state);
    return 0;
}

s32 scePlayGoOpen(u32* handle, const void* params) {
    LOG_INFO(Lib_PlayGo, "called");
    if (handle == nullptr) {
        return ORBIS_PLAYGO_ERROR_BAD_POINTER;
    }
    // The parameter pointer is accepted only when null.
    if (params != nullptr) {
        return ORBIS_PLAYGO_ERROR_BAD_VALUE;
    }
    {
        std::scoped_lock lock{g_mutex};
        if (!g_state) {
            return ORBIS_PLAYGO_ERROR_NOT_INITIALIZED;
        }
        if (!g_state->HasChunkFile()) {
            return ORBIS_PLAYGO_ERROR_NOT_SUPPORT_PLAYGO;
        }
    }
    return WriteOut(handle, PlaygoHandle);
}

// Closing changes nothing: opens are not counted, and the one fixed handle stays valid for later
// calls.
s32 scePlayGoClose(u32 handle) {
    LOG_INFO(Lib_PlayGo, "called");
    if (const s32 refused = CheckArgs(handle, true)) {
        return refused;
    }
    return CheckInitialized();
}

s32 scePlayGoGetChunkId(u32 handle, u16* ids, u32 entries, u32* count) {
    LOG_DEBUG(Lib_PlayGo, "called");
    // The entry count is left out here because a null `ids` with zero entries is a legal way to
    // ask for the number of chunks.
    if (const s32 refused = CheckArgs(handle, count != nullptr)) {
        return refused;
    }
    if (ids != nullptr && entries == 0) {
        return ORBIS_PLAYGO_ERROR_BAD_SIZE;
    }
    u32 chunks = 0;
    {
        std::scoped_lock lock{g_mutex};
        if (!g_state) {
            return ORBIS_PLAYGO_ERROR_NOT_INITIALIZED;
        }
        chunks = g_state->HasChunkFile() ? static_cast<u32>(g_state->GetChunks().size()) : 0;
    }
    if (ids == nullptr || chunks == 0) {
        return WriteOut(count, chunks);
    }
    // Ids are simply the indices into the chunk list. With 3 chunks, room for 10 yields 0, 1, 2
    // and a count of 3; room for 2 yields 0, 1 and a count of 2.
    const u32 written = std::min(entries, chunks);
    std::vector<u16> out(written);
    for (u32 i = 0; i < written; ++i) {
        out[i] = static_cast<u16>(i);
    }
    if (!Core::CopyToGuest(ids, out.data(), out.size() * sizeof(u16))) {
        return ORBIS_PLAYGO_ERROR_BAD_POINTER;
    }
    return WriteOut(count, written);
}

s32 scePlayGoGetEta(u32 handle, const u16* ids, u32 entries, s64* eta) {
    LOG_DEBUG(Lib_PlayGo, "called");
    if (const s32 refused = CheckArgs(handle, ids != nullptr && eta != nullptr, entries)) {
        return refused;
    }
    return WriteOut(eta, s64{0});
}

s32 scePlayGoGetInstallSpeed(u32 handle, u32* speed) {
    LOG_INFO(Lib_PlayGo, "called");
    if (const s32 refused = CheckArgs(handle, speed != nullptr)) {
        return refused;
    }
    u32 value = 0;
    {
        std::scoped_lock lock{g_mutex};
        if (!g_state) {
            return ORBIS_PLAYGO_ERROR_NOT_INITIALIZED;
        }
        // speed_lock is taken inside g_mutex, as in scePlayGoSetInstallSpeed; reversing the order
        // in one place could deadlock the two.
        std::scoped_lock speed_lock{g_state->speed_lock};
        value = g_state->install_speed;
        // A suspended install resumes by itself after 30 s.
        if (value == 0 && g_clock.load()() - g_state->speed_set_time_ms > 30000) {
            // The resumed speed is stored, so later reads no longer depend on the clock. A speed
            // of 0 set at 1000 ms still reads 0 at 31000 and becomes 1 from 31001.
            g_state->install_speed = value = 1;
        }
    }
    return WriteOut(speed, value);
}

s32 scePlayGoGetLanguageMask(u32 handle, u64* mask) {
    LOG_INFO(Lib_PlayGo, "called");
    if (const s32 refused = CheckArgs(handle, mask != nullptr)) {
        return refused;
    }
    u64 value = 0;
    {
        std::scoped_lock lock{g_mutex};
        if (!g_state) {
            return ORBIS_PLAYGO_ERROR_NOT_INITIALIZED;
        }
        value = g_state->language_mask;
    }
    return WriteOut(mask, value);
}

s32 scePlayGoGetLocus(u32 handle, const u16* ids, u32 entries, u8* loci) {
    if (const s32 refused = CheckArgs(handle, ids != nullptr && loci != nullptr, entries)) {
        return refused;
    }
    const auto list = CopyIds(ids, entries);
    if (!list) {
        return ORBIS_PLAYGO_ERROR_BAD_POINTER;
    }
    // Reading the first id is valid because CheckArgs has already refused zero entries.
    LOG_DEBUG(Lib_PlayGo, "called handle = {}, chunkIds = {}, numberOfEntries = {}", handle,
              (*list)[0], entries);
    std::size_t chunks = 0;
    {
        std::scoped_lock lock{g_mutex};
        if (!g_state) {
            return ORBIS_PLAYGO_ERROR_NOT_INITIALIZED;
        }
        if (!g_state->HasChunkFile()) {
            return ORBIS_PLAYGO_ERROR_NOT_SUPPORT_PLAYGO;
        }
        // Only the count is needed, so the loop below can run without the lock.
        chunks = g_state->GetChunks().size();
    }
    std::vector<u8> out;
    s32 result = 0;
    // The first unknown id ends the list with locus 0. With 3 chunks, ids 0, 7, 1 write 3, 0 and
    // leave the third byte untouched; those two are still copied out before BAD_CHUNK_ID is
    // returned.
    for (const u16 id : *list) {
        if (id >= chunks) {
            out.push_back(0);
            result = ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID;
            break;
        }
        out.push_back(3);
    }
    if (!Core::CopyToGuest(loci, out.data(), out.size())) {
        return ORBIS_PLAYGO_ERROR_BAD_POINTER;
    }
    return result;
}

s32 scePlayGoGetProgress(u32 handle, const u16* ids, u32 entries, OrbisPlayGoProgress* progress) {
    LOG_DEBUG(Lib_PlayGo, "called handle = {}, numberOfEntries = {}", handle, entries);
    if (const s32 refused = CheckArgs(handle, ids != nullptr && progress != nullptr, entries)) {
        return refused;
    }
    const auto list = CopyIds(ids, entries);
    if (!list) {
        return ORBIS_PLAYGO_ERROR_BAD_POINTER;
    }
    OrbisPlayGoProgress sum{};
    s32 result = 0;
    {
        std::scoped_lock lock{g_mutex};
        if (!g_state) {
            return ORBIS_PLAYGO_ERROR_NOT_INITIALIZED;
        }
        if (!g_state->HasChunkFile()) {
            return ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID;
        }
        // This reference points into the state, so the whole loop must stay under the lock.
        const auto& chunks = g_state->GetChunks();
        for (const u16 id : *list) {
            if (id >= chunks.size()) {
                result = ORBIS_PLAYGO_ERROR_BAD_CHUNK_ID;
                // One unknown id discards the sum, and the zeroed record is still written along
                // with the error. Otherwise a repeated id counts each time: sizes 100 and 200 with
                // ids 0, 1, 0 total 400.
                sum = {};
                break;
            }
            sum.total_size += chunks[id].total_size;
        }
    }
    sum.progress_size = sum.total_size;
    if (!Core::WriteGuestRecord(progress, sum)) {
        return ORBIS_PLAYGO_ERROR_BAD_POINTER;
    }
    return result;
}

s32 scePlayGoGetToDoList(u32 handle, void* list, u32 entries, u32* count) {
    LOG_INFO(Lib_PlayGo, "called handle = {} numberOfEntries = {}", handle, entries);
    if (const s32 refused = CheckArgs(handle, list != nullptr && count != nullptr, entries)) {
        return refused;
    }
    if (const s32 refused = CheckInitialized()) {
        return refused;
    }
    // Only the count is written; `list` is checked for null and otherwise left alone.
    return WriteOut(count, u32{0});
}

s32 scePlayGoPrefetch(u32 handle, const u16* ids, u32 entries, u8 lowest_locus) {
    LOG_INFO(Lib_PlayGo, "called");
    if (const s32 refused = CheckArgs(handle, ids != nullptr, entries)) {
        return refused;
    }
    if (const s32 refused = CheckInitialized()) {
        return refused;
    }
    // Checked last, so a bad locus is reported only once PlayGo is initialised. An accepted
    // request starts no work.
    if (lowest_locus != 0 && lowest_locus != 2 && lowest_locus != 3) {
        return ORBIS_PLAYGO_ERROR_BAD_LOCUS;
    }
    return 0;
}

s32 scePlayGoSetInstallSpeed(u32 handle, u32 speed) {
    LOG_INFO(Lib_PlayGo, "called");
    if (handle != PlaygoHandle) {
        return ORBIS_PLAYGO_ERROR_BAD_HANDLE;
    }
    std::scoped_lock lock{g_mutex};
    if (!g_state) {
        return ORBIS_PLAYGO_ERROR_NOT_INITIALIZED;
    }
    // The state is tested before the value, so a speed of 5 before initialisation reports
    // NOT_INITIALIZED.
    if (speed > 2) {
        return ORBIS_PLAYGO_ERROR_BAD_VALUE;
    }
    std::scoped_lock speed_lock{g_state->speed_lock};
    g_state->install_speed = speed;
    // Setting 0 again restarts the 30-second wait, since the time is stamped on every successful
    // call.
    g_state->speed_set_time_ms = g_clock.load()();
    return 0;
}

s32 scePlayGoSetLanguageMask(u32 handle, u64 mask) {
    LOG_INFO(Lib_PlayGo, "called");
    if (handle != PlaygoHandle) {
        return ORBIS_PLAYGO_ERROR_BAD_HANDLE;
    }
    std::scoped_lock lock{g_mutex};
    if (!g_state) {
        return ORBIS_PLAYGO_ERROR_NOT_INITIALIZED;
    }
    // Any value is accepted and replaces the mask derived from the system language until PlayGo is
    // initialised anew.
    g_state->language_mask = mask;
    return 0;
}

s32 scePlayGoSetToDoList(u32 handle, const void* list, u32 entries) {
    LOG_INFO(Lib_PlayGo, "called");
    if (const s32 refused = CheckArgs(handle, list != nullptr, entries)) {
        return refused;
    }
    return CheckInitialized();
}

namespace {

s32 sceDbgPlayGoRequestNextChunk() {
    LOG_ERROR(Lib_PlayGo, "(STUBBED)called");
    return 0;
}

s32 sceDbgPlayGoSnapshot() {
    LOG_ERROR(Lib_PlayGo, "(STUBBED)called");
    return 0;
}

} // namespace

// Registration only adds exports; no PlayGo state exists until the game calls scePlayGoInitialize.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // clang-format off
    static const Export Debug[] = {
        LIB_FUNCTION(sceDbgPlayGoRequestNextChunk),
        LIB_FUNCTION(sceDbgPlayGoSnapshot),
    };
    static const Export Exports[] = {
        LIB_FUNCTION(scePlayGoClose),
        LIB_FUNCTION(scePlayGoGetChunkId),
        LIB_FUNCTION(scePlayGoGetEta),
        LIB_FUNCTION(scePlayGoGetInstallSpeed),
        LIB_FUNCTION(scePlayGoGetLanguageMask),
        LIB_FUNCTION(scePlayGoGetLocus),
        LIB_FUNCTION(scePlayGoGetProgress),
        LIB_FUNCTION(scePlayGoGetToDoList),
        LIB_FUNCTION(scePlayGoInitialize),
        LIB_FUNCTION(scePlayGoOpen),
        LIB_FUNCTION(scePlayGoPrefetch),
        LIB_FUNCTION(scePlayGoSetInstallSpeed),
        LIB_FUNCTION(scePlayGoSetLanguageMask),
        LIB_FUNCTION(scePlayGoSetToDoList),
        LIB_FUNCTION(scePlayGoTerminate),
    };
    // clang-format on
    RegisterExports(sym, Debug, "libSceDbgPlayGo", "libScePlayGo");
    RegisterExports(sym, Exports, "libScePlayGo", "libScePlayGo");
}

} // namespace Libraries::PlayGo
