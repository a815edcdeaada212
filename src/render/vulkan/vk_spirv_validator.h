#pragma once

// The SPIR-V validator, run in helper processes of its own. Its walks of some modules take
// time exponential in their size, and a module from a file may be one of them: a module the
// validator has not judged within its time is not waited for, its helper is ended and the
// module is not used. The caller's thread never waits past that time.

#include "common/types.h"
#include <chrono>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Render::Vk {

/// The helper program's file name: it lies beside the program.
inline constexpr std::string_view SpirvCheckProgramName = "VantorEmberlinSpirvCheck";

class SpirvValidator {
public:
    /// Modules go to helpers running `program`, each judged within `budget`. After `patience`
    /// modules not judged in time no module goes to the validator any more: each is refused
    /// at once, so a file full of them costs at most that many budgets.
    SpirvValidator(std::filesystem::path program, std::chrono::milliseconds budget,
                   u32 patience = 3);
    ~SpirvValidator();

    SpirvValidator(const SpirvValidator&) = delete;
    SpirvValidator& operator=(const SpirvValidator&) = delete;

    /// The validator's first complaint about the words for Vulkan 1.3, scalar block layout
    /// allowed ("" when they are valid); a module it has not judged (in time, or at all: no
    /// helper could be started, or it ended) has a problem that says so. Safe from any thread;
    /// calls from several threads run in helpers of their own.
    [[nodiscard]] std::string Problem(std::span<const u32> words);

private:
    struct Helper {
        pid_t pid = -1;
        int socket = -1;
    };
    enum class Exchange { Answered, TooLate, Broken };

    /// A helper of its own for the caller: an idle one, else one started now.
    bool Take(Helper& helper, std::string& problem);
    bool Start(Helper& helper, std::string& problem);
    Exchange Ask(const Helper& helper, std::span<const u32> words, std::string& answer) const;
    static void End(Helper& helper);

    const std::filesystem::path program;
    const std::chrono::milliseconds budget;
    const u32 patience;
    std::mutex mutex;
    std::vector<Helper> idle; ///< guarded by mutex
    u32 too_late = 0;         ///< guarded by mutex
};

/// The validator of the program's checks: its helper beside the program (or the one
/// VANTOR_SPIRV_CHECK_PROGRAM names), five seconds a module.
[[nodiscard]] SpirvValidator& SharedSpirvValidator();

/// The helper's work: reads modules from `socket` (a word count, then the words) and answers
/// each with the validator's first complaint (its length, then its text; none for a valid
/// module), until the socket closes. Its own alarm ends it should a module take longer than
/// any caller waits and its caller be gone. The exit status of the helper.
int ServeSpirvChecks(int socket);

} // namespace Render::Vk
