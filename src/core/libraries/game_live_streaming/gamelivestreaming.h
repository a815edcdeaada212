#pragma once

// Live streaming and the disc map, answered with fixed results: nothing is ever broadcast, and
// the disc map refuses every question but one.

#include <array>
#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::GameLiveStreaming {

/// A user who is not broadcasting: all zero (the user id among them).
struct OrbisGameLiveStreamingStatus {
    std::array<u8, 72> bytes;
};

/// Writes the all-zero record and answers 0; a null or unwritable record is passed over.
s32 sceGameLiveStreamingGetCurrentStatus(OrbisGameLiveStreamingStatus* status);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::GameLiveStreaming

namespace Libraries::DiscMap {

inline constexpr s32 ORBIS_DISC_MAP_ERROR_NO_BITMAP_INFO = static_cast<s32>(0x81100004);

/// sceDiscMapGetPackageSize, sceDiscMapIsRequestOnHDD and two unnamed NIDs: always refused.
s32 sceDiscMapGetPackageSize();
/// The unnamed NID that answers three zeros through its fourth to sixth arguments (a null one
/// is passed over).
s32 Func_7C980FFB0AA27E7A(u64, u64, u64, s32* a, s32* b, s32* c);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::DiscMap
