#include "render/vulkan/vk_spirv_validator.h"

#include "common/host/paths.h"
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <spirv-tools/libspirv.hpp>
#include <sys/socket.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

extern char** environ;

namespace Render::Vk {

namespace {

/// The most words a module handed to a helper has (a patch file's or a stored module's 64 MiB).
constexpr u32 MaxWords = 16u << 20;
/// The longest complaint a helper sends back.
constexpr u32 MaxAnswerBytes = 4096;
/// The idle helpers kept for the next modules, at most; more callers at once start more.
constexpr std::size_t MaxIdleHelpers = 4;
/// A helper ends itself when one module takes this long: its caller stopped waiting long ago,
/// and may be gone.
constexpr unsigned HelperAlarmSeconds = 60;

using Clock = std::chrono::steady_clock;

/// Waits until the socket is ready for `events` or the deadline passes.
bool WaitFor(int socket, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd entry{socket, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

enum class Io { Done, TooLate, Broken };

/// Sends the bytes (const ones) or receives them (the others) whole, waiting for the socket
/// until the deadline (a helper waits for its caller without one).
template <typename Byte>
Io Transfer(int socket, std::span<Byte> bytes, Clock::time_point deadline) {
    constexpr bool out = std::is_const_v<Byte>;
    while (!bytes.empty()) {
        ssize_t moved = 0;
        if constexpr (out) {
            moved = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            moved = ::recv(socket, bytes.data(), bytes.size(), MSG_DONTWAIT);
        }
        if (moved > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(moved));
        } else if (moved < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(socket, out ? POLLOUT : POLLIN, deadline)) {
                return Clock::now() >= deadline ? Io::TooLate : Io::Broken;
            }
        } else {
            return Io::Broken; // closed: the other side ended
        }
    }
    return Io::Done;
}

template <typename T>
auto BytesOf(T& value) {
    using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
    return std::span<Byte>{reinterpret_cast<Byte*>(&value), sizeof(value)};
}

std::filesystem::path SpirvCheckProgram() {
    if (const char* named = std::getenv("VANTOR_SPIRV_CHECK_PROGRAM");
        named != nullptr && *named != '\0') {
        return named;
    }
    const std::optional<std::filesystem::path> dir = Common::Host::ExecutableDir();
    return dir ? *dir / SpirvCheckProgramName : std::filesystem::path{};
}

} // namespace

SpirvValidator::SpirvValidator(std::filesystem::path program_, std::chrono::milliseconds budget_,
                               u32 patience_)
    : program{std::move(program_)}, budget{budget_}, patience{patience_} {}

SpirvValidator::~SpirvValidator() {
    for (Helper& helper : idle) {
        End(helper);
    }
}

std::string SpirvValidator::Problem(std::span<const u32> words) {
    if (words.size() > MaxWords) {
        return fmt::format("{} words, more than the validator is given", words.size());
    }
    {
        const std::scoped_lock lock{mutex};
        if (too_late >= patience) {
            return fmt::format("not validated: the validator did not judge {} modules within "
                               "{} ms",
                               too_late, budget.count());
        }
    }
    // An idle helper may have ended since (a signal to the process group): the module goes
    // to a new one then.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Helper helper;
        std::string problem;
        const bool was_idle = Take(helper, problem);
        if (helper.pid < 0) {
            return problem;
        }
        std::string answer;
        switch (Ask(helper, words, answer)) {
        case Exchange::Answered: {
            std::unique_lock lock{mutex};
            if (idle.size() < MaxIdleHelpers) {
                idle.push_back(helper);
            } else {
                lock.unlock();
                End(helper);
            }
            return answer;
        }
        case Exchange::TooLate: {
            End(helper);
            const std::scoped_lock lock{mutex};
            ++too_late;
            return fmt::format("the validator has not judged it within {} ms", budget.count());
        }
        case Exchange::Broken:
            End(helper);
            if (!was_idle) {
                return "the validator ended without judging it";
            }
            break;
        }
    }
    return "the validator ended without judging it";
}

bool SpirvValidator::Take(Helper& helper, std::string& problem) {
    {
        const std::scoped_lock lock{mutex};
        if (!idle.empty()) {
            helper = idle.back();
            idle.pop_back();
            return true;
        }
    }
    Start(helper, problem);
    return false;
}

bool SpirvValidator::Start(Helper& helper, std::string& problem) {
    if (program.empty()) {
        problem = "not validated: the program's folder is not known";
        return false;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        problem = fmt::format("not validated: {}", std::strerror(errno));
        return false;
    }
    // The helper holds nothing of the program's but the socket: none of its files, signal
    // handlers or masks.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (error != 0) {
        ::close(pair[0]);
        problem = fmt::format("not validated: its validator {} cannot be started: {}", path,
                              std::strerror(error));
        return false;
    }
    helper = Helper{pid, pair[0]};
    return true;
}

SpirvValidator::Exchange SpirvValidator::Ask(const Helper& helper, std::span<const u32> words,
                                             std::string& answer) const {
    const Clock::time_point deadline = Clock::now() + budget;
    const auto exchange = [](Io io) {
        return io == Io::TooLate ? Exchange::TooLate : Exchange::Broken;
    };
    const u32 count = static_cast<u32>(words.size());
    const std::span<const char> module{reinterpret_cast<const char*>(words.data()),
                                       words.size_bytes()};
    if (const Io io = Transfer(helper.socket, BytesOf(count), deadline); io != Io::Done) {
        return exchange(io);
    }
    if (const Io io = Transfer(helper.socket, module, deadline); io != Io::Done) {
        return exchange(io);
    }
    u32 length = 0;
    if (const Io io = Transfer(helper.socket, BytesOf(length), deadline); io != Io::Done) {
        return exchange(io);
    }
    if (length > MaxAnswerBytes) {
        return Exchange::Broken;
    }
    answer.resize(length);
    if (const Io io = Transfer(helper.socket, std::span<char>{answer}, deadline);
        io != Io::Done) {
        return exchange(io);
    }
    return Exchange::Answered;
}

void SpirvValidator::End(Helper& helper) {
    ::kill(helper.pid, SIGKILL);
    ::close(helper.socket);
    while (::waitpid(helper.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    helper = Helper{};
}

SpirvValidator& SharedSpirvValidator() {
    // Never destroyed: a thread may still check a module while the process ends, and the
    // helpers end when their socket closes with the process.
    static SpirvValidator* const validator =
        new SpirvValidator{SpirvCheckProgram(), std::chrono::seconds{5}};
    return *validator;
}

int ServeSpirvChecks(int socket) {
    // The validator's memory of one module is kept for the next rather than handed back to
    // the system and faulted in again each time (a module's takes far less than this; a large
    // one's is handed back).
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string problem;
    tools.SetMessageConsumer(
        [&problem](spv_message_level_t, const char*, const spv_position_t& position,
                   const char* message) {
            if (problem.empty()) {
                problem = "word " + std::to_string(position.index) + ": " + message;
            }
        });
    spvtools::ValidatorOptions options;
    options.SetScalarBlockLayout(true);
    constexpr Clock::time_point Never = Clock::time_point::max();
    std::vector<u32> words;
    for (;;) {
        u32 count = 0;
        if (Transfer(socket, BytesOf(count), Never) != Io::Done) {
            return 0; // the caller is done
        }
        if (count > MaxWords) {
            return 1;
        }
        words.resize(count);
        if (Transfer(socket, std::span<char>{reinterpret_cast<char*>(words.data()), count * 4u},
                     Never) != Io::Done) {
            return 1;
        }
        problem.clear();
        ::alarm(HelperAlarmSeconds);
        const bool valid = tools.Validate(words.data(), words.size(), options);
        ::alarm(0);
        if (!valid && problem.empty()) {
            problem = "not valid SPIR-V";
        } else if (valid) {
            problem.clear();
        }
        problem.resize(std::min<std::size_t>(problem.size(), MaxAnswerBytes));
        const u32 length = static_cast<u32>(problem.size());
        if (Transfer(socket, BytesOf(length), Never) != Io::Done ||
            Transfer(socket, std::span<const char>{problem}, Never) != Io::Done) {
            return 1;
        }
    }
}

} // namespace Render::Vk
