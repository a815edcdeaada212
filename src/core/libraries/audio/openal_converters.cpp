// One pass each over contiguous samples. The group rule converts eight samples at a time with
// the processor's rounding (to nearest, ties to even) so that it vectorises; the one-sample
// rule rounds halves away from zero, as the single-sample path always did.

#include "core/libraries/audio/openal_converters.h"
#include <algorithm>
#include <cmath>
#include <cstring>

namespace Libraries::AudioOut::OpenAL {

namespace {

constexpr float K = 0.7071f;
// Indexed by output slot, giving the input sample to read: slot 4 takes sample 6 and slot 6 takes
// sample 4.
constexpr u32 StdOrder[8] = {0, 1, 2, 3, 6, 7, 4, 5};

/// count samples by the group rule; a remainder below eight by the one-sample rule.
void FloatToS16Groups(const float* __restrict in, s16* __restrict out, u32 count) {
    // Shared by both loops, so the tail resumes where the groups end: 20 samples make two groups
    // and four single samples.
    u32 i = 0;
    for (; i + 8 <= count; i += 8) {
        for (u32 j = 0; j < 8; ++j) {
            // Clamped before the cast, since converting an out-of-range float to s16 is undefined:
            // 1.0 scales to 32768 and is held at 32767.
            const float y = std::clamp(in[i + j] * 32768.0f, -32768.0f, 32767.0f);
            // Under the default rounding mode a scaled 2.5 becomes 2 here, while FloatToS16 makes
            // it 3.
            out[i + j] = static_cast<s16>(std::nearbyint(y));
        }
    }
    for (; i < count; ++i) {
        out[i] = FloatToS16(in[i]);
    }
}

template <typename T>
void Reorder(const T* __restrict in, T* __restrict out, u32 frames) {
    // Reordering in place would fail: slot 4 would be overwritten with sample 6 before slot 6 came
    // to read sample 4.
    for (u32 f = 0; f < frames; ++f) {
        for (u32 c = 0; c < 8; ++c) {
            out[f * 8 + c] = in[f * 8 + StdOrder[c]];
        }
    }
}

struct Mix {
    float left;
    float right;
};

Mix MixFloat(const float* s) {
    // Not clamped: a frame of eight samples at 0.5 gives 0.5 + 0.354 + 0.707 = 1.561 on both
    // sides, which the caller limits or passes on.
    return {s[0] + K * s[2] + 0.0f * s[3] + K * (s[4] + s[6]),
            s[1] + K * s[2] + 0.0f * s[3] + K * (s[5] + s[7])};
}

Mix MixS16(const s16* s) {
    const float centre = K * static_cast<float>(s[2]);
    const float lfe = 0.0f * static_cast<float>(s[3]);
    // The pair is added as integers, and a sum of at most 65536 in magnitude is exact as a float.
    // The result stays in 16-bit units, so callers scale or clamp it.
    return {static_cast<float>(s[0]) + centre + lfe + K * static_cast<float>(s32{s[4]} + s[6]),
            static_cast<float>(s[1]) + centre + lfe + K * static_cast<float>(s32{s[5]} + s[7])};
}

s16 ClampTruncate(float v) {
    return static_cast<s16>(std::clamp(v, -32768.0f, 32767.0f));
}

} // namespace

s16 FloatToS16(float v) {
    if (std::fabs(v) < 1e-20f) {
        return 0;
    }
    const float y = v * 32768.0f;
    if (y >= 32767.0f) {
        return 32767;
    }
    if (y <= -32768.0f) {
        return -32768;
    }
    // The cast truncates toward zero, so a half is first added away from zero: 2.5 gives 3 and
    // -2.5 gives -3. The early returns keep the sum in range: just under 32767 it still truncates
    // to 32767.
    return static_cast<s16>(y >= 0.0f ? y + 0.5f : y - 0.5f);
}

void CopyS16Mono(const void* src, void* dst, u32 frames) {
    std::memcpy(dst, src, std::size_t{frames} * 2);
}
void CopyS16Stereo(const void* src, void* dst, u32 frames) {
    std::memcpy(dst, src, std::size_t{frames} * 4);
}
void CopyS16Multi(const void* src, void* dst, u32 frames) {
    std::memcpy(dst, src, std::size_t{frames} * 16);
}
void ReorderS16MultiStd(const void* src, void* dst, u32 frames) {
    Reorder(static_cast<const s16*>(src), static_cast<s16*>(dst), frames);
}
void CopyFloatMono(const void* src, void* dst, u32 frames) {
    std::memcpy(dst, src, std::size_t{frames} * 4);
}
void CopyFloatStereo(const void* src, void* dst, u32 frames) {
    std::memcpy(dst, src, std::size_t{frames} * 8);
}
void CopyFloatMulti(const void* src, void* dst, u32 frames) {
    std::memcpy(dst, src, std::size_t{frames} * 32);
}
void ReorderFloatMultiStd(const void* src, void* dst, u32 frames) {
    Reorder(static_cast<const float*>(src), static_cast<float*>(dst), frames);
}

void ConvertFloatToS16Mono(const void* src, void* dst, u32 frames) {
    const auto* in = static_cast<const float*>(src);
    auto* out = static_cast<s16*>(dst);
    for (u32 i = 0; i < frames; ++i) {
        out[i] = FloatToS16(in[i]);
    }
}
void ConvertFloatToS16Stereo(const void* src, void* dst, u32 frames) {
    FloatToS16Groups(static_cast<const float*>(src), static_cast<s16*>(dst), frames * 2);
}
void ConvertFloatToS16Multi(const void* src, void* dst, u32 frames) {
    // The count is in samples, and eight per frame always fills whole groups, so the one-sample
    // tail never runs here. The stereo call reaches it when frames is not a multiple of four.
    FloatToS16Groups(static_cast<const float*>(src), static_cast<s16*>(dst), frames * 8);
}
void ConvertFloatToS16MultiStd(const void* src, void* dst, u32 frames) {
    const auto* in = static_cast<const float*>(src);
    auto* out = static_cast<s16*>(dst);
    for (u32 f = 0; f < frames; ++f) {
        for (u32 c = 0; c < 8; ++c) {
            out[f * 8 + c] = FloatToS16(in[f * 8 + StdOrder[c]]);
        }
    }
}

void DownmixFloatToFloatStereo(const void* src, void* dst, u32 frames) {
    const auto* in = static_cast<const float*>(src);
    auto* out = static_cast<float*>(dst);
    for (u32 f = 0; f < frames; ++f) {
        const Mix m = MixFloat(in + f * 8);
        out[f * 2] = m.left;
        out[f * 2 + 1] = m.right;
    }
}
void DownmixFloatToS16Stereo(const void* src, void* dst, u32 frames) {
    const auto* in = static_cast<const float*>(src);
    auto* out = static_cast<s16*>(dst);
    for (u32 f = 0; f < frames; ++f) {
        const Mix m = MixFloat(in + f * 8);
        out[f * 2] = FloatToS16(m.left);
        out[f * 2 + 1] = FloatToS16(m.right);
    }
}
void DownmixS16ToFloatStereo(const void* src, void* dst, u32 frames) {
    const auto* in = static_cast<const s16*>(src);
    auto* out = static_cast<float*>(dst);
    for (u32 f = 0; f < frames; ++f) {
        const Mix m = MixS16(in + f * 8);
        // Scaling by a power of two adds no rounding: 16384 becomes 0.5. Sums beyond full scale
        // stay above 1.0.
        out[f * 2] = m.left * (1.0f / 32768.0f);
        out[f * 2 + 1] = m.right * (1.0f / 32768.0f);
    }
}
void DownmixS16ToS16Stereo(const void* src, void* dst, u32 frames) {
    const auto* in = static_cast<const s16*>(src);
    auto* out = static_cast<s16*>(dst);
    for (u32 f = 0; f < frames; ++f) {
        const Mix m = MixS16(in + f * 8);
        out[f * 2] = ClampTruncate(m.left);
        out[f * 2 + 1] = ClampTruncate(m.right);
    }
}

} // namespace Libraries::AudioOut::OpenAL
