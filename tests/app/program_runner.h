// Runs the program in a process of its own, as a player starts it, with its own user folder,
// and collects its exit code and output.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace AppTest {

namespace fs = std::filesystem;

struct RunResult {
    int exit_code = -1; ///< -1: killed by a signal or by the time bound
    std::string out;
    std::string err;
    double seconds = 0;
};

/// What a shell command writes to its standard output.
inline std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            out += buffer;
        }
        pclose(pipe);
    }
    return out;
}

inline std::string ReadText(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/// A started program; Finish waits for it. One left running by a failed test is killed.
struct Running {
    pid_t pid = -1;
    fs::path work_dir;
    std::chrono::steady_clock::time_point start;
    mutable bool finished = false;

    Running(pid_t p, fs::path dir, std::chrono::steady_clock::time_point at)
        : pid{p}, work_dir{std::move(dir)}, start{at} {}
    Running(Running&& other) noexcept
        : pid{std::exchange(other.pid, -1)}, work_dir{std::move(other.work_dir)},
          start{other.start}, finished{other.finished} {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
        if (pid > 0 && !finished) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

/// Starts the program with the user folder and the extra environment entries set. Without a
/// display (no DISPLAY, or an empty one) the window uses SDL's dummy driver.
inline Running Launch(const std::vector<std::string>& args, const fs::path& user_dir,
                      const fs::path& work_dir,
                      const std::vector<std::pair<std::string, std::string>>& env = {},
                      const std::string& tag = "") {
    Running run{-1, work_dir, std::chrono::steady_clock::now()};
    const fs::path out_file = work_dir / ("stdout" + tag + ".txt");
    const fs::path err_file = work_dir / ("stderr" + tag + ".txt");
    run.pid = fork();
    if (run.pid == 0) {
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(work_dir.c_str()) != 0) {
            _exit(120);
        }
        setenv("VANTOR_USER_DIR", user_dir.c_str(), 1);
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        if (getenv("DISPLAY") == nullptr || *getenv("DISPLAY") == '\0') {
            setenv("SDL_VIDEODRIVER", "dummy", 1);
        }
        std::vector<char*> argv;
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(121);
    }
    return run;
}

/// Waits for the program to end; one that outlives the bound is killed and fails the test.
inline RunResult Finish(const Running& run, std::chrono::seconds bound = std::chrono::seconds{60},
                        const std::string& tag = "") {
    RunResult result;
    int status = 0;
    while (waitpid(run.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - run.start > bound) {
            kill(run.pid, SIGKILL);
            waitpid(run.pid, &status, 0);
            ADD_FAILURE() << "the program did not end within " << bound.count() << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    run.finished = true;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run.start).count();
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    result.out = ReadText(run.work_dir / ("stdout" + tag + ".txt"));
    result.err = ReadText(run.work_dir / ("stderr" + tag + ".txt"));
    return result;
}

inline RunResult RunProgram(const std::vector<std::string>& args, const fs::path& user_dir,
                            const fs::path& work_dir,
                            std::chrono::seconds bound = std::chrono::seconds{60}) {
    return Finish(Launch(args, user_dir, work_dir), bound);
}

/// A game folder around a test executable, with the archive fixture's param.sfo.
inline void MakeGameFolder(const fs::path& game, const fs::path& elf, const fs::path& sfo) {
    fs::create_directories(game / "sce_sys");
    fs::copy_file(elf, game / "eboot.bin");
    fs::copy_file(sfo, game / "sce_sys" / "param.sfo");
}

} // namespace AppTest
