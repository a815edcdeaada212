// stat, fstat, access, mkdir, rmdir, unlink, rename and directory listings on real mounts.
#include "file_fixture.h"
#include "support/log_capture.h"
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace Kernel = Libraries::Kernel;
using Kernel::OrbisKernelStat;

namespace {

// Reads a field of the guest stat record at its byte offset, as the game would.
template <typename T>
T At(const OrbisKernelStat& sb, std::size_t offset) {
    // Copying through memcpy keeps the read valid at an offset that is not aligned for T, where
    // dereferencing a cast pointer would not be. T must be trivially copyable, and offset +
    // sizeof(T) must stay within the record, since nothing here checks it.
    T value;
    std::memcpy(&value, reinterpret_cast<const u8*>(&sb) + offset, sizeof(T));
    return value;
}

// Stat is for paths that must succeed and hands back the record; ExpectFails takes the result of a
// call already made and checks it together with the guest errno that call left behind.
class KernelFileMetadata : public Test::KernelFileTest {
protected:
    static OrbisKernelStat Stat(const std::string& path) {
        OrbisKernelStat sb;
        // Every byte starts as 0xAB, so a field the call leaves unwritten shows up as garbage
        // instead of passing for a zero.
        std::memset(&sb, 0xAB, sizeof(sb));
        EXPECT_EQ(Kernel::posix_stat(path.c_str(), &sb), 0) << path << " errno " << Errno();
        return sb;
    }
    // The errno is cleared after the check, so a later failure that sets no errno cannot pass on
    // the value left by this one.
    static void ExpectFails(s32 result, s32 error) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(Errno(), error);
        Errno() = 0;
    }
};

TEST_F(KernelFileMetadata, StatRecordFieldsAtTheirOffsets) {
    const auto host = WriteData("thousand.bin", std::string(1000, 'x'));
    struct stat hs {};
    ASSERT_EQ(::stat(host.c_str(), &hs), 0);
    const auto sb = Stat("/data/thousand.bin");
    // 0x81FF is the regular file bit 0x8000 plus 0x1FF, which is 0777 in octal: full permissions,
    // whatever the host file has.
    EXPECT_EQ(At<u16>(sb, 8), 0x81FF);
    EXPECT_EQ(At<s64>(sb, 72), 1000);
    // Blocks are counted in 512-byte units and rounded up: 1000 bytes need 2.
    EXPECT_EQ(At<s64>(sb, 80), 2);
    EXPECT_EQ(At<u32>(sb, 88), 512u);
    // Three timestamps of 16 bytes each, seconds first and nanoseconds 8 bytes later. All three
    // are expected to carry the host's modification time, although the host keeps separate times.
    for (const std::size_t time : {24u, 40u, 56u}) {
        SCOPED_TRACE(time);
        EXPECT_EQ(At<s64>(sb, time), hs.st_mtim.tv_sec);
        EXPECT_EQ(At<s64>(sb, time + 8), hs.st_mtim.tv_nsec);
    }
    EXPECT_EQ(At<s64>(sb, 104), 0) << "birth time";
    // Because Stat fills the record with 0xAB first, a zero here means the call wrote it.
    EXPECT_EQ(At<u32>(sb, 0), 0u);

    const s32 fd = Open("/data/thousand.bin");
    // This record starts as zeros while sb started as 0xAB, so the memcmp below matches only if
    // both calls write every byte of the record. A field skipped by both would still differ.
    OrbisKernelStat by_fd{};
    ASSERT_EQ(Kernel::fstat(fd, &by_fd), 0);
    EXPECT_EQ(std::memcmp(&by_fd, &sb, sizeof(sb)), 0) << "fstat and stat agree";
    Close(fd);
}

TEST_F(KernelFileMetadata, StatOfDirectoriesRootAndTheArchive) {
    std::filesystem::create_directories(Data() / "sub");
    struct stat hs {};
    ASSERT_EQ(::stat((Data() / "sub").c_str(), &hs), 0);
    const auto dir = Stat("/data/sub");
    // 0x41FF is the directory bit 0x4000 plus 0777. The size is a constant 0x10000 and not the
    // host's figure, and the block count agrees with it: 0x10000 / 512 = 0x80. Only the time is
    // taken from the host folder.
    EXPECT_EQ(dir.st_mode, 0x41FF);
    EXPECT_EQ(dir.st_size, 0x10000);
    EXPECT_EQ(dir.st_blksize, 0x10000u);
    EXPECT_EQ(dir.st_blocks, 0x80);
    EXPECT_EQ(dir.st_mtim.tv_sec, hs.st_mtim.tv_sec);

    ::Test::LogCapture log;
    // The capture has to exist before this call, as it is this lookup that logs the line checked
    // below. The root has no host time to report, so its seconds are 0.
    const auto root = Stat("/");
    EXPECT_EQ(root.st_mode, 0x41FF);
    EXPECT_EQ(root.st_mtim.tv_sec, 0);
    EXPECT_TRUE(log.Contains("Attempting to access filesystem root"));

    // A file inside the archive reports the modification time of the archive file itself, so the
    // host's stat of game.zar supplies the expected value.
    struct stat archive {};
    ASSERT_EQ(::stat((::Test::FixturesDir() / "zar" / "game.zar").c_str(), &archive), 0);
    const auto file = Stat("/zar/data/hello.txt");
    EXPECT_EQ(file.st_size, 23);
    // Rounded up as for host files: 23 bytes still take one block.
    EXPECT_EQ(file.st_blocks, 1);
    EXPECT_EQ(file.st_mtim.tv_sec, archive.st_mtim.tv_sec);
    // No host time behind an archive folder: 0, never a time before 1970.
    EXPECT_EQ(Stat("/zar/data/nested").st_mtim.tv_sec, 0);

    // 6 characters of "/data/" plus 250 make a path of 256 characters. The name does not exist
    // either, so the length has to be refused before a lookup could answer ENOENT.
    const std::string long_path = "/data/" + std::string(250, 'n');
    OrbisKernelStat sb{};
    ExpectFails(Kernel::posix_stat("/data/missing", &sb), Common::CONSOLE_ENOENT);
    ExpectFails(Kernel::posix_stat(long_path.c_str(), &sb), Common::CONSOLE_ENAMETOOLONG);
    ExpectFails(Kernel::posix_stat(nullptr, &sb), Common::CONSOLE_EFAULT);
    EXPECT_EQ(Kernel::sceKernelStat("/data/sub", &sb), 0);
    // The sceKernel form returns the error in its result: 0x80020000 plus errno 2 (ENOENT). The
    // cast to u32 is there because the status is negative as an s32.
    EXPECT_EQ(static_cast<u32>(Kernel::sceKernelStat("/data/missing", &sb)), 0x80020002u);
}

// The mount remembers folders it found; what the game (or the host) changes afterwards must be
// seen as it is now, on writable and read-only mounts alike.
TEST_F(KernelFileMetadata, StatAndOpenSeeFoldersAsTheyAreNow) {
    WriteData("level/map.bin", "old map");
    WriteHost(ReadOnly() / "pack/one.bin", "one");
    // These two lookups must come before any change, since they make the mount find both folders.
    // The sizes 7 and 3 differ from those of the later contents, 11 and 6, so an answer from the
    // old state would be noticed.
    EXPECT_EQ(Stat("/data/level/map.bin").st_size, 7);
    EXPECT_EQ(Stat("/ro/pack/one.bin").st_size, 3);
    OrbisKernelStat sb{};

    // The game moves the folder away: the old path is gone, the new one holds the file.
    ASSERT_EQ(Kernel::rename("/data/level", "/data/level_old"), 0);
    // stat and open are both asked, because a folder remembered by either path of the code would
    // bring the moved file back under its old name.
    ExpectFails(Kernel::posix_stat("/data/level/map.bin", &sb), Common::CONSOLE_ENOENT);
    ExpectOpenFails("/data/level/map.bin", 0, Common::CONSOLE_ENOENT);
    EXPECT_EQ(Stat("/data/level_old/map.bin").st_size, 7);
    // A new folder of the old name with another file in it.
    ASSERT_EQ(Kernel::posix_mkdir("/data/level", 0777), 0);
    WriteData("level/map.bin", "the new map");
    EXPECT_EQ(Stat("/data/level/map.bin").st_size, 11);
    s32 fd = Open("/data/level/map.bin");
    EXPECT_EQ(Read(fd, 64), "the new map");
    Close(fd);
    // The folder is replaced by a file of its name.
    std::filesystem::remove_all(Data() / "level");
    WriteData("level", "plain");
    // The path now runs through a regular file. The guest sees ENOENT here, not the ENOTDIR a host
    // stat would give.
    ExpectFails(Kernel::posix_stat("/data/level/map.bin", &sb), Common::CONSOLE_ENOENT);
    EXPECT_EQ(Stat("/data/level").st_mode, 0x81FF);
    // Folders found before (the one a file is in, and one on its way) are replaced by a link
    // that leads outside: stat refuses them as open does, on both kinds of mount.
    WriteHost(temp.Path() / "outside" / "map.bin", "the outside map");
    WriteHost(temp.Path() / "outside" / "inner" / "map.bin", "the outside map");
    // Both mounts get the same tree, each file 4 bytes long, while the files outside hold 15
    // bytes. Following the link later would therefore return a visibly different file.
    for (const auto& host : {Data(), ReadOnly()}) {
        WriteHost(host / "deep" / "map.bin", "deep");
        WriteHost(host / "deep" / "inner" / "map.bin", "deep");
    }
    for (const std::string mount : {"/data", "/ro"}) {
        SCOPED_TRACE(mount);
        const auto host = mount == "/data" ? Data() : ReadOnly();
        // Looking up both files first makes "deep" known both as the folder a file is in and as a
        // folder on the way to "inner". Only then is it swapped for the link.
        EXPECT_EQ(Stat(mount + "/deep/map.bin").st_size, 4);
        EXPECT_EQ(Stat(mount + "/deep/inner/map.bin").st_size, 4);
        std::filesystem::remove_all(host / "deep");
        std::filesystem::create_symlink(temp.Path() / "outside", host / "deep");
        // The third path passes through the link and back with "..", which on the host means the
        // parent of the link's target and not the mount's folder. It has to be refused like the
        // direct paths.
        for (const char* path : {"/deep/map.bin", "/deep/inner/map.bin", "/deep/../deep/map.bin"}) {
            ExpectOpenFails(mount + path, 0, Common::CONSOLE_ENOENT);
            ExpectFails(Kernel::posix_stat((mount + path).c_str(), &sb), Common::CONSOLE_ENOENT);
            EXPECT_EQ(static_cast<u32>(Kernel::sceKernelStat((mount + path).c_str(), &sb)),
                      0x80020002u);
        }
    }

    // A read-only mount's folder changed on the host.
    std::filesystem::remove_all(ReadOnly() / "pack");
    ExpectFails(Kernel::posix_stat("/ro/pack/one.bin", &sb), Common::CONSOLE_ENOENT);
    // The folder was just reported missing, so this also shows that the failed lookup is not
    // remembered: once the folder is back, its file is found with the new size of 6.
    WriteHost(ReadOnly() / "pack/one.bin", "again!");
    EXPECT_EQ(Stat("/ro/pack/one.bin").st_size, 6);
    fd = Open("/ro/pack/one.bin");
    EXPECT_EQ(Read(fd, 64), "again!");
    Close(fd);
}

// Links are followed by stat only while they stay inside the mount's folder.
TEST_F(KernelFileMetadata, StatFollowsLinksOnlyInside) {
    WriteData("real/file.bin", "inside");
    WriteHost(temp.Path() / "outside" / "secret.bin", "secret");
    // Relative targets are resolved from the folder that holds the link, so the first two stay
    // inside Data(). The other two leave it, one by an absolute path and one by climbing with
    // "..".
    std::filesystem::create_symlink("real/file.bin", Data() / "file_link");
    std::filesystem::create_symlink("real", Data() / "folder_link");
    std::filesystem::create_symlink(temp.Path() / "outside" / "secret.bin", Data() / "out_link");
    std::filesystem::create_symlink("../outside", Data() / "out_folder");
    // The size is that of the target ("inside", 6 bytes) and not of the link, and a link to a
    // folder reports the mode of a directory.
    EXPECT_EQ(Stat("/data/file_link").st_size, 6);
    EXPECT_EQ(Stat("/data/folder_link").st_mode, 0x41FF);
    EXPECT_EQ(Stat("/data/folder_link/file.bin").st_size, 6);
    OrbisKernelStat sb{};
    // A file link, a path through a folder link and the folder link itself are all answered with
    // ENOENT, so to the guest a link leading out looks the same as a missing name.
    for (const char* refused : {"/data/out_link", "/data/out_folder/secret.bin", "/data/out_folder"}) {
        SCOPED_TRACE(refused);
        ExpectFails(Kernel::posix_stat(refused, &sb), Common::CONSOLE_ENOENT);
    }
}

TEST_F(KernelFileMetadata, FstatByKind) {
    // Both arguments are bad here, and EFAULT shows that the null record is checked before the
    // descriptor. With a real record the same descriptor gives EBADF.
    ExpectFails(Kernel::fstat(999, nullptr), Common::CONSOLE_EFAULT);
    OrbisKernelStat sb{};
    ExpectFails(Kernel::fstat(999, &sb), Common::CONSOLE_EBADF);

    std::filesystem::create_directories(Data() / "listed");
    const s32 dir = Open("/data/listed");
    ASSERT_EQ(Kernel::fstat(dir, &sb), 0);
    EXPECT_EQ(sb.st_mode, 0x41FF);
    Close(dir);

    auto& handles = Core::FileSys::GetHandleTable();
    // The record is made directly in the handle table, so no real event queue is needed. It must
    // be marked as opened to count as a live descriptor, and it is removed with DeleteHandle below
    // because it never went through open.
    const s32 equeue = handles.CreateHandle();
    handles.GetFile(equeue)->type = Core::FileSys::FileType::Equeue;
    handles.GetFile(equeue)->is_opened = true;
    ::Test::LogCapture log;
    // The call above left a directory's mode in sb. Refilling it means the 0 expected below must
    // come from this fstat, which succeeds and writes a mode of 0 even for a kind it only stubs.
    std::memset(&sb, 0xAB, sizeof(sb));
    EXPECT_EQ(Kernel::fstat(equeue, &sb), 0);
    EXPECT_TRUE(log.Contains("(STUBBED) file type Equeue"));
    EXPECT_EQ(sb.st_mode, 0);
    handles.DeleteHandle(equeue);
}

TEST_F(KernelFileMetadata, Access) {
    WriteData("here.txt", "x");
    // The modes are 0 for existence, 1 execute, 2 write, 4 read and 7 for all three. Even execute
    // is granted on a text file, in line with the 0777 that stat reports.
    for (const s32 mode : {0, 1, 2, 4, 7}) {
        EXPECT_EQ(Kernel::posix_access("/data/here.txt", mode), 0);
    }
    ::Test::LogCapture log;
    EXPECT_EQ(Kernel::posix_access("/", 4), 0);
    EXPECT_TRUE(log.Contains("Checking accessibility of filesystem root"));
    EXPECT_EQ(Kernel::posix_access("/zar/data", 0), 0);
    ExpectFails(Kernel::posix_access("/data/gone.txt", 0), Common::CONSOLE_ENOENT);
}

TEST_F(KernelFileMetadata, MkdirAndRmdir) {
    EXPECT_EQ(Kernel::posix_mkdir("/data/made", 0777), 0);
    EXPECT_TRUE(std::filesystem::is_directory(Data() / "made"));
    ExpectFails(Kernel::posix_mkdir("/data/made", 0777), Common::CONSOLE_EEXIST);
    ExpectFails(Kernel::posix_mkdir("/ro/made", 0777), Common::CONSOLE_EROFS);
    // A missing parent is reported as EIO, not as the ENOENT a host mkdir would give.
    ExpectFails(Kernel::posix_mkdir("/data/no/parent", 0777), Common::CONSOLE_EIO);

    WriteData("full/keep.txt", "kept");
    WriteData("file.txt", "x");
    std::filesystem::create_directories(ReadOnly() / "fixed");
    struct Case {
        const char* path;
        s32 error;
    };
    // A missing folder gives ENOTDIR, the same as a path naming a file. The folder on the
    // read-only mount exists and is empty, so EROFS can only come from the mount.
    const Case cases[] = {
        {"/data/full", Common::CONSOLE_ENOTEMPTY},
        {"/data/file.txt", Common::CONSOLE_ENOTDIR},
        {"/data/missing", Common::CONSOLE_ENOTDIR},
        {"/ro/fixed", Common::CONSOLE_EROFS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ExpectFails(Kernel::rmdir(c.path), c.error);
    }
    EXPECT_EQ(ReadHost(Data() / "full" / "keep.txt"), "kept") << "nothing below is removed";
    EXPECT_EQ(Kernel::rmdir("/data/made"), 0);
    EXPECT_FALSE(std::filesystem::exists(Data() / "made"));
    // The same refusal as in the table, as a status: 0x80020000 plus 0x42, which is errno 66,
    // ENOTEMPTY.
    EXPECT_EQ(static_cast<u32>(Kernel::sceKernelRmdir("/data/full")), 0x80020042u);
}

TEST_F(KernelFileMetadata, UnlinkLeavesAnOpenDescriptorUsable) {
    ::Test::LogCapture log;
    EXPECT_EQ(Kernel::posix_unlink("/data/never.txt"), 0) << "a missing file counts as removed";
    EXPECT_TRUE(log.Contains("Unlinked /data/never.txt"));
    std::filesystem::create_directories(Data() / "folder");
    ExpectFails(Kernel::posix_unlink("/data/folder"), Common::CONSOLE_EPERM);
    WriteHost(ReadOnly() / "fixed.txt", "x");
    ExpectFails(Kernel::posix_unlink("/ro/fixed.txt"), Common::CONSOLE_EROFS);

    // The file is opened before it is unlinked, and the descriptor must go on serving its size (14
    // bytes) and its contents. That the host file is gone is checked only after the close.
    const auto host = WriteData("open.txt", "still readable");
    const s32 fd = Open("/data/open.txt");
    EXPECT_EQ(Kernel::posix_unlink("/data/open.txt"), 0);
    OrbisKernelStat sb{};
    EXPECT_EQ(Kernel::fstat(fd, &sb), 0);
    EXPECT_EQ(sb.st_size, 14);
    EXPECT_EQ(Read(fd, 100), "still readable");
    Close(fd);
    EXPECT_FALSE(std::filesystem::exists(host));
    ExpectFails(Kernel::posix_access("/data/open.txt", 0), Common::CONSOLE_ENOENT);
}

TEST_F(KernelFileMetadata, RenameOfAnOpenFileReopensTheDescriptor) {
    WriteData("old.txt", "0123456789");
    const s32 fd = Open("/data/old.txt", 0x2);
    // This moves the position to 4. Had the rename kept it, the next read would return "4567" and
    // not "0123" again.
    EXPECT_EQ(Read(fd, 4), "0123");
    EXPECT_EQ(Kernel::rename("/data/old.txt", "/data/new.txt"), 0);
    EXPECT_FALSE(std::filesystem::exists(Data() / "old.txt"));
    // A fresh open on the new name with the old access mode: at the start, writable.
    EXPECT_EQ(Read(fd, 4), "0123");
    // The second read left the position at 4, so "ab" replaces bytes 4 and 5: "0123456789" becomes
    // "0123ab6789". It also shows that write access survived the reopening.
    EXPECT_EQ(Kernel::write(fd, "ab", 2), 2);
    Close(fd);
    EXPECT_EQ(ReadHost(Data() / "new.txt"), "0123ab6789");
}

TEST_F(KernelFileMetadata, RenameRefusals) {
    WriteData("file.txt", "x");
    WriteData("other.txt", "y");
    WriteData("full/inside.txt", "z");
    std::filesystem::create_directories(Data() / "empty");
    std::filesystem::create_directories(Data() / "dir");
    WriteHost(ReadOnly() / "fixed.txt", "r");
    struct Case {
        const char* from;
        const char* to;
        s32 error;
    };
    // Source and target kinds must match, so a file may not replace even an empty folder, nor a
    // folder a file. A folder replaces no folder with contents, and a read-only mount on either
    // side is enough for EROFS.
    const Case cases[] = {
        {"/data/missing.txt", "/data/x.txt", Common::CONSOLE_ENOENT},
        {"/data/file.txt", "/data/empty", Common::CONSOLE_EISDIR},
        {"/data/dir", "/data/other.txt", Common::CONSOLE_ENOTDIR},
        {"/data/dir", "/data/full", Common::CONSOLE_ENOTEMPTY},
        {"/ro/fixed.txt", "/data/fixed.txt", Common::CONSOLE_EROFS},
        {"/data/file.txt", "/ro/file.txt", Common::CONSOLE_EROFS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + std::string{" -> "} + c.to);
        ExpectFails(Kernel::rename(c.from, c.to), c.error);
    }
    // file.txt was the source of two refused renames and has to be unchanged, since the successful
    // rename below still needs it.
    EXPECT_EQ(ReadHost(Data() / "file.txt"), "x");
    EXPECT_EQ(Kernel::rename("/data/file.txt", "/data/other.txt"), 0) << "a file replaces a file";
    EXPECT_EQ(ReadHost(Data() / "other.txt"), "x");
}

// Takes the place of the host's rename: it touches nothing and always reports a cross-device link.
// That forces the copying path without a second file system.
void CrossDeviceRename(const std::filesystem::path&, const std::filesystem::path&,
                       std::error_code& ec) {
    ec = std::make_error_code(std::errc::cross_device_link);
}

TEST_F(KernelFileMetadata, RenameAcrossDevicesCopiesAndRemoves) {
    WriteData("tree/a.txt", "alpha");
    WriteData("tree/deep/b.txt", "beta");
    WriteData("single.txt", "one");
    // Opened before the rename, so there is a live descriptor that has to be carried over to the
    // copy.
    const s32 fd = Open("/data/single.txt");
    // The replacement stays in force until it is reset with nullptr below. The checks in between
    // are EXPECT and not ASSERT, so a failed one cannot leave the function and skip the reset.
    Kernel::SetHostRenameFunction(&CrossDeviceRename);
    EXPECT_EQ(Kernel::rename("/data/tree", "/data/moved"), 0);
    EXPECT_EQ(Kernel::rename("/data/single.txt", "/data/copied.txt"), 0);
    Kernel::SetHostRenameFunction(nullptr);
    EXPECT_FALSE(std::filesystem::exists(Data() / "tree"));
    EXPECT_EQ(ReadHost(Data() / "moved" / "a.txt"), "alpha");
    EXPECT_EQ(ReadHost(Data() / "moved" / "deep" / "b.txt"), "beta");
    EXPECT_FALSE(std::filesystem::exists(Data() / "single.txt"));
    EXPECT_EQ(Read(fd, 10), "one") << "the descriptor follows the copy";
    Close(fd);
}

TEST_F(KernelFileMetadata, GetdentsBlocksReadBackByAnIndependentReader) {
    const auto folder = Data() / "listing";
    for (int i = 0; i < 60; ++i) {
        // The run of 0 to 22 x's varies the name length, and with it the record length, so that
        // entries do not fall evenly into blocks. The number at the end keeps names unique: 0
        // gives "entry_0" and 23 gives "entry_23". Every fifth entry is a folder, 12 of the 60.
        const std::string name =
            "entry_" + std::string(static_cast<std::size_t>(i % 23), 'x') + std::to_string(i);
        if (i % 5 == 0) {
            std::filesystem::create_directories(folder / name);
        } else {
            WriteHost(folder / name, "f");
        }
    }
    const s32 fd = Open("/data/listing");
    std::string dump;
    std::vector<char> block(512);
    // Starting from -1 proves that the first call writes the base, which must then be 0.
    s64 base = -1;
    s64 expected_base = 0;
    for (;;) {
        const s64 got = Kernel::_getdirentries(fd, block.data(), block.size(), &base);
        ASSERT_GE(got, 0) << "errno " << Errno();
        // The base is the position before the call, so it is compared before got is added: 0, then
        // 512, then 1024. The final call, which returns 0, must still report the total so far.
        EXPECT_EQ(base, expected_base);
        if (got == 0) {
            break;
        }
        // Each block is full, the last one too, although its entries need not fill it.
        EXPECT_EQ(got, 512);
        expected_base += got;
        dump.append(block.data(), static_cast<std::size_t>(got));
    }
    Close(fd);
    ASSERT_GT(dump.size(), 512u) << "several blocks";
    const auto dump_path = WriteHost(temp.Path() / "dirents.bin", dump);
    // The script is given the dump, the host folder to compare with and the block size. A zero
    // from std::system means that it ran and exited with 0; a python3 that cannot be started fails
    // the check as well.
    const std::string command = std::string{"python3 "} + KERNEL_READ_DIRENTS_SCRIPT + " " +
                                dump_path.string() + " " + folder.string() + " 512";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(KernelFileMetadata, GetdentsRefusals) {
    std::filesystem::create_directories(Data() / "dir");
    WriteData("file.txt", "x");
    const s32 dir = Open("/data/dir");
    const s32 file = Open("/data/file.txt");
    std::vector<char> buffer(512);
    // 511 is one byte short of the 512-byte block. The next two calls pass 512, so their refusals
    // are due to the file descriptor and the null buffer and not to the size.
    ExpectFails(static_cast<s32>(Kernel::getdents(dir, buffer.data(), 511)),
                Common::CONSOLE_EINVAL);
    ExpectFails(static_cast<s32>(Kernel::getdents(file, buffer.data(), 512)),
                Common::CONSOLE_EINVAL);
    ExpectFails(static_cast<s32>(Kernel::getdents(dir, nullptr, 512)), Common::CONSOLE_EFAULT);
    // The status is widened with its sign to 64 bits, hence the leading FFFFFFFF. The low half is
    // 0x80020000 plus errno 9, EBADF.
    EXPECT_EQ(static_cast<u64>(Kernel::sceKernelGetdents(999, buffer.data(), 512)),
              0xFFFFFFFF80020009ULL);
    Close(dir);
    Close(file);
}

} // namespace
