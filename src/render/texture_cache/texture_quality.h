#pragma once

// The process-wide texture quality: 0 low, 1 medium, 2 high, 3 epic. The environment gives the
// start value; a request (from the settings window or the test script) is applied once it has
// stood for 600 ms, by the collection.

#include "common/types.h"

namespace Render {

/// The quality the environment asks for, read at the first call and kept: VANTOR_TEXTURE_QUALITY "low", "medium",
/// "epic", any other non-empty text high; unset, VANTOR_LOW_TEXTURES beginning with '1' gives
/// medium, else high.
u8 TextureQualitySetting();

/// The quality in force: the applied one, or the environment's until one is applied.
u8 CurrentTextureQuality();

/// Adopts the pending request (PresenterRequests::texture_quality) once the same request has
/// been seen for more than 599,999,999 ns; true once, when it is applied. `now_ns` is a
/// monotonic clock. Called by the collection only.
bool ApplyRequestedTextureQuality(u64 now_ns);
bool ApplyRequestedTextureQuality();

/// Forgets the applied quality, the pending request's first sighting and the environment's
/// quality read (the next ask reads the switches again). Tests only.
void ResetTextureQualityForTest();

} // namespace Render
