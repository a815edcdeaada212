#include "core/game_hooks/pending_installs.h"

#include "common/logging/log.h"

namespace Core::CutsceneSkip {
void InstallMovieHook(u8*, u64) {
    LOG_INFO(Core, "Cutscene skip: the movie hook is not in this build - off");
}
} // namespace Core::CutsceneSkip

namespace Core::NativeDraws {
void Install(u8*, u64) {
    LOG_DEBUG(Core, "Native draws: not in this build - off");
}
} // namespace Core::NativeDraws
