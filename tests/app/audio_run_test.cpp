// A game that decodes an AAC file of its own through the audio decoder and plays it through an
// audio-out port, run as a player runs it: what SDL's disk driver wrote for the device is what
// faad makes of the same file.

#include "app/program_runner.h"
#include "common/types.h"
#include "support/test_env.h"
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<u8> ReadBytes(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The SNR in dB of got against want, at the shift (in samples, a multiple of two) that gives
/// the best one.
double AlignedSnr(const std::vector<float>& got, const std::vector<float>& want) {
    double best = -1000;
    for (long shift = -8192; shift <= 8192; shift += 2) {
        double signal = 0;
        double noise = 0;
        std::size_t compared = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const long j = static_cast<long>(i) + shift;
            if (j < 0 || j >= static_cast<long>(got.size())) {
                continue;
            }
            const double e = want[i] - got[static_cast<std::size_t>(j)];
            signal += double{want[i]} * want[i];
            noise += e * e;
            ++compared;
        }
        // Most of the tone must take part: a shift that leaves only its ends is no match.
        if (compared < want.size() * 3 / 4 || signal == 0) {
            continue;
        }
        best = std::max(best, noise == 0 ? 200.0 : 10 * std::log10(signal / noise));
    }
    return best;
}

TEST(AudioRun, AGameDecodesAndPlaysItsAacFile) {
    ::Test::TempDir user;
    ::Test::TempDir work;
    const fs::path game = work.Path() / "game";
    AppTest::MakeGameFolder(game, AAC_PLAYER_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    const std::string d = work.Path().string();
    const std::string command =
        "cd '" + d + "' && sox -D -n -r 48000 -c 2 -b 16 tone.wav synth 1 sine 440 sine 660 " +
        "vol 0.5 && ffmpeg -v error -i tone.wav -c:a aac -b:a 192k -f adts game/tone.aac && " +
        "faad -q -b 1 -f 2 -o ref.raw game/tone.aac";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const fs::path played = work.Path() / "played.raw";
    // The disk device writes a buffer per 22 ms, a little slower than the port's 21.3 ms, so
    // the queue never runs dry once playing starts (and never grows enough to be cleared).
    const auto run = AppTest::Launch({PROGRAM, "--game", game.string()}, user.Path(), work.Path(),
                                     {{"SDL_AUDIODRIVER", "disk"},
                                      {"SDL_DISKAUDIOFILE", played.string()},
                                      {"SDL_DISKAUDIODELAY", "22"}});
    const auto result = AppTest::Finish(run, std::chrono::seconds{60});
    ASSERT_EQ(result.exit_code, 0) << result.err;

    // The device's buffers of silence (before the game played and after) are set aside.
    const auto bytes = ReadBytes(played);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    constexpr std::size_t Chunk = 1024 * 2;
    std::vector<float> heard;
    for (std::size_t at = 0; at + Chunk <= samples.size(); at += Chunk) {
        const auto begin = samples.begin() + static_cast<std::ptrdiff_t>(at);
        if (std::any_of(begin, begin + Chunk, [](float x) { return x != 0.0f; })) {
            heard.insert(heard.end(), begin, begin + Chunk);
        }
    }
    const auto reference = ReadBytes(work.Path() / "ref.raw");
    std::vector<float> want(reference.size() / 2);
    for (std::size_t i = 0; i < want.size(); ++i) {
        s16 v;
        std::memcpy(&v, reference.data() + i * 2, 2);
        want[i] = static_cast<float>(v) / 32768.0f;
    }
    ASSERT_GT(want.size(), 40000u * 2);
    // Most of the second was heard (the decoder's first two frames are its start-up).
    EXPECT_GT(heard.size(), want.size() * 3 / 4) << result.err;
    EXPECT_GE(AlignedSnr(heard, want), 50.0);
}

} // namespace
