#pragma once

// A kernel file-call fixture over real mounts: "/data" on a fresh host folder, "/ro" on a
// read-only one and "/zar" on the shared archive fixture. Every test starts with the standard
// streams at 0 to 2 and no other descriptor, and must close what it opens.

#include "core/file_sys/handle_table.h"
#include "core/file_sys/mount_table.h"
#include "core/libraries/kernel/file_system.h"
#include "core/libraries/kernel/kernel.h"
#include "support/test_env.h"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Test {

class KernelFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto& handles = Core::FileSys::GetHandleTable();
        if (!handles.GetFile(0)) {
            handles.CreateStdHandles();
        }
    }

    void SetUp() override {
        std::filesystem::create_directories(Data());
        std::filesystem::create_directories(ReadOnly());
        auto& mounts = Core::FileSys::GetMountTable();
        mounts.Mount(Data(), "/data", false);
        mounts.Mount(ReadOnly(), "/ro", true);
        mounts.Mount(FixturesDir() / "zar" / "game.zar", "/zar", true);
        Errno() = 0;
    }

    void TearDown() override {
        auto& mounts = Core::FileSys::GetMountTable();
        mounts.Unmount("/data");
        mounts.Unmount("/ro");
        mounts.Unmount("/zar");
    }

    std::filesystem::path Data() const { return temp.Path() / "data"; }
    std::filesystem::path ReadOnly() const { return temp.Path() / "ro"; }

    static s32& Errno() { return *Libraries::Kernel::__Error(); }

    /// Writes a host file under the "/data" folder (or any host path) and returns its path.
    std::filesystem::path WriteHost(const std::filesystem::path& host, std::string_view bytes) {
        std::filesystem::create_directories(host.parent_path());
        std::ofstream out{host, std::ios::binary | std::ios::trunc};
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return host;
    }
    std::filesystem::path WriteData(const std::string& name, std::string_view bytes) {
        return WriteHost(Data() / name, bytes);
    }

    static std::string ReadHost(const std::filesystem::path& host) {
        std::ifstream in{host, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, {}};
    }

    /// open that must succeed.
    static s32 Open(const std::string& path, s32 flags = 0) {
        const s32 fd = Libraries::Kernel::open(path.c_str(), flags, 0666);
        EXPECT_GE(fd, 0) << path << " errno " << Errno();
        return fd;
    }
    /// open that must fail with the errno.
    static void ExpectOpenFails(const std::string& path, s32 flags, s32 error) {
        Errno() = 0;
        EXPECT_EQ(Libraries::Kernel::open(path.c_str(), flags, 0666), -1) << path;
        EXPECT_EQ(Errno(), error) << path;
    }
    static std::string Read(s32 fd, u64 count) {
        std::string bytes(count, '\0');
        const s64 got = Libraries::Kernel::read(fd, bytes.data(), count);
        EXPECT_GE(got, 0) << "errno " << Errno();
        bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        return bytes;
    }
    static void Close(s32 fd) { EXPECT_EQ(Libraries::Kernel::close(fd), 0) << "errno " << Errno(); }

    TempDir temp;
};

} // namespace Test
