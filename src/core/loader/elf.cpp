/*
 * Checks the headers of a console executable and gives out views of its program header data. Every
 * Open overload stores the file's bytes in data and hands over to Parse, which sets is_open last,
 * after its checks have passed. ReadRange takes ELF file offsets: in a plain file they index data
 * directly, in a SELF they are translated through self_segments and phdrs. Parse itself uses that
 * translation, so it fills both tables before it asks SegmentData about the headers the loader
 * needs. Returned spans point into data and do not outlive the next Open or the object.
 */
#include "core/loader/elf.h"
#include "common/alignment.h"
#include "common/io_file.h"
#include "core/file_sys/i_file.h"
#include "core/loader/byte_reader.h"
#include <cstring>
#include <fmt/format.h>
#include <system_error>

namespace Core::Loader {

namespace {

// Console executables are far below this; a larger file is treated as corrupt rather than read.
constexpr u64 MaxFileSize = 2_GB;
// Keeps the table Parse copies to at most 256 * 56 = 14336 bytes; the 16-bit count alone would
// allow 65535 entries.
constexpr u16 MaxProgramHeaders = 256;

} // namespace

// Returns false so that a failing check can end with "return Fail(...)". The text starts with
// name, which is why each Open sets name before anything can fail.
bool Elf::Fail(std::string message) {
    error = fmt::format("{}: {}", name, message);
    is_open = false;
    return false;
}

bool Elf::Open(const std::filesystem::path& host_path) {
    name = host_path.string();
    Common::FS::NativeFile file;
    if (const int err = file.Open(host_path, Common::FS::FileAccessMode::Read); err != 0) {
        return Fail(fmt::format("cannot open file ({})", std::generic_category().message(err)));
    }
    const u64 size = file.GetSize();
    if (size > MaxFileSize) {
        return Fail(fmt::format("file too large ({:#x} bytes)", size));
    }
    data.resize(size);
    // An empty file skips the read and goes on to Parse, which reports it as too short. A short
    // read counts as a failure.
    if (size != 0 && file.ReadRaw<u8>(data.data(), size) != size) {
        return Fail("cannot read file");
    }
    return Parse();
}

bool Elf::Open(FileSys::IFile& file, std::string file_name) {
    name = std::move(file_name);
    const u64 size = file.GetSize();
    if (size > MaxFileSize) {
        return Fail(fmt::format("file too large ({:#x} bytes)", size));
    }
    auto bytes = FileSys::ReadWholeFile(file, MaxFileSize);
    if (!bytes) {
        return Fail(fmt::format("cannot read file ({:#x} bytes claimed)", size));
    }
    data = std::move(*bytes);
    return Parse();
}

bool Elf::Open(std::vector<u8> bytes, std::string file_name) {
    name = std::move(file_name);
    data = std::move(bytes);
    return Parse();
}

// Works on the bytes already in data, which is its input and so the one buffer it does not clear.
// The other state is reset first, so an object can be opened again.
bool Elf::Parse() {
    is_open = false;
    is_self = false;
    elf_start = 0;
    phdrs.clear();
    self_segments.clear();
    error.clear();

    u32 magic = 0;
    if (!ReadObject(data, 0, magic)) {
        return Fail("file too short for an executable");
    }
    if (magic == SelfMagic) {
        SelfHeader self{};
        if (!ReadObject(data, 0, self)) {
            return Fail("truncated SELF header");
        }
        const u64 table_size = u64{self.num_segments} * sizeof(SelfSegment);
        if (!RangeInside(sizeof(SelfHeader), table_size, data.size())) {
            return Fail(fmt::format("SELF segment table ({} entries) runs past the end of the file",
                                    self.num_segments));
        }
        self_segments.resize(self.num_segments);
        if (table_size != 0) {
            std::memcpy(self_segments.data(), data.data() + sizeof(SelfHeader), table_size);
        }
        for (const auto& segment : self_segments) {
            // ReadRange skips entries without the blocked flag too, so neither their flags nor
            // their range can make the file fail.
            if (!segment.IsBlocked()) {
                continue;
            }
            if (segment.IsCompressed() || segment.IsEncrypted()) {
                return Fail(fmt::format("SELF segment {} is compressed or encrypted, which is not "
                                        "supported",
                                        segment.Index()));
            }
            if (!RangeInside(segment.offset, segment.file_size, data.size())) {
                return Fail(fmt::format("SELF segment {} ({:#x} bytes at {:#x}) lies outside the "
                                        "file",
                                        segment.Index(), segment.file_size, segment.offset));
            }
        }
        is_self = true;
        // The ELF header follows the entry table directly: with 4 entries it starts at 32 + 4 * 32
        // = 160. A plain file keeps elf_start at 0.
        elf_start = sizeof(SelfHeader) + table_size;
    } else if (magic != ElfMagic) {
        return Fail(fmt::format("not an ELF or SELF file (magic {:#010x})", magic));
    }

    const std::span<const u8> bytes(data);
    if (!ReadObject(bytes, elf_start, header)) {
        return Fail("truncated ELF header");
    }
    u32 elf_magic = 0;
    std::memcpy(&elf_magic, header.ident, sizeof(elf_magic));
    if (elf_magic != ElfMagic) {
        return Fail("missing ELF magic");
    }
    if (header.ident[4] != 2 || header.ident[5] != 1) {
        return Fail("not a 64-bit little-endian ELF file");
    }
    if (header.phnum > MaxProgramHeaders) {
        return Fail(fmt::format("too many program headers ({})", header.phnum));
    }
    // The table is copied in one piece into ProgramHeader records, so the file's entry size must
    // be exactly 56. Without entries the field does not matter.
    if (header.phnum != 0 && header.phentsize != sizeof(ProgramHeader)) {
        return Fail(fmt::format("unexpected program header size {}", header.phentsize));
    }
    const u64 phdr_bytes = u64{header.phnum} * sizeof(ProgramHeader);
    // Cannot wrap, because a whole ELF header was just read at elf_start. phoff counts from the
    // ELF header, so it is checked against this size and not the whole file's.
    const u64 image_size = data.size() - elf_start;
    if (!RangeInside(header.phoff, phdr_bytes, image_size)) {
        return Fail(fmt::format("program headers ({} at {:#x}) run past the end of the file",
                                header.phnum, header.phoff));
    }
    phdrs.resize(header.phnum);
    if (phdr_bytes != 0) {
        std::memcpy(phdrs.data(), data.data() + elf_start + header.phoff, phdr_bytes);
    }

    for (std::size_t i = 0; i < phdrs.size(); ++i) {
        const auto& phdr = phdrs[i];
        // A segment may store fewer bytes than it occupies, such as 0x3000 of 0x5000, but not
        // more.
        if (phdr.filesz > phdr.memsz && (phdr.type == PT_LOAD || phdr.type == PT_SCE_RELRO)) {
            return Fail(fmt::format("program header {} stores more bytes ({:#x}) than it "
                                    "occupies ({:#x})",
                                    i, phdr.filesz, phdr.memsz));
        }
        // Only the segments the loader reads must be stored; a SELF may leave out the rest.
        const bool needed = phdr.type == PT_LOAD || phdr.type == PT_SCE_RELRO ||
                            phdr.type == PT_DYNAMIC || phdr.type == PT_SCE_DYNLIBDATA ||
                            phdr.type == PT_SCE_PROCPARAM || phdr.type == PT_SCE_MODULE_PARAM ||
                            phdr.type == PT_TLS;
        if (needed && phdr.filesz != 0 && !SegmentData(phdr)) {
            return Fail(fmt::format("program header {} ({:#x} bytes at file offset {:#x}) lies "
                                    "outside the file",
                                    i, phdr.filesz, phdr.offset));
        }
    }
    is_open = true;
    return true;
}

// Parse accepts any ELF file type, so a caller that wants console files only has to ask here.
bool Elf::IsConsoleType() const {
    return header.type == ET_SCE_EXEC || header.type == ET_SCE_DYNEXEC ||
           header.type == ET_SCE_DYNAMIC;
}

// In a SELF the first entry that holds the whole range wins. With a program header at offset
// 0x4000 whose entry lies at 0x8000 in the file, offset 0x4200 is 0x200 within it and is read from
// 0x8200. A range that spans two stored pieces is not joined and gives nothing.
std::optional<std::span<const u8>> Elf::ReadRange(u64 offset, u64 size) const {
    if (!is_self) {
        if (!RangeInside(offset, size, data.size())) {
            return std::nullopt;
        }
        return std::span<const u8>(data.data() + offset, size);
    }
    // In a SELF, the range must lie inside the ELF file range of a program header whose data
    // is stored by a SELF entry.
    for (const auto& segment : self_segments) {
        // Parse does not check an entry's index against the program header table, so it is tested
        // here before use.
        if (!segment.IsBlocked() || segment.Index() >= phdrs.size()) {
            continue;
        }
        const auto& holder = phdrs[segment.Index()];
        // The first comparison keeps the subtraction from wrapping below zero.
        if (offset < holder.offset || !RangeInside(offset - holder.offset, size, holder.filesz)) {
            continue;
        }
        if (segment.IsCompressed() || segment.IsEncrypted()) {
            return std::nullopt;
        }
        const u64 within = offset - holder.offset;
        // An entry may store less than its program header claims, in which case a later entry may
        // still hold the range.
        if (!RangeInside(within, size, segment.file_size)) {
            continue;
        }
        return std::span<const u8>(data.data() + segment.offset + within, size);
    }
    return std::nullopt;
}

// A header without stored bytes gives an empty span whatever its offset, so an empty optional
// always means that the data was not found.
std::optional<std::span<const u8>> Elf::SegmentData(const ProgramHeader& phdr) const {
    if (phdr.filesz == 0) {
        return std::span<const u8>{};
    }
    return ReadRange(phdr.offset, phdr.filesz);
}

const ProgramHeader* Elf::FindProgramHeader(u32 type) const {
    for (const auto& phdr : phdrs) {
        if (phdr.type == type) {
            return &phdr;
        }
    }
    return nullptr;
}

std::optional<u32> Elf::SdkVersion() const {
    const auto* phdr = FindProgramHeader(PT_SCE_PROCPARAM);
    if (!phdr) {
        return std::nullopt;
    }
    const auto bytes = SegmentData(*phdr);
    ProcParamHeader param{};
    // The whole record must fit, which is 24 bytes with its tail padding, not just the 20 that end
    // with sdk_version.
    if (!bytes || !ReadObject(*bytes, 0, param)) {
        return std::nullopt;
    }
    return param.sdk_version;
}

} // namespace Core::Loader
