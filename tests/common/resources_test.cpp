/*
 * Checks the files embedded in the program through their raw bytes and through the tree that lists
 * them. Pictures and sound are opened by path and their header fields read at fixed offsets, after
 * a size check that keeps those reads inside the data. The other tests cover paths that must be
 * refused and the tree's identity: one tree for all threads, with opened files pointing into its
 * bytes.
 */
#include "resources/resources.h"
#include <cstring>
#include <gtest/gtest.h>
#include <system_error>
#include <thread>

namespace {

const auto* Fs() {
    return EmbeddedResources::GetFilesystem();
}

// PNG stores its numbers with the highest byte first: 00 00 00 C8 gives 200. Each byte is widened
// before the shift, so the top one cannot run into an int's sign bit. Four bytes must be readable
// at p.
u32 ReadBe32(const u8* p) {
    return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3];
}

TEST(Resources, PicturesAreRgbaPngsOfTheirSizes) {
    struct Case {
        const char* path;
        u32 size;
    };
    constexpr Case cases[] = {
        {"src/resources/bronze.png", 200},   {"src/resources/gold.png", 200},
        {"src/resources/platinum.png", 200}, {"src/resources/silver.png", 200},
        {"src/resources/vantor.png", 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto bytes = Resources::OpenResource(Fs(), c.path);
        // 33 bytes are the 8-byte signature and the whole 25-byte IHDR chunk, so the reads below
        // stay in range.
        ASSERT_GT(bytes.size(), 33u);
        EXPECT_EQ(std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8), 0);
        // The chunk's type follows its 4-byte length at offset 8. Width and height come next, and
        // both are compared with one size as the pictures are square.
        EXPECT_EQ(std::memcmp(bytes.data() + 12, "IHDR", 4), 0);
        EXPECT_EQ(ReadBe32(bytes.data() + 16), c.size);
        EXPECT_EQ(ReadBe32(bytes.data() + 20), c.size);
        EXPECT_EQ(bytes[24], 8); // bits per channel
        EXPECT_EQ(bytes[25], 6); // RGBA
    }
}

TEST(Resources, TrophySoundIsStereo16BitPcm) {
    const auto wav = Resources::OpenResource(Fs(), "src/resources/trophy.wav");
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
    u16 format, channels, bits;
    u32 rate;
    // WAV fields are little-endian and are copied as they are, which gives the right values on a
    // little-endian host.
    std::memcpy(&format, wav.data() + 20, 2);
    std::memcpy(&channels, wav.data() + 22, 2);
    std::memcpy(&rate, wav.data() + 24, 4);
    std::memcpy(&bits, wav.data() + 34, 2);
    EXPECT_EQ(format, 1);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(bits, 16);
    // A frame is two channels of 2 bytes, so a second takes 44,100 * 4 = 176,400 bytes; the 44
    // header bytes are not sound.
    const double seconds = static_cast<double>(wav.size() - 44) / (rate * 4);
    EXPECT_NEAR(seconds, 1.85, 0.05);
}

TEST(Resources, OnlyExactFilePathsOpen) {
    // Folders are in the tree but do not open as files, and separators are neither added, dropped
    // nor converted.
    for (const char* path :
         {"", "src", "src/resources", "/src/resources/gold.png", "src\\resources\\gold.png",
          "src/resources/gold.png/", "src/resources/copper.png"}) {
        SCOPED_TRACE(path);
        try {
            (void)Resources::OpenResource(Fs(), path);
            // Reached only when the open did not throw.
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
        }
    }
}

TEST(Resources, TreeAndHandleAreStable) {
    // Built once: another thread gets the same tree, and opening hands out the bytes the
    // tree holds, never a copy.
    const Resources::Filesystem* other = nullptr;
    std::thread([&] { other = EmbeddedResources::GetFilesystem(); }).join();
    EXPECT_EQ(other, Fs());
    const auto first = Resources::OpenResource(Fs(), "src/resources/gold.png");
    const auto second = Resources::OpenResource(Fs(), "src/resources/gold.png");
    EXPECT_EQ(first.data(), second.data());
    const auto& stored =
        std::get<Resources::Filesystem::File>(Fs()->index.at("src/resources/gold.png"));
    EXPECT_EQ(first.data(), stored.data());
    EXPECT_EQ(first.size(), stored.size());
    // The root, "src", "src/resources" and the six files.
    EXPECT_EQ(Fs()->index.size(), 9u);
    const auto& folder =
        std::get<Resources::Filesystem::Directory>(Fs()->index.at("src/resources"));
    // The comparison includes the order of the children, which is not alphabetical.
    EXPECT_EQ(folder.children,
              (std::vector<std::string>{"bronze.png", "gold.png", "platinum.png", "vantor.png",
                                        "silver.png", "trophy.wav"}));
    EXPECT_EQ(std::get<Resources::Filesystem::Directory>(Fs()->index.at("")).children,
              std::vector<std::string>{"src"});
}

} // namespace
