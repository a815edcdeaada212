#pragma once

#include "common/types.h"
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Core::FileSys {
class IFile;
}

// The console's executables are x86-64 ELF files with their own file types, program header
// types and dynamic tags. They come either as plain ELF files or wrapped in a fake-signed SELF:
// a 32-byte header, one 32-byte entry per stored piece of the file, then the ELF header and its
// program headers; each program header's data lives at the offset of the SELF entry that names
// its index (props bits 20 and up), or inside the data of another stored program header.
namespace Core::Loader {

constexpr u32 SelfMagic = 0x1D3D154F; // 4F 15 3D 1D
constexpr u32 ElfMagic = 0x464C457F;  // 7F 'E' 'L' 'F'

// ELF file types of the console.
constexpr u16 ET_SCE_EXEC = 0xFE00;
constexpr u16 ET_SCE_DYNEXEC = 0xFE10;
constexpr u16 ET_SCE_DYNAMIC = 0xFE18;

// Program header types.
constexpr u32 PT_NULL = 0;
constexpr u32 PT_LOAD = 1;
constexpr u32 PT_DYNAMIC = 2;
constexpr u32 PT_INTERP = 3;
constexpr u32 PT_TLS = 7;
constexpr u32 PT_SCE_DYNLIBDATA = 0x61000000;
constexpr u32 PT_SCE_PROCPARAM = 0x61000001;
constexpr u32 PT_SCE_MODULE_PARAM = 0x61000002;
constexpr u32 PT_SCE_RELRO = 0x61000010;
constexpr u32 PT_GNU_EH_FRAME = 0x6474E550;

// Program header flags.
constexpr u32 PF_X = 1;
constexpr u32 PF_W = 2;
constexpr u32 PF_R = 4;

// Dynamic tags: the standard ones the loader reads and the console's own.
constexpr s64 DT_NULL = 0;
constexpr s64 DT_NEEDED = 1;
constexpr s64 DT_INIT = 12;
constexpr s64 DT_FINI = 13;
constexpr s64 DT_SONAME = 14;
constexpr s64 DT_INIT_ARRAY = 25;
constexpr s64 DT_FINI_ARRAY = 26;
constexpr s64 DT_INIT_ARRAYSZ = 27;
constexpr s64 DT_FINI_ARRAYSZ = 28;
constexpr s64 DT_PREINIT_ARRAY = 32;
constexpr s64 DT_PREINIT_ARRAYSZ = 33;
constexpr s64 DT_SCE_FINGERPRINT = 0x61000007;
constexpr s64 DT_SCE_ORIGINAL_FILENAME = 0x61000009;
constexpr s64 DT_SCE_MODULE_INFO = 0x6100000D;
constexpr s64 DT_SCE_NEEDED_MODULE = 0x6100000F;
constexpr s64 DT_SCE_MODULE_ATTR = 0x61000011;
constexpr s64 DT_SCE_EXPORT_LIB = 0x61000013;
constexpr s64 DT_SCE_IMPORT_LIB = 0x61000015;
constexpr s64 DT_SCE_EXPORT_LIB_ATTR = 0x61000017;
constexpr s64 DT_SCE_IMPORT_LIB_ATTR = 0x61000019;
constexpr s64 DT_SCE_HASH = 0x61000025;
constexpr s64 DT_SCE_PLTGOT = 0x61000027;
constexpr s64 DT_SCE_JMPREL = 0x61000029;
constexpr s64 DT_SCE_PLTREL = 0x6100002B;
constexpr s64 DT_SCE_PLTRELSZ = 0x6100002D;
constexpr s64 DT_SCE_RELA = 0x6100002F;
constexpr s64 DT_SCE_RELASZ = 0x61000031;
constexpr s64 DT_SCE_RELAENT = 0x61000033;
constexpr s64 DT_SCE_STRTAB = 0x61000035;
constexpr s64 DT_SCE_STRSZ = 0x61000037;
constexpr s64 DT_SCE_SYMTAB = 0x61000039;
constexpr s64 DT_SCE_SYMENT = 0x6100003B;
constexpr s64 DT_SCE_HASHSZ = 0x6100003D;
constexpr s64 DT_SCE_SYMTABSZ = 0x6100003F;

// x86-64 relocation types the loader applies.
constexpr u32 R_X86_64_NONE = 0;
constexpr u32 R_X86_64_64 = 1;
constexpr u32 R_X86_64_GLOB_DAT = 6;
constexpr u32 R_X86_64_JUMP_SLOT = 7;
constexpr u32 R_X86_64_RELATIVE = 8;
constexpr u32 R_X86_64_DTPMOD64 = 16;
constexpr u32 R_X86_64_DTPOFF64 = 17;
constexpr u32 R_X86_64_TPOFF64 = 18;

// Symbol bindings and types.
constexpr u8 STB_LOCAL = 0;
constexpr u8 STB_GLOBAL = 1;
constexpr u8 STB_WEAK = 2;
constexpr u8 STT_NOTYPE = 0;
constexpr u8 STT_OBJECT = 1;
constexpr u8 STT_FUNC = 2;
constexpr u8 STT_TLS = 6;
constexpr u16 SHN_UNDEF = 0;

struct SelfHeader {
    u32 magic;
    u8 version;
    u8 mode;
    u8 endian;
    u8 attributes;
    u32 key_type;
    u16 header_size;
    u16 meta_size;
    u64 file_size;
    u16 num_segments;
    u16 flags;
    u32 reserved;
};
static_assert(sizeof(SelfHeader) == 32);

struct SelfSegment {
    u64 props;
    u64 offset;
    u64 file_size;
    u64 memory_size;

    /// The program header this entry stores the data of.
    u32 Index() const { return static_cast<u32>(props >> 20); }
    /// Entries flagged as blocked hold program header data; the others hold signing metadata.
    bool IsBlocked() const { return (props & 0x800) != 0; }
    bool IsCompressed() const { return (props & 0x8) != 0; }
    bool IsEncrypted() const { return (props & 0x2) != 0; }
};
static_assert(sizeof(SelfSegment) == 32);

struct ElfHeader {
    u8 ident[16];
    u16 type;
    u16 machine;
    u32 version;
    u64 entry;
    u64 phoff;
    u64 shoff;
    u32 flags;
    u16 ehsize;
    u16 phentsize;
    u16 phnum;
    u16 shentsize;
    u16 shnum;
    u16 shstrndx;
};
static_assert(sizeof(ElfHeader) == 64);

struct ProgramHeader {
    u32 type;
    u32 flags;
    u64 offset;
    u64 vaddr;
    u64 paddr;
    u64 filesz;
    u64 memsz;
    u64 align;
};
static_assert(sizeof(ProgramHeader) == 56);

struct DynamicEntry {
    s64 tag;
    u64 value;
};
static_assert(sizeof(DynamicEntry) == 16);

struct Rela {
    u64 offset;
    u64 info;
    s64 addend;

    u32 Type() const { return static_cast<u32>(info & 0xFFFFFFFF); }
    u32 Symbol() const { return static_cast<u32>(info >> 32); }
};
static_assert(sizeof(Rela) == 24);

struct Symbol {
    u32 name;
    u8 info;
    u8 other;
    u16 shndx;
    u64 value;
    u64 size;

    u8 Binding() const { return info >> 4; }
    u8 Type() const { return info & 0xF; }
};
static_assert(sizeof(Symbol) == 24);

/// The start of the process-parameter segment.
struct ProcParamHeader {
    u64 size;
    u32 magic;
    u32 entry_count;
    u32 sdk_version; ///< The game's compiled SDK version, at byte 16.
};

/// Reader of one console ELF or SELF file, held whole in memory. Every offset, size and count
/// read from the file is checked against the file; a malformed file makes Open fail with an
/// error text that names the file. Not thread-safe; the data is immutable once open.
class Elf {
public:
    Elf() = default;

    /// Reads a host file. On failure returns false and Error() tells why.
    bool Open(const std::filesystem::path& host_path);
    /// Reads an open guest file from its start; name is used in error texts.
    bool Open(FileSys::IFile& file, std::string name);
    /// Takes the bytes of a file; name is used in error texts.
    bool Open(std::vector<u8> bytes, std::string name);

    /// Whether the file opened is an ELF file (plain or inside a SELF).
    bool IsElfFile() const { return is_open; }
    bool IsSelf() const { return is_self; }
    /// Whether the ELF type is one of the console's executable or library types.
    bool IsConsoleType() const;
    bool IsSharedLibrary() const { return header.type == ET_SCE_DYNAMIC; }

    const std::string& Error() const { return error; }
    const std::string& Name() const { return name; }
    const ElfHeader& Header() const { return header; }
    std::span<const ProgramHeader> ProgramHeaders() const { return phdrs; }

    /// The file bytes of a program header (its file size long), or nothing when they do not
    /// lie in the file.
    std::optional<std::span<const u8>> SegmentData(const ProgramHeader& phdr) const;
    /// Bytes [offset, offset + size) of the ELF image (ELF file offsets, also inside a SELF).
    std::optional<std::span<const u8>> ReadRange(u64 offset, u64 size) const;

    /// The first program header of a type, or null.
    const ProgramHeader* FindProgramHeader(u32 type) const;

    /// The SDK version stored at byte 16 of the process-parameter segment, when there is one
    /// long enough.
    std::optional<u32> SdkVersion() const;

private:
    bool Fail(std::string message);
    bool Parse();

    std::string name;
    std::string error;
    std::vector<u8> data;
    bool is_open = false;
    bool is_self = false;
    u64 elf_start = 0;
    ElfHeader header{};
    std::vector<ProgramHeader> phdrs;
    std::vector<SelfSegment> self_segments;
};

} // namespace Core::Loader
