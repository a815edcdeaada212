// The picture manifest's grammar and pictures, the lookup that hashes only textures of a
// manifest size, and the input states with their one re-upload worker.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <stb_image.h>
#include <fmt/format.h>
#include <cstring>
#include "common/hash.h"
#include "render/texture_replace/tex_replace.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace TexReplace = Render::TexReplace;

namespace {

/// A PNG made by ImageMagick; false when it could not be made.
bool Convert(const std::filesystem::path& out, const std::string& args) {
    // The png32: prefix makes ImageMagick write 8-bit RGBA whatever the image holds, so even a
    // plain red or green picture gets an alpha channel.
    const std::string command = "convert " + args + " png32:'" + out.string() + "' 2>/dev/null";
    // Both conditions are needed: the shell's status is zero on success, and the file must exist
    // under exactly this name.
    return std::system(command.c_str()) == 0 && std::filesystem::exists(out);
}

/// The decoded RGBA rows of a PNG.
std::vector<u8> Decode(const std::filesystem::path& file) {
    int w = 0, h = 0, c = 0;
    // The last argument forces four channels out, so the size below is w * h * 4 whatever c
    // reports for the file.
    stbi_uc* pixels = stbi_load(file.string().c_str(), &w, &h, &c, 4);
    std::vector<u8> out(pixels, pixels + std::size_t(w) * h * 4);
    stbi_image_free(pixels);
    return out;
}

// Gives each test its own folder with three good pictures and a broken one. Parse writes a
// manifest beside them, so the picture names in a manifest are relative to that folder.
class Manifest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sizes matter to the expectations: pad_a.png is 20x10 with rows that differ, two.png
        // is 1x2 after -append, and full.png is 8x4. If one cannot be made, the skip leaves SetUp
        // and the test body does not run.
        if (!Convert(dir.Path() / "pad_a.png", "-size 20x10 gradient:red-blue") ||
            !Convert(dir.Path() / "two.png", "-size 1x1 xc:red xc:blue -append") ||
            !Convert(dir.Path() / "full.png", "-size 8x4 xc:green")) {
            GTEST_SKIP() << "ImageMagick's convert is not installed";
        }
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement. Parse relies on the same thing before it hands the path to ParseManifest.
        std::ofstream{dir.Path() / "broken.png"} << "not a picture";
    }
    std::vector<TexReplace::Entry> Parse(const std::string& text) {
        std::ofstream{dir.Path() / "replacements.txt"} << text;
        return TexReplace::ParseManifest(dir.Path() / "replacements.txt", dir.Path());
    }
    ::Test::TempDir dir;
};

} // namespace

TEST_F(Manifest, LinesAreReadSectionBySectionAndBadLinesWarnWithTheirNumbers) {
    ::Test::LogCapture log;
    // Blank lines and # lines count towards the numbers in the warnings. Inserting a line here
    // shifts the trailing numbers and the log expectations below together.
    const auto table = Parse(
        "# button prompts\n"                                    // 1
        "0x00000000000000aa 256 128 16 32 pad_a.png\n"          // 2: before any header: kbm
        "\n"                                                    // 3
        "[xbox] anything after a header\n"                      // 4
        "aa 256 128 16 32 pad_a.png   # the same key, Xbox\n"   // 5
        "[KBM]\n"                                               // 6: unknown, Xbox stays
        "aa 256 128 0 0 two.png noflip\n"                       // 7
        "aa 256 128 0 0 two.png NOFLIP\n"                       // 8: flipped
        "aa 256 128 0 0 two.png other noflip\n"                 // 9: the eighth token: flipped
        "aa 256 128 16 32\n"                                    // 10: no file
        "aa 256 128 x 32 pad_a.png\n"                           // 11: no number
        "aa 256 128 16 32 missing.png\n"                        // 12
        "aa 256 128 16 32 broken.png\n"                         // 13
        "[kbm]\n"                                               // 14
        "bb 8 4 0 0 full.png\n"                                 // 15: exactly the texture
        "bb 8 4 1 0 full.png\n"                                 // 16: one more in x
        "bb 8 4 0 1 full.png\n"                                 // 17: one more in y
        "bb 8 4 4294967295 0 full.png\n"                        // 18: x + width wraps
        "bb 8 4 0 0 ../full.png\n"                              // 19: outside the folder
        "bb 8 4 0 0 /etc/full.png\n"                            // 20: absolute
        "bb 9 4 0 0 full.png\n"                                 // 21: another size: new entry
        "bb 8 4 0 0 4294967296\n");                             // 22: not a file
    ASSERT_EQ(table.size(), 3u);
    const TexReplace::Entry& a = table[0];
    EXPECT_EQ(a.key, 0xaau);
    EXPECT_EQ(a.kbm_pictures.size(), 1u);
    ASSERT_EQ(a.xbox_pictures.size(), 4u);
    // 256 x 128 texture, 20 x 10 picture at (16, 32): stored from row 128 - 10 - 32, upside down.
    const TexReplace::Picture& pad = a.kbm_pictures[0];
    EXPECT_EQ(pad.x, 16);
    EXPECT_EQ(pad.y, 86);
    EXPECT_EQ(pad.width, 20u);
    EXPECT_EQ(pad.height, 10u);
    const std::vector<u8> upright = Decode(dir.Path() / "pad_a.png");
    // A row is 20 * 4 = 80 bytes, so the first 80 stored bytes are compared with the last 80 of
    // the decoded file.
    ASSERT_EQ(pad.rgba.size(), upright.size());
    EXPECT_TRUE(std::equal(pad.rgba.begin(), pad.rgba.begin() + 80, upright.end() - 80))
        << "the file's last row comes first";
    // two.png is red over blue: noflip keeps red first, the others put blue first.
    const auto first_red = [](const TexReplace::Picture& p) { return p.rgba[0] > p.rgba[2]; };
    // With noflip the y from the manifest is kept as it stands. The word counts only in lower case
    // and as the seventh token.
    EXPECT_EQ(a.xbox_pictures[1].y, 0);
    EXPECT_TRUE(first_red(a.xbox_pictures[1]));
    // A flipped picture is placed from the other edge: 128 - 2 - 0 = 126 for the two rows of
    // two.png.
    EXPECT_EQ(a.xbox_pictures[2].y, 126);
    EXPECT_FALSE(first_red(a.xbox_pictures[2]));
    EXPECT_FALSE(first_red(a.xbox_pictures[3]));
    EXPECT_EQ(table[1].texture_width, 8u);
    EXPECT_EQ(table[1].kbm_pictures.size(), 1u);
    EXPECT_EQ(table[2].texture_width, 9u);

    EXPECT_TRUE(log.Contains("TexReplace: line 6: unknown section [KBM]"));
    EXPECT_TRUE(log.Contains("TexReplace: line 10 not understood"));
    EXPECT_TRUE(log.Contains("TexReplace: line 11 not understood"));
    EXPECT_TRUE(log.Contains("TexReplace: line 12: cannot read missing.png as PNG"));
    EXPECT_TRUE(log.Contains("TexReplace: line 13: cannot read broken.png as PNG"));
    EXPECT_TRUE(log.Contains("TexReplace: line 16: full.png is 8x4 at 1,0 - outside the 8x4 texture"));
    EXPECT_TRUE(log.Contains("TexReplace: line 17: full.png is 8x4 at 0,1 - outside the 8x4 texture"));
    // In 32 bits 4294967295 + 8 wraps to 7, which would pass as inside a texture 8 wide. The
    // bounds check must not add in that width.
    EXPECT_TRUE(log.Contains("TexReplace: line 18: full.png is 8x4 at 4294967295,0 - outside"));
    EXPECT_TRUE(log.Contains("TexReplace: line 19: ../full.png lies outside the manifest folder"));
    EXPECT_TRUE(log.Contains("TexReplace: line 20: /etc/full.png lies outside the manifest folder"));
    EXPECT_TRUE(log.Contains("TexReplace: line 22: cannot read 4294967296 as PNG"));
    EXPECT_TRUE(log.Contains("TexReplace: 3 keyboard / mouse and 4 Xbox pictures for 3 textures"));
}

TEST_F(Manifest, NoManifestWarnsOnceAndReplacesNothing) {
    ::Test::LogCapture log;
    EXPECT_TRUE(TexReplace::ParseManifest(dir.Path() / "none.txt", dir.Path()).empty());
    EXPECT_EQ(log.Count("TexReplace: no manifest at "), 1u);
}

TEST(TexReplaceFind, HashesOnlyTexturesOfAManifestSizeAndNotesMatches) {
    // Clears what earlier tests noted and installs a callback that does nothing, since this test
    // looks at lookups and not at invalidation.
    TexReplace::ResetStateForTest([](u64, u64) {});
    std::vector<u8> guest(64 * 32 * 4);
    for (std::size_t i = 0; i < guest.size(); ++i) {
        guest[i] = static_cast<u8>(i * 13);
    }
    // The key is the hash of all 8192 guest bytes, so a lookup matches only if it reads the same
    // range.
    const u64 key = Common::ComputeHash64(guest.data(), guest.size());
    TexReplace::Entry entry{key, 64, 32, {}, {}};
    entry.kbm_pictures.push_back({0, 0, 1, 1, {1, 2, 3, 4}});
    TexReplace::SetTableForTest(std::vector<TexReplace::Entry>{entry});
    u64 reads = 0;
    // Counting reads shows whether a lookup got as far as hashing. The subtraction maps guest
    // address 0x10000 to the start of the buffer.
    const TexReplace::GuestReader read = [&](u64 address, u8* dst, u64 size) {
        ++reads;
        std::memcpy(dst, guest.data() + (address - 0x10000), size);
    };
    TexReplace::TextureDesc texture{64, 32, 44, 9, 1, 1, 1, 32, false, 0x10000, guest.size()};
    ::Test::LogCapture log;
    struct Case {
        const char* what;
        TexReplace::TextureDesc desc;
        bool hashed;
        bool found;
    };
    // Each case changes one field of a matching texture, so a failure points at a single check.
    auto with = [&](auto change) {
        TexReplace::TextureDesc d = texture;
        change(d);
        return d;
    };
    // Cases with hashed false must be turned away before guest memory is read. The last one has
    // the right dimensions but is 4 bytes shorter, so it is read, hashes differently and finds
    // nothing.
    const Case cases[] = {
        {"the entry's texture", texture, true, true},
        {"another size", with([](auto& d) { d.height = 64; }), false, false},
        {"two levels", with([](auto& d) { d.mip_levels = 2; }), false, false},
        {"a 3D type", with([](auto& d) { d.type = 10; }), false, false},
        {"two samples", with([](auto& d) { d.samples = 2; }), false, false},
        {"64 bits a texel", with([](auto& d) { d.bits_per_texel = 64; }), false, false},
        {"block-compressed", with([](auto& d) { d.block_compressed = true; }), false, false},
        {"address 0", with([](auto& d) { d.guest_address = 0; }), false, false},
        {"other bytes", with([](auto& d) { d.guest_size -= 4; }), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reads = 0;
        EXPECT_EQ(TexReplace::Find(c.desc, read) != nullptr, c.found);
        EXPECT_EQ(reads, c.hashed ? 1u : 0u);
    }
    EXPECT_TRUE(log.Contains(fmt::format("TexReplace: 64x32 texture at 0x10000 (8192 bytes, vk "
                                         "format 44) key {:016x}: 1 + 0 pictures",
                                         key)));
    EXPECT_TRUE(log.Contains("8188 bytes, vk format 44)"));
    EXPECT_TRUE(log.Contains(": no match"));
    // The match is input-dependent now; only the first 32 lookups of a run are logged.
    EXPECT_EQ(TexReplace::RequestReupload(), 1u);
    for (int i = 0; i < 40; ++i) {
        TexReplace::Find(texture, read);
    }
    // Both hashed cases above have already logged such a line, so they use up part of the 32 and
    // the 40 repeats cannot all be logged.
    EXPECT_EQ(log.Count("TexReplace: 64x32 texture"), 32u);
    // The re-upload requested above runs on a worker, so it has to finish before the table is
    // taken away.
    TexReplace::WaitForReuploadsForTest();
    TexReplace::SetTableForTest(std::nullopt);
}

TEST(TexReplaceStates, DeviceAndGraffitiChangesReuploadEachNotedTextureOnce) {
    // The callback runs on the re-upload worker while the test thread reads the vector, so both
    // sides take this mutex.
    std::mutex mutex;
    std::vector<std::pair<u64, u64>> invalidated;
    TexReplace::ResetStateForTest([&](u64 address, u64 size) {
        std::scoped_lock lock{mutex};
        invalidated.emplace_back(address, size);
    });
    ::Test::LogCapture log;
    // Nothing noted: nothing to re-upload, no worker started.
    EXPECT_EQ(TexReplace::RequestReupload(), 0u);
    // A returned value means the device changed and holds the number of textures to re-upload,
    // here 0. An empty optional means nothing changed.
    EXPECT_EQ(TexReplace::NoteInputDevice(TexReplace::Xbox, "pad"), std::optional<u64>{0});
    EXPECT_EQ(TexReplace::ReuploadPassesForTest(), 0u);
    EXPECT_EQ(TexReplace::LastInputDevice(), TexReplace::Xbox);

    TexReplace::NoteReplaced(0x1000, 256);
    TexReplace::NoteReplaced(0x1000, 256); // once
    TexReplace::NoteReplaced(0x2000, 512);
    TexReplace::NoteReplaced(0, 512);      // ignored
    TexReplace::NoteReplaced(0x3000, 0);   // ignored
    // Two threads note the same new device at once: one re-upload, one line.
    for (int round = 0; round < 50; ++round) {
        // The device is Xbox before the loop, so starting with keyboard / mouse makes every round
        // a real change: 25 to each device.
        const u8 device = round % 2 == 0 ? TexReplace::KeyboardMouse : TexReplace::Xbox;
        std::atomic<int> changed{0};
        std::atomic<bool> go{false};
        auto note = [&] {
            // Both threads spin until go is set, so that their calls overlap as closely as
            // possible.
            while (!go) {
            }
            // Counts whether a change was reported, not how many textures it covered. The loser of
            // the race must get an empty optional.
            changed += TexReplace::NoteInputDevice(device).has_value() ? 1 : 0;
        };
        std::thread a{note}, b{note};
        go = true;
        a.join();
        b.join();
        EXPECT_EQ(changed.load(), 1) << round;
        TexReplace::WaitForReuploadsForTest();
    }
    EXPECT_EQ(log.Count("TexReplace: prompts now keyboard / mouse (keyboard / mouse; 2 textures "
                        "re-uploaded)"),
              25u);
    EXPECT_EQ(log.Count("TexReplace: prompts now Xbox (Xbox; 2 textures re-uploaded)"), 25u);
    {
        // The block releases the lock before the next requests. Holding it while waiting for the
        // worker below would deadlock, as the callback needs the same mutex.
        std::scoped_lock lock{mutex};
        // Each change asked for one pass over the two textures; passes that met a request
        // while running fold into the next one.
        EXPECT_LE(invalidated.size(), 100u);
        EXPECT_GE(invalidated.size(), 2u);
        EXPECT_EQ(invalidated.size() % 2, 0u);
        // Each pass must visit both textures, in the order they were noted. A duplicate or one of
        // the ignored notes would break the pairing.
        for (std::size_t i = 0; i < invalidated.size(); i += 2) {
            EXPECT_EQ(invalidated[i], (std::pair<u64, u64>{0x1000, 256}));
            EXPECT_EQ(invalidated[i + 1], (std::pair<u64, u64>{0x2000, 512}));
        }
        invalidated.clear();
    }
    EXPECT_EQ(TexReplace::SetSpraying(true), std::optional<u64>{2});
    // Setting the state it already has reports no change and asks for no re-upload.
    EXPECT_EQ(TexReplace::SetSpraying(true), std::nullopt);
    EXPECT_EQ(TexReplace::GraffitiFlag(), 1u);
    EXPECT_EQ(TexReplace::SetSpraying(false), std::optional<u64>{2});
    EXPECT_TRUE(log.Contains("TexReplace: graffiti on (2 textures re-uploaded)"));
    EXPECT_TRUE(log.Contains("TexReplace: graffiti off (2 textures re-uploaded)"));
    // The callback refers to the local mutex and vector, so the worker must be idle and the
    // callback replaced before this function returns.
    TexReplace::WaitForReuploadsForTest();
    TexReplace::ResetStateForTest();
}

TEST(TexReplaceStates, ABurstOfRequestsFoldsIntoFewPasses) {
    std::atomic<u64> calls{0};
    // The sleep stretches a pass over 20 textures to at least 20 ms, so that the burst of requests
    // below arrives while one is running.
    TexReplace::ResetStateForTest([&](u64, u64) {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    });
    // Starts at 1 because address 0 is ignored. The addresses run from 0x1000 to 0x14000, all
    // different, so 20 textures are noted.
    for (u64 i = 1; i <= 20; ++i) {
        TexReplace::NoteReplaced(i << 12, 4096);
    }
    for (int i = 0; i < 200; ++i) {
        // The result is the number of noted textures, even for a request that folds into a pass
        // already pending.
        EXPECT_EQ(TexReplace::RequestReupload(), 20u);
    }
    TexReplace::WaitForReuploadsForTest();
    EXPECT_LE(TexReplace::ReuploadPassesForTest(), 3u);
    // Passes are never cut short by a new request: two passes, for example, must give exactly 40
    // calls.
    EXPECT_EQ(calls.load(), 20 * TexReplace::ReuploadPassesForTest());
    TexReplace::ResetStateForTest();
}
