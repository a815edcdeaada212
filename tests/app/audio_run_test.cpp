// Games that play sound through an audio-out port, run as a player runs them, with SDL's disk
// driver writing what the device plays to a file: an AAC file decoded through the audio
// decoder is what faad makes of it, and a ten-second tone played while every core is busy
// comes out whole, without a gap or a skip. While the tone plays, the host's names of the
// program's threads tell them apart.

#include "app/program_runner.h"
#include "common/types.h"
#include "support/test_env.h"
#include "support/wait.h"
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <thread>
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

/// The host's names of the running program's threads, each with the niceness it runs at.
std::multimap<std::string, int> HostThreads(pid_t pid) {
    std::multimap<std::string, int> threads;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path{"/proc"} / std::to_string(pid) / "task", ec)) {
        std::string name = AppTest::ReadText(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        // The niceness is the 17th field after the name's closing parenthesis.
        const std::string stat = AppTest::ReadText(task.path() / "stat");
        std::istringstream fields{stat.substr(std::min(stat.size(), stat.rfind(')') + 1))};
        std::string field;
        int nice = 0;
        for (int i = 0; i < 17 && fields >> field; ++i) {
            nice = i == 16 ? std::atoi(field.c_str()) : nice;
        }
        threads.emplace(name, nice);
    }
    return threads;
}

/// One channel of the device's float samples.
std::vector<float> LeftChannel(const std::vector<u8>& bytes) {
    std::vector<float> left(bytes.size() / 8);
    for (std::size_t i = 0; i < left.size(); ++i) {
        std::memcpy(&left[i], bytes.data() + i * 8, 4);
    }
    return left;
}

float LargestStep(const std::vector<float>& samples, std::size_t begin, std::size_t end) {
    float largest = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
        largest = std::max(largest, std::fabs(samples[i] - samples[i - 1]));
    }
    return largest;
}

/// What went wrong inside the heard tone, by frame from its start (and in ms at 48 kHz): each
/// silence (a run of at least 32 zero samples, which a 440 Hz tone never has) with its length,
/// and each step between sounding samples larger than the tone's own (a skip: a silence's
/// edges are no skip), the first few of each.
struct ToneFaults {
    std::size_t silences = 0;
    std::size_t skips = 0;
    std::string silences_at;
    std::string skips_at;
};

ToneFaults FindToneFaults(const std::vector<float>& heard, std::size_t begin, std::size_t end,
                          float largest_step) {
    ToneFaults faults;
    const auto place = [&](std::size_t frame) {
        return std::to_string(frame) + " (" + std::to_string(frame / 48) + " ms)";
    };
    std::size_t zeros = 0;
    for (std::size_t i = begin; i <= end; ++i) {
        if (i < end && heard[i] == 0.0f) {
            ++zeros;
            continue;
        }
        if (zeros >= 32 && ++faults.silences <= 8) {
            faults.silences_at += "\n  a silence of " + std::to_string(zeros) +
                                  " frames at frame " + place(i - zeros - begin);
        }
        zeros = 0;
    }
    for (std::size_t i = begin + 1; i < end; ++i) {
        const bool sounding = heard[i] != 0.0f && heard[i - 1] != 0.0f;
        if (sounding && std::fabs(heard[i] - heard[i - 1]) > largest_step && ++faults.skips <= 8) {
            faults.skips_at += "\n  a step of " + std::to_string(heard[i] - heard[i - 1]) +
                               " at frame " + place(i - begin);
        }
    }
    return faults;
}

/// The port's lines from the program's log, and the priority lines: what the device was and
/// whether the port's thread ran raised.
std::string AudioLogLines(const fs::path& user_dir) {
    std::istringstream log{AppTest::ReadText(user_dir / "Logs" / "VantorEmberlin.log")};
    std::string lines;
    for (std::string line; std::getline(log, line);) {
        if (line.find("Lib.AudioOut") != std::string::npos ||
            line.find("priority") != std::string::npos) {
            lines += "\n  " + line;
        }
    }
    return lines;
}

TEST(AudioRun, AToneOnBusyCoresPlaysWithoutGapsOrSkips) {
    ::Test::TempDir user;
    ::Test::TempDir work;
    const fs::path game = work.Path() / "game";
    AppTest::MakeGameFolder(game, TONE_PLAYER_ELF, ::Test::FixturesDir() / "zar" / "param.sfo");
    // 468 whole buffers of 1,024 frames (about ten seconds).
    const std::string command = "cd '" + game.string() + "' && sox -D -n -r 48000 -c 2 -b 16 " +
                                "-e signed -t raw tone.raw synth 479232s sine 440 vol 0.5";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    // As many busy threads as cores, for as long as the game plays (at most a minute).
    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
        load.emplace_back([&done] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{60};
            volatile u64 sink = 0;
            while (!done.load(std::memory_order_relaxed) &&
                   std::chrono::steady_clock::now() < until) {
                for (int k = 0; k < 10000; ++k) {
                    sink = sink + static_cast<u64>(k);
                }
            }
        });
    }
    const fs::path played = work.Path() / "played.raw";
    const auto run = AppTest::Launch({PROGRAM, "--game", game.string()}, user.Path(), work.Path(),
                                     {{"SDL_AUDIODRIVER", "disk"},
                                      {"SDL_DISKAUDIOFILE", played.string()}});
    // The names are read once the device has played a second of the tone: by then every
    // thread the playing needs has started and named itself, however long a loaded machine
    // takes to start the game (a thread just made still carries its maker's name).
    std::error_code ec;
    ::Test::MsUntil(
        [&] {
            const auto size = fs::file_size(played, ec);
            return !ec && size >= 48000 * 8;
        },
        std::chrono::steady_clock::now(), ::Test::HangLimit);
    const auto threads = HostThreads(run.pid);
    const auto result = AppTest::Finish(run, std::chrono::seconds{60});
    done = true;
    for (auto& thread : load) {
        thread.join();
    }
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("played 468"), std::string::npos) << result.out;

    // The program's threads, named by what they do, not all by the program's prefix; the main
    // thread carries the program's name, which process lists show.
    std::multiset<std::string> names;
    std::string listed;
    for (const auto& [name, nice] : threads) {
        names.insert(name);
        listed += " " + name;
    }
    EXPECT_GE(names.count("VantorEmberlin"), 1u) << listed;
    for (const char* want : {"Game:Main", "Vblank", "Logger", "GpuCommandProce"}) {
        EXPECT_EQ(names.count(want), 1u) << want << " among" << listed;
    }
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& name) { return name.starts_with("AudioOut:"); }),
              1);
    EXPECT_EQ(names.count("VantorEmberlin:"), 0u);

    const auto want_bytes = AppTest::ReadText(game / "tone.raw");
    std::vector<float> want(want_bytes.size() / 4);
    for (std::size_t i = 0; i < want.size(); ++i) {
        s16 v;
        std::memcpy(&v, want_bytes.data() + i * 4, 2);
        want[i] = static_cast<float>(v) / 32768.0f;
    }
    const std::vector<float> heard = LeftChannel(ReadBytes(played));
    const auto nonzero = [](float x) { return x != 0.0f; };
    const auto first = std::find_if(heard.begin(), heard.end(), nonzero);
    ASSERT_NE(first, heard.end()) << "nothing was heard";
    const std::size_t begin = static_cast<std::size_t>(first - heard.begin());
    const std::size_t end =
        heard.size() - static_cast<std::size_t>(std::find_if(heard.rbegin(), heard.rend(),
                                                             nonzero) - heard.rbegin());
    const std::size_t want_begin =
        static_cast<std::size_t>(std::find_if(want.begin(), want.end(), nonzero) - want.begin());
    const std::size_t want_end =
        want.size() - static_cast<std::size_t>(std::find_if(want.rbegin(), want.rend(),
                                                            nonzero) - want.rbegin());

    // No silence inside the sound and no skip: no step larger than the tone's own. A failure
    // says where and how long, with the host's load, the port thread's niceness and the port's
    // log, so that one seen on a loaded machine can be told from the next.
    const auto faults =
        FindToneFaults(heard, begin, end, LargestStep(want, want_begin, want_end) + 1e-4f);
    std::string host = "\n  load average: " + AppTest::ReadText("/proc/loadavg");
    for (const auto& [name, nice] : threads) {
        if (name.starts_with("AudioOut:") || name.starts_with("SDLAudio")) {
            host += "  " + name + " ran at nice " + std::to_string(nice) + "\n";
        }
    }
    EXPECT_EQ(faults.silences, 0u)
        << "silences inside the tone" << faults.silences_at << host << AudioLogLines(user.Path());
    EXPECT_EQ(faults.skips, 0u) << "skips inside the tone" << faults.skips_at << host;
    // Every sample of it, in its place.
    ASSERT_EQ(end - begin, want_end - want_begin) << "the tone was cut or stretched";
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < end - begin; ++i) {
        wrong += std::fabs(heard[begin + i] - want[want_begin + i]) > 1e-4f ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
}

} // namespace
