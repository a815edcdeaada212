#pragma once

#include "common/types.h"
#include "core/libraries/audio/audioout_backend.h"
#include <array>
#include <memory>

namespace Core::Loader {
class SymbolsResolver;
}

// The audio-output library's exports under their console names, and the library state that
// tests reach.
namespace Libraries::AudioOut {

struct OrbisAudioOutOutputParam {
    s32 handle;
    u32 reserved;
    u64 ptr;
};
static_assert(sizeof(OrbisAudioOutOutputParam) == 16);

struct OrbisAudioOutPortState {
    u16 output;
    u8 channel;
    u8 reserved8_1;
    s16 volume;
    u16 reroute_counter;
    u64 flag;
};
static_assert(sizeof(OrbisAudioOutPortState) == 16);

struct OrbisAudioOutSystemState {
    u8 bytes[32];
};

s32 sceAudioOutInit();
s32 sceAudioOutOpen(s32 user_id, OrbisAudioOutPort port_type, s32 index, u32 length,
                    u32 sample_rate, u32 param_type);
s32 sceAudioOutClose(s32 handle);
s32 sceAudioOutOutput(s32 handle, const void* ptr);
s32 sceAudioOutOutputs(const OrbisAudioOutOutputParam* param, u32 num);
s32 sceAudioOutSetVolume(s32 handle, s32 flag, const s32* vol);
s32 sceAudioOutGetLastOutputTime(s32 handle, u64* output_time);
s32 sceAudioOutGetPortState(s32 handle, OrbisAudioOutPortState* state);
s32 sceAudioOutGetSystemState(OrbisAudioOutSystemState* state);
s32 sceAudioOutSetMixLevelPadSpk(s32 handle, s32 mixlevel);
s32 sceAudioOutMasteringInit(u32 flags);

/// Handle to port id, or 0x80260003.
s32 GetPortId(s32 handle);
/// The lowest free id of the type's range, or -1.
s32 FindFreePort(OrbisAudioOutPort type);
/// The eight volumes handed to the back end (pad-speaker ports scaled by the percentage).
std::array<s32, 8> ComputeOutputVolumes(const PortOut& port);
/// VANTOR_PADSPK_VOLUME read once: unset or empty 25, else a decimal clamped to 0..200.
s32 GetPadSpkVolumePercent();
/// The percentage rule for one switch text (null: unset).
s32 PadSpkVolumePercentOf(const char* text);
/// The body of a port's output thread; port_id names the thread for the host.
void OutputThread(std::shared_ptr<PortOut> port, s32 port_id, std::stop_token stop);

/// For tests: the next sceAudioOutInit takes this back end instead of the one the settings pick.
void SetBackendForTests(std::unique_ptr<AudioOutBackend> backend);
/// For tests: closes every open port and makes the library uninitialised again.
void ResetForTests();

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::AudioOut
