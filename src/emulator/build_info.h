// Where the program was built from, as the build found it in the source repository (empty
// texts when it was built outside one).
#pragma once

namespace Core {

const char* GetBuildBranch() noexcept;
const char* GetBuildDescription() noexcept;
const char* GetBuildRemote() noexcept;

} // namespace Core
