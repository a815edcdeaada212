/*
 * Counts what the game's list draw is asked to draw and logs it periodically. Install patches the
 * function's entry to call CountList, which splits each list into groups and adds them to maps
 * kept per call site and per renderer record. The report thread runs Report, which swaps those
 * maps out under the shared mutex and formats them afterwards, so drawing threads wait only
 * briefly. The first programs met are kept apart and examined in a single dump.
 */
#include "core/game_hooks/draw_list_census.h"

#include "common/ab_variant.h"
#include "common/env_switch.h"
#include "common/host/safe_read.h"
#include "common/logging/log.h"
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Core::DrawListCensus {

namespace {

using namespace GameHooks;
using namespace Xbyak::util;

constexpr const char* Name = "Draw list census";
constexpr u64 SiteOffset = 0x198670;
// The image must reach past the six prologue bytes that are compared and replaced.
constexpr u64 MinImageSize = 0x198677;
constexpr u64 PieceSize = 256; // room for keeping xmm0 to xmm7 across the call
constexpr u32 MaxPrograms = 4;
constexpr u32 MaxRecordsShown = 16;

constexpr u8 Prologue[] = {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57};
constexpr CodeBytes Ranges[] = {{SiteOffset, Prologue}};

// Totals of one period for one call site, keyed by the return address relative to the image. Calls
// with an empty list raise only the call count.
struct Site {
    u64 calls = 0;
    u64 entries = 0;
    u64 groups = 0;
};

// Totals of one period for the record index in an entry's low 16 bits. An object of 0 means not
// resolved yet; the vtable is an offset into the image, or 0 when it lies outside.
struct Record {
    u64 groups = 0;
    u64 entries = 0;
    u64 object = 0;
    u64 vtable = 0;
};

struct Program {
    u64 object = 0;
    u64 program = 0;
    std::array<u64, 4> pointers{};
};

// The mutex guards the maps, the programs and the dumped flag. The size is written before the base
// is published, so CountList can use it once it sees the base.
struct State {
    std::atomic<u8*> base{nullptr};
    u64 size = 0;
    std::mutex mutex;
    std::map<u64, Site> sites;
    std::map<u32, Record> records;
    std::vector<Program> programs;
    bool dumped = false;
    ReportThread reporter;
};

State& GetState() {
    static State state;
    return state;
}

// The value starts at zero, so a read that copies nothing looks like a null pointer to the
// callers.
template <typename T>
T Peek(u64 address) {
    T value{};
    Common::Host::ReadMemorySafely(&value, reinterpret_cast<const void*>(address), sizeof(T));
    return value;
}

// The text of one examined pointer of a captured program.
std::string Examine(u64 pointer) {
    MemoryRegion region;
    if (pointer == 0 || !QueryRegion(reinterpret_cast<const void*>(pointer), region) ||
        !region.readable || region.end - pointer < 48) {
        return fmt::format("{:#x} (not readable)", pointer);
    }
    std::array<u32, 12> dwords{};
    std::memcpy(dwords.data(), reinterpret_cast<const void*>(pointer), sizeof(dwords));
    std::string text = fmt::format("{:#x} [", pointer);
    for (u32 i = 0; i < 12; ++i) {
        text += fmt::format("{}{:08x}", i == 0 ? "" : " ", dwords[i]);
    }
    text += "]";
    for (u32 j = 0; j <= 10; ++j) {
        // The pair holds an address in units of 256 bytes: 0x00123456 followed by 0x00000001 gives
        // 0x10012345600. The last start is dword 10, because the pair needs dword 11.
        const u64 code = (u64{dwords[j + 1] & 0xFF} << 40) + (u64{dwords[j]} << 8);
        MemoryRegion code_region;
        // The region must hold 64 KiB from the address on, as the scan's last compare starts at
        // 0xFFF8 and reads seven bytes.
        if (code < 0x100000 || !QueryRegion(reinterpret_cast<const void*>(code), code_region) ||
            !code_region.readable || code_region.end - code < 0x10000) {
            continue;
        }
        const auto* bytes = reinterpret_cast<const u8*>(code);
        for (u64 offset = 0; offset <= 0xFFF8; offset += 4) {
            if (std::memcmp(bytes + offset, "OrbShdr", 7) == 0) {
                text += fmt::format(" code at dwords {}/{}: {:#x}, OrbShdr +{:#x}", j, j + 1, code,
                                    offset);
                break;
            }
        }
    }
    return text;
}

} // namespace

const GameHooks::HookCode& HookCode() {
    static constexpr GameHooks::HookCode code{"Draw list census", MinImageSize, Ranges};
    return code;
}

bool IsInstalled() {
    return GetState().base.load(std::memory_order_acquire) != nullptr;
}

void Install(u8* base, u64 image_size) {
    State& state = GetState();
    const auto census = Common::GetEnvSwitch("VANTOR_DRAW_LIST_CENSUS");
    if (!census || !census->starts_with("1") || IsInstalled()) {
        return;
    }
    // Both hooks would replace the same entry bytes, so only one of them can go in.
    if (Common::IsAbVariant("shadow_casters")) {
        LOG_WARNING(Core,
                    "Draw list census: off while VANTOR_AB=shadow_casters hooks the same entry");
        return;
    }
    if (image_size < MinImageSize || !CodeMatches(base, image_size, Ranges)) {
        LOG_WARNING(Core, "Draw list census: the list draw is not at {:#x}", SiteOffset);
        return;
    }
    u8* const site = base + SiteOffset;
    u8* const piece = BuildCave<EntryCave>(Name, site, PieceSize,
                                           reinterpret_cast<const void*>(&CountList), site + 6);
    if (piece == nullptr) {
        return;
    }
    state.size = image_size;
    // The base is stored before the jump goes in, since the game may reach CountList at once and
    // it computes its offsets from the base. A failed patch takes the base back.
    state.base.store(base, std::memory_order_release);
    if (!PatchJumpLogged(Name, site, piece, Nop1)) {
        state.base.store(nullptr);
        return;
    }
    LOG_INFO(Core, "Draw list census: list draw hooked at {:#x}", reinterpret_cast<uintptr_t>(site));
    state.reporter.Start(&Report);
}

// Runs inside the game's draw call. With the image at 0x900000000, a return address of 0x900198A00
// is counted as site 0x198A00.
void CountList(const u8* list, u64 mask, u64 return_address) {
    State& state = GetState();
    const u64 base = reinterpret_cast<uintptr_t>(state.base.load(std::memory_order_acquire));
    const u64 site = return_address - base;
    u64 buffer = 0;
    s32 first = 0;
    s32 end = 0;
    std::memcpy(&buffer, list + 0x08, 8);
    std::memcpy(&first, list + 0x18, 4);
    std::memcpy(&end, list + 0x1C, 4);
    if (buffer == 0 || end <= first) {
        std::scoped_lock lock{state.mutex};
        ++state.sites[site].calls;
        return;
    }
    u64 records_array = 0;
    u64 entries_array = 0;
    std::memcpy(&records_array, reinterpret_cast<const void*>(buffer + 0x4DB8), 8);
    std::memcpy(&entries_array, reinterpret_cast<const void*>(buffer + 0x4DC0), 8);
    const auto* entries = reinterpret_cast<const u64*>(entries_array);
    // The groups are collected before the lock is taken, so a long list doesn't hold up other
    // threads.
    std::vector<std::pair<u32, u64>> groups; // record index, entries
    for (s32 i = first; i < end;) {
        const u64 w = entries[i];
        s32 j = i + 1;
        // An entry joins the group while its masked bits equal those of the group's first entry.
        // With mask 0xFFFF, low words 5, 5, 7, 5 make three groups of 2, 1 and 1: only neighbours
        // are joined. The group counts for its first entry's record.
        while (j < end && ((entries[j] ^ w) & mask) == 0) {
            ++j;
        }
        groups.emplace_back(static_cast<u32>(w & 0xFFFF), static_cast<u64>(j - i));
        i = j;
    }
    std::scoped_lock lock{state.mutex};
    Site& counts = state.sites[site];
    ++counts.calls;
    counts.entries += static_cast<u64>(end - first);
    counts.groups += groups.size();
    for (const auto& [index, count] : groups) {
        Record& record = state.records[index];
        ++record.groups;
        record.entries += count;
        // The object is resolved once per record and period; Report empties the map, so the next
        // period resolves it again.
        if (record.object != 0 || records_array == 0) {
            continue;
        }
        // Records are 128 bytes apart with the object pointer at +8, so index 3 is read at +0x188.
        record.object = Peek<u64>(records_array + 128 * u64{index} + 8);
        if (record.object == 0) {
            continue;
        }
        const u64 vtable = Peek<u64>(record.object);
        record.vtable = vtable >= base && vtable < base + state.size ? vtable - base : 0;
        const u64 program = Peek<u64>(record.object + 0x10);
        // Stops at four programs, and a program shared by several objects is captured once.
        if (program == 0 || state.programs.size() >= MaxPrograms ||
            std::any_of(state.programs.begin(), state.programs.end(),
                        [&](const Program& seen) { return seen.program == program; })) {
            continue;
        }
        Program captured{record.object, program, {}};
        for (u32 k = 0; k < 4; ++k) {
            captured.pointers[k] = Peek<u64>(program + 0x30 + 8 * k);
        }
        state.programs.push_back(captured);
    }
}

void Report() {
    State& state = GetState();
    std::map<u64, Site> sites;
    std::map<u32, Record> records;
    std::vector<Program> programs;
    {
        std::scoped_lock lock{state.mutex};
        // Swapping with empty maps both takes the counts and starts the next period.
        sites.swap(state.sites);
        records.swap(state.records);
        // The dump waits until all four slots are filled; with fewer programs met, none is logged.
        if (!state.dumped && state.programs.size() == MaxPrograms) {
            state.dumped = true;
            programs = state.programs;
        }
    }
    std::string text;
    for (const auto& [offset, site] : sites) {
        text += fmt::format("{}{:#x}: {} calls, {} entries in {} groups", text.empty() ? "" : "; ",
                            offset, site.calls, site.entries, site.groups);
    }
    LOG_INFO(Core, "Draw list census (10 s): {}", text.empty() ? "no calls" : text);
    std::vector<std::pair<u32, Record>> sorted(records.begin(), records.end());
    // Stable sorting keeps records with equal entry counts in index order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second.entries > b.second.entries; });
    std::string most;
    for (std::size_t i = 0; i < sorted.size() && i < MaxRecordsShown; ++i) {
        const auto& [index, record] = sorted[i];
        most += fmt::format("{}record {} (vtable {:#x}): {} entries in {} groups",
                            i == 0 ? "" : "; ", index, record.vtable, record.entries,
                            record.groups);
    }
    LOG_INFO(Core, "Draw list census: {} renderer records used; most entries: {}", records.size(),
             most.empty() ? "-" : most);
    static constexpr const char* Slots[4] = {"+0x30", "+0x38", "+0x40", "+0x48"};
    // Empty in all periods but the one that dumps. Examine's memory scans run here, outside the
    // lock.
    for (const Program& program : programs) {
        for (u32 k = 0; k < 4; ++k) {
            LOG_INFO(Core, "Draw list census: object {:#x} program {:#x} {}: {}", program.object,
                     program.program, Slots[k], Examine(program.pointers[k]));
        }
    }
}

void ResetForTesting() {
    State& state = GetState();
    // The reporter stops before the lock is taken, because Report locks the same mutex.
    state.reporter.Stop();
    state.base.store(nullptr);
    std::scoped_lock lock{state.mutex};
    state.sites.clear();
    state.records.clear();
    state.programs.clear();
    state.dumped = false;
}

} // namespace Core::DrawListCensus
