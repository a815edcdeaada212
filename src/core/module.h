#pragma once

#include "common/types.h"
#include "core/file_map_callbacks.h"
#include "core/loader/elf.h"
#include "core/loader/symbols_resolver.h"
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Core {

class CodeMemory;

/// Room mapped directly behind each module's image for code that patches and hooks write.
constexpr u64 TrampolineSpaceSize = 8_MB;

/// The record the kernel hands out for a module (sceKernelGetModuleInfo), filled at load.
struct ModuleInfoRecord {
    struct Segment {
        u64 address;
        u32 size;
        u32 prot;
    };
    u64 record_size = sizeof(ModuleInfoRecord);
    char name[256]{};
    Segment segments[4]{};
    u32 segment_count = 0;
    u8 fingerprint[20]{};
};
static_assert(sizeof(ModuleInfoRecord) == 352);

/// A module another module needs, or the module itself (DT_SCE_NEEDED_MODULE/MODULE_INFO).
struct ModuleRecord {
    std::string name;
    u16 id = 0;
    u8 version_major = 0;
    u8 version_minor = 0;
};

/// An import or export library (DT_SCE_IMPORT_LIB/EXPORT_LIB).
struct LibraryRecord {
    std::string name;
    u16 id = 0;
    u16 version = 0;
};

/// The thread-local storage of a module.
struct ModuleTls {
    u32 index = 0;           ///< Module TLS index, 1 and up; 0 when the module has no TLS.
    VAddr image_address = 0; ///< Initialisation image in guest memory.
    u64 init_image_size = 0;
    u64 image_size = 0;
    u64 offset = 0; ///< Distance of the static block below the thread pointer.
    u32 align = 0;
};

/// One imported symbol and what it is bound to.
struct ImportBinding {
    u32 symbol_index = 0;
    std::string nid;
    std::string library;
    std::string module;
    Loader::SymbolType type = Loader::SymbolType::Unknown;
    u64 address = 0;
    bool is_stub = false;
};

/// One loaded module: the game's executable or a library. Built by the linker, which maps it
/// into guest memory, relocates it and keeps it for the life of the process. Fields are read
/// by the kernel's module services.
class Module {
public:
    /// Reads the dynamic information of an open executable; nothing (and an error text that
    /// names the file) when it is malformed.
    static std::unique_ptr<Module> Create(Loader::Elf elf, std::filesystem::path file, s32 id,
                                          std::string& error);
    ~Module();

    /// Maps image and trampoline space (at hint or above), copies the segments, reads TLS,
    /// process parameters and the information record. The segments stay writable until
    /// ApplyProtections.
    bool Map(CodeMemory& memory, VAddr hint, std::string& error);

    /// Called with the symbol and its binding once per import the module refers to; returns
    /// the address to bind and the TLS index of the providing module (0 for none).
    struct Resolution {
        u64 address = 0;
        u32 tls_index = 0;
        u64 tls_offset = 0; ///< The providing module's static TLS offset.
        bool is_stub = false;
    };
    using Resolver = std::function<Resolution(const Module& module, const ImportBinding& import)>;

    /// Applies the relocations and then the PLT relocations. With imports_only, only those that
    /// refer to imported symbols are applied again (late binding while the game runs).
    void Relocate(CodeMemory& memory, const Resolver& resolver, bool imports_only = false);

    /// Sets each segment's final protection.
    void ApplyProtections(CodeMemory& memory);

    /// The address of the exported symbol whose NID is that of the name, or 0.
    u64 FindByName(std::string_view name) const;
    /// The same lookup under the kernel's name for it.
    u64 ComputeNid(const char* name, std::size_t length) const {
        return FindByName(std::string_view(name, length));
    }
    /// The exported record of (NID, library, module), or null.
    const Loader::SymbolRecord* FindExport(std::string_view nid, std::string_view library,
                                           std::string_view module) const;

    bool IsSharedLib() const { return elf.IsSharedLibrary(); }
    /// Whether the module's file lies in the system-modules folder (the console's own
    /// modules, which the kernel hides from some module lists).
    bool IsSystemLib() const;
    /// Whether an address lies in the image.
    bool Contains(VAddr address) const {
        return address >= image_base && address - image_base < aligned_base_size;
    }

    /// Hands out a piece of the trampoline space (64-byte aligned), or null when it is full.
    void* AllocTrampoline(u64 size);

    const Loader::Elf& GetElf() const { return elf; }
    const std::vector<ImportBinding>& GetImports() const { return imports; }
    const Loader::SymbolsResolver& GetExports() const { return exports; }
    const std::vector<Loader::Rela>& GetRelocations() const { return relocations; }
    const std::vector<Loader::Rela>& GetPltRelocations() const { return plt_relocations; }

    std::filesystem::path file;
    std::string name;
    s32 id = 0;
    /// What segment addresses and relocations are relative to: the load address of a
    /// relocatable module, 0 for a fixed-address executable.
    VAddr base_virtual_addr = 0;
    /// The lowest address of the image; equal to base_virtual_addr unless the executable is
    /// fixed-address, whose image starts at its first segment's page.
    VAddr image_base = 0;
    u64 aligned_base_size = 0;
    VAddr entry_address = 0;
    ModuleTls tls;
    u64 dt_init = 0;
    u64 dt_fini = 0;
    u64 dt_init_array = 0;
    u64 dt_init_array_size = 0;
    u64 dt_preinit_array = 0;
    u64 dt_preinit_array_size = 0;
    u32 eh_frame_hdr_offset = 0;
    u32 eh_frame_hdr_size = 0;
    u32 eh_frame_offset = 0;
    u32 eh_frame_size = 0;
    VAddr proc_param_address = 0;
    ModuleInfoRecord info{};
    ModuleRecord self_record;
    std::vector<ModuleRecord> needed_modules;
    std::vector<LibraryRecord> import_libraries;
    std::vector<LibraryRecord> export_libraries;
    std::vector<std::string> needed_files; ///< DT_NEEDED names.
    VAddr trampoline_base = 0;
    u64 trampoline_size = 0;
    bool is_started = false;

private:
    explicit Module(Loader::Elf elf);

    bool ParseDynamic(std::string& error);
    std::optional<std::string_view> String(u64 offset) const;
    const ModuleRecord* FindModuleById(u16 id) const;
    const LibraryRecord* FindLibraryById(const std::vector<LibraryRecord>& libs, u16 id) const;
    void ApplyRelocation(const Loader::Rela& rela, const Resolver& resolver, bool imports_only);
    bool IsImport(u32 symbol_index) const;

    Loader::Elf elf;
    std::vector<u8> dynlib_data;
    std::vector<Loader::Rela> relocations;
    std::vector<Loader::Rela> plt_relocations;
    std::vector<Loader::Symbol> symbols;
    u64 strtab_offset = 0;
    u64 strtab_size = 0;
    std::vector<ImportBinding> imports;
    std::vector<s32> import_of_symbol; ///< Index into imports per symbol, -1 for none.
    Loader::SymbolsResolver exports;
    bool protected_ = false;
    std::mutex trampoline_mutex;
    u64 trampoline_used = 0;
};

/// Where the linker places modules: guest memory through the memory manager in the program, a
/// host buffer in tests. Addresses are guest addresses, equal to host pointers.
class CodeMemory {
public:
    virtual ~CodeMemory() = default;
    /// Maps size bytes of zeroed read-write-execute memory, at hint when it is free, else at
    /// the next free range above it; returns the address or 0.
    virtual VAddr MapCode(VAddr hint, u64 size, std::string_view name) = 0;
    /// Changes the protection of a mapped range.
    virtual bool Protect(VAddr address, u64 size, MemoryProt prot) = 0;
    /// Maps read-write memory for the primary thread's TLS block; 0 when it cannot.
    virtual VAddr MapData(u64 size, std::string_view name) = 0;
    /// Maps read-write memory below 4 GiB, for data the game may hold in 32-bit values (its
    /// arguments and environment); 0 when it cannot (memory outside the guest space).
    virtual VAddr MapLowData(u64 size, std::string_view name) { return 0; }
    /// Sizes the console's direct and flexible memory for the game before it starts. Memory
    /// outside the guest address space (test doubles) has nothing to size.
    virtual void SetupMemoryRegions(u64 flexible_size, bool neo_full_size, bool base_full_size) {}
};

/// Code memory in the guest address space through the process-wide memory manager.
std::unique_ptr<CodeMemory> MakeGuestCodeMemory();

} // namespace Core
