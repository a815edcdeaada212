#pragma once

#include "common/types.h"
#include "core/libraries/audio/audioout_backend.h"

// Sample converters of the SDL back end: one guest buffer of the port's format into 32-bit
// float frames for the host, multiplied by the port's gain. 16-bit samples are scaled by 2^-15;
// nothing is clipped. The Std 8-channel formats are put into the host's order (channels 4 and 5
// exchanged with 6 and 7); the stereo downmix sums both surround pairs, so it needs no reorder.
namespace Libraries::AudioOut {

/// (guest buffer, float output, frames, gain)
using SampleConverter = void (*)(const void* src, float* dst, u32 frames, float gain);

/// The single-precision 0.7071 the downmix weighs centre and surround channels with.
constexpr float DownmixWeight = 0.7071f;

void ConvertS16MonoToFloat(const void* src, float* dst, u32 frames, float gain);
void ConvertS16StereoToFloat(const void* src, float* dst, u32 frames, float gain);
void ConvertS16MultiToFloat(const void* src, float* dst, u32 frames, float gain);
void ConvertS16StdToFloat(const void* src, float* dst, u32 frames, float gain);
void CopyFloatMono(const void* src, float* dst, u32 frames, float gain);
void CopyFloatStereo(const void* src, float* dst, u32 frames, float gain);
void CopyFloatMulti(const void* src, float* dst, u32 frames, float gain);
void CopyFloatStd(const void* src, float* dst, u32 frames, float gain);
void DownmixS16ToStereo(const void* src, float* dst, u32 frames, float gain);
void DownmixFloatToStereo(const void* src, float* dst, u32 frames, float gain);

/// The converter for a format, mixed down to stereo or not; null for a channel count that has
/// none (mixing down applies to 8-channel formats only).
SampleConverter SelectConverter(const FormatInfo& format, bool downmix);

} // namespace Libraries::AudioOut
