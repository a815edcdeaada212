// Plain loops over contiguous samples, written so that the compiler vectorises them; with a
// gain of exactly 1 the float formats that need no reorder are one memory copy.

#include "core/libraries/audio/audio_converters.h"
#include <cstring>

namespace Libraries::AudioOut {

namespace {

constexpr float S16Scale = 1.0f / 32768.0f;

void ScaleS16(const s16* __restrict in, float* __restrict out, u32 count, float gain) {
    const float factor = S16Scale * gain;
    for (u32 i = 0; i < count; ++i) {
        out[i] = static_cast<float>(in[i]) * factor;
    }
}

void ScaleFloat(const float* __restrict in, float* __restrict out, u32 count, float gain) {
    if (gain == 1.0f) {
        std::memcpy(out, in, count * sizeof(float));
        return;
    }
    for (u32 i = 0; i < count; ++i) {
        out[i] = in[i] * gain;
    }
}

/// Output channel c takes input channel StdOrder[c].
constexpr u32 StdOrder[8] = {0, 1, 2, 3, 6, 7, 4, 5};

template <typename T>
void ReorderStd(const T* __restrict in, float* __restrict out, u32 frames, float factor) {
    for (u32 f = 0; f < frames; ++f) {
        const T* frame = in + f * 8;
        float* target = out + f * 8;
        for (u32 c = 0; c < 8; ++c) {
            target[c] = static_cast<float>(frame[StdOrder[c]]) * factor;
        }
    }
}

} // namespace

void ConvertS16MonoToFloat(const void* src, float* dst, u32 frames, float gain) {
    ScaleS16(static_cast<const s16*>(src), dst, frames, gain);
}

void ConvertS16StereoToFloat(const void* src, float* dst, u32 frames, float gain) {
    ScaleS16(static_cast<const s16*>(src), dst, frames * 2, gain);
}

void ConvertS16MultiToFloat(const void* src, float* dst, u32 frames, float gain) {
    ScaleS16(static_cast<const s16*>(src), dst, frames * 8, gain);
}

void ConvertS16StdToFloat(const void* src, float* dst, u32 frames, float gain) {
    ReorderStd(static_cast<const s16*>(src), dst, frames, S16Scale * gain);
}

void CopyFloatMono(const void* src, float* dst, u32 frames, float gain) {
    ScaleFloat(static_cast<const float*>(src), dst, frames, gain);
}

void CopyFloatStereo(const void* src, float* dst, u32 frames, float gain) {
    ScaleFloat(static_cast<const float*>(src), dst, frames * 2, gain);
}

void CopyFloatMulti(const void* src, float* dst, u32 frames, float gain) {
    ScaleFloat(static_cast<const float*>(src), dst, frames * 8, gain);
}

void CopyFloatStd(const void* src, float* dst, u32 frames, float gain) {
    ReorderStd(static_cast<const float*>(src), dst, frames, gain);
}

void DownmixS16ToStereo(const void* src, float* __restrict dst, u32 frames, float gain) {
    const auto* __restrict in = static_cast<const s16*>(src);
    const float k = DownmixWeight;
    const float factor = S16Scale * gain;
    for (u32 f = 0; f < frames; ++f) {
        const s16* s = in + f * 8;
        const float left = (k * static_cast<float>(s[2]) + static_cast<float>(s[0])) +
                           k * static_cast<float>(s32{s[4]} + s32{s[6]});
        const float right = (k * static_cast<float>(s[2]) + static_cast<float>(s[1])) +
                            k * static_cast<float>(s32{s[5]} + s32{s[7]});
        dst[f * 2] = left * factor;
        dst[f * 2 + 1] = right * factor;
    }
}

void DownmixFloatToStereo(const void* src, float* __restrict dst, u32 frames, float gain) {
    const auto* __restrict in = static_cast<const float*>(src);
    const float k = DownmixWeight;
    for (u32 f = 0; f < frames; ++f) {
        const float* s = in + f * 8;
        const float left = (k * s[2] + s[0]) + k * (s[4] + s[6]);
        const float right = (k * s[2] + s[1]) + k * (s[5] + s[7]);
        dst[f * 2] = left * gain;
        dst[f * 2 + 1] = right * gain;
    }
}

SampleConverter SelectConverter(const FormatInfo& format, bool downmix) {
    switch (format.num_channels) {
    case 1:
        return downmix ? nullptr : format.is_float ? &CopyFloatMono : &ConvertS16MonoToFloat;
    case 2:
        return downmix ? nullptr : format.is_float ? &CopyFloatStereo : &ConvertS16StereoToFloat;
    case 8:
        if (downmix) {
            return format.is_float ? &DownmixFloatToStereo : &DownmixS16ToStereo;
        }
        if (format.is_std) {
            return format.is_float ? &CopyFloatStd : &ConvertS16StdToFloat;
        }
        return format.is_float ? &CopyFloatMulti : &ConvertS16MultiToFloat;
    default:
        return nullptr;
    }
}

} // namespace Libraries::AudioOut
