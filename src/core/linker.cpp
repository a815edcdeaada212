/*
 * Loads the game's modules into guest memory, binds their imports, provides guest thread-local
 * storage and runs the game on its own thread. A load maps the image, patches and relocates its
 * code, sets its protections and appends it to the module list, where entry 0 is the game's
 * executable. Execute then picks the C library, binds imports again, places the arguments and
 * starts a thread that ends up in RunGame, which starts the libraries before the game. The
 * linker's mutex guards the module list and TLS counters, and is released before guest code is
 * called. Separate process-wide maps, under their own mutex, lead from a code address to its
 * trampoline space.
 */
#include "core/linker.h"
#include "common/alignment.h"
#include "common/assert.h"
#include "common/host/kernel_interrupt.h"
#include "common/logging/log.h"
#include "common/memory_patcher.h"
#include "common/path_util.h"
#include "common/perf_counters.h"
#include "common/sampler.h"
#include "common/thread.h"
#include "core/aerolib/aerolib.h"
#include "core/aerolib/nid.h"
#include "core/aerolib/stubs.h"
#include "core/code_patcher.h"
#include "core/debug_state.h"
#include "core/file_sys/i_file.h"
#include "core/file_sys/mount_table.h"
#include "core/guest_entry.h"
#include "core/module_ranges.h"
#include "core/signals.h"
#include "core/tls.h"
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <system_error>
#include <thread>
#include <xmmintrin.h>

namespace Libraries::LibcInternal {
// The emulated guest C library; absent until that library is linked in.
[[gnu::weak]] void RegisterLib(Core::Loader::SymbolsResolver* sym);
} // namespace Libraries::LibcInternal

namespace Core {

namespace {

// Room for the emulator's own code, which runs on the guest stack whenever the game calls in.
constexpr u64 MainThreadStackSize = 4_MB;
// What an object import that nothing provides is bound to: zeroed memory, so that reads see
// zero and writes land somewhere harmless.
constexpr u64 UnresolvedObjectSize = 4_KB;

// Every loaded module by image start, for finding the module of a code address.
std::mutex g_code_areas_mutex;
// The pointers are borrowed from a linker's module list, so ~Linker erases its entries before the
// modules are destroyed.
std::map<VAddr, Module*> g_code_areas;
// Code ranges registered without a module, with their trampoline space (same mutex).
struct ForeignCodeArea {
    // Length in bytes of the code range that starts at the map key; an address at or beyond its
    // end does not belong to the area.
    u64 image_size;
    VAddr space;
    u64 space_size;
    // Bytes of the space handed out so far, including alignment gaps. It only grows while the area
    // is registered.
    u64 used;
};
std::map<VAddr, ForeignCodeArea> g_foreign_areas;

// Guards the folder and its flag together, so that a reader never sees one without the other.
std::mutex g_sys_modules_mutex;
std::filesystem::path g_sys_modules_dir;
bool g_sys_modules_set = false;

// The parameter block the console's program entry receives in rdi.
struct EntryParams {
    // The count fills the first four bytes and the padding the next four, which puts argv at
    // offset 8.
    s32 argc;
    u32 padding;
    // One slot more than the argument limit, so that the list still ends in a null when every
    // argument slot is taken.
    const char* argv[MaxGameArgs + 1];
};

// RunGame passes this function's address to the game's entry. It logs and returns; it does not end
// the process itself.
void ProgramExitFunc() {
    LOG_INFO(Core_Linker, "Game's exit function called");
}

template <typename F>
F GuestFunction(u64 address) {
    return reinterpret_cast<F>(address);
}

/// Calls entry 0 of the game's heap table: guest code called from host code.
void* GuestAllocate(VAddr heap_api, u64 size) {
    using AllocFunc = void* (*)(u64);
    // The scope has to cover the whole guest call, so it is opened before the table entry is read
    // and closes after the result is in hand.
    Common::Host::HostCallScope scope;
    return GuestFunction<AllocFunc>(reinterpret_cast<const u64*>(heap_api)[0])(size);
}

} // namespace

void SetSystemModulesDir(std::filesystem::path dir) {
    std::scoped_lock lock{g_sys_modules_mutex};
    g_sys_modules_dir = std::move(dir);
    // An empty path clears the flag, which brings GetSystemModulesDir back to the user folder's
    // default.
    g_sys_modules_set = !g_sys_modules_dir.empty();
}

std::filesystem::path GetSystemModulesDir() {
    {
        std::scoped_lock lock{g_sys_modules_mutex};
        if (g_sys_modules_set) {
            return g_sys_modules_dir;
        }
    }
    return Common::FS::GetUserPath(Common::FS::PathType::SysModuleDir);
}

// How the game's main thread was started and how to wait for it. Execute fills either join or
// thread, depending on whether the starter succeeded, and a non-null state also marks the game as
// started.
struct Linker::MainThreadState {
    std::thread thread;         ///< the host thread, when no emulated thread could be made
    std::function<void()> join; ///< joins the emulated thread
    EntryParams* params = nullptr; ///< in the argument block
};

namespace {
std::mutex g_starter_mutex;
GuestThreadStarter g_guest_thread_starter;
} // namespace

// Execute copies the starter when it launches the game, so a later change has no effect on that
// launch. An empty starter selects a plain host thread.
void SetGuestThreadStarter(GuestThreadStarter starter) {
    std::scoped_lock lock{g_starter_mutex};
    g_guest_thread_starter = std::move(starter);
}

// A null memory argument selects the default guest code memory. The default opener reads through
// the mount table, so module paths are guest paths first and host paths second.
Linker::Linker(std::unique_ptr<CodeMemory> memory_)
    : memory(memory_ ? std::move(memory_) : MakeGuestCodeMemory()) {
    guest_opener = [](const std::string& guest_path) {
        return FileSys::GetMountTable().OpenFile(guest_path, FileSys::FileAccessMode::Read);
    };
}

Linker::~Linker() {
    {
        std::scoped_lock lock{g_code_areas_mutex};
        for (const auto& module : modules) {
            if (module) {
                // Address lookups must stop finding the module before its object goes away, since
                // the map holds a bare pointer to it.
                g_code_areas.erase(module->image_base);
                WithdrawModuleRange(module->image_base);
            }
        }
    }
    // Destroying a std::thread that is still joinable terminates the process, hence the detach.
    if (main_thread && main_thread->thread.joinable()) {
        // The game's main thread runs until the process ends.
        main_thread->thread.detach();
    }
}

Linker* Linker::Instance() {
    // Made once on first use; later calls (every guest malloc asks for it) take no lock.
    static const std::unique_ptr<Linker> instance = std::make_unique<Linker>();
    return instance.get();
}

// With an empty opener, LoadModuleLocked skips the guest lookup and can load only absolute host
// paths.
void Linker::SetGuestFileOpener(GuestFileOpener opener) {
    std::scoped_lock lock{mutex};
    guest_opener = std::move(opener);
}

// RunGame copies the list once, before it starts the libraries; a hook added after that copy is
// not run.
void Linker::AddMainThreadHook(MainThreadHook hook) {
    std::scoped_lock lock{mutex};
    main_thread_hooks.push_back(std::move(hook));
}

// Negative and too large indices give null. The pointer stays good after the lock is released,
// because the list owns each module through its own allocation and growing the list does not move
// the modules.
Module* Linker::GetModule(s32 index) {
    std::scoped_lock lock{mutex};
    if (index < 0 || static_cast<std::size_t>(index) >= modules.size()) {
        return nullptr;
    }
    return modules[index].get();
}

// Searches in load order and gives null when the address lies in no loaded module.
Module* Linker::FindByAddress(VAddr address) {
    std::scoped_lock lock{mutex};
    for (const auto& module : modules) {
        if (module && module->Contains(address)) {
            return module.get();
        }
    }
    return nullptr;
}

std::size_t Linker::ModuleCount() {
    std::scoped_lock lock{mutex};
    return modules.size();
}

s32 Linker::LoadModule(const std::filesystem::path& path, bool is_dynamic) {
    std::scoped_lock lock{mutex};
    return LoadModuleLocked(path, is_dynamic);
}

namespace {

// The comparison is case-sensitive: "libA.prx" and "libA.sprx" match, "libA.PRX" does not.
bool IsModuleFileName(std::string_view name) {
    return name.ends_with(".prx") || name.ends_with(".sprx");
}

} // namespace

u32 Linker::LoadGameModules() {
    const auto listing = FileSys::GetMountTable().OpenDirectory(GameModuleFolder);
    if (!listing) {
        return 0;
    }
    std::vector<std::string> names;
    for (const auto& entry : *listing) {
        if (!entry.is_directory && IsModuleFileName(entry.name)) {
            names.push_back(entry.name);
        }
    }
    // Load order decides module indices, TLS offsets, which export wins in Resolve and the order
    // in which RunGame starts libraries. Sorting makes all of these independent of the order of
    // the directory listing.
    std::ranges::sort(names);
    u32 loaded = 0;
    for (const auto& name : names) {
        const std::string path = fmt::format("{}/{}", GameModuleFolder, name);
        // The lock is taken anew for each module, so other threads can use the linker between
        // loads. A module that fails is logged and skipped, and the rest still load.
        std::scoped_lock lock{mutex};
        if (LoadModuleLocked(path, false, true) < 0) {
            LOG_ERROR(Core_Linker, "Failed to load game library {}", path);
            continue;
        }
        ++loaded;
    }
    if (!names.empty()) {
        LOG_INFO(Core_Linker, "Loaded {} of the game's {} modules", loaded, names.size());
    }
    return loaded;
}

// Returns the new module's index, or -1 with nothing added to the list. The caller must hold the
// mutex, because the index is taken from the list's size well before the module is appended.
s32 Linker::LoadModuleLocked(const std::filesystem::path& path, bool is_dynamic, bool guest_only) {
    // Relative names are the game's own files, never files of the working folder.
    const bool relative = path.is_relative();
    // For example, "sce_module/a.prx" becomes "/app0/sce_module/a.prx", while an absolute path is
    // used as it is.
    const std::string shown = relative ? "/app0/" + path.generic_string() : path.string();

    Loader::Elf elf;
    std::unique_ptr<FileSys::IFile> guest_file;
    if (guest_opener) {
        guest_file = guest_opener(shown);
    }
    if (guest_file) {
        if (!elf.Open(*guest_file, shown)) {
            LOG_ERROR(Core_Linker, "Provided file {} could not be opened: {}", shown, elf.Error());
            return -1;
        }
    } else {
        std::error_code ec;
        // The host's file system is the fallback for absolute paths only, and guest_only rules it
        // out as well, so a game library cannot be replaced by a host file of the same path.
        if (relative || guest_only || !std::filesystem::is_regular_file(path, ec)) {
            LOG_ERROR(Core_Linker, "Provided file {} does not exist", shown);
            return -1;
        }
        if (!elf.Open(path)) {
            LOG_ERROR(Core_Linker, "Provided file {} could not be opened: {}", shown, elf.Error());
            return -1;
        }
    }

    std::string error;
    auto module = Module::Create(std::move(elf), relative ? std::filesystem::path(shown) : path,
                                 static_cast<s32>(modules.size()), error);
    if (!module || !module->Map(*memory, 0, error)) {
        LOG_ERROR(Core_Linker, "Provided file {} could not be loaded: {}", shown, error);
        return -1;
    }

    if (module->tls.image_size != 0) {
        // Static TLS blocks sit below the thread pointer, each at its aligned offset.
        module->tls.index = ++max_tls_index;
        static_tls_size =
            Common::AlignUp(static_tls_size + module->tls.image_size, module->tls.align);
        module->tls.offset = static_tls_size;
        // A changed generation tells TlsGetAddr that a thread's DTV may be too short for the
        // newest index.
        ++dtv_generation_counter;
    }

    LOG_INFO(Core_Linker, "Loaded {} at {:#x} ({:#x} bytes){}", shown, module->image_base,
             module->aligned_base_size, is_dynamic ? " while running" : "");
    if (modules.empty()) {
        // The game's executable takes its patch files now, as the dump holds it (the bytes a
        // patch expects are read from the dump), before the code patcher below rewrites its
        // system calls and fs accesses, so that code a patch writes is rewritten as well.
        MemoryPatcher::OnGameLoaded(module->image_base, module->aligned_base_size,
                                    scan_patch_folder);
    }
    // Guest code is patched while it is still writable: fs accesses move to gs and raw system
    // calls become traps. The hints keep the patcher to the code, away from the read-only data
    // and unwind tables that share the executable segment.
    CodeHints hints;
    // Zero stands for a missing table here, and likewise for a missing entry point, init or fini
    // below. The init and fini values are offsets that need the base added, whereas the entry and
    // export addresses are already complete.
    if (module->eh_frame_hdr_offset != 0) {
        hints.eh_frame_hdr = module->base_virtual_addr + module->eh_frame_hdr_offset;
    }
    if (module->entry_address != 0) {
        hints.entry_points.push_back(module->entry_address);
    }
    for (const u64 offset : {module->dt_init, module->dt_fini}) {
        if (offset != 0) {
            hints.entry_points.push_back(module->base_virtual_addr + offset);
        }
    }
    for (const auto& symbol : module->GetExports().GetSymbols()) {
        if (symbol.type == Loader::SymbolType::Function && symbol.address != 0) {
            hints.entry_points.push_back(symbol.address);
        }
    }
    for (const auto& phdr : module->GetElf().ProgramHeaders()) {
        // The file size is used rather than the memory size, so the patcher sees only bytes that
        // came from the file and not a zero-filled tail.
        if (phdr.type == Loader::PT_LOAD && (phdr.flags & Loader::PF_X) && phdr.filesz != 0) {
            PatchGuestCode(module->base_virtual_addr + phdr.vaddr, phdr.filesz, hints);
        }
    }
    // The full relocation runs before the protections are applied. Imports bind to what is loaded
    // by now; those that got stubs can be bound again later by an imports-only pass.
    RelocateModule(*module, false);
    module->ApplyProtections(*memory);
    if (modules.empty()) {
        MemoryPatcher::g_eboot_address = module->image_base;
        MemoryPatcher::g_eboot_size = module->aligned_base_size;
    }
    {
        std::scoped_lock lock{g_code_areas_mutex};
        g_code_areas[module->image_base] = module.get();
    }
    PublishModuleRange(module->image_base, module->aligned_base_size,
                       module->file.filename().string());
    // Appending comes last, so the two tests for an empty list above both hold for the executable,
    // and a load that failed earlier leaves no trace in the list.
    modules.push_back(std::move(module));
    return static_cast<s32>(modules.size() - 1);
}

// Passes Resolve to the module as its lookup. The caller holds the mutex, since Resolve walks the
// module list. With imports_only set, the pass serves to rebind a module that was relocated
// before.
void Linker::RelocateModule(Module& module, bool imports_only) {
    module.Relocate(
        *memory,
        [this](const Module& m, const ImportBinding& import) { return Resolve(m, import); },
        imports_only);
}

// Looks in the emulator's own symbols first, then in the other modules in load order, and falls
// back to a stub. An emulated function therefore wins over a loaded library's export of the same
// name, library and module. The importing module's own exports are passed over.
Module::Resolution Linker::Resolve(const Module& module, const ImportBinding& import) {
    if (const auto* record = hle_symbols.FindSymbol(import.nid, import.library, import.module)) {
        return {.address = record->address, .tls_index = 0, .is_stub = false};
    }
    for (const auto& other : modules) {
        if (!other || other.get() == &module) {
            continue;
        }
        if (const auto* record = other->FindExport(import.nid, import.library, import.module)) {
            return {.address = record->address,
                    .tls_index = other->tls.index,
                    .tls_offset = other->tls.offset,
                    .is_stub = false};
        }
    }

    static const std::string NeedLibcNid = AeroLib::NidOfName("Need_sceLibc");
    static const std::string FiosInitNid = AeroLib::NidOfName("sceFiosInitialize");
    // Reached only when nothing provides the import, so the flag records an unmet need and not
    // merely that the game names the library.
    if ((import.nid == NeedLibcNid && import.library == "libc") ||
        (import.nid == FiosInitNid && import.library == "libSceFios2")) {
        needs_libc = true;
    }

    const auto name = AeroLib::NidTable::FindName(import.nid);
    LOG_DEBUG(Core_Linker, "{}: unresolved import {} of {} ({})", module.name,
              name.empty() ? std::string_view(import.nid) : name, import.library, import.module);
    if (import.type == Loader::SymbolType::Object) {
        // One block per import, kept across rebinding, so every reference sees the same data.
        auto& block = unresolved_objects[import.nid + '#' + import.library + '#' + import.module];
        if (!block) {
            block.reset(new u8[UnresolvedObjectSize]());
        }
        return {.address = reinterpret_cast<u64>(block.get()), .tls_index = 0, .is_stub = true};
    }
    return {.address = AeroLib::GetUnresolvedStub(import.nid, import.library, import.module),
            .tls_index = 0,
            .is_stub = true};
}

// Needed after symbols are added outside a module load, so that imports bound to stubs can find
// their new providers.
void Linker::RelocateAllImports() {
    std::scoped_lock lock{mutex};
    for (const auto& module : modules) {
        if (module) {
            RelocateModule(*module, true);
        }
    }
}

// Runs guest code, so the caller must not hold the mutex: a start function may load modules or
// touch thread-local data, and both can need it. A module with neither an entry nor a module_start
// counts as started, and result is then left untouched.
void Linker::StartModule(Module& module, u64 args, const void* argp, s32* result) {
    module.is_started = true;
    // Libraries without an entry point start through their exported module_start.
    const VAddr start =
        module.entry_address != 0 ? module.entry_address : module.FindByName("module_start");
    if (start == 0) {
        return;
    }
    // The module parameter's address is the third argument of the start function, or 0 when the
    // module has no such segment.
    VAddr param = 0;
    if (const auto* phdr = module.GetElf().FindProgramHeader(Loader::PT_SCE_MODULE_PARAM)) {
        param = module.base_virtual_addr + phdr->vaddr;
    }
    using StartFunc = s32 (*)(u64, const void*, VAddr);
    Common::Host::HostCallScope scope;
    const s32 ret = GuestFunction<StartFunc>(start)(args, argp, param);
    if (result) {
        *result = ret;
    }
}

// Returns the module's index or -1 when it cannot be loaded; what the start function returned goes
// to result. If the file is in the list already, its index comes back without a second start and
// result is not written.
s32 Linker::LoadAndStartModule(const std::filesystem::path& path, u64 args, const void* argp,
                               s32* result, bool guest_only) {
    std::unique_lock lock{mutex};
    // Built the same way as in LoadModuleLocked, because the comparison is against the path stored
    // there. Asking for "a.prx" thus finds a module kept as "/app0/a.prx".
    const auto wanted =
        path.is_relative() ? std::filesystem::path("/app0/" + path.generic_string()) : path;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (modules[i] && modules[i]->file == wanted) {
            return static_cast<s32>(i);
        }
    }
    const s32 index = LoadModuleLocked(path, true, guest_only);
    if (index < 0) {
        return -1;
    }
    // The modules loaded before may import what the new one exports.
    for (const auto& module : modules) {
        // The new module is left out because its own load has just bound it against all the
        // others.
        if (module && module.get() != modules[index].get()) {
            RelocateModule(*module, true);
        }
    }
    Module& module = *modules[index];
    LOG_INFO(Core_Linker, "Module started : {}", module.name);
    lock.unlock();
    StartModule(module, args, argp, result);
    return index;
}

// Must run with the mutex held and before Execute's binding pass, since either outcome changes
// what Resolve can find: a loaded library adds exports, the emulated one adds entries to
// hle_symbols.
void Linker::ChooseLibc() {
    const auto path = GetSystemModulesDir() / "libSceLibcInternal.sprx";
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    // A file that is simply absent is a normal case and leads to the emulated library; other
    // errors stop here instead of silently changing which library the game gets.
    ASSERT_MSG(!ec || ec == std::errc::no_such_file_or_directory, "Cannot check {}: {}",
               path.string(), ec.message());
    if (exists) {
        const s32 index = LoadModuleLocked(path, false);
        if (index >= 0) {
            const auto& module = *modules[index];
            LOG_INFO(Core_Linker,
                     "Loaded {}: _malloc_init at {:#x}, "
                     "sceLibcInternalMemoryMutexEnable at {:#x}",
                     path.string(), module.FindByName("_malloc_init"),
                     module.FindByName("sceLibcInternalMemoryMutexEnable"));
            return;
        }
    }
    LOG_INFO(Core_Linker, "Can't Load libSceLibcInternal.sprx switching to HLE");
    // A weak symbol without a definition has a null address, so this tests whether the library was
    // linked in before calling it.
    if (&Libraries::LibcInternal::RegisterLib != nullptr) {
        Libraries::LibcInternal::RegisterLib(&hle_symbols);
    } else {
        LOG_WARNING(Core_Linker, "The emulated guest C library is not part of this program");
    }
}

// Can succeed once per linker, after the executable has been loaded as module 0. It returns as
// soon as the main thread is launched; WaitForMainThread waits for its end.
void Linker::Execute(const std::vector<std::string>& args) {
    std::unique_lock lock{mutex};
    ASSERT_MSG(!modules.empty() && modules[0], "No game executable loaded");
    ASSERT_MSG(!main_thread, "The game was started already");
    ASSERT_MSG(modules[0]->entry_address != 0, "The game's executable has no entry point");

    // Games built with SDK 5.00 or later get the full memory of both console models. The
    // game's own flexible-memory request is not read from its process parameters yet, so it
    // gets the default budget.
    constexpr u64 DefaultFlexibleSize = 0x20000000;
    // An executable that states no SDK version counts as version 0 and so as an older game.
    const bool full_size = modules[0]->GetElf().SdkVersion().value_or(0) >= 0x5000000;
    memory->SetupMemoryRegions(DefaultFlexibleSize, full_size, full_size);

    ChooseLibc();
    for (const auto& module : modules) {
        if (!module) {
            continue;
        }
        // Modules were first bound as they were loaded, when later modules and the C library were
        // not there yet. This pass lets them find those exports before any guest code runs.
        RelocateModule(*module, true);
        const auto& imports = module->GetImports();
        const auto stubbed = std::ranges::count_if(imports, &ImportBinding::is_stub);
        LOG_INFO(Core_Linker, "{}: {} imports, {} bound, {} stubbed", module->name,
                 imports.size(), imports.size() - static_cast<std::size_t>(stubbed), stubbed);
    }

    if (args.size() > MaxGameArgs) {
        LOG_WARNING(Core_Linker, "{} game arguments given, only the first {} are passed",
                    args.size(), MaxGameArgs);
    }
    // The state has to exist before PlaceArguments, which stores the parameter block's address in
    // it.
    main_thread = std::make_unique<MainThreadState>();
    PlaceArguments(args);
    MainThreadState& state = *main_thread;
    // The new thread builds its thread block under this lock: let it go first.
    lock.unlock();

    GuestThreadStarter starter;
    {
        std::scoped_lock starter_lock{g_starter_mutex};
        starter = g_guest_thread_starter;
    }
    if (starter) {
        state.join = starter(&Linker::GuestMainThread, this);
        // An empty join function means that the starter failed, and the host thread below takes
        // over.
        if (state.join) {
            return;
        }
        LOG_ERROR(Core_Linker, "Unable to create the game's main thread as an emulated thread");
    }
    state.thread = std::thread([this] { MainThread(); });
}

// Takes effect only if called before Execute, which places the entries. A null list or a capacity
// of 0 leaves the environment out; entries beyond capacity minus one are dropped.
void Linker::SetGuestEnvironment(std::vector<std::string> entries, char*** list,
                                 std::size_t capacity) {
    std::scoped_lock lock{mutex};
    environment = std::move(entries);
    environment_list = list;
    environment_capacity = capacity;
}

void Linker::PlaceArguments(const std::vector<std::string>& args) {
    // The block: the entry's parameter record, the environment list, then every argument's
    // and environment entry's text. The game's start code may copy these addresses as 32-bit
    // values.
    const std::size_t count = std::min(args.size(), MaxGameArgs);
    const bool has_environment = environment_list != nullptr && environment_capacity > 0;
    // One slot is held back for the closing null: a capacity of 4 takes at most 3 entries, though
    // space for all 4 pointers is reserved.
    const std::size_t env_count =
        has_environment ? std::min(environment.size(), environment_capacity - 1) : 0;
    const u64 list_size = has_environment ? environment_capacity * sizeof(char*) : 0;
    u64 size = sizeof(EntryParams) + list_size;
    for (std::size_t i = 0; i < count; ++i) {
        // The extra byte is the terminating zero. Arguments "a.bin" and "-x" need 6 + 3 = 9 bytes.
        // The sizes summed here must match what place writes below, as it does no bounds check.
        size += args[i].size() + 1;
    }
    for (std::size_t i = 0; i < env_count; ++i) {
        size += environment[i].size() + 1;
    }
    u8* block = reinterpret_cast<u8*>(memory->MapLowData(size, "SceArgumentBlock"));
    if (block == nullptr) {
        LOG_WARNING(Core_Linker, "No guest memory below 4 GiB for the game's arguments: they "
                                 "stay on the host heap");
        // The buffer is a member, so the addresses handed to the game stay good for as long as the
        // linker lives.
        host_arg_block.assign(size, 0);
        block = host_arg_block.data();
    }
    // The empty braces zero the record, which leaves every unused argv slot null and so ends the
    // list after the last argument.
    auto* params = new (block) EntryParams{};
    auto** list = reinterpret_cast<char**>(block + sizeof(EntryParams));
    char* text = reinterpret_cast<char*>(block + sizeof(EntryParams) + list_size);
    // Copies a string with its terminator to the cursor, moves the cursor past it and returns
    // where the copy starts.
    const auto place = [&text](const std::string& value) {
        std::memcpy(text, value.c_str(), value.size() + 1);
        char* placed = text;
        text += value.size() + 1;
        return placed;
    };
    for (std::size_t i = 0; i < count; ++i) {
        params->argv[i] = place(args[i]);
    }
    params->argc = static_cast<s32>(count);
    if (has_environment) {
        for (std::size_t i = 0; i < env_count; ++i) {
            list[i] = place(environment[i]);
        }
        list[env_count] = nullptr;
        *environment_list = list;
    }
    argc = params->argc;
    argv = params->argv;
    main_thread->params = params;
}

void* Linker::GuestMainThread(void* linker) {
    // The emulated thread already runs on its guest stack with its thread block and the
    // guest floating-point modes; its record keeps the default name.
    Common::SetCurrentThreadName("Game:Main");
    Common::Sampler::Add("game");
    static_cast<Linker*>(linker)->RunGame();
    return nullptr;
}

// Returns at once if the game was never started. The handles are moved out under the lock and
// joined without it, because the game's thread takes the same mutex while it runs and could
// otherwise never finish.
void Linker::WaitForMainThread() {
    std::thread thread;
    std::function<void()> join;
    {
        std::scoped_lock lock{mutex};
        if (!main_thread) {
            return;
        }
        thread = std::move(main_thread->thread);
        join = std::move(main_thread->join);
    }
    if (join) {
        join();
    }
    if (thread.joinable()) {
        thread.join();
    }
}

// The fallback for a missing emulated thread: prepares a host thread by hand, then switches to a
// mapped guest stack. The thread block is set up before the switch, as RunGame's guest code needs
// it.
void Linker::MainThread() {
    Common::SetCurrentThreadName("Game:Main");
    Common::Perf::PrepareCurrentThread(); // before guest code can fault (see RunThread)
    Common::Sampler::Add("game");
    Core::SignalDispatch::EnsureAltStack();
    // The floating-point modes guest threads start with: all exceptions masked, flush to zero
    // and denormals are zero, round to nearest; x87 in double-extended precision.
    _mm_setcsr(0x9FC0);
    const u16 x87_control = 0x037F;
    asm volatile("fldcw %0" : : "m"(x87_control));
    VAddr stack = 0;
    {
        std::scoped_lock lock{mutex};
        SetupGuestThreadTcb(*this, true); // every module loaded so far in its static area
        stack = memory->MapData(MainThreadStackSize, "Game:Main stack");
    }
    ASSERT_MSG(stack != 0, "Unable to map the game's main thread stack");

    // The rest runs on the guest stack, as guest code expects.
    const auto body = +[](u64 self_address, u64, u64) -> u64 {
        reinterpret_cast<Linker*>(self_address)->RunGame();
        return 0;
    };
    Core::GetDebugState().AddCurrentThreadToGuestList();
    // Stacks grow downwards, so the address past the mapping's end is where this one begins.
    RunOnGuestStack(reinterpret_cast<u64>(body), reinterpret_cast<u64>(this), 0, 0,
                    reinterpret_cast<void*>(stack + MainThreadStackSize));
    Core::GetDebugState().RemoveCurrentThreadFromGuestList();
    LOG_INFO(Core_Linker, "The game's entry returned");
}

// Starts the libraries in load order, then runs the hooks, then enters the game. GuestMainThread
// and MainThread both end up here, already on a guest stack.
void Linker::RunGame() {
    // The pointers and hooks are copied under the lock so that guest code and hooks run without
    // it. Modules that start functions load meanwhile are started by LoadAndStartModule and need
    // no place in this list.
    std::vector<Module*> to_start;
    std::vector<MainThreadHook> hooks;
    {
        std::scoped_lock lock{mutex};
        for (std::size_t i = 1; i < modules.size(); ++i) {
            if (modules[i] && !modules[i]->is_started) {
                to_start.push_back(modules[i].get());
            }
        }
        hooks = main_thread_hooks;
    }
    for (Module* module : to_start) {
        LOG_INFO(Core_Linker, "Module started : {}", module->name);
        s32 result = 0;
        StartModule(*module, 0, nullptr, &result);
    }
    Module& game = *modules[0];
    for (const auto& hook : hooks) {
        // A hook that throws a standard exception is logged, and neither the other hooks nor the
        // game are held back by it.
        try {
            hook(game.image_base, game.aligned_base_size);
        } catch (const std::exception& e) {
            LOG_ERROR(Core_Linker, "A main-thread hook failed: {}", e.what());
        }
    }
    game.is_started = true;
    LOG_INFO(Core_Linker, "Entering the game at {:#x}", game.entry_address);
    // The entry finds its arguments both ways the console gives them: rdi points at the
    // parameter block, and the stack holds the argument block of a starting process (count,
    // argument pointers, a null, an empty environment and an empty auxiliary vector).
    const EntryParams& params = *main_thread->params;
    const u32 count = static_cast<u32>(params.argc);
    // The five extra words are the first slot, the null after the arguments, the environment's
    // null and two for the auxiliary vector. With 2 arguments, 7 words or 56 bytes are passed: the
    // first slot, two pointers and four zeros left from the initialisation.
    std::array<u64, MaxGameArgs + 5> block{};
    const u64 pad = EntryReturnPad(count);
    ASSERT_MSG(pad != 0, "Unable to place the return pad of the game's entry");
    // The first slot takes the value EntryReturnPad made for this count, not the bare number.
    block[0] = pad;
    for (u32 i = 0; i < count; ++i) {
        block[1 + i] = reinterpret_cast<u64>(params.argv[i]);
    }
    VantorEnterGameEntry(game.entry_address, block.data(), (count + 5) * sizeof(u64),
                         reinterpret_cast<u64>(&ProgramExitFunc), &params);
}

// Reserves one stretch for the static TLS blocks and the TCB together. The static size returned is
// a snapshot that must go with the block: a module loaded afterwards raises the linker's total but
// not this allocation.
Linker::TlsBlock Linker::AllocateTlsForThread(bool is_primary) {
    TlsBlock result;
    {
        std::scoped_lock lock{mutex};
        result.static_size = static_tls_size;
        // The primary thread reports no heap, and its block is mapped directly, so setting it up
        // does not call the game's allocator.
        result.heap_api = is_primary ? 0 : heap_api.load(std::memory_order_acquire);
    }
    // Rounding the TLS part to 32 bytes comes before adding the TCB: a static size of 0x50 takes
    // 0x60 bytes plus the TCB.
    const u64 size = Common::AlignUp(result.static_size, 32) + sizeof(Tcb);
    if (is_primary) {
        const VAddr address = memory->MapData(size, "SceKernelPrimaryTcbTls");
        ASSERT_MSG(address != 0, "Unable to allocate TLS+TCB for the primary thread");
        result.block = reinterpret_cast<u8*>(address);
    } else if (result.heap_api != 0) {
        // The lock is gone by now, since the game's allocator may come back into the linker. A
        // null from this call or from malloc is handed on in the result.
        result.block = static_cast<u8*>(GuestAllocate(result.heap_api, size));
    } else {
        result.block = static_cast<u8*>(std::malloc(size));
    }
    return result;
}

// Finds a thread-local variable, making the module's block on the thread's first access. In the
// DTV, slot 0 holds the generation, slot 1 the highest index and slot index + 1 the block's
// address. For index 2 and offset 0x10, a slot 3 holding 0x9000 gives 0x9010.
void* Linker::TlsGetAddr(u64 module_index, u64 offset) {
    Tcb* tcb = GetTcbBase();
    ASSERT_MSG(tcb && tcb->tcb_dtv, "TLS access from a thread without a guest TCB");
    // Only this thread changes its DTV: a block that exists needs nothing shared.
    if (const u64* dtv = tcb->tcb_dtv;
        module_index >= 1 && module_index <= dtv[1] && dtv[module_index + 1] != 0) {
        return reinterpret_cast<u8*>(dtv[module_index + 1]) + offset;
    }
    VAddr image_address = 0;
    u64 init_size = 0;
    u64 image_size = 0;
    VAddr heap = 0;
    std::string owner_name;
    {
        std::scoped_lock lock{mutex};
        u64* dtv = tcb->tcb_dtv;
        if (dtv[0] != dtv_generation_counter) {
            ASSERT_MSG(dtv[1] <= max_tls_index, "Module unloading unsupported");
            // Two slots more than the highest index: with index 3 the table has 5 slots, 0 to 4.
            // Blocks the thread already has are copied over and keep their addresses, while the
            // new slots start at zero, meaning not made yet. The old table is released with free,
            // so a DTV must come from the C allocator.
            auto* fresh = static_cast<u64*>(std::calloc(max_tls_index + 2, sizeof(u64)));
            ASSERT_MSG(fresh, "Unable to grow the DTV");
            std::memcpy(fresh + 2, dtv + 2, dtv[1] * sizeof(u64));
            fresh[0] = dtv_generation_counter;
            fresh[1] = max_tls_index;
            std::free(dtv);
            tcb->tcb_dtv = dtv = fresh;
        }
        ASSERT_MSG(module_index >= 1 && module_index <= dtv[1], "Invalid TLS module index {}",
                   module_index);
        if (dtv[module_index + 1] != 0) {
            return reinterpret_cast<u8*>(dtv[module_index + 1]) + offset;
        }
        const Module* owner = nullptr;
        for (const auto& module : modules) {
            if (module && module->tls.index == module_index) {
                owner = module.get();
            }
        }
        ASSERT_MSG(owner, "No module has TLS index {}", module_index);
        // What the allocation needs is copied out under the lock, because the game's allocator
        // must run without it.
        image_address = owner->tls.image_address;
        init_size = owner->tls.init_image_size;
        image_size = owner->tls.image_size;
        heap = heap_api.load(std::memory_order_acquire);
        owner_name = owner->name;
    }
    auto* block =
        static_cast<u8*>(heap != 0 ? GuestAllocate(heap, image_size) : std::malloc(image_size));
    ASSERT_MSG(block, "Unable to allocate the TLS block of {}", owner_name);
    // The block starts as the module's initial data and the rest is zeroed. An image of 0x40 bytes
    // with 0x10 initialised gets 0x10 copied and 0x30 cleared.
    std::memcpy(block, reinterpret_cast<const void*>(image_address), init_size);
    std::memset(block + init_size, 0, image_size - init_size);
    // The DTV is read from the TCB again: the game's allocator may have used thread-local data
    // itself and had the table replaced in the meantime.
    tcb->tcb_dtv[module_index + 1] = reinterpret_cast<u64>(block);
    return block + offset;
}

// Fills a new thread's static blocks, which lie below tcb, and enters them in its DTV. static_size
// must be the size the thread's block was allocated with.
void Linker::InitStaticTls(u8* tcb, u64 static_size, u64* dtv) {
    std::scoped_lock lock{mutex};
    for (const auto& module : modules) {
        // Passes over modules without TLS and those that came after the block or DTV was sized.
        // With a static size of 0x80, a module at offset 0x100 would start before the allocation;
        // its slot is not filled here, and TlsGetAddr makes a block for an empty slot on first
        // use.
        if (!module || module->tls.index == 0 || module->tls.index > dtv[1] ||
            module->tls.offset > static_size || module->tls.image_size > module->tls.offset) {
            continue;
        }
        u8* block = tcb - module->tls.offset;
        std::memcpy(block, reinterpret_cast<const void*>(module->tls.image_address),
                    module->tls.init_image_size);
        std::memset(block + module->tls.init_image_size, 0,
                    module->tls.image_size - module->tls.init_image_size);
        dtv[module->tls.index + 1] = reinterpret_cast<u64>(block);
    }
}

// Hands out room for generated code belonging to the image that contains address. Modules are
// tried first, then the areas registered without one; null means that the address is in neither or
// the area's space is used up.
void* AllocTrampolineSpace(VAddr address, u64 size) {
    Module* module = nullptr;
    {
        std::scoped_lock lock{g_code_areas_mutex};
        // upper_bound gives the first image starting beyond the address, so the one before it is
        // the only candidate. With images at 0x1000 and 0x5000, address 0x5000 leads to the second
        // and 0x4fff to the first, whose extent is then checked.
        auto it = g_code_areas.upper_bound(address);
        if (it != g_code_areas.begin() && std::prev(it)->second->Contains(address)) {
            module = std::prev(it)->second;
        } else {
            auto foreign = g_foreign_areas.upper_bound(address);
            if (foreign == g_foreign_areas.begin()) {
                return nullptr;
            }
            --foreign;
            ForeignCodeArea& area = foreign->second;
            if (address - foreign->first >= area.image_size) {
                return nullptr;
            }
            const u64 aligned = Common::AlignUp(area.used, 64);
            // The first test keeps the subtraction in the second from wrapping, and subtracting
            // avoids an overflow that aligned + size could have. With 70 bytes used, a request for
            // 100 starts at offset 128 and leaves 228 in use.
            if (aligned > area.space_size || size > area.space_size - aligned) {
                return nullptr;
            }
            area.used = aligned + size;
            return reinterpret_cast<void*>(area.space + aligned);
        }
    }
    return module->AllocTrampoline(size);
}

// Registering the same image again replaces its entry and starts handing out its space from the
// beginning.
void RegisterTrampolineSpace(VAddr image, u64 image_size, VAddr space, u64 space_size) {
    std::scoped_lock lock{g_code_areas_mutex};
    g_foreign_areas[image] = ForeignCodeArea{image_size, space, space_size, 0};
}

// Forgets the area without releasing its space, which stays the caller's. An image that was not
// registered is ignored.
void UnregisterTrampolineSpace(VAddr image) {
    std::scoped_lock lock{g_code_areas_mutex};
    g_foreign_areas.erase(image);
}

} // namespace Core
