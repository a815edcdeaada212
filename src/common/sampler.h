#pragma once

// The stack sampler: registered threads are stopped in turn at a fixed period (a real-time
// signal parks each in its handler, which only saves its registers), the live part of the
// stack is copied, the thread is let go, and the copy is walked afterwards by the
// frame-pointer chain (the program is built with frame pointers; the game's code keeps them
// too). Samples go into a ring per thread, for the slow-frame report, and for the first 480 s
// into count tables that are logged at fixed intervals. VANTOR_SAMPLER chooses the mode: unset
// or "2..." light, "1..." full, anything else off.

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include "common/types.h"

namespace Common::Sampler {

enum class Mode { Off, Light, Full };

/// The mode for a VANTOR_SAMPLER value (null: unset).
Mode ParseMode(const char* value);
/// The process's mode, read once.
Mode CurrentMode();

/// Registers the calling thread under name (light mode takes "gpu", "recorder", "draw" and
/// "game" only); the first registration starts the sampler thread.
void Add(std::string_view name);
/// Unregisters every record of the calling thread.
void Remove();
/// Unregisters the calling thread's records under name only.
void Remove(std::string_view name);

/// A slow frame that began at frame_start (CLOCK_MONOTONIC ns): in full mode, one warning per
/// registered thread with what its ring saw since then.
void ReportSlowFrame(u64 frame_start);

inline constexpr std::size_t MaxFrames = 96;
inline constexpr std::size_t RingSize = 1024;
/// Guest code runs below 1 TiB.
inline constexpr u64 GuestCodeLimit = u64{1} << 40;

struct RingSample {
    s64 time = 0; ///< the tick's CLOCK_MONOTONIC ns
    u64 site = 0;
    u64 callee = 0; ///< 0: none
};

/// The innermost own function (0: none), then up to seven guest return addresses.
using ChainKey = std::array<u64, 8>;

/// A stack copy and the registers it was taken with.
struct StackCopy {
    u64 rip = 0;
    u64 rsp = 0;
    u64 rbp = 0;
    std::span<const u8> bytes; ///< the copy of [rsp, rsp + bytes.size())
};

/// The walk's frames: where each frame was executing (pc, then return addresses).
struct Frames {
    std::array<u64, MaxFrames> pcs{};
    std::size_t count = 0;
};

/// Walks the frame-pointer chain of a copied stack: the pc, then each saved frame's return
/// address, reading only inside the copy and following frame pointers only upward; at most
/// 96 frames. game_thread: frames of guest code (below 1 TiB, outside [own_begin, own_end))
/// are followed too; otherwise the walk ends at the first such frame past the innermost.
Frames WalkStack(const StackCopy& copy, bool game_thread, u64 own_begin, u64 own_end);

/// One registered thread's samples.
struct ThreadRecord {
    std::string name;
    int tid = 0;
    u64 stack_low = 0;
    u64 stack_high = 0;
    bool game = false; ///< "game" or "jobs": guest frames are walked and chained
    u64 samples = 0;
    u64 game_samples = 0;
    std::map<ChainKey, u64> chain_counts;
    std::unordered_map<u64, u64> self_counts, total_counts, own_counts, at_counts;
    std::unordered_map<u64, std::unordered_map<u64, u64>> calls_counts;
    std::array<RingSample, RingSize> ring{};
    u64 ring_writes = 0;
    u64 shortest_park_ns = ~u64{0}; ///< signal to release, the shortest so far
};

/// Runs look on a copy of the first record named name, under the sampler's mutex; false when
/// there is none. For tests and a viewer.
bool InspectRecord(std::string_view name, void (*look)(const ThreadRecord&, void*), void* data);

/// Folds one walked sample into a record (functions: the frames' function starts).
void RecordSample(ThreadRecord& record, const Frames& frames, std::span<const u64> functions,
                  s64 time, bool statistics, u64 own_begin, u64 own_end);

// Symbols (the program's own debug information through libdw, dladdr for the rest).
/// "name (+offset)" in the own image when its function is known, else "module+offset", else
/// the address in hexadecimal.
std::string SymbolText(u64 address);
/// The function of an address in the own image, "name" or "name+0x..", empty when unknown.
std::string FunctionName(u64 address);
/// The start of the function holding address in the own image; address itself when unknown.
u64 FunctionStart(u64 address);
/// The file name of the module that holds address.
std::string ModuleFileName(u64 address);

/// Writes one count table of a record: the limit highest counts, highest first.
void PrintTable(const ThreadRecord& record, std::string_view label,
                const std::unordered_map<u64, u64>& table, std::size_t limit);

/// The own image's address range (the main executable), from dl_iterate_phdr.
std::pair<u64, u64> OwnImage();

} // namespace Common::Sampler
