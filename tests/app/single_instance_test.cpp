// The single-instance lock and its socket in the test's own process: what a start finds at the
// lock's name, and the release as the process ends, which a start right after it must find
// undone (the lock free, the socket's name free to bind).
#include "app/single_instance.h"
#include "common/path_util.h"
#include "support/fifo_watch.h"
#include "support/test_env.h"
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/// A socket bound (listening) or connected to the abstract name ("@name"); -1 and errno when
/// the call fails.
int AtAbstractName(const std::string& name, bool bind) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t size = std::min(name.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, name.data(), size);
    address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto* at = reinterpret_cast<const sockaddr*>(&address);
    if (fd >= 0 && (bind ? ::bind(fd, at, length) : ::connect(fd, at, length)) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override { Common::FS::SetUserRoot(root.Path()); }
    void TearDown() override { App::ReleaseSingleInstance(); }

    fs::path Lock() const { return App::InstanceLockPath(root.Path()); }
    std::string Name() const { return App::InstanceSocketName(root.Path()); }

    ::Test::TempDir root;
    ::Test::TempDir elsewhere;
};

// The release closes the socket, also while a peer that connected says nothing: its name
// binds at once, and the next start serves it.
TEST_F(SingleInstance, AStartRightAfterTheReleaseOpensTheSocketAgain) {
    ASSERT_EQ(App::EnsureSingleInstance(), App::InstanceCheck::Go);
    const std::string name = Name();
    EXPECT_NE(ReadText(Lock()).find("\nsocket " + name + "\n"), std::string::npos)
        << ReadText(Lock());
    const int silent = AtAbstractName(name, false);
    ASSERT_GE(silent, 0) << std::strerror(errno);

    App::ReleaseSingleInstance();
    const int bound = AtAbstractName(name, true);
    EXPECT_GE(bound, 0) << "the name is still held: " << std::strerror(errno);
    ::close(bound);
    ::close(silent);

    ASSERT_EQ(App::EnsureSingleInstance(), App::InstanceCheck::Go);
    EXPECT_NE(ReadText(Lock()).find("\nsocket " + name + "\n"), std::string::npos)
        << ReadText(Lock());
    const int asker = AtAbstractName(name, false);
    EXPECT_GE(asker, 0) << std::strerror(errno);
    ::close(asker);
}

// Whatever stands at the lock's name is set aside without waiting on it, and the lock is taken
// on a fresh regular file: the file a link points to is never emptied or rewritten, and a
// dangling link's target is never made.
TEST_F(SingleInstance, TheLockIsOnlyEverItsOwnRegularFile) {
    enum class Kind { FileLink, DanglingLink, Fifo, Folder };
    const std::pair<Kind, const char*> kinds[] = {{Kind::FileLink, "a link to a file"},
                                                   {Kind::DanglingLink, "a dangling link"},
                                                   {Kind::Fifo, "a FIFO"},
                                                   {Kind::Folder, "a folder"}};
    const fs::path target = elsewhere.Path() / "notes.txt";
    for (const auto& [kind, what] : kinds) {
        SCOPED_TRACE(what);
        for (const fs::path& path : {Lock(), fs::path{Lock()} += ".bad", target}) {
            fs::remove_all(path);
        }
        std::optional<::Test::FifoWatch> watch;
        switch (kind) {
        case Kind::FileLink:
            std::ofstream{target} << "the player's notes\n";
            fs::create_symlink(target, Lock());
            break;
        case Kind::DanglingLink:
            fs::create_symlink(target, Lock());
            break;
        case Kind::Fifo:
            ASSERT_EQ(::mkfifo(Lock().c_str(), 0600), 0);
            watch.emplace(Lock(), ::Test::FifoWatch::Waiter::Reader);
            break;
        case Kind::Folder:
            fs::create_directories(Lock() / "inner");
            break;
        }
        EXPECT_EQ(App::EnsureSingleInstance(), App::InstanceCheck::Go);
        if (watch) {
            EXPECT_TRUE(watch->End()) << "the lock's open waited at the FIFO";
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Lock())));
        EXPECT_TRUE(ReadText(Lock()).starts_with(std::to_string(::getpid()) + "\n"));
        EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path{Lock()} += ".bad")));
        if (kind == Kind::FileLink) {
            EXPECT_EQ(ReadText(target), "the player's notes\n");
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
        App::ReleaseSingleInstance();
    }
}

} // namespace
