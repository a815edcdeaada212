/*
 * Turns a parsed ELF file into a module in code memory: it reads the dynamic tables, maps the
 * segments, lists imports and exports, and patches relocations. Control runs in a fixed order:
 * Create parses the tables, Map places the image and sets the base address, Relocate writes the
 * patched values, and ApplyProtections sets the final page rights. Parsing fills the symbol,
 * relocation and import lists that the later steps index, so a module that failed in Create or Map
 * must not be used further. Relocate may run again after protection, for example with imports_only
 * set, and then opens the pages for the writes. Addresses in the file become usable ones by adding
 * base_virtual_addr, while TLS symbol values stay offsets.
 */
#include "core/module.h"
#include "common/alignment.h"
#include "common/logging/log.h"
#include "core/aerolib/nid.h"
#include "core/linker.h"
#include "core/loader/byte_reader.h"
#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace Core {

namespace {

using namespace Loader;

// A console image larger than this is treated as corrupt.
constexpr u64 MaxImageSize = 4_GB;
// Mapping size and protection ranges are rounded to this 16 KiB unit, and it is also the largest
// TLS alignment accepted.
constexpr u64 PageSize = 0x4000;
constexpr u64 MaxTlsSize = 64_MB;

// Map, Relocate and ApplyProtections all choose segments through this test, so they agree on what
// belongs to the image. Empty segments are left out so that they cannot stretch the image bounds.
bool IsLoadable(const ProgramHeader& phdr) {
    return (phdr.type == PT_LOAD || phdr.type == PT_SCE_RELRO) && phdr.memsz != 0;
}

// The ELF flags are independent bits, so they are combined one by one; a segment with none of them
// ends up with no access.
MemoryProt ToMemoryProt(u32 flags) {
    MemoryProt prot = MemoryProt::NoAccess;
    if (flags & PF_R) {
        prot |= MemoryProt::CpuRead;
    }
    if (flags & PF_W) {
        prot |= MemoryProt::CpuWrite;
    }
    if (flags & PF_X) {
        prot |= MemoryProt::CpuExec;
    }
    return prot;
}

// Types without a counterpart, such as section or file symbols, become Unknown rather than an
// error.
SymbolType ToSymbolType(u8 type) {
    switch (type) {
    case STT_NOTYPE:
        return SymbolType::NoType;
    case STT_OBJECT:
        return SymbolType::Object;
    case STT_FUNC:
        return SymbolType::Function;
    case STT_TLS:
        return SymbolType::Tls;
    default:
        return SymbolType::Unknown;
    }
}

// The nid is a view into the text that was split, so that text must outlive this struct. An id is
// empty when its part of the name is missing.
struct EncodedName {
    std::string_view nid;
    std::optional<u16> library_id;
    std::optional<u16> module_id;
};

// "NID#L#M": the NID, then the base64 ids of the library and the module.
EncodedName SplitSymbolName(std::string_view name) {
    // For "abc#B#C" the first '#' is at 3, so nid is "abc" and rest is "B#C"; its '#' at 1 gives
    // "B" as the library and "C" as the module. A name without '#' is all nid, and "abc#B" yields
    // a library but no module.
    EncodedName out;
    const auto first = name.find('#');
    out.nid = name.substr(0, first);
    if (first == std::string_view::npos) {
        return out;
    }
    const auto rest = name.substr(first + 1);
    const auto second = rest.find('#');
    out.library_id = AeroLib::DecodeBase64Id(rest.substr(0, second));
    if (second != std::string_view::npos) {
        out.module_id = AeroLib::DecodeBase64Id(rest.substr(second + 1));
    }
    return out;
}

} // namespace

Module::Module(Loader::Elf elf_) : elf(std::move(elf_)) {}

Module::~Module() = default;

// Both ELF checks run before elf is moved into the module, because their messages still read from
// it. On failure the caller gets null with the reason in error, and a partly parsed module is
// destroyed on return.
std::unique_ptr<Module> Module::Create(Loader::Elf elf, std::filesystem::path file, s32 id,
                                       std::string& error) {
    if (!elf.IsElfFile()) {
        error = elf.Error().empty() ? fmt::format("{}: not opened", file.string()) : elf.Error();
        return nullptr;
    }
    if (!elf.IsConsoleType()) {
        error = fmt::format("{}: not a console executable (ELF type {:#x})", elf.Name(),
                            elf.Header().type);
        return nullptr;
    }
    std::unique_ptr<Module> module{new Module(std::move(elf))};
    module->file = std::move(file);
    module->id = id;
    // The file stem is a fallback name; ParseDynamic replaces it when the file carries a module
    // record with a name.
    module->name = module->file.stem().string();
    if (!module->ParseDynamic(error)) {
        return nullptr;
    }
    return module;
}

// The returned view points into dynlib_data and lasts only while that buffer is unchanged. The
// table range must have been checked against the buffer first, which ParseDynamic does before its
// first lookup.
std::optional<std::string_view> Module::String(u64 offset) const {
    if (offset >= strtab_size) {
        return std::nullopt;
    }
    const auto* start = reinterpret_cast<const char*>(dynlib_data.data() + strtab_offset + offset);
    // The search for the terminator stops at the end of the table: with a size of 0x10 and an
    // offset of 0x0C it looks at 4 bytes. Text that runs to the end without a zero byte is
    // refused, not cut short.
    const u64 room = strtab_size - offset;
    const auto* end = static_cast<const char*>(std::memchr(start, '\0', room));
    if (!end) {
        return std::nullopt;
    }
    return std::string_view(start, static_cast<std::size_t>(end - start));
}

// Works in two passes over the entries, since a name entry can come before the one that locates
// the string table. The first pass collects and checks table positions; the second resolves names,
// after which undefined symbols can be matched to libraries and modules.
bool Module::ParseDynamic(std::string& error) {
    const auto fail = [&](std::string message) {
        error = fmt::format("{}: {}", elf.Name(), message);
        return false;
    };

    const auto* dynamic_phdr = elf.FindProgramHeader(PT_DYNAMIC);
    if (!dynamic_phdr) {
        // A static executable: nothing to import or relocate.
        import_of_symbol.clear();
        return true;
    }
    const auto dynamic = elf.SegmentData(*dynamic_phdr);
    if (!dynamic) {
        return fail("dynamic segment lies outside the file");
    }
    if (const auto* phdr = elf.FindProgramHeader(PT_SCE_DYNLIBDATA)) {
        const auto bytes = elf.SegmentData(*phdr);
        if (!bytes) {
            return fail("dynamic library data lies outside the file");
        }
        // The tables and strings are addressed by offsets into this private copy, not by virtual
        // addresses, so parsing needs no mapped image.
        dynlib_data.assign(bytes->begin(), bytes->end());
    }

    std::vector<DynamicEntry> entries;
    // A partial entry at the tail is ignored, and DT_NULL ends the list even if more bytes follow.
    for (u64 offset = 0; offset + sizeof(DynamicEntry) <= dynamic->size();
         offset += sizeof(DynamicEntry)) {
        DynamicEntry entry{};
        ReadObject(*dynamic, offset, entry);
        if (entry.tag == DT_NULL) {
            break;
        }
        entries.push_back(entry);
    }

    u64 symtab_offset = 0, symtab_size = 0, rela_offset = 0, rela_size = 0;
    u64 jmprel_offset = 0, jmprel_size = 0;
    bool has_strtab = false, has_symtab = false;
    // All bits set marks an absent fingerprint, since 0 is a possible offset.
    u64 fingerprint_offset = ~0ULL;
    for (const auto& entry : entries) {
        switch (entry.tag) {
        case DT_SCE_STRTAB:
            strtab_offset = entry.value;
            has_strtab = true;
            break;
        case DT_SCE_STRSZ:
            strtab_size = entry.value;
            break;
        case DT_SCE_SYMTAB:
            symtab_offset = entry.value;
            has_symtab = true;
            break;
        case DT_SCE_SYMTABSZ:
            symtab_size = entry.value;
            break;
        case DT_SCE_RELA:
            rela_offset = entry.value;
            break;
        case DT_SCE_RELASZ:
            rela_size = entry.value;
            break;
        case DT_SCE_JMPREL:
            jmprel_offset = entry.value;
            break;
        case DT_SCE_PLTRELSZ:
            jmprel_size = entry.value;
            break;
        case DT_SCE_RELAENT:
            // The tables are copied straight into arrays of Rela and Symbol, so a different entry
            // size would shift each entry after the first.
            if (entry.value != sizeof(Rela)) {
                return fail(fmt::format("unexpected relocation entry size {}", entry.value));
            }
            break;
        case DT_SCE_SYMENT:
            if (entry.value != sizeof(Symbol)) {
                return fail(fmt::format("unexpected symbol entry size {}", entry.value));
            }
            break;
        case DT_SCE_FINGERPRINT:
            fingerprint_offset = entry.value;
            break;
        case DT_INIT:
            // The init and fini values are kept as they stand in the file; the base address is not
            // known yet.
            dt_init = entry.value;
            break;
        case DT_FINI:
            dt_fini = entry.value;
            break;
        case DT_INIT_ARRAY:
            dt_init_array = entry.value;
            break;
        case DT_INIT_ARRAYSZ:
            dt_init_array_size = entry.value;
            break;
        case DT_PREINIT_ARRAY:
            dt_preinit_array = entry.value;
            break;
        case DT_PREINIT_ARRAYSZ:
            dt_preinit_array_size = entry.value;
            break;
        default:
            break;
        }
    }

    if (!has_strtab) {
        // Without a table offset the size means nothing; zero makes String refuse each lookup, so
        // a file that needs names fails below.
        strtab_size = 0;
    } else if (!RangeInside(strtab_offset, strtab_size, dynlib_data.size())) {
        return fail(fmt::format("string table ({:#x} bytes at {:#x}) lies outside the dynamic "
                                "library data ({:#x} bytes)",
                                strtab_size, strtab_offset, dynlib_data.size()));
    }
    // An absent relocation table has offset 0 and size 0 and passes as empty. The remainder test
    // ensures that the later division drops no bytes: with 24-byte entries, 0x48 bytes give
    // exactly 3, while 0x50 is refused.
    const auto check_table = [&](const char* what, u64 offset, u64 size, u64 entry_size) {
        if (size % entry_size != 0) {
            return fail(
                fmt::format("{} size {:#x} is not a multiple of {}", what, size, entry_size));
        }
        if (!RangeInside(offset, size, dynlib_data.size())) {
            return fail(fmt::format("{} ({:#x} bytes at {:#x}) lies outside the dynamic library "
                                    "data ({:#x} bytes)",
                                    what, size, offset, dynlib_data.size()));
        }
        return true;
    };
    if (has_symtab && !check_table("symbol table", symtab_offset, symtab_size, sizeof(Symbol))) {
        return false;
    }
    if (!check_table("relocation table", rela_offset, rela_size, sizeof(Rela)) ||
        !check_table("PLT relocation table", jmprel_offset, jmprel_size, sizeof(Rela))) {
        return false;
    }
    // Relies on check_table having accepted the same offset and size. The zero test avoids calling
    // memcpy with the null pointers that empty vectors may return.
    const auto copy_table = [&](auto& table, u64 offset, u64 size) {
        table.resize(size / sizeof(table[0]));
        if (size != 0) {
            std::memcpy(table.data(), dynlib_data.data() + offset, size);
        }
    };
    if (has_symtab) {
        copy_table(symbols, symtab_offset, symtab_size);
    }
    copy_table(relocations, rela_offset, rela_size);
    copy_table(plt_relocations, jmprel_offset, jmprel_size);
    // The fingerprint is optional: a range outside the data leaves it unset instead of failing the
    // load.
    if (fingerprint_offset != ~0ULL &&
        RangeInside(fingerprint_offset, sizeof(info.fingerprint), dynlib_data.size())) {
        std::memcpy(info.fingerprint, dynlib_data.data() + fingerprint_offset,
                    sizeof(info.fingerprint));
    }

    // Second pass: the entries that name things in the string table.
    const auto name_of = [&](u64 value, const char* what) -> std::optional<std::string> {
        const auto text = String(value & 0xFFFFFFFF);
        if (!text) {
            fail(fmt::format("{} name at {:#x} lies outside the string table", what,
                             value & 0xFFFFFFFF));
            return std::nullopt;
        }
        return std::string(*text);
    };
    for (const auto& entry : entries) {
        switch (entry.tag) {
        case DT_NEEDED: {
            const auto text = name_of(entry.value, "needed file");
            if (!text) {
                return false;
            }
            needed_files.push_back(*text);
            break;
        }
        case DT_SCE_MODULE_INFO:
        case DT_SCE_NEEDED_MODULE: {
            const auto text = name_of(entry.value, "module");
            if (!text) {
                return false;
            }
            // The casts cut each field out of the shifted value: 0x0001020300000010 gives id 1,
            // major version 2, minor version 3 and a name at offset 0x10.
            ModuleRecord record{
                .name = *text,
                .id = static_cast<u16>(entry.value >> 48),
                .version_major = static_cast<u8>(entry.value >> 40),
                .version_minor = static_cast<u8>(entry.value >> 32),
            };
            if (entry.tag == DT_SCE_MODULE_INFO) {
                self_record = std::move(record);
            } else {
                needed_modules.push_back(std::move(record));
            }
            break;
        }
        case DT_SCE_IMPORT_LIB:
        case DT_SCE_EXPORT_LIB: {
            const auto text = name_of(entry.value, "library");
            if (!text) {
                return false;
            }
            // Here the version takes all 16 bits below the id: 0x0002000100000020 gives id 2,
            // version 1 and a name at 0x20.
            LibraryRecord record{
                .name = *text,
                .id = static_cast<u16>(entry.value >> 48),
                .version = static_cast<u16>(entry.value >> 32),
            };
            (entry.tag == DT_SCE_IMPORT_LIB ? import_libraries : export_libraries)
                .push_back(std::move(record));
            break;
        }
        default:
            break;
        }
    }
    if (!self_record.name.empty()) {
        name = self_record.name;
    }

    // Imports: undefined global or weak symbols.
    import_of_symbol.assign(symbols.size(), -1);
    u32 nameless = 0;
    u32 first_nameless = 0;
    // Index 0 is the reserved null symbol of ELF and keeps -1, so relocations without a symbol are
    // never taken for imports.
    for (u32 i = 1; i < symbols.size(); ++i) {
        const auto& sym = symbols[i];
        if (sym.shndx != SHN_UNDEF || sym.Binding() == STB_LOCAL) {
            continue;
        }
        const auto text = String(sym.name);
        if (!text) {
            if (nameless++ == 0) {
                first_nameless = i;
            }
            continue;
        }
        if (text->empty()) {
            continue;
        }
        const auto split = SplitSymbolName(*text);
        ImportBinding binding;
        binding.symbol_index = i;
        binding.nid = std::string(split.nid);
        binding.type = ToSymbolType(sym.Type());
        // An id that matches no record leaves the library or module name unset; the import is
        // still kept, with its nid for the resolver.
        if (split.library_id) {
            if (const auto* lib = FindLibraryById(import_libraries, *split.library_id)) {
                binding.library = lib->name;
            }
        }
        if (split.module_id) {
            if (const auto* mod = FindModuleById(*split.module_id)) {
                binding.module = mod->name;
            }
        }
        import_of_symbol[i] = static_cast<s32>(imports.size());
        imports.push_back(std::move(binding));
    }
    if (nameless != 0) {
        // Some toolchains leave unused undefined symbols whose names were cut from the string
        // table; nothing can refer to them by name, so they are not imports.
        LOG_INFO(Core_Linker, "{}: {} undefined symbols (from {}) have no name and are skipped",
                 elf.Name(), nameless, first_nameless);
    }
    return true;
}

// Needed modules are searched before the module itself. The name test keeps a file without its own
// module record from matching on the id of an unfilled record.
const ModuleRecord* Module::FindModuleById(u16 module_id) const {
    for (const auto& record : needed_modules) {
        if (record.id == module_id) {
            return &record;
        }
    }
    if (self_record.id == module_id && !self_record.name.empty()) {
        return &self_record;
    }
    return nullptr;
}

const LibraryRecord* Module::FindLibraryById(const std::vector<LibraryRecord>& libs,
                                             u16 library_id) const {
    for (const auto& record : libs) {
        if (record.id == library_id) {
            return &record;
        }
    }
    return nullptr;
}

// Computes the image bounds, reserves memory, copies the segments, then reads the special headers
// and exports. The order matters: nothing can be copied before MapCode returns, and the EH frame
// header is read back from the copied bytes.
bool Module::Map(CodeMemory& memory, VAddr hint, std::string& error) {
    const auto fail = [&](std::string message) {
        error = fmt::format("{}: {}", elf.Name(), message);
        return false;
    };

    u64 image_start = ~0ULL;
    u64 image_end = 0;
    for (const auto& phdr : elf.ProgramHeaders()) {
        if (!IsLoadable(phdr)) {
            continue;
        }
        // A start plus size that wraps around would yield a small end and hide the segment from
        // the size check below.
        const auto end = Common::CheckedAdd(phdr.vaddr, phdr.memsz);
        if (!end) {
            return fail(fmt::format("segment at {:#x} of {:#x} bytes is out of range", phdr.vaddr,
                                    phdr.memsz));
        }
        image_start = std::min(image_start, Common::AlignDown(phdr.vaddr, PageSize));
        image_end = std::max(image_end, *end);
    }
    // Each loadable segment has a nonzero size and so a nonzero end; 0 therefore means that none
    // was found.
    if (image_end == 0) {
        return fail("no loadable segments");
    }
    // Addresses are relative to the module base; a fixed-address executable names its own.
    const bool fixed = elf.Header().type == ET_SCE_EXEC;
    // A relocatable image is measured from address 0, even if its first segment starts higher, so
    // that base_virtual_addr equals the mapped address.
    if (!fixed) {
        image_start = 0;
    }
    if (image_end - image_start > MaxImageSize) {
        return fail(fmt::format("image of {:#x} bytes is too large", image_end - image_start));
    }
    // For a fixed image from 0x400000 to 0x412345 the size 0x12345 rounds up to 0x14000, and the
    // trampoline space begins at 0x414000.
    aligned_base_size = Common::AlignUp(image_end - image_start, PageSize);

    const VAddr mapped =
        memory.MapCode(fixed ? image_start : hint, aligned_base_size + TrampolineSpaceSize, name);
    if (mapped == 0 || (fixed && mapped != image_start)) {
        return fail(fmt::format("cannot map {:#x} bytes of code memory",
                                aligned_base_size + TrampolineSpaceSize));
    }
    // Zero for a fixed image, whose addresses are already absolute, and the mapped address for a
    // relocatable one.
    base_virtual_addr = mapped - image_start;
    image_base = mapped;
    trampoline_base = mapped + aligned_base_size;
    trampoline_size = TrampolineSpaceSize;

    // Takes addresses as written in the file, before the base is added. The first comparison keeps
    // the subtraction from wrapping for addresses below the image.
    const auto in_image = [&](u64 vaddr, u64 size) {
        return vaddr >= image_start && RangeInside(vaddr - image_start, size, aligned_base_size);
    };

    info.segment_count = 0;
    std::memset(info.name, 0, sizeof(info.name));
    // Copying at most one byte less than the array holds leaves the final zero from the memset as
    // terminator, so a long name is cut.
    std::memcpy(info.name, name.data(), std::min(name.size(), sizeof(info.name) - 1));
    for (const auto& phdr : elf.ProgramHeaders()) {
        if (!IsLoadable(phdr)) {
            continue;
        }
        // Only the bytes present in the file are copied; the rest of a segment, up to memsz, keeps
        // the contents that the mapping came with.
        if (phdr.filesz != 0) {
            const auto bytes = elf.SegmentData(phdr);
            if (!bytes) {
                return fail(fmt::format("segment at {:#x} lies outside the file", phdr.vaddr));
            }
            std::memcpy(reinterpret_cast<void*>(base_virtual_addr + phdr.vaddr), bytes->data(),
                        bytes->size());
        }
        // The info array has a fixed length. Segments beyond it are still loaded, but not listed.
        if (info.segment_count < std::size(info.segments)) {
            info.segments[info.segment_count++] = {
                .address = base_virtual_addr + phdr.vaddr,
                .size = static_cast<u32>(phdr.memsz),
                .prot = static_cast<u32>(ToMemoryProt(phdr.flags)),
            };
        }
    }

    for (const auto& phdr : elf.ProgramHeaders()) {
        switch (phdr.type) {
        case PT_TLS:
            // Just filesz has to lie in the image, because the remainder of a TLS block is zero
            // fill that each thread's copy adds.
            if (!in_image(phdr.vaddr, phdr.filesz) || phdr.filesz > phdr.memsz ||
                phdr.memsz > MaxImageSize) {
                return fail(fmt::format("TLS segment at {:#x} ({:#x} bytes) is out of range",
                                        phdr.vaddr, phdr.memsz));
            }
            // Every thread gets a copy, so a huge block is a corrupt file, not a request.
            if (phdr.memsz > MaxTlsSize || (phdr.align > 1 && !Common::IsPow2(phdr.align)) ||
                phdr.align > PageSize) {
                return fail(fmt::format("TLS segment of {:#x} bytes aligned to {:#x} is not "
                                        "supported",
                                        phdr.memsz, phdr.align));
            }
            tls.image_address = base_virtual_addr + phdr.vaddr;
            tls.init_image_size = phdr.filesz;
            tls.image_size = phdr.memsz;
            // ELF uses both 0 and 1 for no alignment; storing 1 spares later code a zero divisor
            // or mask.
            tls.align = static_cast<u32>(std::max<u64>(phdr.align, 1));
            break;
        case PT_SCE_PROCPARAM:
            if (!in_image(phdr.vaddr, phdr.memsz)) {
                return fail(
                    fmt::format("process parameters at {:#x} lie outside the image", phdr.vaddr));
            }
            proc_param_address = base_virtual_addr + phdr.vaddr;
            break;
        case PT_GNU_EH_FRAME: {
            if (!in_image(phdr.vaddr, phdr.memsz)) {
                return fail(
                    fmt::format("EH frame header at {:#x} lies outside the image", phdr.vaddr));
            }
            eh_frame_hdr_offset = static_cast<u32>(phdr.vaddr);
            eh_frame_hdr_size = static_cast<u32>(phdr.memsz);
            // The header's second byte gives the encoding of the frame pointer that follows;
            // the usual one is a 32-bit value relative to its own position.
            const auto* hdr = reinterpret_cast<const u8*>(base_virtual_addr + phdr.vaddr);
            if (phdr.memsz >= 8 && hdr[1] == 0x1B) {
                s32 rel = 0;
                std::memcpy(&rel, hdr + 4, sizeof(rel));
                // The pointer field sits 4 bytes into the header and counts from there: a header
                // at 0x10000 with rel 0x3C puts the frames at 0x10040. The sum is signed because
                // rel may be negative.
                const s64 frame = static_cast<s64>(phdr.vaddr) + 4 + rel;
                if (frame >= 0 && in_image(static_cast<u64>(frame), 1)) {
                    eh_frame_offset = static_cast<u32>(frame);
                    // The frames run to the end of the segment that holds them.
                    for (const auto& seg : elf.ProgramHeaders()) {
                        if (IsLoadable(seg) && static_cast<u64>(frame) >= seg.vaddr &&
                            static_cast<u64>(frame) < seg.vaddr + seg.memsz) {
                            eh_frame_size =
                                static_cast<u32>(seg.vaddr + seg.memsz - static_cast<u64>(frame));
                        }
                    }
                }
            }
            break;
        }
        default:
            break;
        }
    }

    // An entry of 0 means that the file has none, and entry_address is left untouched.
    if (elf.Header().entry != 0) {
        const u64 entry = elf.Header().entry;
        if (!in_image(entry, 1)) {
            return fail(fmt::format("entry point {:#x} lies outside the image", entry));
        }
        entry_address = base_virtual_addr + entry;
    }

    // Exports: defined global or weak symbols named "NID#L#M".
    for (u32 i = 1; i < symbols.size(); ++i) {
        const auto& sym = symbols[i];
        if (sym.shndx == SHN_UNDEF || sym.Binding() == STB_LOCAL) {
            continue;
        }
        const auto text = String(sym.name);
        if (!text || text->find('#') == std::string_view::npos) {
            continue;
        }
        const auto split = SplitSymbolName(*text);
        const LibraryRecord* lib =
            split.library_id ? FindLibraryById(export_libraries, *split.library_id) : nullptr;
        const bool is_tls = sym.Type() == STT_TLS;
        // A TLS symbol's value is an offset into the thread's block, not an image address, so the
        // range test does not apply and no base is added below.
        if (!is_tls && !in_image(sym.value, 1)) {
            LOG_WARNING(Core_Linker, "{}: export {} at {:#x} lies outside the image, skipped",
                        elf.Name(), *text, sym.value);
            continue;
        }
        exports.AddSymbol(SymbolRecord{
            .nid = std::string(split.nid),
            .name = {},
            .library = lib ? lib->name : std::string{},
            .library_version = lib ? lib->version : u16{0},
            .module = self_record.name,
            .type = ToSymbolType(sym.Type()),
            .address = is_tls ? sym.value : base_virtual_addr + sym.value,
        });
    }
    return true;
}

// Static executables have an empty table, so the size test makes this false for them.
bool Module::IsImport(u32 symbol_index) const {
    return symbol_index < import_of_symbol.size() && import_of_symbol[symbol_index] >= 0;
}

// Calculates one 64-bit value and stores it at the target. The result comes from the addend in the
// entry and not from the old contents of the target, so applying the same relocation again is
// harmless. Bad entries are logged and skipped, and the others still apply.
void Module::ApplyRelocation(const Loader::Rela& rela, const Resolver& resolver,
                             bool imports_only) {
    const u32 type = rela.Type();
    const u32 symbol_index = rela.Symbol();
    if (type == R_X86_64_NONE) {
        return;
    }
    const u64 target = base_virtual_addr + rela.offset;
    // The whole 8-byte write must fit within the image; the trampoline space behind it is not a
    // valid target.
    if (target < image_base || !RangeInside(target - image_base, sizeof(u64), aligned_base_size)) {
        LOG_ERROR(Core_Linker, "{}: relocation at {:#x} lies outside the image, skipped",
                  elf.Name(), rela.offset);
        return;
    }
    // With no symbol table the limit is still 1, which admits index 0, used by relocations that
    // need no symbol.
    if (symbol_index >= std::max<std::size_t>(symbols.size(), 1)) {
        LOG_ERROR(Core_Linker, "{}: relocation at {:#x} names symbol {} of {}, skipped", elf.Name(),
                  rela.offset, symbol_index, symbols.size());
        return;
    }
    const bool is_import = IsImport(symbol_index);
    // Leaves base-relative and local values as the earlier full run wrote them.
    if (imports_only && !is_import) {
        return;
    }

    u64 symbol_value = 0;
    // The defaults describe this module's own TLS block, as needed when the relocation names a
    // local symbol or none. Its index and offset must be final before relocation starts, since Map
    // does not set them.
    u32 symbol_tls_index = tls.index;
    u64 symbol_tls_offset = tls.offset;
    if (is_import) {
        auto& binding = imports[import_of_symbol[symbol_index]];
        // The resolver is asked once per relocation, not once per symbol, so the binding records
        // the answer of the latest call.
        const auto resolution = resolver(*this, binding);
        binding.address = resolution.address;
        binding.is_stub = resolution.is_stub;
        symbol_value = resolution.address;
        symbol_tls_index = resolution.tls_index;
        symbol_tls_offset = resolution.tls_offset;
    } else if (symbol_index != 0) {
        // An undefined symbol that is no import resolves to 0, as a missing weak symbol does.
        const auto& sym = symbols[symbol_index];
        if (sym.shndx != SHN_UNDEF) {
            symbol_value = sym.Type() == STT_TLS ? sym.value : base_virtual_addr + sym.value;
        }
    }

    u64 value = 0;
    switch (type) {
    case R_X86_64_RELATIVE:
        // A negative addend wraps in the unsigned sum and gives the right result: -8 yields the
        // base minus 8.
        value = base_virtual_addr + static_cast<u64>(rela.addend);
        break;
    case R_X86_64_64:
        value = symbol_value + static_cast<u64>(rela.addend);
        break;
    case R_X86_64_GLOB_DAT:
    case R_X86_64_JUMP_SLOT:
        value = symbol_value;
        break;
    case R_X86_64_DTPMOD64:
        value = symbol_tls_index;
        break;
    case R_X86_64_DTPOFF64:
        value = symbol_value + static_cast<u64>(rela.addend);
        break;
    case R_X86_64_TPOFF64:
        // Relative to the thread pointer, in the static block of the module that defines it.
        value = symbol_value + static_cast<u64>(rela.addend) - symbol_tls_offset;
        break;
    default:
        LOG_ERROR(Core_Linker, "{}: unsupported relocation type {} at {:#x}, skipped", elf.Name(),
                  type, rela.offset);
        return;
    }
    std::memcpy(reinterpret_cast<void*>(target), &value, sizeof(value));
}

// On the first run, before ApplyProtections, the pages must still be writable as mapped. Both
// relocation lists go through the same routine.
void Module::Relocate(CodeMemory& memory, const Resolver& resolver, bool imports_only) {
    // Once protected, read-only pages are opened for the writes and closed again after.
    if (protected_) {
        for (const auto& phdr : elf.ProgramHeaders()) {
            if (IsLoadable(phdr)) {
                // The offset within the first page is added before rounding, or the last page
                // could be missed: 0x2000 bytes at 0x7000 end at 0x9000, so the range must be
                // 0x8000 bytes from 0x4000. Execute rights are kept while write access is added.
                memory.Protect(Common::AlignDown(base_virtual_addr + phdr.vaddr, PageSize),
                               Common::AlignUp(phdr.memsz + (phdr.vaddr % PageSize), PageSize),
                               ToMemoryProt(phdr.flags) | MemoryProt::CpuReadWrite);
            }
        }
    }
    for (const auto& rela : relocations) {
        ApplyRelocation(rela, resolver, imports_only);
    }
    for (const auto& rela : plt_relocations) {
        ApplyRelocation(rela, resolver, imports_only);
    }
    if (protected_) {
        ApplyProtections(memory);
    }
}

// Call after the first Relocate, as read-only segments can no longer be written afterwards. The
// trampoline space belongs to no segment and keeps the rights it was mapped with.
void Module::ApplyProtections(CodeMemory& memory) {
    for (const auto& phdr : elf.ProgramHeaders()) {
        if (IsLoadable(phdr)) {
            memory.Protect(Common::AlignDown(base_virtual_addr + phdr.vaddr, PageSize),
                           Common::AlignUp(phdr.memsz + (phdr.vaddr % PageSize), PageSize),
                           ToMemoryProt(phdr.flags));
        }
    }
    protected_ = true;
}

// A textual prefix test on UTF-8 paths; neither path is normalised, so both must be spelled the
// same way to match.
bool Module::IsSystemLib() const {
    const auto folder = GetSystemModulesDir().u8string();
    const auto path = file.u8string();
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0;
}

// Exports are stored by nid, so the plain name is hashed first. The first match wins whatever its
// library, and 0 means not found; for a TLS export the result is an offset.
u64 Module::FindByName(std::string_view symbol_name) const {
    const auto nid = AeroLib::NidOfName(symbol_name);
    for (const auto& record : exports.GetSymbols()) {
        if (record.nid == nid) {
            return record.address;
        }
    }
    return 0;
}

const Loader::SymbolRecord* Module::FindExport(std::string_view nid, std::string_view library,
                                               std::string_view module_name) const {
    return exports.FindSymbol(nid, library, module_name);
}

// Hands out space from front to back and takes none back. The lock keeps two threads from
// receiving the same bytes, and null means that the space is used up.
void* Module::AllocTrampoline(u64 size) {
    std::scoped_lock lock{trampoline_mutex};
    const u64 aligned = Common::AlignUp(trampoline_used, 64);
    // The first test keeps the subtraction from wrapping, and comparing size with the remaining
    // room avoids an overflowing sum. With 0x50 bytes used, a request for 0x20 starts at 0x80 and
    // leaves 0xA0 used.
    if (aligned > trampoline_size || size > trampoline_size - aligned) {
        return nullptr;
    }
    trampoline_used = aligned + size;
    return reinterpret_cast<void*>(trampoline_base + aligned);
}

} // namespace Core
