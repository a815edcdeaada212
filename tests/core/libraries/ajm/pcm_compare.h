#pragma once

// What the decoder tests that compare against a reference decoder share: reading the files a
// test made, running the tools that make them, and the signal-to-noise ratio of two decodes
// that may start a few frames apart.

#include "common/types.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace Test::Pcm {

inline std::vector<u8> ReadFile(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void Shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

inline std::vector<s16> AsS16(const std::vector<u8>& bytes) {
    std::vector<s16> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

/// The signal-to-noise ratio in dB of got against want (interleaved stereo) at the best shift
/// of up to max_shift samples either way. The shift is found on a window from the middle of
/// the stream, the ratio taken over the whole overlap.
inline double AlignedSnr(const std::vector<s16>& got, const std::vector<s16>& want,
                         long max_shift) {
    constexpr long Window = 4096;
    const long middle = static_cast<long>(want.size()) / 2;
    const auto at = [&](long j) {
        return j >= 0 && j < static_cast<long>(got.size()) ? static_cast<double>(got[j]) : 0.0;
    };
    long best_shift = 0;
    double best_error = -1;
    for (long shift = -max_shift; shift <= max_shift; shift += 2) {
        double error = 0;
        for (long i = middle; i < middle + Window; ++i) {
            const double e = want[i] - at(i + shift);
            error += e * e;
        }
        if (best_error < 0 || error < best_error) {
            best_error = error;
            best_shift = shift;
        }
    }
    double signal = 0;
    double noise = 0;
    for (long i = max_shift; i + max_shift < static_cast<long>(want.size()); ++i) {
        const double e = want[i] - at(i + best_shift);
        signal += static_cast<double>(want[i]) * want[i];
        noise += e * e;
    }
    return noise == 0 ? 200.0 : 10 * std::log10(signal / noise);
}

} // namespace Test::Pcm
