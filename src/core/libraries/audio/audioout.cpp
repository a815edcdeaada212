// The audio-output library: ports with a one-buffer hand-over slot each, an output thread per
// port that hands one buffer per period to the port's back end (a buffer late in its period is
// taken when it comes), channel volumes, port state and
// output times. The back end (SDL, or OpenAL when the settings ask for it) is chosen at init.
// Mastering init only checks its flags; the other 60 entries only pretend ("(STUBBED) called").
//
// Locks, always in this order: port_open_mutex (opens and closes), ports_mutex (the table),
// then a port's own mutex. ports_mutex is held only to probe, copy, store or remove a reference,
// and in sceAudioOutOutputs while it takes the ports' mutexes; never during a wait. Buffers and
// records of the game are reached through checked copies: a bad address is INVALID_POINTER.

#include "core/libraries/audio/audioout.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/cutscene_skip.h"
#include "core/emulator_settings.h"
#include "core/guest_copy.h"
#include "core/libraries/audio/audioout_error.h"
#include "core/libraries/audio/openal_audio_out.h"
#include "core/libraries/audio/openal_manager.h"
#include "core/libraries/audio/sdl_audio_out.h"
#include "core/libraries/kernel/time.h"
#include "core/libraries/lib_rows.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace Libraries::AudioOut {

namespace {

// A handle packs three things: this marker, the port type in bits 16 to 23 and the port id in the
// low byte. A Voice port (type 2) in slot 9 is 0x20020009.
constexpr s32 HandleMagic = 0x20000000;
// Covers bits 24 to 29, so GetPortId compares neither the type byte nor the top two bits with the
// marker.
constexpr s32 HandleMagicMask = 0x3F000000;

// A run of slot ids, from first up to but not including first + count.
struct PortRange {
    s32 first;
    s32 count;
};

/// The ids each port type owns; empty for a type that is not one.
PortRange RangeOf(OrbisAudioOutPort type) {
    // The runs do not overlap, so one type filling up never takes a slot from another. Id 21
    // belongs to no type.
    switch (type) {
    case OrbisAudioOutPort::Main:
        return {0, 8};
    case OrbisAudioOutPort::Bgm:
        return {8, 1};
    case OrbisAudioOutPort::Voice:
        return {9, 4};
    case OrbisAudioOutPort::Personal:
        return {13, 4};
    case OrbisAudioOutPort::PadSpk:
        return {17, 4};
    case OrbisAudioOutPort::Audio3d:
        return {22, 1};
    case OrbisAudioOutPort::Aux:
        return {23, 1};
    }
    // With a count of 0 the loop in FindFreePort does not run, and it reports no free port.
    return {0, 0};
}

bool IsPortType(s32 type) {
    // Accepts the same values RangeOf has a run for; 126 and 127 are the ones PortTypeName calls
    // Audio3d and Aux.
    return (type >= 0 && type <= 4) || type == 126 || type == 127;
}

struct Library {
    // A null slot is a free one. Calls copy the reference out, so a port taken from the table by a
    // close lives until the last call using it lets go.
    std::array<std::shared_ptr<PortOut>, MaxPorts> ports;
    std::shared_mutex ports_mutex;
    std::unique_ptr<AudioOutBackend> backend;
    // Waits here for the next sceAudioOutInit, which moves it into backend instead of choosing one
    // from the settings.
    std::unique_ptr<AudioOutBackend> test_backend;
    // Goes to 1 when an init claims the library, which is before the back end exists.
    std::atomic<s32> initialized{0};
    std::mutex port_open_mutex;
};

/// Lives to the end of the process: port threads hold references into it.
Library& State() {
    // The pointer is never deleted, so no destructor of the mutexes or ports runs at process exit.
    static Library* library = new Library();
    return *library;
}

bool Initialized() {
    // Both halves count: the flag is raised before the back end is built, so the flag alone does
    // not tell that ports can be opened.
    return State().initialized.load(std::memory_order_acquire) != 0 && State().backend;
}

// Copies the reference under the shared lock, so the caller can then wait on the port without
// holding the table. The id is used as an index unchecked; it has to come from GetPortId or a
// RangeOf run.
std::shared_ptr<PortOut> FindPort(s32 id) {
    auto& state = State();
    std::shared_lock lock{state.ports_mutex};
    return state.ports[id];
}

/// The handle's type byte: the port types and 14 pass.
bool TypeBytePasses(s32 handle) {
    // Open refuses 14, so no handle it returns carries that byte. The byte is not compared with
    // the type of the port in the slot.
    const s32 type = (handle >> 16) & 0xFF;
    return IsPortType(type) || type == 14;
}

u64 ProcessTimeUs() {
    return Kernel::sceKernelGetProcessTime();
}

/// Steps 6 to 11 of a close, for the export and the test reset. Called with port_open_mutex.
bool ClosePort(s32 id) {
    auto& state = State();
    std::shared_ptr<PortOut> port;
    {
        // The move leaves the slot null: later lookups miss the port, and a second close of the
        // same id returns false.
        std::unique_lock lock{state.ports_mutex};
        port = std::move(state.ports[id]);
    }
    if (!port) {
        return false;
    }
    {
        std::scoped_lock lock{port->mutex};
        // Both flags change under the port's mutex, so a writer cannot test its wait condition,
        // miss the change and then sleep through the notify. A buffer still waiting is dropped
        // unplayed.
        port->output_ready = false;
        port->is_closed = true;
    }
    port->output_cv.notify_all();
    // Joined with the port's mutex free, because the thread locks it on its way out and holding it
    // here would deadlock. The thread's loop ends on the stop request; is_closed by itself does
    // not end it.
    port->output_thread.Join();
    {
        std::scoped_lock lock{port->mutex};
        // Emptied after the join, since the thread passes this data to the back end. A writer that
        // still holds the port sees is_closed before it touches the buffer.
        port->output_buffer = {};
    }
    return true;
}

} // namespace

// Rows stand in the order of the format number. The Std rows, 6 and 7, list channels 4 to 7 as 6,
// 7, 4, 5, which exchanges the two pairs.
const FormatInfo& FormatInfo::Of(OrbisAudioOutParamFormat format) {
    static const std::array<FormatInfo, 8> Table = {{
        {false, 2, 1, {0, 0, 0, 0, 0, 0, 0, 0}, false},
        {false, 2, 2, {0, 1, 0, 0, 0, 0, 0, 0}, false},
        {false, 2, 8, {0, 1, 2, 3, 4, 5, 6, 7}, false},
        {true, 4, 1, {0, 0, 0, 0, 0, 0, 0, 0}, false},
        {true, 4, 2, {0, 1, 0, 0, 0, 0, 0, 0}, false},
        {true, 4, 8, {0, 1, 2, 3, 4, 5, 6, 7}, false},
        {false, 2, 8, {0, 1, 2, 3, 6, 7, 4, 5}, true},
        {true, 4, 8, {0, 1, 2, 3, 6, 7, 4, 5}, true},
    }};
    // The mask keeps the index inside the eight rows: 9 would read row 1. sceAudioOutOpen refuses
    // formats of 8 and above before it comes here.
    return Table[static_cast<u32>(format) & 7];
}

// Text for the log. An unknown type gives an empty name, and open prints the number beside it.
std::string_view PortTypeName(s32 type) {
    switch (type) {
    case 0:
        return "Main";
    case 1:
        return "Bgm";
    case 2:
        return "Voice";
    case 3:
        return "Personal";
    case 4:
        return "PadSpk";
    case 126:
        return "Audio3d";
    case 127:
        return "Aux";
    default:
        return "";
    }
}

std::string_view FormatName(u32 format) {
    static constexpr std::array<std::string_view, 8> Names = {
        "S16Mono",     "S16Stereo", "S16_8CH",     "FloatMono",
        "FloatStereo", "Float_8CH", "S16_8CH_Std", "Float_8CH_Std"};
    // Open logs the format before it checks it, so a number past the table has to give an empty
    // name and not a read out of bounds.
    return format < Names.size() ? Names[format] : std::string_view{};
}

std::string_view AttributeName(u32 attribute) {
    static constexpr std::array<std::string_view, 3> Names = {"None", "Restricted", "MixToMain"};
    // The field is four bits wide, so values up to 15 arrive here. 3 has both attribute bits set,
    // has no name and is refused by open.
    return attribute < Names.size() ? Names[attribute] : std::string_view{};
}

PortOut::~PortOut() {
    // The thread uses the mutex, the buffer and the back end, so it has to be finished before
    // these members are destroyed.
    output_thread.Join();
}

// Takes the id from the low byte, then checks the marker; 0x20020009 gives 9. A failure is
// returned as a negative error code that callers pass on, so they test the sign. Success says
// nothing about whether the port is open.
s32 GetPortId(s32 handle) {
    const s32 id = handle & 0xFF;
    if (id >= static_cast<s32>(MaxPorts)) {
        LOG_DEBUG(Lib_AudioOut, "Invalid handle {:#x}: port index {} out of range (max {})", handle,
                  id, MaxPorts - 1);
        return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT;
    }
    if ((handle & HandleMagicMask) != HandleMagic) {
        LOG_DEBUG(Lib_AudioOut, "Invalid handle {:#x}: bad magic {:#x}, expected {:#x}", handle,
                  handle & HandleMagicMask, HandleMagic);
        return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT;
    }
    return id;
}

// Returns the lowest free id: with Voice ports open in 9 and 10 it gives 11. The table lock is
// taken and dropped for each probe, so the answer holds only while the caller keeps
// port_open_mutex.
s32 FindFreePort(OrbisAudioOutPort type) {
    const PortRange range = RangeOf(type);
    for (s32 id = range.first; id < range.first + range.count; ++id) {
        if (!FindPort(id)) {
            return id;
        }
    }
    return -1;
}

s32 PadSpkVolumePercentOf(const char* text) {
    if (text == nullptr || *text == '\0') {
        // Unset or empty text means a quarter of the volume the game set.
        return 25;
    }
    // strtol reads the leading number and gives 0 when there is none: "150%" is 150, "abc" is 0
    // and so silent, "-5" is raised to 0 and "500" is cut to 200.
    const long value = std::strtol(text, nullptr, 10);
    return static_cast<s32>(std::clamp(value, 0L, 200L));
}

s32 GetPadSpkVolumePercent() {
    // A function-local static, so the environment is read at the first call and later changes to
    // it have no effect.
    static const s32 percent =
        PadSpkVolumePercentOf(Common::GetEnvSwitchText("VANTOR_PADSPK_VOLUME"));
    return percent;
}

// Works on a copy, and port.volume keeps what the game set. Scaling the stored values in place
// would shrink them again at each volume call. Callers hold the port's mutex.
std::array<s32, 8> ComputeOutputVolumes(const PortOut& port) {
    std::array<s32, 8> effective = port.volume;
    const s32 percent = GetPadSpkVolumePercent();
    if (port.type == OrbisAudioOutPort::PadSpk && percent != 100) {
        for (auto& v : effective) {
            // Widened to 64 bits because a large volume times a percentage may not fit in 32. The
            // division drops the fraction: 1001 at 25 percent is 250.
            v = static_cast<s32>(static_cast<s64>(v) * percent / 100);
        }
    }
    return effective;
}

// Takes its own reference to the port, so the record stays alive for as long as the loop runs.
// Each round waits for its moment, takes the waiting buffer if there is one and wakes the writers.
void OutputThread(std::shared_ptr<PortOut> port, s32 port_id, std::stop_token stop) {
    // The log names the port by its record; the host's 15 bytes hold its number.
    Common::SetCurrentThreadName(
        fmt::format("VantorEmberlin:AudioOutputThread:{}", fmt::ptr(port.get())),
        fmt::format("AudioOut:{}", port_id));
    // A late buffer is heard: the thread that feeds the device runs before busy work.
    Common::SetCurrentThreadHighPriority();
    // Nanoseconds one buffer lasts: 256 frames at 48000 Hz give 5,333,333. The u64 factor is
    // needed, as the product is far beyond 32 bits.
    const u64 period = u64{port->buffer_frames} * 1'000'000'000ull / port->sample_rate;
    Common::PacingTimer timer{static_cast<s64>(period)};
    while (true) {
        // Read anew each round, so a change of speed takes effect at the next buffer. Relaxed
        // order is enough, as no other data is read on the strength of this value.
        const float scale = Core::CutsceneSkip::g_time_scale.load(std::memory_order_relaxed);
        if (scale > 1.0f) {
            // The game runs fast: waiting buffers are dropped unplayed at the faster pace.
            {
                std::scoped_lock lock{port->mutex};
                // Stop is tested in this branch too; otherwise a close during fast running would
                // wait in Join until the scale came back down.
                if (!port->port_backend || stop.stop_requested()) {
                    break;
                }
                port->output_ready = false;
            }
            port->output_cv.notify_all();
            // At a scale of 4, a period of 5,333,333 ns shrinks to about 1,333,333 ns.
            const s64 deadline =
                Common::SteadyNowNs() + static_cast<s64>(static_cast<float>(period) / scale);
            // Sleeps again for the remainder if a sleep ends before the deadline.
            for (s64 now = Common::SteadyNowNs(); now < deadline; now = Common::SteadyNowNs()) {
                Common::HighResolutionSleep(deadline - now);
            }
            continue;
        }
        bool hungry = false;
        {
            std::scoped_lock lock{port->mutex};
            // Asked under the mutex like the other back-end calls, but the answer is kept in a
            // local so that the sleep below does not hold writers up.
            hungry = port->port_backend && port->port_backend->WantsBufferNow();
        }
        if (hungry) {
            // The device plays faster than the period: the next buffer goes to it now.
            timer.debt = 0;
            // Sleep is skipped in this branch, so the wake time is set by hand; the debt at the
            // end of the round would otherwise be measured from an older wake.
            timer.last_wake = Common::SteadyNowNs();
        } else {
            timer.Sleep();
        }
        {
            std::unique_lock lock{port->mutex};
            // Tested again because the mutex was free during the sleep and a close may have come
            // in.
            if (!port->port_backend || stop.stop_requested()) {
                break;
            }
            if (!port->output_ready && !port->is_closed) {
                // A buffer that comes late in the period is taken when it comes: left to the
                // next tick, the device's queue would stay a buffer short for good. The
                // timer's debt brings the cadence back.
                port->output_cv.wait_for(lock, std::chrono::nanoseconds{period}, [&] {
                    // The wait frees the mutex, which lets a writer fill the buffer. It lasts one
                    // period at most, so with no writer the loop still comes round.
                    return port->output_ready || port->is_closed || stop.stop_requested();
                });
                if (!port->port_backend || stop.stop_requested()) {
                    break;
                }
            }
            // Still false after a wait that timed out: the round then hands nothing over and
            // last_output_time keeps its value.
            if (port->output_ready) {
                // Called with the mutex held, so no writer can overwrite the buffer while the back
                // end reads it. Writers are kept out for as long as this call takes.
                port->port_backend->Output(port->output_buffer.data());
                port->output_ready = false;
                port->last_output_time = ProcessTimeUs();
            }
        }
        // Wakes writers waiting for the slot. It is sent after the mutex is released, so they do
        // not wake just to block on it.
        port->output_cv.notify_all();
        if (stop.stop_requested()) {
            break;
        }
        // Adds what is left of the period since the wake. A round of 4,000,000 ns in a period of
        // 5,333,333 adds 1,333,333; one of 6,000,000 takes off 666,667.
        timer.debt += static_cast<s64>(period) - (Common::SteadyNowNs() - timer.last_wake);
    }
    {
        // Whatever ended the loop, the port is marked closed, so a writer gets NOT_OPENED and does
        // not wait for a thread that has gone.
        std::scoped_lock lock{port->mutex};
        port->output_ready = false;
        port->is_closed = true;
    }
    port->output_cv.notify_all();
}

// Has no effect on a library already initialised. The next init uses the back end up, so a test
// that resets has to set it again.
void SetBackendForTests(std::unique_ptr<AudioOutBackend> backend) {
    State().test_backend = std::move(backend);
}

void ResetForTests() {
    auto& state = State();
    std::scoped_lock lock{state.port_open_mutex};
    // Ports go before the back end that opened them, so no output thread is running when it is
    // destroyed. Empty slots make ClosePort return false, which is ignored here.
    for (s32 id = 0; id < static_cast<s32>(MaxPorts); ++id) {
        ClosePort(id);
    }
    state.backend.reset();
    state.test_backend.reset();
    // Lowered last, so an init that claims the flag builds its back end after the old one is gone.
    state.initialized.store(0, std::memory_order_release);
}

s32 sceAudioOutInit() {
    auto& state = State();
    s32 expected = 0;
    // One caller wins the exchange from 0 to 1. Others get ALREADY_INIT, even while the winner is
    // still building the back end.
    if (!state.initialized.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        return ORBIS_AUDIO_OUT_ERROR_ALREADY_INIT;
    }
    try {
        if (state.test_backend) {
            state.backend = std::move(state.test_backend);
        } else {
            const u32 choice = EmulatorSettingsImpl::GetInstance()->GetAudioBackend();
            // The device is tried before the OpenAL back end is made, so a host without one can
            // fall back to SDL. A choice other than 1 goes to SDL without trying.
            if (choice == 1 && OpenALDefaultDeviceOpens()) {
                state.backend = std::make_unique<OpenALAudioOut>();
            } else {
                if (choice == 1) {
                    LOG_WARNING(Lib_AudioOut, "No OpenAL device could be opened; using SDL");
                }
                state.backend = std::make_unique<SDLAudioOut>();
            }
        }
    } catch (const std::bad_alloc&) {
        // The claim is given back, so the game can call init again after running out of memory.
        state.initialized.store(0, std::memory_order_release);
        return ORBIS_AUDIO_OUT_ERROR_OUT_OF_MEMORY;
    }
    LOG_INFO(Lib_AudioOut, "Audio system initialized");
    return 0;
}

s32 sceAudioOutOpen(s32 user_id, OrbisAudioOutPort port_type, s32 index, u32 length,
                    u32 sample_rate, u32 param_type) {
    const s32 type = static_cast<s32>(port_type);
    // The parameter is packed: the format in the low byte, the attribute in bits 16 to 19. 0x20001
    // is S16Stereo with MixToMain.
    const u32 format = param_type & 0xFF;
    const u32 attribute = (param_type >> 16) & 0xF;
    LOG_INFO(Lib_AudioOut,
             "called, user_id={}, port_type={}({}), index={}, length={}, sample_rate={}, "
             "data_format={}({}), attributes={}({})",
             user_id, PortTypeName(type), type, index, length, sample_rate, FormatName(format),
             format, AttributeName(attribute), attribute);
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "Audio out not initialized");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    // Lengths are multiples of 256 from 256 to 2048. The subtraction is unsigned, so 0 wraps to
    // the largest value and fails the first test; 100 fails the second.
    if (length - 1 >= 2048 || (length & 0xFF) != 0) {
        LOG_ERROR(Lib_AudioOut, "Invalid size");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE;
    }
    // Bit 17 is the value 2 of the attribute field, and it is accepted on Personal ports alone.
    const bool mix_to_main = (param_type & (1u << 17)) != 0;
    if (mix_to_main && port_type != OrbisAudioOutPort::Personal) {
        LOG_ERROR(Lib_AudioOut, "Invalid format");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT;
    }
    // Bits 28 to 30 of the parameter are accepted on Main ports only; their values are not used
    // further here.
    if (port_type != OrbisAudioOutPort::Main && (param_type & 0x70000000u) != 0) {
        LOG_ERROR(Lib_AudioOut, "Invalid format");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT;
    }
    // The order of the checks decides which error the game sees: an unknown type with bit 17 set
    // has already been reported as a bad format.
    if (!IsPortType(type)) {
        LOG_ERROR(Lib_AudioOut, "Invalid port type");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE;
    }
    if (sample_rate != 48000) {
        LOG_ERROR(Lib_AudioOut, "Invalid sample rate");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_SAMPLE_FREQ;
    }
    // Logged and let through: the open goes on with any index.
    if (index != 0) {
        LOG_ERROR(Lib_AudioOut, "index is not valid !=0 {}", index);
    }
    if (format >= 8) {
        LOG_ERROR(Lib_AudioOut, "Invalid format");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT;
    }
    // Refuses 3, so a port cannot be both restricted and mixed to main.
    if (attribute >= 3) {
        LOG_ERROR(Lib_AudioOut, "Invalid format attribute");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT;
    }

    auto& state = State();
    // Held from the search for a slot to the store into it. Without it two opens could find the
    // same id free, and the second would overwrite the first one's port.
    std::scoped_lock open_lock{state.port_open_mutex};
    const s32 id = FindFreePort(port_type);
    if (id < 0) {
        LOG_ERROR(Lib_AudioOut, "Error allocated port");
        return ORBIS_AUDIO_OUT_ERROR_PORT_FULL;
    }
    std::shared_ptr<PortOut> port;
    try {
        // Built outside the table, so no other call can reach it half made, and a failed open
        // leaves the slot free.
        port = std::make_shared<PortOut>();
        port->user_id = user_id;
        port->type = port_type;
        port->format_info = FormatInfo::Of(static_cast<OrbisAudioOutParamFormat>(format));
        port->sample_rate = 48000;
        port->buffer_frames = length;
        port->is_restricted = (param_type & (1u << 16)) != 0;
        port->is_mix_to_main = mix_to_main;
        if (port->is_restricted) {
            LOG_INFO(Lib_AudioOut, "Audio port opened with RESTRICTED attribute");
        }
        if (port->is_mix_to_main) {
            LOG_INFO(Lib_AudioOut, "Audio port opened with MIX_TO_MAIN attribute");
        }
        // Gets the record with format, rate and length filled in, so those fields are set before
        // this line.
        port->port_backend = state.backend->Open(*port);
        if (!port->port_backend) {
            LOG_ERROR(Lib_AudioOut, "Failed to open audio port: {}",
                      "Failed to create audio backend");
            return ORBIS_AUDIO_OUT_ERROR_TRANS_EVENT;
        }
        // Sized before the thread starts. The writers copy exactly this many bytes from the game,
        // whatever length it had in mind.
        port->output_buffer.assign(port->BufferBytes(), 0);
        // The lambda keeps its own reference to the port. The thread starts before the port is in
        // the table and finds no buffer ready until a writer can reach it.
        port->output_thread.Run(
            [port, id](std::stop_token stop) { OutputThread(port, id, std::move(stop)); });
        if (port->output_thread.Handle() == nullptr) {
            // Nothing runs: without a thread to take its buffers, the port would block its
            // first writer for ever. The record's function and reference go with Join.
            port->output_thread.Join();
            LOG_ERROR(Lib_AudioOut, "Failed to open audio port: {}",
                      "Failed to start the port's output thread");
            return ORBIS_AUDIO_OUT_ERROR_TRANS_EVENT;
        }
        {
            // The thread is already running and calls the back end under this mutex, so the first
            // volume is set under it too. The pad speaker's percentage thus applies from the
            // start.
            std::scoped_lock lock{port->mutex};
            port->port_backend->SetVolume(ComputeOutputVolumes(*port));
        }
    } catch (const std::bad_alloc&) {
        // Null when make_shared itself ran out of memory. Otherwise the join matters: the thread's
        // function refers to the port, so dropping this reference alone would not destroy it.
        if (port) {
            port->output_thread.Join();
        }
        return ORBIS_AUDIO_OUT_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        if (port) {
            port->output_thread.Join();
        }
        LOG_ERROR(Lib_AudioOut, "Failed to open audio port: {}", e.what());
        return ORBIS_AUDIO_OUT_ERROR_TRANS_EVENT;
    }
    {
        // Published last: from here other calls can find the port, and its thread, buffer and
        // volume are in place.
        std::unique_lock lock{state.ports_mutex};
        state.ports[id] = port;
    }
    // The first Aux port, type 127 in slot 23, gets 0x207F0017. The id alone finds the port later.
    const s32 handle = HandleMagic | ((type & 0xFF) << 16) | id;
    LOG_INFO(Lib_AudioOut, "opened port_type={}({}) -> port_id={}, handle={:#x}",
             PortTypeName(type), type, id, handle);
    return handle;
}

s32 sceAudioOutClose(s32 handle) {
    LOG_INFO(Lib_AudioOut, "handle = {:#x}", handle);
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "Audio out not initialized");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    const s32 id = GetPortId(handle);
    if (id < 0) {
        LOG_ERROR(Lib_AudioOut, "Invalid port id for handle {:#x}", handle);
        return id;
    }
    if (!TypeBytePasses(handle)) {
        LOG_ERROR(Lib_AudioOut, "Invalid port type");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE;
    }
    // Kept while ClosePort waits for the output thread, so other opens and closes wait as well.
    std::scoped_lock open_lock{State().port_open_mutex};
    if (!ClosePort(id)) {
        LOG_ERROR(Lib_AudioOut, "Port wasn't open {}", id);
        return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
    }
    LOG_DEBUG(Lib_AudioOut, "Closed audio port {}", id);
    return 0;
}

// Blocks until the output thread has taken the previous buffer, which is what holds the game to
// the pace of playback.
s32 sceAudioOutOutput(s32 handle, const void* ptr) {
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "audio is not init");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    const s32 id = GetPortId(handle);
    if (id < 0) {
        LOG_ERROR(Lib_AudioOut, "invalid port id for handle {:#x}", handle);
        return id;
    }
    if (!TypeBytePasses(handle)) {
        LOG_ERROR(Lib_AudioOut, "Invalid port type");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE;
    }
    // The copied reference keeps the port and its mutex alive if a close takes it from the table
    // during the wait.
    const auto port = FindPort(id);
    if (!port) {
        LOG_ERROR(Lib_AudioOut, "Port is not opened {}", id);
        return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
    }
    std::unique_lock lock{port->mutex};
    // Closing is part of the condition; a writer would otherwise still be waiting if another one
    // refilled the slot before it woke.
    port->output_cv.wait(lock, [&] { return !port->output_ready || port->is_closed; });
    // Comes before the copy, because a closed port's buffer may already be empty.
    if (port->is_closed) {
        LOG_DEBUG(Lib_AudioOut, "Port {} closed while waiting for drain", id);
        return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
    }
    // A null buffer only waits for the previous one to be taken; it queues nothing.
    if (ptr == nullptr) {
        return 0;
    }
    // On failure output_ready stays false, so a partly copied buffer is not played and the next
    // call overwrites it.
    if (!Core::CopyFromGuest(port->output_buffer.data(), ptr, port->output_buffer.size())) {
        LOG_ERROR(Lib_AudioOut, "Buffer {} of port {} cannot be read", fmt::ptr(ptr), id);
        return ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER;
    }
    port->output_ready = true;
    port->output_cv.notify_all(); // the output thread may be waiting for a late buffer
    // Counts samples over all channels: 256 stereo frames return 512. sceAudioOutOutputs returns
    // frames instead.
    return static_cast<s32>(port->format_info.num_channels * port->buffer_frames);
}

// Queues one buffer on several ports together, or on none. It checks the whole list, waits until
// every port is free at the same moment, copies the buffers and then marks them ready.
s32 sceAudioOutOutputs(const OrbisAudioOutOutputParam* param, u32 num) {
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "audio is not init");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    // The upper limit also guards the fixed arrays below, which have MaxPorts elements.
    if (num == 0 || num > MaxPorts) {
        LOG_ERROR(Lib_AudioOut, "ports is full");
        return ORBIS_AUDIO_OUT_ERROR_PORT_FULL;
    }
    if (param == nullptr) {
        LOG_ERROR(Lib_AudioOut, "invalid pointer");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER;
    }
    // The list is read once into the host; changes the game makes to it during the wait have no
    // effect.
    std::array<OrbisAudioOutOutputParam, MaxPorts> entries{};
    if (!Core::CopyFromGuest(entries.data(), param, sizeof(entries[0]) * num)) {
        LOG_ERROR(Lib_AudioOut, "invalid pointer");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER;
    }

    std::array<std::shared_ptr<PortOut>, MaxPorts> ports;
    std::array<s32, MaxPorts> ids{};
    u32 length = 0;
    {
        auto& state = State();
        // One shared lock covers the whole list, so no close can empty a slot between two entries.
        std::shared_lock table_lock{state.ports_mutex};
        for (u32 i = 0; i < num; ++i) {
            const s32 id = GetPortId(entries[i].handle);
            if (id < 0) {
                LOG_ERROR(Lib_AudioOut, "invalid port id");
                return id;
            }
            if (!TypeBytePasses(entries[i].handle)) {
                LOG_ERROR(Lib_AudioOut, "Invalid port type");
                return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE;
            }
            // A port named twice would have its mutex locked twice by this thread, which
            // std::mutex does not allow. Ids are compared, so handles that differ only in their
            // type byte count as duplicates.
            if (std::find(ids.begin(), ids.begin() + i, id) != ids.begin() + i) {
                LOG_ERROR(Lib_AudioOut, "Duplicate audio handles: {:#x}", entries[i].handle);
                return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT;
            }
            if (!state.ports[id]) {
                LOG_ERROR(Lib_AudioOut, "Port not opened {}", id);
                return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
            }
            ids[i] = id;
            ports[i] = state.ports[id];
        }
    }
    for (u32 i = 0; i < num; ++i) {
        // Lengths have to match because one number is returned for all ports. Formats may differ.
        if (ports[i]->buffer_frames != ports[0]->buffer_frames) {
            LOG_ERROR(Lib_AudioOut, "Invalid port size");
            return ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE;
        }
    }
    length = ports[0]->buffer_frames;
    // All the ports' mutexes are held at once, taken in ascending id order. Waiting for one port
    // to take its buffer lets all of them go first: holding the others while one port's thread
    // needs its mutex back would deadlock with a call that named the ports in another order.
    std::array<u32, MaxPorts> order{};
    for (u32 i = 0; i < num; ++i) {
        order[i] = i;
    }
    // Sorts positions in the list, not the list: ids 9, 0, 13 give the order 1, 0, 2. locks, ports
    // and entries stay indexed by position.
    std::sort(order.begin(), order.begin() + num, [&](u32 a, u32 b) { return ids[a] < ids[b]; });
    std::array<std::unique_lock<std::mutex>, MaxPorts> locks;
    while (true) {
        for (u32 k = 0; k < num; ++k) {
            locks[order[k]] = std::unique_lock{ports[order[k]]->mutex};
        }
        // num stands for no port being busy, as it is one past the last position.
        u32 busy = num;
        for (u32 i = 0; i < num; ++i) {
            if (ports[i]->is_closed) {
                LOG_DEBUG(Lib_AudioOut, "Port closed while waiting for drain");
                return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
            }
            // Keeps the first busy port, while the loop goes on so that a closed port further down
            // the list is still found.
            if (busy == num && ports[i]->output_ready) {
                busy = i;
            }
        }
        if (busy == num) {
            // Leaves with all the mutexes held, so the ports stay free until their buffers are
            // copied and marked.
            break;
        }
        for (u32 k = 0; k < num; ++k) {
            if (order[k] != busy) {
                locks[order[k]].unlock();
            }
        }
        auto& port = *ports[busy];
        // This port's mutex stays locked because the wait needs it, and the wait frees it while
        // sleeping.
        port.output_cv.wait(locks[busy], [&] { return !port.output_ready || port.is_closed; });
        // Released too before the next round. The others may have been filled or closed meanwhile,
        // so all are locked and tested again, in id order from the lowest.
        locks[busy].unlock();
    }
    // Every buffer is copied before any is marked ready: an unreadable one queues nothing.
    for (u32 i = 0; i < num; ++i) {
        // An entry without a buffer still took part in the checks and the wait; it just queues
        // nothing.
        if (entries[i].ptr == 0) {
            continue;
        }
        auto& port = *ports[i];
        if (!Core::CopyFromGuest(port.output_buffer.data(),
                                 reinterpret_cast<const void*>(entries[i].ptr),
                                 port.output_buffer.size())) {
            LOG_ERROR(Lib_AudioOut, "Buffer {:#x} of port {} cannot be read", entries[i].ptr,
                      ids[i]);
            // The locks are released as the array is destroyed. No port was marked ready, so
            // buffers already copied are not played.
            return ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER;
        }
    }
    for (u32 i = 0; i < num; ++i) {
        if (entries[i].ptr != 0) {
            ports[i]->output_ready = true;
            ports[i]->output_cv.notify_all();
        }
    }
    // Frames per port: 256 for 256-frame ports, whatever their channel counts.
    return static_cast<s32>(length);
}

// Sets one value on the channels whose bits are set in flag: 0x3 changes channels 0 and 1 and
// leaves the other six.
s32 sceAudioOutSetVolume(s32 handle, s32 flag, const s32* vol) {
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "audio is not init");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    const s32 id = GetPortId(handle);
    if (id < 0) {
        LOG_ERROR(Lib_AudioOut, "invalid port_id");
        return id;
    }
    if (!TypeBytePasses(handle)) {
        LOG_ERROR(Lib_AudioOut, "Invalid port type");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE;
    }
    s32 value = 0;
    // The value is read before the port is looked up, so a bad pointer is reported even when the
    // port is not open.
    if (vol == nullptr || !Core::ReadGuestRecord(vol, value)) {
        LOG_ERROR(Lib_AudioOut, "Invalid pointer");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER;
    }
    if (value > FullVolume) {
        LOG_ERROR(Lib_AudioOut, "Invalid volume");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_VOLUME;
    }
    const auto port = FindPort(id);
    if (!port) {
        LOG_ERROR(Lib_AudioOut, "Port not opened {}", id);
        return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
    }
    std::scoped_lock lock{port->mutex};
    for (u32 i = 0; i < 8; ++i) {
        if ((flag >> i) & 1) {
            port->volume[i] = value;
        }
    }
    // Computed from the stored volumes of all eight channels, so the back end gets a full set and
    // the pad speaker's percentage is applied once.
    port->port_backend->SetVolume(ComputeOutputVolumes(*port));
    return 0;
}

namespace {

/// Steps 1 to 4 shared by the two queries: the port, or an error code in *error.
std::shared_ptr<PortOut> QueriedPort(s32 handle, const void* out, std::string_view not_open,
                                     s32* error) {
    // The order of these tests fixes which error wins when several apply. *error is written only
    // when null is returned. The handle's type byte is not tested here, unlike in the output and
    // volume calls.
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "audio is not init");
        *error = ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
        return nullptr;
    }
    const s32 id = GetPortId(handle);
    if (id < 0) {
        LOG_DEBUG(Lib_AudioOut, "Invalid port id for handle {:#x}", handle);
        *error = id;
        return nullptr;
    }
    if (out == nullptr) {
        LOG_ERROR(Lib_AudioOut, "Invalid pointer");
        *error = ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER;
        return nullptr;
    }
    auto port = FindPort(id);
    if (!port) {
        // The two queries word this message differently, so the text comes from the caller.
        LOG_ERROR(Lib_AudioOut, "{} {}", not_open, id);
        *error = ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
    }
    return port;
}

} // namespace

s32 sceAudioOutGetLastOutputTime(s32 handle, u64* output_time) {
    s32 error = 0;
    const auto port = QueriedPort(handle, output_time, "Port not opened", &error);
    if (!port) {
        return error;
    }
    u64 time = 0;
    {
        // Copied out under the mutex and written to the game after it is released, so the guest
        // write does not hold the output thread up.
        std::scoped_lock lock{port->mutex};
        time = port->last_output_time;
    }
    if (!Core::WriteGuestRecord(output_time, time)) {
        LOG_ERROR(Lib_AudioOut, "Invalid pointer");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER;
    }
    return 0;
}

s32 sceAudioOutGetPortState(s32 handle, OrbisAudioOutPortState* state) {
    s32 error = 0;
    const auto port = QueriedPort(handle, state, "Port is not open", &error);
    if (!port) {
        return error;
    }
    // Value-initialised, so fields not set below do not carry leftover stack contents to the game.
    OrbisAudioOutPortState record{};
    {
        std::scoped_lock lock{port->mutex};
        switch (port->type) {
        case OrbisAudioOutPort::Main:
        case OrbisAudioOutPort::Bgm:
        case OrbisAudioOutPort::Audio3d:
            record.output = 1;
            // Reports 1 for mono and 2 for both stereo and 8-channel formats.
            record.channel = std::min<u8>(port->format_info.num_channels, 2);
            break;
        case OrbisAudioOutPort::Voice:
        case OrbisAudioOutPort::Personal:
            record.output = 64;
            record.channel = 1;
            break;
        case OrbisAudioOutPort::PadSpk:
            record.output = 4;
            record.channel = 1;
            break;
        case OrbisAudioOutPort::Aux:
            record.output = 128;
            record.channel = 0;
            break;
        }
        record.volume = port->type == OrbisAudioOutPort::PadSpk ? 127 : -1;
    }
    // Byte 3 is the game's and stays as it was.
    auto* bytes = reinterpret_cast<u8*>(state);
    const auto* from = reinterpret_cast<const u8*>(&record);
    // Writes bytes 0 to 2 and 4 to 15 in two copies; a single 16-byte copy would overwrite the
    // byte between them.
    if (!Core::CopyToGuest(bytes, from, 3) || !Core::CopyToGuest(bytes + 4, from + 4, 12)) {
        LOG_ERROR(Lib_AudioOut, "Invalid pointer");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER;
    }
    LOG_DEBUG(Lib_AudioOut,
              "called, handle={:#x}, state={}, output={}, channel={}, volume={}, "
              "rerouteCounter={}, flag={}",
              handle, fmt::ptr(state), record.output, record.channel, record.volume,
              record.reroute_counter, record.flag);
    return 0;
}

s32 sceAudioOutGetSystemState(OrbisAudioOutSystemState* state) {
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "audio is not init");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    const OrbisAudioOutSystemState zero{};
    // A null pointer and a failed write give the same code.
    if (state == nullptr || !Core::WriteGuestRecord(state, zero)) {
        return ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER;
    }
    LOG_DEBUG(Lib_AudioOut, "called");
    return 0;
}

s32 sceAudioOutSetMixLevelPadSpk(s32 handle, s32 mixlevel) {
    LOG_INFO(Lib_AudioOut, "(STUBBED) called");
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "audio is not init");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    const s32 id = GetPortId(handle);
    if (id < 0) {
        LOG_ERROR(Lib_AudioOut, "Invalid port_id");
        return id;
    }
    // Narrower than TypeBytePasses: 4 is the PadSpk type, and other port types are refused.
    if (((handle >> 16) & 0xFF) != 4) {
        LOG_ERROR(Lib_AudioOut, "Invalid port type");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE;
    }
    if (mixlevel > FullVolume) {
        LOG_ERROR(Lib_AudioOut, "Invalid mix level");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_MIXLEVEL;
    }
    const auto port = FindPort(id);
    if (!port) {
        LOG_ERROR(Lib_AudioOut, "Port not opened");
        return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
    }
    std::scoped_lock lock{port->mutex};
    // Stored in the port's record; this call passes nothing to the back end and leaves the channel
    // volumes alone.
    port->mixlevel_padspk = mixlevel;
    return 0;
}

s32 sceAudioOutMasteringInit(u32 flags) {
    LOG_ERROR(Lib_AudioOut, "(STUBBED) called");
    // Answers the same whether or not sceAudioOutInit has run.
    return flags == 0 ? 0 : ORBIS_AUDIO_OUT_ERROR_INVALID_FLAG;
}

// The row list is included several times with different macros. In this pass plain rows expand to
// nothing, as their functions are written out above, and stub rows become function bodies.
#define LIB_ROW(name)
#define LIB_STUB_ROW(name) LIB_STUB(Lib_AudioOut, name)
#include "core/libraries/audio/audioout_exports.inc"
#undef LIB_ROW
#undef LIB_STUB_ROW

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
// In these passes both kinds of row become table entries, so the stubs are exported alongside the
// real functions.
#define LIB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#define LIB_STUB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
    // AUDIOOUT_ROWS tells the included list which group to give, so each table holds the exports
    // of one library name.
    static const Export DeviceService[] = {
#define AUDIOOUT_ROWS 1
#include "core/libraries/audio/audioout_exports.inc"
#undef AUDIOOUT_ROWS
    };
    static const Export DeviceControl[] = {
#define AUDIOOUT_ROWS 2
#include "core/libraries/audio/audioout_exports.inc"
#undef AUDIOOUT_ROWS
    };
    static const Export Main[] = {
#define AUDIOOUT_ROWS 3
#include "core/libraries/audio/audioout_exports.inc"
#undef AUDIOOUT_ROWS
    };
    static const Export SparkControl[] = {
#define AUDIOOUT_ROWS 4
#include "core/libraries/audio/audioout_exports.inc"
#undef AUDIOOUT_ROWS
    };
    static const Export Debug[] = {
#define AUDIOOUT_ROWS 5
#include "core/libraries/audio/audioout_exports.inc"
#undef AUDIOOUT_ROWS
    };
#undef LIB_ROW
#undef LIB_STUB_ROW
    // Adds up the five tables at compile time: a row lost, or listed in two groups, stops the
    // build.
    static_assert(std::size(DeviceService) + std::size(DeviceControl) + std::size(Main) +
                      std::size(SparkControl) + std::size(Debug) ==
                  71);
    // The five libraries are registered under one module name.
    constexpr std::string_view Module = "libSceAudioOut";
    RegisterExports(sym, DeviceService, "libSceAudioOutDeviceService", Module);
    RegisterExports(sym, DeviceControl, "libSceAudioDeviceControl", Module);
    RegisterExports(sym, Main, "libSceAudioOut", Module);
    RegisterExports(sym, SparkControl, "libSceAudioOutSparkControl", Module);
    RegisterExports(sym, Debug, "libSceDbgAudioOut", Module);
}

} // namespace Libraries::AudioOut
