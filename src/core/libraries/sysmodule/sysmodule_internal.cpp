// The system-module table and loader. Each request walks the row's dependency list from its
// last element to its first (the row itself last); each row reached is loaded from the game's
// folder (modules games ship), from a console module file for the game's serial (or, for the
// fallback list, from the system-modules folder itself), registered on the spot when the
// program has its own library (only the clock library), or else only marked as loaded.

#include "core/libraries/sysmodule/sysmodule_internal.h"

#include <array>
#include <fmt/format.h>
#include <system_error>
#include "common/assert.h"
#include "common/elf_info.h"
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "core/file_sys/mount_table.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/rtc/rtc.h"
#include "core/linker.h"

namespace Libraries::SysModule {

namespace {

// One flat list shared by all rows: each row owns the slice that its offset and count describe.
// The values are positions in the row table, not module ids, and LoadModule uses them directly as
// indices.
constexpr u16 Dependencies[] = {
#include "core/libraries/sysmodule/module_dependencies.inc"
};

// The compile-time form of a row. State::Reset turns it into a ModuleEntry, where offset and count
// become a span; a count of 0 gives the empty span that LoadModule answers with
// ORBIS_SYSMODULE_NO_DEPENDENCIES.
struct RowData {
    u32 id;
    u32 flags;
    const char* name;
    u16 offset;
    u16 count;
};

// The order of the rows is part of the contract. The dependency slices, the preload list,
// ModuleFileName and UnloadCheck all name rows by position, so inserting or moving a row means
// changing those numbers too.
constexpr RowData Rows[] = {
#define MODULE_ROW(id, flags, name, offset, count) {id, flags, name, offset, count},
#include "core/libraries/sysmodule/module_table.inc"
#undef MODULE_ROW
};
// Reset reads Rows at every index below ModuleCount, so a shorter table would be read past its
// end. The check catches a wrong count, not a wrong order.
static_assert(std::size(Rows) == ModuleCount);

// Positions in the order they are loaded, which is not numeric: 36 and 34 come before 3. Being
// listed does not mean being loaded, since PreloadModulesForLibkernel filters by dev-kit mode and
// SDK version.
constexpr u16 Preload[] = {1,  2,  36, 34, 3,  4,  5,  6,  7,  8,  9,  37, 11,
                           12, 13, 14, 15, 16, 17, 31, 18, 35, 19, 20, 39, 40,
                           22, 23, 42, 24, 41, 25, 26, 27, 28, 29, 38, 30};
static_assert(std::size(Preload) == 38);

void RegisterRtc(Core::Loader::SymbolsResolver* sym) {
    Libraries::Rtc::RegisterLib(sym);
}

// Names are compared with the complete result of ModuleFileName, suffix and extension included.
// Being listed is what allows a file directly in the system-modules folder to be used. A null
// registration means that, without such a file, the row is merely marked as loaded.
constexpr HleFallback Fallbacks[] = {
    {"libSceNgs2.sprx", nullptr},
    {"libSceUlt.sprx", nullptr},
    {"libSceAvPlayer.sprx", nullptr},
    {"libSceAvPlayerStreaming.sprx", nullptr},
    {"libSceRtc.sprx", &RegisterRtc},
    {"libSceJpegDec.sprx", nullptr},
    {"libSceJpegEnc.sprx", nullptr},
    {"libScePngDec.sprx", nullptr},
    {"libScePngEnc.sprx", nullptr},
    {"libSceJson.sprx", nullptr},
    {"libSceJson2.sprx", nullptr},
    {"libSceCesCs.sprx", nullptr},
    {"libSceAt9Enc.sprx", nullptr},
    {"libSceAudiodec.sprx", nullptr},
    {"libSceAudiodecCpu.sprx", nullptr},
    {"libSceAudiodecCpuDdp.sprx", nullptr},
    {"libSceAudiodecCpuM4aac.sprx", nullptr},
    {"libSceAudiodecCpuDtsHdLbr.sprx", nullptr},
    {"libSceAudiodecCpuHevag.sprx", nullptr},
    {"libSceFont.sprx", nullptr},
    {"libSceFontFt.sprx", nullptr},
    {"libSceFreeTypeOt.sprx", nullptr},
    {"libSceFreeTypeOl.sprx", nullptr},
    {"libSceFreeTypeOptOl.sprx", nullptr},
    {"libSceBeisobmf.sprx", nullptr},
    {"libSceBemp2sys.sprx", nullptr},
    {"libSceRudp.sprx", nullptr},
    {"libSceWkFontConfig.sprx", nullptr},
    {"libScePsmKitSystem.sprx", nullptr},
    {"libSceDepth.sprx", nullptr},
    {"libScePadTracker.sprx", nullptr},
    {"libSceMoveTracker.sprx", nullptr},
    {"libSceSystemGesture.sprx", nullptr},
    {"libSceXml.sprx", nullptr},
};
static_assert(std::size(Fallbacks) == 34);

// Everything the loader changes at run time. It has no lock of its own: access relies on
// ModuleMutex being held.
struct State {
    std::array<ModuleEntry, ModuleCount> table;
    // The next handle for a row that has no module file behind it. Rows started from a file store
    // the linker's index instead.
    s32 next_hle_handle = 100;
    Services services;

    State() { Reset(); }
    // Rebuilds the bookkeeping alone; modules that the linker has already started are not stopped.
    // The services are replaced as well, so a test must call SetServices after the reset, not
    // before it.
    void Reset() {
        for (std::size_t i = 0; i < ModuleCount; ++i) {
            const RowData& r = Rows[i];
            // The fields follow ModuleEntry's order: handle -1 and use count 0 mean not loaded. A
            // row with offset 5 and count 3 gets the span over Dependencies[5] to Dependencies[7].
            table[i] = {r.id, -1, 0, r.flags, r.name,
                        std::span<const u16>{Dependencies + r.offset, r.count}};
        }
        next_hle_handle = 100;
        services = LinkerServices();
    }
    // Each function looks the linker up when it is called, so building the state does not itself
    // reach for the linker instance.
    static Services LinkerServices() {
        Services s;
        s.load_and_start = [](const std::filesystem::path& path, u64 args, const void* argp,
                              s32* result) {
            return Core::Linker::Instance()->LoadAndStartModule(path, args, argp, result);
        };
        s.symbols = [] { return &Core::Linker::Instance()->GetHLESymbols(); };
        s.relocate_all = [] { Core::Linker::Instance()->RelocateAllImports(); };
        s.fatal = [](std::string_view message) {
            LOG_CRITICAL(Lib_SysModule, "{}", message);
            Libraries::Kernel::EndProcess(1);
        };
        return s;
    }
};

State& GetState() {
    static State* const state = new State; // the game's threads may call until the very end
    return *state;
}

bool DevKit() {
    return EmulatorSettingsImpl::GetInstance()->GetDevKitMode();
}

// The pointer comes from the game and may be null when no result is wanted. A failed write is
// logged and nothing more: the module is already counted as loaded, so the load still succeeds.
void WriteStartResult(s32* start_result, s32 value) {
    if (start_result != nullptr && !Core::WriteGuestRecord(start_result, value)) {
        LOG_ERROR(Lib_SysModule, "The start result could not be written");
    }
}

// Marks a row as loaded without running any module code, which is why the reported start result is
// 0. After a reset the first such row gets handle 100 and the next 101.
s32 TakeHandle(ModuleEntry& row, s32* start_result) {
    auto& state = GetState();
    row.handle = state.next_hle_handle++;
    ++row.use_count;
    WriteStartResult(start_result, 0);
    return 0;
}

s32 StartFile(ModuleEntry& row, const std::filesystem::path& file, s32 argc, const void* argp,
              s32* start_result) {
    s32 started = 0;
    const s32 index = GetState().services.load_and_start(
        file, static_cast<u64>(static_cast<s64>(argc)), argp, &started);
    // Unlike a missing game library, a console module file that exists but does not load ends the
    // run. If the fatal step returns, the row keeps its use count of 0 and stays unloaded.
    if (index < 0) {
        GetState().services.fatal(fmt::format("Failed to load module {}", file.filename().string()));
        return -1; // only when the fatal step returns (tests)
    }
    row.handle = index;
    ++row.use_count;
    WriteStartResult(start_result, started);
    return 0;
}

// The overload with an error code does not throw for a path that is missing or cannot be examined;
// both give false, as does a directory of that name.
bool IsFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

} // namespace

void SetServices(Services services) {
    std::scoped_lock lock{ModuleMutex()};
    GetState().services = std::move(services);
}

void ResetForTests() {
    std::scoped_lock lock{ModuleMutex()};
    GetState().Reset();
}

std::recursive_mutex& ModuleMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// The span stays valid for the life of the process, because the state is never freed and Reset
// overwrites the rows in place.
std::span<ModuleEntry> ModuleTable() {
    return GetState().table;
}

std::span<const HleFallback> HleFallbackList() {
    return Fallbacks;
}

std::span<const u16> PreloadList() {
    return Preload;
}

// Ids need not be unique, and the lowest position wins. Id 0 gets no special treatment here;
// LoadModule refuses it itself.
std::optional<std::size_t> FindRow(u32 id) {
    const auto& table = GetState().table;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].id == id) {
            return i;
        }
    }
    return std::nullopt;
}

// The position is not checked and must be below ModuleCount. The name is copied into a string
// because suffixes are appended to it.
std::string ModuleFileName(std::size_t position) {
    const ModuleEntry& row = GetState().table[position];
    std::string name{row.name};
    if (position == 179 && DevKit()) {
        name += "_debug";
    }
    if (position == 13 && DevKit()) {
        name += "_padebug";
    }
    // NeoVariant takes precedence: flags 0x400 alone ask the kernel's Neo state and may add
    // "ForNeoMode", while 0x200 or 0x600 ask the emulator setting and may add "ForNeo".
    if ((row.flags & NeoModeVariant) && !(row.flags & NeoVariant)) {
        if (Libraries::Kernel::IsNeoModeEnabled()) {
            name += "ForNeoMode";
        }
    } else if (row.flags & NeoVariant) {
        if (EmulatorSettingsImpl::GetInstance()->GetNeoMode()) {
            name += "ForNeo";
        }
    }
    return name + ".sprx";
}

s32 LoadModuleInternal(std::size_t position, s32 argc, const void* argp, s32* start_result) {
    auto& state = GetState();
    ModuleEntry& row = state.table[position];
    // A row already in use is counted once more and not started again. The start result is left
    // unwritten in this case.
    if (row.use_count >= 1) {
        ++row.use_count;
        return 0;
    }
    if (row.flags & GameModule) {
        const std::string path = fmt::format("{}/{}.prx", Core::GameModuleFolder, row.name);
        s32 started = 0;
        const s32 index = state.services.load_and_start(
            path, static_cast<u64>(static_cast<s64>(argc)), argp, &started);
        if (index < 0) {
            // Most games ship only some of these libraries: a missing one is no error.
            if (Core::FileSys::GetMountTable().Exists(path)) {
                LOG_ERROR(Lib_SysModule, "Failed to load game library {}", path);
            } else {
                LOG_INFO(Lib_SysModule, "The game ships no {}", path);
            }
            // The use count is still 0, so a later request tries the file again. LoadModule passes
            // the -1 on to its caller.
            return -1;
        }
        row.handle = index;
        ++row.use_count;
        WriteStartResult(start_result, started);
        return 0;
    }
    const std::string file = ModuleFileName(position);
    const std::filesystem::path folder = Core::GetSystemModulesDir();
    const std::string& serial = Common::ElfInfo::Instance().game_serial;
    // The empty check matters: joining an empty serial would give the system-modules folder
    // itself, and rows outside the fallback list would then be loaded from there.
    if (!serial.empty() && IsFile(folder / serial / file)) {
        LOG_INFO(Loader, "Loading {} from game serial file {}", file, serial);
        return StartFile(row, folder / serial / file, argc, argp, start_result);
    }
    for (const auto& fallback : Fallbacks) {
        if (fallback.module_file != file) {
            continue;
        }
        // A module file takes precedence over the program's own library; registration is tried
        // only when there is no file.
        if (IsFile(folder / file)) {
            LOG_INFO(Loader, "Loading {}", file);
            return StartFile(row, folder / file, argc, argp, start_result);
        }
        if (fallback.registration != nullptr) {
            LOG_INFO(Loader, "Can't Load {} switching to HLE", file);
            // The symbols must be in the table before the imports are bound again, or modules
            // loaded earlier would not find them.
            fallback.registration(state.services.symbols());
            state.services.relocate_all();
        } else {
            LOG_INFO(Loader, "No HLE available for {} module", file);
        }
        return TakeHandle(row, start_result);
    }
    return TakeHandle(row, start_result);
}

s32 LoadModule(u32 id, s32 argc, const void* argp, s32* start_result) {
    const auto position = FindRow(id);
    // The first test is for an empty optional, so position 0 is a valid find.
    if (!position || id == 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    const ModuleEntry& row = GetState().table[*position];
    // A row's list begins with the row itself, so an empty list leaves nothing to load, not even
    // the row.
    if (row.dependencies.empty()) {
        return ORBIS_SYSMODULE_NO_DEPENDENCIES;
    }
    LOG_INFO(Lib_SysModule, "Loading {}", row.name);
    // The test compares before it decrements: a list of three gives i = 2, 1, 0, and the unsigned
    // index never wraps inside the body.
    for (std::size_t i = row.dependencies.size(); i-- > 0;) {
        const u16 element = row.dependencies[i];
        if ((GetState().table[element].flags & DebugOnly) && !DevKit()) {
            continue;
        }
        // The caller's arguments and result pointer belong to the requested module, element 0; its
        // dependencies start without either.
        const s32 result = i == 0 ? LoadModuleInternal(element, argc, argp, start_result)
                                  : LoadModuleInternal(element, 0, nullptr, nullptr);
        // The first failure ends the walk. Dependencies loaded before it keep their raised use
        // counts.
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

s32 PreloadModulesForLibkernel() {
    s32 version = 0;
    ASSERT_MSG(Libraries::Kernel::GetCompiledSdkVersion(&version) == 0,
               "Failed to get compiled SDK version");
    const u32 sdk = static_cast<u32>(version);
    // The game may preload again while other threads load: the table stays under the lock.
    std::scoped_lock lock{ModuleMutex()};
    auto& state = GetState();
    const bool dev_kit = DevKit();
    // Inside the switch, continue skips the module and break goes on to load it. With SDK
    // 0x07200000 and no dev kit, 37 and 40 are loaded while 34, 41 and 42 are skipped.
    for (const u16 position : Preload) {
        switch (position) {
        case 18:
        case 30:
        case 35:
        case 36:
        case 38:
            if (!dev_kit) {
                continue;
            }
            break;
        case 34:
            if (sdk >= 0x02000000) {
                continue;
            }
            break;
        case 37:
            if (sdk < 0x04500000 && !dev_kit) {
                continue;
            }
            break;
        case 40:
            if (sdk < 0x07000000) {
                continue;
            }
            break;
        case 41:
        case 42:
            if (sdk < 0x07500000) {
                continue;
            }
            break;
        case 1:
        case 2:
            // These two are counted without being loaded, so their handles stay as they were and a
            // later LoadModuleInternal takes them as present.
            ++state.table[position].use_count;
            continue;
        default:
            break;
        }
        if (LoadModuleInternal(position, 0, nullptr, nullptr) == 0) {
            continue;
        }
        // A failure does not stop the loop. A missing libc is fatal only if the linker has noted a
        // need for it, libSceFios2 may fail silently, and other modules are logged.
        const std::string_view name = state.table[position].name;
        if (name == "libc") {
            if (Core::Linker::needs_libc.load()) {
                state.services.fatal("libc.prx cannot be loaded, but the guest attempted to use "
                                     "it. This usually indicates a corrupted dump.");
            }
        } else if (name != "libSceFios2") {
            LOG_CRITICAL(Lib_SysModule, "Failed to preload {}, expect crashes", name);
        }
    }
    return 0;
}

s32 UnloadCheck(u32 id) {
    const auto& table = GetState().table;
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < table.size(); ++i) {
        // FindRow is not used because the disc-map row must be passed over: its id counts as
        // invalid unless another row carries it.
        if (i != LibSceDiscMapPosition && table[i].id == id) {
            found = i;
            break;
        }
    }
    if (!found) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    const std::size_t p = *found;
    const ModuleEntry& row = table[p];
    // These are the positions of the preload list except 34. With a use count of exactly 1 they
    // pass at once, before the dependency list is looked at; a count of 2 goes through the checks
    // below.
    const bool core_row = (p >= 1 && p <= 9) || (p >= 11 && p <= 20) || (p >= 22 && p <= 31) ||
                          (p >= 35 && p <= 42);
    if (row.use_count == 1 && core_row) {
        return 0;
    }
    if (row.dependencies.empty()) {
        return ORBIS_SYSMODULE_NO_DEPENDENCIES;
    }
    const bool dev_kit = DevKit();
    // LoadModule skips debug-only rows outside dev-kit mode, so a use count of 0 is expected for
    // them and is not reported as unloaded.
    if (!((row.flags & DebugOnly) && !dev_kit) && row.use_count == 0) {
        return ORBIS_SYSMODULE_NOT_LOADED;
    }
    // Starts at 1 because element 0 is the row itself, which has just been checked.
    for (std::size_t i = 1; i < row.dependencies.size(); ++i) {
        const ModuleEntry& element = table[row.dependencies[i]];
        if ((element.flags & DebugOnly) && !dev_kit) {
            continue;
        }
        if (element.use_count == 0) {
            return ORBIS_SYSMODULE_NOT_LOADED;
        }
    }
    return 0;
}

} // namespace Libraries::SysModule
