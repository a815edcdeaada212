// A game dump that decodes an H.264 file of its own through the second-generation video
// decoder library: the hash of every picture it prints equals that of ffmpeg's picture laid
// out in a zero-filled frame buffer (pitch a multiple of 64, height of 16, the last rows
// repeated).

#include "app/program_runner.h"
#include "support/test_env.h"
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Returns all the command writes to standard output. A failed popen gives an empty string and the
// exit status is dropped, so the caller must judge the text itself, as the test does by counting
// index entries.
std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, n);
    }
    pclose(pipe);
    return text;
}

// 64-bit FNV-1a: each byte is xored in before the multiplication, which wraps modulo 2^64, so the
// order of bytes matters.
std::string Hash(const std::vector<unsigned char>& bytes) {
    unsigned long hash = 0xcbf29ce484222325ul;
    for (const unsigned char b : bytes) {
        hash = (hash ^ b) * 0x100000001b3ul;
    }
    // Sixteen zero-padded hex digits and the terminator, so hashes with leading zeros keep their
    // width.
    char text[17];
    std::snprintf(text, sizeof(text), "%016lx", hash);
    return text;
}

TEST(VideoDump, PicturesOfTheDumpsStreamHashAsTheReference) {
    const ::Test::TempDir user;
    const ::Test::TempDir work;
    const fs::path game = work.Path() / "game";
    AppTest::MakeGameFolder(game, VIDEO_DECODE_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    fs::create_directories(game / "data");
    const fs::path stream = game / "data" / "video.h264";
    const fs::path raw = work.Path() / "reference.nv12";
    const int width = 64;
    const int height = 36;
    // The && makes a failed encode fail the assertion too. The second command decodes the same
    // stream, so the reference includes the encoder's losses.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x36:rate=25 "
                           "-frames:v 10 -c:v libx264 -preset veryfast -x264-params "
                           "bframes=2:b-adapt=0:log-level=error -pix_fmt yuv420p -f h264 '" +
                           stream.string() + "' && ffmpeg -nostdin -v error -y -i '" +
                           stream.string() + "' -pix_fmt nv12 -f rawvideo '" + raw.string() + "'")
                              .c_str()),
              0);
    // The index of access units: ffprobe's packets as 64-bit position and size.
    std::vector<unsigned long> index;
    std::istringstream lines{Output("ffprobe -v error -f h264 -show_entries packet=pos,size "
                                    "-of csv=p=0 '" + stream.string() + "'")};
    for (std::string line; std::getline(lines, line);) {
        unsigned long size = 0;
        unsigned long pos = 0;
        // The size stands first on ffprobe's line although the query names pos first; the index
        // stores them the other way round, position then size.
        if (std::sscanf(line.c_str(), "%lu,%lu", &size, &pos) == 2) {
            index.push_back(pos);
            index.push_back(size);
        }
    }
    // Ten pictures, one packet each, two numbers per packet.
    ASSERT_EQ(index.size(), 20u);
    // The temporary stream closes at the end of this statement, so the index is complete on disk
    // before the game starts.
    std::ofstream{game / "data" / "video.idx", std::ios::binary}.write(
        reinterpret_cast<const char*>(index.data()),
        static_cast<std::streamsize>(index.size() * sizeof(unsigned long)));

    // The reference pictures laid out as the library lays out a picture.
    const std::string bytes = AppTest::ReadText(raw);
    // 64 * 36 * 3 / 2 = 3456 bytes: 2304 of luma, then 1152 of interleaved chroma.
    const std::size_t frame = width * height * 3 / 2;
    ASSERT_EQ(bytes.size(), frame * 10);
    const int pitch = 64;
    // The height of 36 rounded up to a multiple of 16.
    const int aligned = 48;
    std::vector<std::string> want;
    for (std::size_t at = 0; at < bytes.size(); at += frame) {
        std::vector<unsigned char> laid(pitch * aligned * 3 / 2, 0);
        for (int r = 0; r < aligned; ++r) {
            // Rows 36 to 47 repeat row 35.
            const int src = std::min(r, height - 1);
            std::memcpy(laid.data() + r * pitch, bytes.data() + at + src * width, width);
        }
        // Chroma has half the rows but, with U and V interleaved, the same bytes per row: rows 18
        // to 23 of 24 repeat row 17.
        for (int r = 0; r < aligned / 2; ++r) {
            const int src = std::min(r, height / 2 - 1);
            // Chroma starts at byte 3072 of the laid-out buffer but at byte 2304 of the packed
            // picture.
            std::memcpy(laid.data() + pitch * aligned + r * pitch,
                        bytes.data() + at + width * height + src * width, width);
        }
        want.push_back("[stdout] picture " + Hash(laid));
    }

    const auto result = AppTest::RunProgram({PROGRAM, "--game", game.string()}, user.Path(),
                                            work.Path(), std::chrono::seconds{120});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string log = AppTest::ReadText(user.Path() / "Logs" / "VantorEmberlin.log");
    std::vector<std::string> got;
    std::istringstream log_lines{log};
    for (std::string line; std::getline(log_lines, line);) {
        const auto at = line.find("[stdout] picture ");
        if (at != std::string::npos) {
            // Cuts off whatever the log puts before the marker, leaving the form built for `want`.
            got.push_back(line.substr(at));
        }
    }
    // Comparing whole vectors also catches missing, extra or reordered pictures.
    EXPECT_EQ(got, want) << log;
    EXPECT_NE(log.find("[stdout] decoded"), std::string::npos);
}

} // namespace
