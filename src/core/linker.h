#pragma once

#include "common/types.h"
#include "core/loader/symbols_resolver.h"
#include "core/module.h"
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Core::FileSys {
class IFile;
}

namespace Core {

/// The folder of the modules a game ships beside its executable, as the game sees it.
inline constexpr std::string_view GameModuleFolder = "/app0/sce_module";

/// Most program arguments the game receives (its argument table has room for 33).
constexpr std::size_t MaxGameArgs = 33;

/// The process-wide linker: loads the game's executable and modules into guest memory, binds
/// their imports against the emulated libraries' symbol table and the exports of loaded
/// modules (unresolved imports get named stubs), lays out thread-local storage and starts the
/// game. Its recursive mutex guards the module list and the TLS tables; the kernel holds it
/// around thread control block set-up.
class Linker {
public:
    /// A null memory places modules in guest memory through the memory manager.
    explicit Linker(std::unique_ptr<CodeMemory> memory = nullptr);
    ~Linker();
    Linker(const Linker&) = delete;
    Linker& operator=(const Linker&) = delete;

    /// The process-wide instance, created on first use.
    static Linker* Instance();

    /// Opens guest paths ("/app0/..."); the start-up sets it to the mount table's lookup.
    /// Returns null when the path is not known.
    using GuestFileOpener =
        std::function<std::unique_ptr<FileSys::IFile>(const std::string& guest_path)>;
    void SetGuestFileOpener(GuestFileOpener opener);

    /// Runs in the game's main thread after the modules have started and before the game's
    /// entry: the game hooks and the system-module preloading go here.
    using MainThreadHook = std::function<void(VAddr image_base, u64 image_size)>;
    void AddMainThreadHook(MainThreadHook hook);

    /// Whether the patches folder is looked through when the game's executable loads (the
    /// start-up passes the auto_patches_enabled state). A "--patch" file applies either way.
    void SetPatchFolderScan(bool on) { scan_patch_folder = on; }

    /// Loads a module and binds its imports; returns its index in the module list (0 is the
    /// game's executable) or -1. A relative path names a file under "/app0/"; an absolute one
    /// is a guest path when the guest file opener knows it, else a host path.
    s32 LoadModule(const std::filesystem::path& path, bool is_dynamic = false);

    /// Loads every module file the game ships in its "/app0/sce_module" folder (".prx" and
    /// ".sprx", in name order) after its executable; a module that does not load is logged
    /// and left out. Execute starts them before the game's entry. Returns how many loaded.
    u32 LoadGameModules();

    /// The index of a module already loaded from the path, or loads it, binds it, binds the
    /// imports of the other modules again, runs its start routine (storing its result in
    /// *result when result is not null) and returns the new index; -1 when it cannot be loaded.
    /// With guest_only an absolute path is looked for through the guest file opener alone,
    /// never as a host file (the game's own requests).
    s32 LoadAndStartModule(const std::filesystem::path& path, u64 args, const void* argp,
                           s32* result, bool guest_only = false);

    /// Binds the imports of every loaded module again against the current symbol table (after
    /// a late registration); imports that were stubs get the functions now registered.
    void RelocateAllImports();

    /// Chooses the guest C library, starts the game's main thread "Game:Main", which starts
    /// the loaded modules, runs the main-thread hooks and enters the game; returns at once.
    void Execute(const std::vector<std::string>& args);

    /// Waits for the game's main thread to return from the game's entry (tests).
    void WaitForMainThread();

    Module* GetModule(s32 index);
    Module* FindByAddress(VAddr address);
    std::size_t ModuleCount();

    Loader::SymbolsResolver& GetHLESymbols() { return hle_symbols; }

    /// A thread's block for its static TLS with the 64-byte TCB above it.
    struct TlsBlock {
        u8* block = nullptr;
        /// The static TLS size the block was made for: the TCB sits this far into it.
        u64 static_size = 0;
        /// The game's heap table the block came from, 0 for the host heap or guest memory.
        VAddr heap_api = 0;
    };
    /// A block (null inside when none could be made). The primary thread's lies in guest
    /// memory; others come from the game's allocator when it registered one, else from the
    /// host heap (released with free). The game's allocator runs without the mutex held.
    TlsBlock AllocateTlsForThread(bool is_primary);
    /// The address of offset in the calling thread's block of the module with the TLS index;
    /// allocates the block on first use and rebuilds the thread's DTV when modules with TLS
    /// were loaded since it was built. A block that exists is found without the mutex; the
    /// game's allocator runs without it.
    void* TlsGetAddr(u64 module_index, u64 offset);
    /// Fills the static TLS of a new thread whose TCB sits static_size bytes above the start of
    /// its block: each module's TLS image goes to its offset below the TCB, zeroed beyond the
    /// image, and the DTV records it. Modules whose block would not fit (loaded after the
    /// thread's block was sized) are left to TlsGetAddr. The caller holds the mutex.
    void InitStaticTls(u8* tcb, u64 static_size, u64* dtv);

    /// The game's heap function table (guest address, entry 0 allocate, entry 1 release).
    void SetHeapApi(VAddr func_table) { heap_api.store(func_table, std::memory_order_release); }

    std::recursive_mutex& GetMutex() { return mutex; }

    /// The program argument table read by the kernel's getargc and getargv. Once the game
    /// started it lies in guest memory below 4 GiB with its strings.
    s32 GetArgc() const { return argc; }
    const char* const* GetArgv() const { return argv; }

    /// The environment the game starts with: Execute places a list of capacity entries in
    /// guest memory with the arguments, holding the entries' texts (at most capacity - 1 of
    /// them, then a null entry), and stores the list's address in *list.
    void SetGuestEnvironment(std::vector<std::string> entries, char*** list, std::size_t capacity);

    /// Set when an import that nothing provides is the guest C library's marker or the file
    /// I/O library's start (the system-module preloading reads it).
    static inline std::atomic<bool> needs_libc{false};

    u64 static_tls_size = 0;
    u32 max_tls_index = 0;
    u32 dtv_generation_counter = 1;
    std::vector<std::unique_ptr<Module>> modules;
    /// Read without the mutex by the guest C library's heap on every call.
    std::atomic<VAddr> heap_api{0};

private:
    Module::Resolution Resolve(const Module& module, const ImportBinding& import);
    s32 LoadModuleLocked(const std::filesystem::path& path, bool is_dynamic,
                         bool guest_only = false);
    void RelocateModule(Module& module, bool imports_only);
    void StartModule(Module& module, u64 args, const void* argp, s32* result);
    void ChooseLibc();
    void MainThread();
    /// Starts the modules, runs the main-thread hooks and calls the game's entry; runs on the
    /// game's main thread, on its guest stack.
    void RunGame();
    static void* GuestMainThread(void* linker);

    std::unique_ptr<CodeMemory> memory;
    Loader::SymbolsResolver hle_symbols;
    GuestFileOpener guest_opener;
    std::vector<MainThreadHook> main_thread_hooks;
    bool scan_patch_folder = true;
    std::recursive_mutex mutex;
    std::map<std::string, std::unique_ptr<u8[]>> unresolved_objects;
    /// Places the argument block: in guest memory below 4 GiB, or on the host heap when no
    /// guest memory can be had (test memory). Called with the mutex held.
    void PlaceArguments(const std::vector<std::string>& args);

    std::vector<std::string> environment;
    char*** environment_list = nullptr;
    std::size_t environment_capacity = 0;
    /// Backing of a host-heap argument block.
    std::vector<u8> host_arg_block;
    const char* const* argv = nullptr;
    s32 argc = 0;
    struct MainThreadState;
    std::unique_ptr<MainThreadState> main_thread;
};

/// Starts start(arg) on a new emulated thread and returns a function that joins it, or an empty
/// function when the thread could not be made. The kernel installs it when it registers, so
/// that the game's main thread is an emulated thread like the game's own; until then the
/// linker runs the main thread on a host thread it prepares itself.
using GuestThreadStarter = std::function<std::function<void()>(void* (*start)(void*), void* arg)>;
void SetGuestThreadStarter(GuestThreadStarter starter);

/// A piece of the trampoline space of the module whose image holds the address (64-byte
/// aligned, never given back), or null when the address lies in no module or the space is full.
void* AllocTrampolineSpace(VAddr address, u64 size);

/// Registers code that no loaded module holds (a test's stand-in for the game's image) with a
/// trampoline space of its own: AllocTrampolineSpace then hands out pieces of [space, space +
/// space_size) for addresses in [image, image + image_size), as it does for a module. The
/// caller unregisters before either range is unmapped.
void RegisterTrampolineSpace(VAddr image, u64 image_size, VAddr space, u64 space_size);
void UnregisterTrampolineSpace(VAddr image);

/// The folder of the console's own system modules; the start-up sets it from the settings.
/// Defaults to the user folder for system modules.
void SetSystemModulesDir(std::filesystem::path dir);
std::filesystem::path GetSystemModulesDir();

} // namespace Core
