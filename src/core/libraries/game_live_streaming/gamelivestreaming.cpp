// Live streaming: every call is accepted and nothing is broadcast; the status record reads as
// a user who is not broadcasting. The disc map: every question but one is refused.

#include "core/libraries/game_live_streaming/gamelivestreaming.h"

#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/lib_rows.h"

namespace Libraries::GameLiveStreaming {

s32 sceGameLiveStreamingGetCurrentStatus(OrbisGameLiveStreamingStatus* status) {
    // A null status skips both the copy and the error line. A failed write is only logged, and the
    // caller still gets 0.
    if (status != nullptr && !Core::WriteGuestRecord(status, OrbisGameLiveStreamingStatus{})) {
        LOG_ERROR(Lib_GameLiveStreaming, "the status record is not writable");
    }
    LOG_DEBUG(Lib_GameLiveStreaming, "(STUBBED) called userid = {}", 0);
    return 0;
}

// The export list is expanded twice. In this pass the ordinary and repeated rows vanish, and just
// the stub rows produce a placeholder, which the table in RegisterLib can then name.
#define LIB_ROW(...)
#define LIB_AGAIN_ROW(...)
#define LIB_STUB_ROW(name, library) LIB_PLACEHOLDER(Lib_GameLiveStreaming, name)
#include "core/libraries/game_live_streaming/gamelivestreaming_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_AGAIN_ROW
#undef LIB_ROW

// In this second pass all three row kinds expand alike, so stubs are exported next to the real
// functions. The table is static and is built on the first call.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    static const FamilyExport Exports[] = {
#define LIB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_AGAIN_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_STUB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#include "core/libraries/game_live_streaming/gamelivestreaming_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_AGAIN_ROW
#undef LIB_ROW
    };
    RegisterFamily(sym, Exports, "libSceGameLiveStreaming");
}

} // namespace Libraries::GameLiveStreaming

namespace Libraries::DiscMap {

s32 sceDiscMapGetPackageSize() {
    return ORBIS_DISC_MAP_ERROR_NO_BITMAP_INFO;
}

s32 Func_7C980FFB0AA27E7A(u64, u64, u64, s32* a, s32* b, s32* c) {
    // Each pointer is handled by itself: a null or unwritable one does not keep the others from
    // getting their zero, and the result stays 0.
    for (s32* out : {a, b, c}) {
        if (out != nullptr) {
            (void)Core::WriteGuestRecord(out, s32{0});
        }
    }
    return 0;
}

// Three further names lead to sceDiscMapGetPackageSize. It takes no parameters, so whatever their
// callers pass is ignored.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // clang-format off
    static const Export Exports[] = {
        LIB_FUNCTION(sceDiscMapGetPackageSize),
        LIB_NAMED("sceDiscMapIsRequestOnHDD", sceDiscMapGetPackageSize),
        LIB_FUNCTION(Func_7C980FFB0AA27E7A),
        LIB_NAMED("Func_8A828CAEE7EDD5E9", sceDiscMapGetPackageSize),
        LIB_NAMED("Func_E7EBCE96E92F91F8", sceDiscMapGetPackageSize),
    };
    // clang-format on
    RegisterExports(sym, Exports, "libSceDiscMap", "libSceDiscMap");
}

} // namespace Libraries::DiscMap
