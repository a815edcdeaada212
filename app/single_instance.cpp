#include "app/single_instance.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <SDL.h>
#include <fmt/format.h>
#include "common/hash.h"
#include "common/host/file.h"
#include "common/host/file_stream.h"
#include "common/host/futex.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "sdl_window/message_box.h"
#include "sdl_window/sdl_events.h"

namespace App {

namespace {

using Clock = std::chrono::steady_clock;

// How long a running copy may take to answer before it counts as hung, and how long a copy
// that was told to end may take to let the lock go.
constexpr auto AnswerTimeout = std::chrono::milliseconds{3000};
constexpr auto EndTimeout = std::chrono::milliseconds{5000};
constexpr auto RetryPause = std::chrono::milliseconds{50};

bool TryLock(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// What a peer may send: one short request line.
constexpr std::size_t MaxRequest = 16;

/// The socket's abstract name ("@" stands for the leading zero byte): the same for every start
/// on one user folder, whatever the folder's length, and gone with the process that made it.
std::string SocketName(const std::filesystem::path& user_root) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(user_root, ec);
    if (ec) {
        canonical = user_root;
    }
    const std::string text = canonical.string();
    return fmt::format("@VantorEmberlin-{}-{:016x}", ::getuid(),
                       Common::ComputeHash64(text.data(), text.size()));
}

sockaddr_un SocketAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name is at most about 50 bytes: far below the room of sun_path.
    const std::size_t size = std::min(name.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, name.data(), size);
    address.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
    return address;
}

/// Only a process of the same user may ask this copy anything.
bool SameUser(int peer) {
    ucred cred{};
    socklen_t size = sizeof(cred);
    return ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 &&
           cred.uid == ::getuid();
}

/// The held lock's descriptor and the serving socket, -1 while there is none.
std::atomic<int> g_lock_fd{-1};
std::atomic<int> g_listener{-1};
/// Tells the serving thread to end (an eventfd, -1 while nothing serves), and whether it still
/// runs: 1 from its start until it no longer touches the socket.
std::atomic<int> g_stop{-1};
std::atomic<u32> g_serving{0};

/// How long the release waits for the serving thread to leave the socket.
constexpr s64 LeaveTimeoutNs = 2'000'000'000;

/// Waits until `fd` can be read or the stop is told, at most timeout_ms (-1: no limit); true
/// when `fd` can be read and no stop came.
bool WaitReadable(int fd, int stop, int timeout_ms) {
    pollfd watch[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(watch, 2, timeout_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0 && watch[1].revents == 0 && watch[0].revents != 0;
    }
}

/// The running copy's side: answers every request on the socket until the stop is told.
void Serve(int listener, int stop) {
    Common::SetCurrentThreadName("VantorEmberlin:InstanceSocket");
    for (;;) {
        if (!WaitReadable(listener, stop, -1)) {
            break;
        }
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN ||
                errno == EWOULDBLOCK) {
                continue;
            }
            break;
        }
        if (!SameUser(peer)) {
            ::close(peer);
            continue;
        }
        char request[MaxRequest] = {};
        if (WaitReadable(peer, stop, 1000)) {
            const ssize_t got = ::read(peer, request, sizeof(request) - 1);
            request[got > 0 ? got : 0] = '\0';
        }
        const std::string_view text{request};
        if (text.starts_with("raise")) {
            // The window comes forward on its own thread; before it exists there is nothing
            // to raise and the answer alone tells the new start that this copy lives.
            if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
                Frontend::PushUserEvent(Frontend::WindowUserEvent::RaiseWindow);
            }
        }
        if (text.starts_with("raise") || text.starts_with("ping")) {
            const char answer[] = "ok\n";
            // A peer that left early costs a failed send, never the process.
            [[maybe_unused]] const ssize_t sent =
                ::send(peer, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
        }
        ::close(peer);
    }
    // From here on the thread touches neither the socket nor the stop: the release may close
    // them.
    g_serving.store(0, std::memory_order_release);
    Common::Host::FutexWake(g_serving, 1);
}

/// Opens the socket and serves it on a thread of its own; false when it cannot be made.
bool StartServing(const std::string& name) {
    socklen_t length = 0;
    const sockaddr_un address = SocketAddress(name, length);
    // Non-blocking, so that a peer that left between the wait and the accept costs no wait.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (listener < 0 || stop < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 4) != 0) {
        std::fprintf(stderr, "The instance socket %s cannot be opened: %s\n", name.c_str(),
                     std::strerror(errno));
        if (listener >= 0) {
            ::close(listener);
        }
        if (stop >= 0) {
            ::close(stop);
        }
        return false;
    }
    // Serves until the release tells it to stop; it holds no lock and no state. Detached: the
    // release waits for it to leave the socket, and a process that ends otherwise (a launcher
    // closed) simply takes it along.
    g_listener.store(listener);
    g_stop.store(stop);
    g_serving.store(1, std::memory_order_release);
    std::thread{Serve, listener, stop}.detach();
    return true;
}

/// Sends the request and waits until the deadline for the running copy's answer.
bool Ask(const std::string& name, const char* request, Clock::time_point until) {
    socklen_t length = 0;
    const sockaddr_un address = SocketAddress(name, length);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::send(fd, request, std::strlen(request), MSG_NOSIGNAL) > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd watch{fd, POLLIN, 0};
        char answer[8] = {};
        answered = ::poll(&watch, 1, static_cast<int>(std::max<s64>(left, 1))) == 1 &&
                   ::read(fd, answer, sizeof(answer)) > 0 && answer[0] == 'o';
    }
    ::close(fd);
    return answered;
}

/// The process that holds the lock, when the lock file names a copy of this program.
pid_t LockHolder(const std::filesystem::path& lock_path) {
    Common::Host::FileReadStream file{lock_path};
    long pid = 0;
    if (!(file >> pid) || pid <= 1 || pid == ::getpid()) {
        return 0;
    }
    std::ifstream comm{"/proc/" + std::to_string(pid) + "/comm"};
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with("VantorEmberlin")) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

// The lock file's second line, once the holder tried to open its socket.
constexpr std::string_view ServingLine = "socket ";
constexpr std::string_view NoSocketLine = "no socket";

void Take(int fd, const std::filesystem::path& root) {
    g_lock_fd.store(fd);
    // The holder's process id, for a later start that finds this copy hung, then whether it
    // answers on its socket: a copy without one is never offered to be ended.
    if (::ftruncate(fd, 0) != 0) {
        return;
    }
    std::string text = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
    const std::string name = InstanceSocketName(root);
    const std::string line =
        StartServing(name) ? std::string{ServingLine} + name + "\n" : std::string{NoSocketLine} + "\n";
    written = ::pwrite(fd, line.data(), line.size(), static_cast<off_t>(text.size()));
}

/// Whether the lock file says its holder could not open its socket.
bool HolderHasNoSocket(const std::filesystem::path& lock_path) {
    Common::Host::FileReadStream file{lock_path};
    std::string pid, state;
    return std::getline(file, pid) && std::getline(file, state) && state == NoSocketLine;
}

} // namespace

std::filesystem::path InstanceLockPath(const std::filesystem::path& user_root) {
    return user_root / "VantorEmberlin.lock";
}

std::string InstanceSocketName(const std::filesystem::path& user_root) {
    return SocketName(user_root);
}

void ReleaseSingleInstance() {
    // In this order: the serving thread is told to stop and leaves the socket, then the socket
    // is closed (an abstract name is free only once its last descriptor is closed, so a start
    // that comes while the host takes this process back can open its own), then the lock goes.
    const int listener = g_listener.exchange(-1);
    const int stop = g_stop.exchange(-1);
    if (listener >= 0) {
        // No new peer is taken from here on, whether or not the thread has left yet.
        ::shutdown(listener, SHUT_RDWR);
        const u64 told = 1;
        [[maybe_unused]] const ssize_t sent = ::write(stop, &told, sizeof(told));
        const auto until = Clock::now() + std::chrono::nanoseconds{LeaveTimeoutNs};
        while (g_serving.load(std::memory_order_acquire) != 0) {
            const s64 left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 until - Clock::now())
                                 .count();
            if (left <= 0) {
                break;
            }
            Common::Host::FutexWaitFor(g_serving, 1, left);
        }
        // A thread that has not left (held in the window's event push) keeps its descriptors:
        // closing them under it could hand their numbers to another open.
        if (g_serving.load(std::memory_order_acquire) == 0) {
            ::close(listener);
            ::close(stop);
        }
    }
    if (const int fd = g_lock_fd.load(); fd >= 0) {
        ::flock(fd, LOCK_UN);
    }
}

InstanceCheck EnsureSingleInstance() {
    const auto& root = Common::FS::GetUserPath(Common::FS::PathType::UserDir);
    std::error_code made;
    std::filesystem::create_directories(root, made);
    const auto lock_path = InstanceLockPath(root);
    // Never closed: the lock lasts as long as the process. Only our own regular file is
    // locked, truncated and written: a link, a FIFO or a folder at the name is set aside.
    int fd = -1;
    std::filesystem::path aside;
    const int open_error = Common::Host::OpenOwnFile(lock_path, O_RDWR, 0600, fd, aside);
    if (!aside.empty()) {
        std::fprintf(stderr, "The instance lock %s was no regular file: kept as %s\n",
                     lock_path.c_str(), aside.c_str());
    }
    if (fd < 0) {
        // The folder's own fault comes first: the lock's open then only says that the file is
        // not there. Without the folder the game would run with no log, settings or saves.
        std::string why;
        if (made) {
            why = made.message();
        } else if (::access(root.c_str(), W_OK) != 0) {
            why = std::strerror(errno);
        }
        if (!why.empty()) {
            Frontend::ShowMessage(
                Frontend::MessageKind::Error,
                fmt::format("The user folder {} cannot be written: {}. The game keeps its log, "
                            "settings and saves there: make it writable, or name another "
                            "folder in VANTOR_USER_DIR.",
                            Common::FS::PathToUTF8String(root), why));
            return InstanceCheck::FolderNotWritable;
        }
        std::fprintf(stderr, "The instance lock %s cannot be opened: %s\n", lock_path.c_str(),
                     std::strerror(open_error));
        return InstanceCheck::Go; // as a failed check lets the process run
    }
    if (TryLock(fd)) {
        Take(fd, root);
        return InstanceCheck::Go;
    }
    // Another copy holds it: ask it to come forward. It may still be starting (no socket
    // yet) or just ending (the lock comes free), so both are retried until the deadline.
    const std::string socket_name = InstanceSocketName(root);
    const auto deadline = Clock::now() + AnswerTimeout;
    while (Clock::now() < deadline) {
        if (Ask(socket_name, "raise\n", deadline)) {
            std::printf("Vantor Emberlin is already running: its window was raised\n");
            return InstanceCheck::AnotherRuns;
        }
        if (TryLock(fd)) {
            Take(fd, root);
            return InstanceCheck::Go;
        }
        if (HolderHasNoSocket(lock_path)) {
            // It runs, but cannot be asked: nothing says it hangs.
            std::fprintf(stderr, "Vantor Emberlin is already running on this user folder (it "
                                 "has no instance socket to bring it forward)\n");
            return InstanceCheck::AnotherRuns;
        }
        std::this_thread::sleep_for(RetryPause);
    }

    if (!Frontend::AskYesNo("Vantor Emberlin is already running in the background and isn't "
                            "responding (an earlier start may have hung).\n\nEnd it and start "
                            "the game?")) {
        return InstanceCheck::AnotherRuns;
    }
    const pid_t holder = LockHolder(lock_path);
    const bool ended = holder != 0 && ::kill(holder, SIGKILL) == 0;
    const auto end_deadline = Clock::now() + EndTimeout;
    while (Clock::now() < end_deadline) {
        if (TryLock(fd)) {
            Take(fd, root);
            return InstanceCheck::Go;
        }
        std::this_thread::sleep_for(RetryPause);
    }
    Frontend::ShowMessage(
        Frontend::MessageKind::Error,
        ended ? "The copy running in the background did not end. End VantorEmberlin in your "
                "system monitor, then start the game again."
              : "The copy running in the background could not be ended (it may belong to "
                "another user). End VantorEmberlin in your system monitor, then start the game "
                "again.");
    return InstanceCheck::AnotherRuns;
}

} // namespace App
