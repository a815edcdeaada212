/*
 * Each function returns its text as the build's macro gives it, without copying or allocating.
 */
#include "emulator/build_info.h"

namespace Core {

const char* GetBuildBranch() noexcept {
    return VANTOR_BUILD_BRANCH;
}

const char* GetBuildDescription() noexcept {
    return VANTOR_BUILD_DESCRIPTION;
}

const char* GetBuildRemote() noexcept {
    return VANTOR_BUILD_REMOTE;
}

} // namespace Core
