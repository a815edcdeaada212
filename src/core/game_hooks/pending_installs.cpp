/*
 * Answers Install with one log line and leaves both arguments unused.
 */
#include "core/game_hooks/pending_installs.h"

#include "common/logging/log.h"

namespace Core::NativeDraws {
void Install(u8*, u64) {
    LOG_DEBUG(Core, "Native draws: not in this build - off");
}
} // namespace Core::NativeDraws
