/*
 * Checks how guest paths become host files, archive entries or refusals. Most tests build a game
 * folder with overlay folders beside it, mount it at one or more guest paths and compare the text
 * read with the name of the layer expected to supply it. The rest call back ends and the path
 * helpers directly. Between them they pin the layer order, the refusal of paths and links that
 * leave a mount's root, the write rules of read-only mounts, and letter-case matching on game
 * mounts. The overlay switch is a global, so the fixture resets it around each test.
 */
#include "core/file_format/psf.h"
#include "core/file_sys/mount_table.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace Core::FileSys;
namespace fs = std::filesystem;

// Creates missing parent folders and replaces an existing file, so a test can lay out a tree in
// any order of calls.
void WriteText(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Takes ownership of the file and closes it on return. A null file and a short read give two
// different marker strings, so a failed comparison tells which of them happened.
std::string ReadAll(std::unique_ptr<IFile> file) {
    if (!file) {
        return "<none>";
    }
    std::string text(file->GetSize(), '\0');
    return file->Read(text.data(), text.size()) == static_cast<s64>(text.size()) ? text
                                                                                 : "<read failed>";
}

std::string ReadText(const MountTable& table, std::string_view guest) {
    const auto bytes = table.ReadFile(guest, 1_MB);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string{"<none>"};
}

/// A game folder beside its overlay folders, all on a real temporary folder.
class MountTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag outlives the fixture; without this reset, and the one in TearDown, a value left
        // by one test would change which overlays the next one sees.
        g_ignore_game_patch = false;
        game = temp.Path() / "Game";
        // Each file holds the name of its layer. a.txt exists in base, update and mods, b.txt in
        // base and update, c.txt in base alone, so the text read shows which layer answered.
        WriteText(game / "a.txt", "base");
        WriteText(game / "b.txt", "base");
        WriteText(game / "c.txt", "base");
        WriteText(game / "sub" / "one", "base");
        WriteText(game / "sub" / "two", "base");
        fs::create_directories(game / "sub" / "dir");
        WriteText(game / "-UPDATE-not-a-suffix", "base"); // a plain file name
        WriteText(temp.Path() / "Game-UPDATE" / "a.txt", "update");
        WriteText(temp.Path() / "Game-UPDATE" / "b.txt", "update");
        WriteText(temp.Path() / "Game-UPDATE" / "sub" / "two", "update");
        // d.txt exists in this folder alone, so reading it shows whether the "-patch" overlay is
        // in use.
        WriteText(temp.Path() / "Game-patch" / "d.txt", "patch");
        WriteText(temp.Path() / "Game-mods" / "a.txt", "mods");
        WriteText(temp.Path() / "Game-mods" / "sub" / "three", "mods");
        WriteText(temp.Path() / "Game-mods" / "sub" / "dir", "mods: a file over a folder");
    }
    void TearDown() override { g_ignore_game_patch = false; }

    ::Test::TempDir temp;
    fs::path game;
};

TEST_F(MountTableTest, OverlaysResolveModsOverUpdateOverBase) {
    MountTable table;
    table.Mount(game, "/app0", true);
    // a.txt is in three layers and mods wins; b.txt is not in mods, so update supplies it; c.txt
    // falls through to base.
    EXPECT_EQ(ReadText(table, "/app0/a.txt"), "mods");
    EXPECT_EQ(ReadText(table, "/app0/b.txt"), "update");
    EXPECT_EQ(ReadText(table, "/app0/c.txt"), "base");
    EXPECT_EQ(ReadText(table, "/app0/d.txt"), "<none>"); // "-patch" only without "-UPDATE"

    struct Case {
        const char* guest;
        // 0 searches the overlays, 1 goes straight to the base folder. The value picks the layer
        // even when an overlay holds the file, as the two a.txt rows show.
        int mode;
        // Empty when no mount holds the path. "/app" is such a case, because a mount matches whole
        // path components and not a bare prefix.
        fs::path want;
    };
    // new.txt exists in no layer and still resolves, to its place in the base folder: a missing
    // file yields a path, and only a path outside the mounts yields none.
    const Case cases[] = {
        {"/app0/a.txt", 0, temp.Path() / "Game-mods" / "a.txt"},
        {"/app0/b.txt", 0, temp.Path() / "Game-UPDATE" / "b.txt"},
        {"/app0/c.txt", 0, game / "c.txt"},
        {"/app0/new.txt", 0, game / "new.txt"},
        {"/app0/a.txt", 1, game / "a.txt"},
        {"/app0/b.txt", 1, game / "b.txt"},
        {"/app0", 1, game},
        {"/nomount/a.txt", 0, {}},
        {"/app", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guest);
        EXPECT_EQ(table.ResolveHostPath(c.guest, c.mode), c.want);
    }
    bool read_only = false;
    // This overload reports the mount's flag through the pointer. The file itself comes from the
    // mods overlay, which shares the read-only state of its mount.
    table.ResolveHostPath("/app0/a.txt", &read_only);
    EXPECT_TRUE(read_only);
}

// Lookup answers in one walk what Exists, IsDirectory, ResolveHostPath, FindMount and the opened
// file's size give one by one, through overlays, links, archives and refused paths.
TEST_F(MountTableTest, LookupAgreesWithTheSeparateQueries) {
    WriteText(temp.Path() / "outside" / "secret", "secret!");
    // Relative targets start from the link's own folder: from sub, "../c.txt" lands on the game's
    // c.txt, inside the root. The absolute link below leaves the root and must be refused.
    fs::create_symlink("../c.txt", game / "sub" / "up_in");
    fs::create_symlink(temp.Path() / "outside" / "secret", game / "abs_out");
    fs::create_symlink("sub", game / "sub_link");
    MountTable table;
    table.Mount(game, "/app0", true);
    // The same folder is mounted a second time without overlays, so the links are judged both
    // through several layers and through a single one.
    table.Mount(game, "/data", false);
    table.Mount(::Test::FixturesDir() / "zar" / "game.zar", "/zar", true);
    const char* paths[] = {
        "/app0/a.txt", "/app0/b.txt", "/app0/c.txt", "/app0/sub", "/app0/sub/three",
        "/app0/sub/dir", // a mods file over a base folder
        "/app0/sub/four", "/app0", "/app0/a.txt/below", "/app0/sub/up_in", "/app0/abs_out",
        "/app0/sub_link/two", "/data/sub_link/two", "/data/sub/../c.txt", "/data/abs_out",
        "/data/missing/deeper", "/zar/data/hello.txt", "/zar/data/nested", "/zar/none",
        "/nomount/a.txt",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        // The flag asks for a host path even when nothing exists there.
        for (const bool when_missing : {false, true}) {
            const PathLookup found = table.Lookup(path, when_missing);
            EXPECT_EQ(found.exists, table.Exists(path));
            EXPECT_EQ(found.is_directory, table.IsDirectory(path));
            EXPECT_EQ(found.mount, table.FindMount(path));
            // For a missing path without the flag, host_path is not compared, so callers should
            // not count on it in that case.
            if (found.exists || when_missing) {
                EXPECT_EQ(found.host_path, table.ResolveHostPath(path));
            }
            const auto file = table.OpenFile(path, FileAccessMode::Read);
            FileStat want{};
            // File details are compared only when the path opens as a file and Stat succeeds;
            // folders and refused paths skip this block.
            if (file && file->Stat(want)) {
                ASSERT_TRUE(found.has_file_stat);
                EXPECT_EQ(found.file_stat.size, want.size);
                EXPECT_EQ(found.file_stat.mtime_sec, want.mtime_sec);
                EXPECT_EQ(found.file_stat.mtime_nsec, want.mtime_nsec);
            }
        }
    }
    // Straight to a back end, climbing paths are refused as by its other calls.
    const auto folder = MakeBackend(game / "sub", false);
    for (const char* relative : {"..", "../c.txt", "one/../../c.txt", "/etc/passwd"}) {
        SCOPED_TRACE(relative);
        // "one/../../c.txt" steps into one, back to the root and then above it. The last step is
        // what refuses it, even though a c.txt does exist up there.
        EXPECT_EQ(folder->Query(relative).kind, EntryKind::Missing);
    }
    // ".." is allowed while the path stays inside: this one ends on the root itself.
    EXPECT_EQ(folder->Query("dir/..").kind, EntryKind::Directory);
    EXPECT_EQ(folder->Query("dir/../one").kind, EntryKind::File);
}

TEST_F(MountTableTest, PatchOverlayAndIgnoringIt) {
    // "-patch" is used only where no "-UPDATE" folder exists, so that folder has to go before the
    // mount is made.
    fs::remove_all(temp.Path() / "Game-UPDATE");
    {
        MountTable table;
        table.Mount(game, "/app0", true);
        EXPECT_EQ(ReadText(table, "/app0/d.txt"), "patch");
        // Set after the mount: the overlay is then skipped when resolving.
        g_ignore_game_patch = true;
        // The flag is read on every resolve, so it takes effect on a mount already made. It hides
        // the patch layer only; mods still answers below.
        EXPECT_EQ(ReadText(table, "/app0/d.txt"), "<none>");
        EXPECT_EQ(ReadText(table, "/app0/a.txt"), "mods");
    }
    MountTable table;
    // The flag is set during this mount, so the patch layer is left out for good and clearing the
    // flag later does not bring it back.
    table.Mount(game, "/app0", true);
    EXPECT_EQ(ReadText(table, "/app0/d.txt"), "<none>");
    g_ignore_game_patch = false;
    EXPECT_EQ(ReadText(table, "/app0/d.txt"), "<none>"); // it was never mounted
}

TEST_F(MountTableTest, OverlaysOnlyForTheGameMounts) {
    MountTable table;
    table.Mount(game, "/data", false);
    // One folder, two mount points: under /data the overlays beside it are ignored, under /hostapp
    // they are searched.
    EXPECT_EQ(ReadText(table, "/data/a.txt"), "base");
    table.Mount(game, "/hostapp", true);
    EXPECT_EQ(ReadText(table, "/hostapp/a.txt"), "mods");
}

TEST_F(MountTableTest, ReadOnlyMountsRefuseWrites) {
    MountTable table;
    table.Mount(game, "/app0", true);
    table.Mount(temp.Path() / "Game-patch", "/data", false);
    for (auto mode : {FileAccessMode::Write, FileAccessMode::ReadWrite, FileAccessMode::Append,
                      FileAccessMode::ReadAppend, FileAccessMode::Create}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // c.txt exists, so a null result comes from the read-only mount and not from a missing
        // file. The read below confirms it.
        EXPECT_EQ(table.OpenFile("/app0/c.txt", mode), nullptr);
    }
    EXPECT_NE(table.OpenFile("/app0/c.txt", FileAccessMode::Read), nullptr);

    auto created = table.OpenFile("/data/new.bin", FileAccessMode::Create);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->Write("abc", 3), 3);
    // Create gives a handle that can read as well as write, whereas Append, checked further down,
    // is write-only.
    EXPECT_TRUE(created->IsWriteOnly() == false);
    // The writer is closed before the file is read back through a second handle.
    created.reset();
    EXPECT_EQ(ReadText(table, "/data/new.bin"), "abc");
    auto reader = table.OpenFile("/data/new.bin", FileAccessMode::Read);
    ASSERT_NE(reader, nullptr);
    // A write on a handle opened for reading fails with -1; the mount itself is writable here, so
    // the refusal comes from the open mode.
    EXPECT_EQ(reader->Write("x", 1), -1);
    EXPECT_EQ(reader->GetHostPath(), temp.Path() / "Game-patch" / "new.bin");
    // Modes other than Create need an existing file.
    EXPECT_EQ(table.OpenFile("/data/missing", FileAccessMode::Write), nullptr);
    EXPECT_TRUE(table.OpenFile("/data/new.bin", FileAccessMode::Append)->IsWriteOnly());
    // A folder is not a file.
    EXPECT_EQ(table.OpenFile("/app0/sub", FileAccessMode::Read), nullptr);
}

TEST_F(MountTableTest, UnionListingHoldsEachNameOnce) {
    MountTable table;
    table.Mount(game, "/app0", true);
    const auto listing = table.OpenDirectory("/app0/sub");
    ASSERT_TRUE(listing.has_value());
    // Names are counted, not just collected, so one listed by two layers would show as 2. "two" is
    // in base and update, "dir" in base and mods.
    std::map<std::string, int> count;
    std::map<std::string, bool> is_dir;
    for (const auto& entry : *listing) {
        ++count[entry.name];
        is_dir[entry.name] = entry.is_directory;
    }
    // Comparing whole maps also rules out extra names, such as "." and "..".
    EXPECT_EQ(count,
              (std::map<std::string, int>{{"one", 1}, {"two", 1}, {"three", 1}, {"dir", 1}}));
    EXPECT_FALSE(is_dir["dir"]); // the mods layer, searched first, holds a file of that name
    EXPECT_TRUE(table.IsDirectory("/app0/sub"));
    EXPECT_TRUE(table.Exists("/app0/sub/three"));
    EXPECT_FALSE(table.Exists("/app0/sub/four"));
    // A file and a missing path both give no value, which differs from the empty listing of an
    // empty folder.
    EXPECT_FALSE(table.OpenDirectory("/app0/a.txt").has_value());
    EXPECT_FALSE(table.OpenDirectory("/app0/none").has_value());
}

TEST_F(MountTableTest, PathsCannotEscapeTheMountRoot) {
    const fs::path outside = temp.Path() / "outside";
    WriteText(outside / "secret", "secret");
    fs::create_symlink(outside, game / "link_out");
    fs::create_symlink(outside / "secret", game / "secret_link");
    // The target does not exist yet. Following this link with Create would make a file outside the
    // root, which the check after the loop rules out.
    fs::create_symlink(outside / "not_yet", game / "dangling");
    fs::create_symlink(game / "c.txt", game / "link_in");

    MountTable table;
    table.Mount(game, "/data", false);
    // ".." never rises above "/": these land on paths that no mount holds, or inside /data.
    const char* refused[] = {
        "/data/../../etc/passwd",
        "/data/../etc/passwd",
        "/data//..//..//etc//passwd",
        "/data/sub/../../../../etc/passwd",
        "/data/link_out/secret",
        "/data/secret_link",
        "/data/link_out",
        "/data/dangling",
    };
    // Every path is tried by read, by resolve and by Create, since refusing to read would not by
    // itself stop a file from being created.
    for (const char* guest : refused) {
        SCOPED_TRACE(guest);
        EXPECT_EQ(ReadText(table, guest), "<none>");
        EXPECT_EQ(table.ResolveHostPath(guest), fs::path{});
        EXPECT_EQ(table.OpenFile(guest, FileAccessMode::Create), nullptr);
    }
    EXPECT_FALSE(fs::exists(outside / "not_yet"));
    // The length is given because the text holds a NUL: 11 characters, the NUL and 17 more make
    // 29. Without it the string would end at c.txt, a valid file, and the refusal would go
    // untested.
    const std::string with_nul("/data/c.txt\0/../../etc/passwd", 29);
    EXPECT_EQ(table.ResolveHostPath(with_nul), fs::path{});
    EXPECT_EQ(table.OpenFile(with_nul, FileAccessMode::Read), nullptr);

    // Repeated slashes, "." and ".." inside the mount resolve normally; so does a link that
    // stays inside.
    EXPECT_EQ(ReadText(table, "//data///sub/..//./c.txt"), "base");
    EXPECT_EQ(table.ResolveHostPath("/data//sub//one"), game / "sub" / "one");
    EXPECT_EQ(ReadText(table, "/data/link_in"), "base");
    // A mount at "/" catches what rises above it, still inside its own root.
    MountTable root_table;
    root_table.Mount(game, "/", false);
    // Both ".." steps stop at "/", leaving "/c.txt". Under the /data mount such a path lands
    // outside the mount; here the mount at "/" holds it.
    EXPECT_EQ(root_table.ResolveHostPath("/../../c.txt"), game / "c.txt");
    // This is looked up as etc/passwd inside the game folder, where no such file exists.
    EXPECT_EQ(ReadText(root_table, "/../../../etc/passwd"), "<none>");

    // The guest path is 6 + 250 = 256 characters long and resolves to nothing. It is refused, not
    // just missing: a missing name of ordinary length still gets a host path.
    EXPECT_EQ(table.ResolveHostPath("/data/" + std::string(250, 'x')), fs::path{});
}

// Opens resolve a path in one walk where the kernel can; relative links are part of that walk,
// and every mode that opens an existing file must draw the same line as the checked walk.
TEST_F(MountTableTest, RelativeLinksInsideAreFollowedAndLinksOutAreRefusedInEveryMode) {
    WriteText(temp.Path() / "outside" / "secret", "secret");
    fs::create_symlink("../c.txt", game / "sub" / "up_in");
    // From sub, two steps up reach the temporary folder, one level above the mount root, so this
    // link leaves it.
    fs::create_symlink("../../outside/secret", game / "sub" / "up_out");
    fs::create_symlink("sub", game / "sub_link");
    MountTable table;
    table.Mount(game, "/data", false);
    for (const auto mode : {FileAccessMode::Read, FileAccessMode::Write, FileAccessMode::ReadWrite,
                            FileAccessMode::Append, FileAccessMode::ReadAppend}) {
        SCOPED_TRACE(static_cast<int>(mode));
        EXPECT_NE(table.OpenFile("/data/sub/up_in", mode), nullptr);
        EXPECT_NE(table.OpenFile("/data/sub_link/one", mode), nullptr);
        EXPECT_EQ(table.OpenFile("/data/sub/up_out", mode), nullptr);
        // The link's target counts from the real folder sub, not from the name sub_link used to
        // reach it, so it leads outside by this route too.
        EXPECT_EQ(table.OpenFile("/data/sub_link/up_out", mode), nullptr);
        EXPECT_EQ(table.OpenFile("/data/sub", mode), nullptr);     // a folder
        EXPECT_EQ(table.OpenFile("/data/missing", mode), nullptr); // never created
        // a.txt is a file, so nothing can lie below it.
        EXPECT_EQ(table.OpenFile("/data/a.txt/below", mode), nullptr);
    }
    EXPECT_FALSE(fs::exists(game / "missing"));
    // The loop opened c.txt through these links in the write modes, and its text is still intact:
    // opening a file with Write does not empty it.
    EXPECT_EQ(ReadText(table, "/data/sub_link/up_in"), "base");
    EXPECT_EQ(ReadText(table, "/data/sub/up_out"), "<none>");
}

// Back ends are also used directly, without the mount table's normalising: relative paths
// that climb out, absolute ones and NUL bytes must be refused there too.
TEST_F(MountTableTest, BackEndsRefuseEscapingRelativePaths) {
    WriteText(temp.Path() / "outside" / "secret", "secret");
    const auto folder = MakeBackend(game, false);
    const auto archive = MakeBackend(::Test::FixturesDir() / "zar" / "game.zar", true);
    ASSERT_NE(folder, nullptr);
    ASSERT_NE(archive, nullptr);
    // The entries climb at once, climb after entering a folder, start from an absolute path, hide
    // the climb behind a NUL, or leave and re-enter the root. sizeof minus one keeps the inner NUL
    // and drops the terminator.
    const std::string escapes[] = {
        "../outside/secret",
        "sub/../../outside/secret",
        (temp.Path() / "outside" / "secret").string(),
        std::string("c.txt\0/../../outside/secret", sizeof("c.txt\0/../../outside/secret") - 1),
        "../Game/../outside/secret",
    };
    for (const auto& relative : escapes) {
        SCOPED_TRACE(relative);
        EXPECT_EQ(folder->Open(relative, FileAccessMode::Read), nullptr);
        // Create is tried as well, because it could otherwise write outside the folder.
        EXPECT_EQ(folder->Open(relative, FileAccessMode::Create), nullptr);
        EXPECT_FALSE(folder->Exists(relative));
        EXPECT_FALSE(folder->GetHostPath(relative).has_value());
        EXPECT_EQ(archive->Open(relative, FileAccessMode::Read), nullptr);
    }
    // A ".." that stays within the root is still accepted, so the refusals above are not a ban on
    // ".." itself.
    EXPECT_EQ(ReadAll(folder->Open("sub/../c.txt", FileAccessMode::Read)), "base");
    // Shows that the archive opens valid names, which gives the null results in the loop their
    // meaning.
    EXPECT_NE(archive->Open("sce_sys/param.sfo", FileAccessMode::Read), nullptr);
    // A missing source gives a null back end, so callers must test the result.
    EXPECT_EQ(MakeBackend(temp.Path() / "missing", false), nullptr);
    EXPECT_EQ(MakeBackend(game / "c.txt", false), nullptr); // neither a folder nor an archive
}

TEST_F(MountTableTest, FindMountAndUnmount) {
    MountTable table;
    table.Mount(game, "/app0", true);
    table.Mount(temp.Path() / "Game-patch", "/app0/sce_sys", false);
    // Both mounts cover this path and the longer guest path wins. Its flag is its own: it is
    // writable inside a read-only mount.
    auto inner = table.FindMount("/app0/sce_sys/param.sfo");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->guest_path, "/app0/sce_sys");
    EXPECT_FALSE(inner->read_only);
    EXPECT_EQ(table.FindMount("/app0x"), nullptr);
    EXPECT_TRUE(table.FindMount("/app0")->read_only);

    table.Unmount("/app0/sce_sys");
    // With the inner mount gone, the same path falls back to the outer one.
    EXPECT_EQ(table.FindMount("/app0/sce_sys/param.sfo")->guest_path, "/app0");
    // The reference taken before survives the unmount.
    EXPECT_EQ(inner->host_path, temp.Path() / "Game-patch");
    table.Unmount("/app0");
    EXPECT_EQ(table.FindMount("/app0"), nullptr);
    EXPECT_EQ(ReadText(table, "/app0/c.txt"), "<none>");
}

TEST(MountTableArchiveTest, ArchiveMountReadsThroughTheTable) {
    const fs::path archive = ::Test::FixturesDir() / "zar" / "game.zar";
    // Asked for "game" without an extension, it finds the archive game.zar.
    const auto source = FindGameSource(::Test::FixturesDir() / "zar" / "game");
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(*source, archive);

    MountTable table;
    // The mount is made writable on purpose: the refusals of ReadWrite and Create below then come
    // from the archive and not from the mount's flag.
    table.Mount(*source, "/app0", false);
    auto file = table.OpenFile("/app0/sce_sys/param.sfo", FileAccessMode::Read);
    ASSERT_NE(file, nullptr);
    // An entry lives inside the archive, so it has neither a host path nor a native file. Code
    // that needs one must handle the empty path and the null pointer.
    EXPECT_EQ(file->GetHostPath(), fs::path{});
    EXPECT_EQ(file->GetNativeFile(), nullptr);
    PSF psf;
    ASSERT_TRUE(psf.OpenFromFile(*file));
    EXPECT_EQ(psf.GetString("TITLE_ID"), "CUSA51807");

    FileStat stat;
    ASSERT_TRUE(file->Stat(stat));
    EXPECT_EQ(stat.size, 504);
    EXPECT_GT(stat.mtime_sec, 0);
    EXPECT_TRUE(table.IsDirectory("/app0/empty_dir"));
    // An empty file gives an empty vector, not a missing value.
    EXPECT_EQ(table.ReadFile("/app0/data/empty.txt", 1_MB), std::vector<u8>{});
    EXPECT_EQ(table.OpenFile("/app0/data/hello.txt", FileAccessMode::ReadWrite), nullptr);
    EXPECT_EQ(table.OpenFile("/app0/x", FileAccessMode::Create), nullptr);
    EXPECT_EQ(table.ResolveHostPath("/app0/eboot.bin"), fs::path{});

    // Seeks relative to the end and the current position.
    auto hello = table.OpenFile("/app0/data/hello.txt", FileAccessMode::Read);
    ASSERT_NE(hello, nullptr);
    char buf[8] = {};
    // Five bytes before the end of 23 is position 18, so the read of eight returns five and stops
    // at 23.
    ASSERT_TRUE(hello->Seek(-5, 2));
    EXPECT_EQ(hello->Read(buf, sizeof(buf)), 5);
    EXPECT_EQ(hello->Tell(), 23);
    // 23 - 100 would be negative, so the seek fails. The position stays at the end, which is why
    // the next read returns 0.
    EXPECT_FALSE(hello->Seek(-100, 1));
    EXPECT_EQ(hello->Read(buf, sizeof(buf)), 0);
}

TEST(OverlayPathTest, NamesOfOverlaysAndSources) {
    // The ".zar" extension and a trailing slash are dropped before the suffix is added, so an
    // archive and a folder of the same name share their overlays.
    EXPECT_EQ(MakeOverlayPath("/g/CUSA51807.zar", "-mods"), fs::path{"/g/CUSA51807-mods"});
    EXPECT_EQ(MakeOverlayPath("/g/CUSA51807", "-UPDATE"), fs::path{"/g/CUSA51807-UPDATE"});
    EXPECT_EQ(MakeOverlayPath("/g/CUSA51807/", "-patch"), fs::path{"/g/CUSA51807-patch"});

    struct Case {
        const char* root;
        std::optional<fs::path> want;
    };
    // "-mods" alone gives nothing because no game name would be left, and "-update" gives nothing
    // because suffixes match by exact case.
    const Case cases[] = {
        {"/g/Game-UPDATE", fs::path{"/g/Game"}}, {"/g/Game-patch.zar", fs::path{"/g/Game"}},
        {"/g/Game-mods/", fs::path{"/g/Game"}},  {"/g/-mods", std::nullopt},
        {"/g/Game-update", std::nullopt},        {"/g/Game", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(GetOverlayBasePath(c.root), c.want);
    }

    ::Test::TempDir temp;
    fs::create_directories(temp.Path() / "folder");
    // A zero-length file is enough here: FindGameSource accepts it without checking that it is a
    // valid archive. MakeBackend does look inside and returns null.
    WriteText(temp.Path() / "packed.zar", "");
    EXPECT_EQ(FindGameSource(temp.Path() / "folder"), temp.Path() / "folder");
    EXPECT_EQ(FindGameSource(temp.Path() / "packed.zar"), temp.Path() / "packed.zar");
    EXPECT_EQ(FindGameSource(temp.Path() / "packed"), temp.Path() / "packed.zar");
    EXPECT_EQ(FindGameSource(temp.Path() / "none"), std::nullopt);
    // A damaged archive gives no back end; its mount point then opens nothing.
    EXPECT_EQ(MakeBackend(temp.Path() / "packed.zar", true), nullptr);
}

} // namespace

// On the game's read-only mounts a name that misses by its exact spelling finds the entry that
// differs only in letter case, in each layer in turn; everywhere else names stay exact.
TEST_F(MountTableTest, GameMountsMatchNamesRegardlessOfLetterCase) {
    WriteText(game / "id1" / "PAK0.PAK", "pak");
    WriteText(game / "both" / "x.txt", "lower");
    WriteText(game / "both" / "X.TXT", "upper");
    WriteText(game / "data" / "over.txt", "base");
    // The mods layer spells this path differently from base. A request in base's exact spelling
    // must still get the mods file, so layer order comes before exact spelling.
    WriteText(temp.Path() / "Game-mods" / "DATA" / "Over.txt", "mods");
    const fs::path solo = temp.Path() / "Solo"; // one layer: the single-layer open
    WriteText(solo / "Maps" / "Start.BSP", "solo");
    ::Test::LogCapture log;
    MountTable table;
    table.Mount(game, "/app0", true);
    table.Mount(solo, "/hostapp", true);
    table.Mount(game, "/data", false);
    table.Mount(game, "/savedata0", true); // read-only, but the game's own files: exact

    const struct Case {
        const char* name;
        const char* guest;
        const char* text; // what it reads, "<none>" when it is not there
        fs::path host;
    } cases[] = {
        {"exact", "/app0/c.txt", "base", game / "c.txt"},
        {"other case", "/app0/C.TXT", "base", game / "c.txt"},
        {"other case, folder exact", "/app0/id1/pak0.pak", "pak", game / "id1" / "PAK0.PAK"},
        {"folder in other case", "/app0/SUB/One", "base", game / "sub" / "one"},
        {"both present: exact lower", "/app0/both/x.txt", "lower", game / "both" / "x.txt"},
        {"both present: exact upper", "/app0/both/X.TXT", "upper", game / "both" / "X.TXT"},
        {"both present: neither", "/app0/BOTH/x.Txt", "upper", game / "both" / "X.TXT"},
        {"overlay holds the other case", "/app0/data/over.txt", "mods",
         temp.Path() / "Game-mods" / "DATA" / "Over.txt"},
        {"single layer", "/hostapp/maps/start.bsp", "solo", solo / "Maps" / "Start.BSP"},
        {"missing in every case", "/app0/id1/pak1.pak", "<none>", game / "id1" / "pak1.pak"},
        {"writable mount", "/data/C.TXT", "<none>", game / "C.TXT"},
        {"other read-only mount", "/savedata0/C.TXT", "<none>", game / "C.TXT"},
    };
    for (int pass = 0; pass < 2; ++pass) { // the second from the kept listings
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string{c.name} + (pass ? " (again)" : ""));
            const bool there = std::string_view{c.text} != "<none>";
            EXPECT_EQ(ReadText(table, c.guest), c.text);
            EXPECT_EQ(table.Exists(c.guest), there);
            EXPECT_EQ(table.ResolveHostPath(c.guest), c.host);
            const PathLookup found = table.Lookup(c.guest, false);
            EXPECT_EQ(found.exists, there);
            EXPECT_FALSE(found.is_directory);
            // A missing file has no size or looked-up path to compare. For the others the size
            // must equal the text's length, so the details come from the matched file.
            if (there) {
                EXPECT_EQ(found.host_path, c.host);
                EXPECT_EQ(found.file_stat.size, std::string_view{c.text}.size());
            }
        }
    }
    // A folder in another case is one, lists, and is never created on a read-only mount.
    EXPECT_TRUE(table.IsDirectory("/app0/Sub"));
    EXPECT_TRUE(table.Lookup("/app0/Sub", false).is_directory);
    const auto listing = table.OpenDirectory("/app0/ID1");
    ASSERT_TRUE(listing.has_value());
    ASSERT_EQ(listing->size(), 1u);
    EXPECT_EQ(listing->front().name, "PAK0.PAK");
    // On the writable mount the same folder is not found, because names there stay exact.
    EXPECT_FALSE(table.OpenDirectory("/data/ID1").has_value());
    // Matching by case must not open a way round the read-only rule.
    EXPECT_EQ(table.OpenFile("/app0/C.TXT", FileAccessMode::Write), nullptr);
    // The names that differ only in case are told once, whichever asked.
    EXPECT_EQ(log.Count("differ only in letter case"), 1u);
    // A game packed as an archive finds its names so too.
    MountTable packed;
    packed.Mount(::Test::FixturesDir() / "zar" / "game.zar", "/app0", true);
    EXPECT_EQ(ReadText(packed, "/app0/DATA/Hello.TXT"), ReadText(packed, "/app0/data/hello.txt"));
    EXPECT_NE(ReadText(packed, "/app0/data/hello.txt"), "<none>");
}
