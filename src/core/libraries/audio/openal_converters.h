#pragma once

#include "common/types.h"

// Sample converters of the OpenAL back end: a port's guest buffer into the sample format and
// channel layout of its OpenAL buffers. Plain copies, the Std 8-channel reorder (samples 4 and
// 5 exchanged with 6 and 7), float to 16-bit, and the mix of 8-channel frames down to stereo.
// Pure functions over (guest buffer, destination, frames); the two buffers never overlap.
namespace Libraries::AudioOut::OpenAL {

using Converter = void (*)(const void* src, void* dst, u32 frames);

/// Float to 16-bit, one sample at a time: below 1e-20 in magnitude 0; else v x 32768 clamped
/// to the 16-bit range, halves rounded away from zero.
s16 FloatToS16(float v);

void CopyS16Mono(const void* src, void* dst, u32 frames);
void CopyS16Stereo(const void* src, void* dst, u32 frames);
void CopyS16Multi(const void* src, void* dst, u32 frames);
void ReorderS16MultiStd(const void* src, void* dst, u32 frames);
void CopyFloatMono(const void* src, void* dst, u32 frames);
void CopyFloatStereo(const void* src, void* dst, u32 frames);
void CopyFloatMulti(const void* src, void* dst, u32 frames);
void ReorderFloatMultiStd(const void* src, void* dst, u32 frames);
/// Mono and Std data take the one-sample rule of FloatToS16; stereo and 8-channel data are
/// converted in groups of eight, rounded to the nearest with ties to even.
void ConvertFloatToS16Mono(const void* src, void* dst, u32 frames);
void ConvertFloatToS16Stereo(const void* src, void* dst, u32 frames);
void ConvertFloatToS16Multi(const void* src, void* dst, u32 frames);
void ConvertFloatToS16MultiStd(const void* src, void* dst, u32 frames);
/// left = s0 + k s2 + k (s4 + s6), right = s1 + k s2 + k (s5 + s7), k = 0.7071; the
/// low-frequency sample is dropped.
void DownmixFloatToFloatStereo(const void* src, void* dst, u32 frames);
void DownmixFloatToS16Stereo(const void* src, void* dst, u32 frames);
void DownmixS16ToFloatStereo(const void* src, void* dst, u32 frames);
/// Clamped to the 16-bit range and truncated toward zero.
void DownmixS16ToS16Stereo(const void* src, void* dst, u32 frames);

} // namespace Libraries::AudioOut::OpenAL
