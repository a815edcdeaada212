/*
 * Tests the path from an executable file to a bound image: parsing, mapping, relocation, import
 * binding, thread-local storage and trampoline space. Most tests share a fixture that loads the
 * quake executable into heap memory, so mapped bytes can be read and compared directly and
 * protection changes are only recorded. The remaining tests build small executables byte by byte
 * or damage the fixture to reach cases it lacks. Module 0 is the game; modules loaded later get
 * the following indices. Tests that set up a thread's TCB do so on a separate thread while holding
 * the linker's mutex.
 */
#include "common/memory_patcher.h"
#include "common/path_util.h"
#include "core/aerolib/aerolib.h"
#include "core/aerolib/nid.h"
#include "core/aerolib/stubs.h"
#include "core/file_sys/i_file.h"
#include "core/guest_entry.h"
#include "core/linker.h"
#include "core/tls.h"
#include "host_code_memory.h"
#include "support/test_env.h"
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

using Core::MemoryProt;
using namespace Core::Loader;

std::filesystem::path QuakeDir() {
    return ::Test::FixturesDir() / "homebrew/quake";
}

std::vector<u8> ReadAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The address is dereferenced as a host pointer, which works because the test memories place
// images in the host heap. memcpy keeps the read valid for slots that are not aligned to 8 bytes.
u64 ReadU64(VAddr address) {
    u64 value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
    return value;
}

s32 LateRegisteredFunction() {
    return 42;
}

// A linker over host memory with the quake executable loaded.
class QuakeLinker : public ::testing::Test {
protected:
    void SetUp() override {
        auto host = std::make_unique<::Test::HostCodeMemory>();
        // The linker takes ownership in the next step, so the raw pointer is fetched first. It
        // serves to inspect recorded protections and is valid only as long as the linker lives.
        memory = host.get();
        linker = std::make_unique<Core::Linker>(std::move(host));
        linker->SetGuestFileOpener(nullptr);
        ASSERT_EQ(linker->LoadModule(QuakeDir() / "eboot.bin"), 0);
        game = linker->GetModule(0);
        ASSERT_NE(game, nullptr);
    }

    // Hashes the name and compares NIDs, since imports carry no plain names. The result refers
    // into the module's own list, so a caller that keeps it sees the binding change after
    // RelocateAllImports. A missing name fails the test and yields the first import, merely to
    // have something to return.
    const Core::ImportBinding& ImportNamed(std::string_view name) {
        const auto nid = Core::AeroLib::NidOfName(name);
        for (const auto& import : game->GetImports()) {
            if (import.nid == nid) {
                return import;
            }
        }
        ADD_FAILURE() << "no import " << name;
        return game->GetImports().front();
    }

    // The GOT slot the PLT relocation of an import writes.
    VAddr SlotOf(const Core::ImportBinding& import) {
        // Import and relocation are matched by symbol table index. The relocation's offset is
        // relative to the image, so the load base is added.
        for (const auto& rela : game->GetPltRelocations()) {
            if (rela.Symbol() == import.symbol_index) {
                return game->base_virtual_addr + rela.offset;
            }
        }
        ADD_FAILURE() << "no slot for " << import.nid;
        return 0;
    }

    ::Test::HostCodeMemory* memory = nullptr;
    std::unique_ptr<Core::Linker> linker;
    Core::Module* game = nullptr;
};

TEST_F(QuakeLinker, MapsSegmentsWithTheirProtections) {
    const auto& elf = game->GetElf();
    const VAddr base = game->base_virtual_addr;
    EXPECT_EQ(game->aligned_base_size, 0x13CC000u);
    EXPECT_EQ(game->name, "winquake");
    EXPECT_EQ(game->entry_address, base + 0x5F360);
    EXPECT_EQ(game->trampoline_base, base + game->aligned_base_size);

    for (const auto& phdr : elf.ProgramHeaders()) {
        if (phdr.type != PT_LOAD && phdr.type != PT_SCE_RELRO) {
            continue;
        }
        SCOPED_TRACE(phdr.vaddr);
        const auto data = elf.SegmentData(phdr);
        ASSERT_TRUE(data);
        // Relocations change some words, so compare the segment's first bytes before any.
        VAddr first_reloc = ~0ULL;
        // Finds the lowest relocation target inside this segment. The bytes before it must still
        // equal the stored ones, while later bytes may hold rewritten addresses.
        for (const auto& rela : game->GetRelocations()) {
            if (rela.offset >= phdr.vaddr && rela.offset < phdr.vaddr + phdr.memsz) {
                first_reloc = std::min(first_reloc, rela.offset);
            }
        }
        // If no relocation hits the segment, first_reloc is still the largest u64, the difference
        // stays huge and min picks the full stored size. For a segment at 0x90000 with its first
        // relocation at 0x90010, 16 bytes would be compared.
        const u64 clean = std::min<u64>(data->size(), first_reloc - phdr.vaddr);
        const auto* mapped = reinterpret_cast<const u8*>(base + phdr.vaddr);
        if (!(phdr.flags & PF_X)) {
            EXPECT_EQ(std::memcmp(mapped, data->data(), clean), 0);
            continue;
        }
        // Code differs only where the patcher moved fs accesses to gs and trapped syscalls.
        u64 patched = 0;
        for (u64 i = 0; i < clean; ++i) {
            const u8 was = (*data)[i];
            if (mapped[i] == was) {
                continue;
            }
            ++patched;
            // An fs access becomes a gs access by changing the prefix byte 64 to 65. A syscall, 0F
            // 05, becomes the trapping ud2, 0F 0B, so only its second byte differs and the byte
            // before it must be 0F. Both edits keep the instruction length, so no code moves.
            const bool fs_to_gs = was == 0x64 && mapped[i] == 0x65;
            const bool syscall =
                i > 0 && was == 0x05 && mapped[i] == 0x0B && (*data)[i - 1] == 0x0F;
            ASSERT_TRUE(fs_to_gs || syscall) << std::hex << i;
        }
        // Without this the loop would also pass on code the patcher never touched.
        EXPECT_GT(patched, 0u);
    }
    EXPECT_EQ(memory->ProtectionAt(base), MemoryProt::CpuRead | MemoryProt::CpuExec);
    EXPECT_EQ(memory->ProtectionAt(base + 0x8C000), MemoryProt::CpuRead);
    EXPECT_EQ(memory->ProtectionAt(base + 0x90000), MemoryProt::CpuReadWrite);
    // This is the last 16 KiB page of the image: 0x13CC000 - 0x4000 = 0x13C8000.
    EXPECT_EQ(memory->ProtectionAt(base + 0x13C8000), MemoryProt::CpuReadWrite);
    // Bytes beyond the stored data of the data segment read as zero.
    EXPECT_EQ(ReadU64(base + 0x90000 + 0x6000), 0u);
}

TEST_F(QuakeLinker, AppliesRelativeRelocations) {
    ASSERT_EQ(game->GetRelocations().size(), 1896u);
    for (const auto& rela : game->GetRelocations()) {
        // A relative relocation stores base plus addend and uses no symbol. The assertions stop at
        // the first wrong word instead of reporting up to 1896 of them.
        ASSERT_EQ(rela.Type(), R_X86_64_RELATIVE);
        ASSERT_EQ(ReadU64(game->base_virtual_addr + rela.offset),
                  game->base_virtual_addr + static_cast<u64>(rela.addend))
            << std::hex << rela.offset;
    }
}

TEST_F(QuakeLinker, BindsEveryImportToANamedStub) {
    const auto& imports = game->GetImports();
    ASSERT_EQ(imports.size(), 20u);
    for (const auto& import : imports) {
        SCOPED_TRACE(import.nid);
        EXPECT_FALSE(Core::AeroLib::NidTable::FindName(import.nid).empty());
        EXPECT_FALSE(import.library.empty());
        EXPECT_FALSE(import.module.empty());
        EXPECT_TRUE(import.is_stub);
        EXPECT_TRUE(Core::AeroLib::IsUnresolvedStub(import.address));
        // The slot is filled at load time, not on the first call, so it must already hold the
        // address in the binding.
        EXPECT_EQ(ReadU64(SlotOf(import)), import.address);
    }
    const auto& usleep = ImportNamed("sceKernelUsleep");
    EXPECT_EQ(usleep.library, "libkernel");
    EXPECT_EQ(usleep.module, "libkernel");
    // A stub answers 0 whatever it is called with.
    EXPECT_EQ(reinterpret_cast<u64 (*)(u64)>(usleep.address)(1000), 0u);
}

TEST_F(QuakeLinker, LateRegistrationBindsStubbedImports) {
    const auto& open = ImportNamed("sceVideoOutOpen");
    const VAddr slot = SlotOf(open);
    // The stub address and slot are copied now because open is a reference into the module, and
    // its address field changes during the relocation below.
    const u64 stub = open.address;

    // A record of the same NID under another library does not match.
    auto& symbols = linker->GetHLESymbols();
    const auto function = reinterpret_cast<u64>(&LateRegisteredFunction);
    // The three addresses differ by one byte so that the slot shows which record won; the offset
    // ones are never called. The first has the wrong library and must be skipped. The last repeats
    // the full identity of the second and must not replace it.
    symbols.AddSymbol(open.nid, "libSceOther", 1, "libSceVideoOut", function + 1,
                      SymbolType::Function);
    symbols.AddSymbol(open.nid, "libSceVideoOut", 1, "libSceVideoOut", function,
                      SymbolType::Function);
    symbols.AddSymbol(open.nid, "libSceVideoOut", 1, "libSceVideoOut", function + 2,
                      SymbolType::Function);
    linker->RelocateAllImports();

    EXPECT_FALSE(open.is_stub);
    EXPECT_EQ(open.address, function);
    EXPECT_EQ(ReadU64(slot), function);
    EXPECT_NE(ReadU64(slot), stub);
    // Another import from the same executable stays stubbed, so the pass changes just the bindings
    // for which a symbol was found.
    EXPECT_TRUE(ImportNamed("sceVideoOutSubmitFlip").is_stub);
    // The read-only segments were opened for the write and are closed again.
    EXPECT_EQ(memory->ProtectionAt(game->base_virtual_addr + 0x8C000), MemoryProt::CpuRead);
}

TEST_F(QuakeLinker, ReadsTlsAndProcessParameters) {
    EXPECT_EQ(game->tls.index, 1u);
    EXPECT_EQ(game->tls.image_size, 8u);
    EXPECT_EQ(game->tls.init_image_size, 0u);
    EXPECT_EQ(game->tls.image_address, game->base_virtual_addr + 0x8A2F0);
    // TLS offsets count downwards from the thread pointer: the 8-byte block begins at TCB - 8. As
    // the only module with TLS so far, it also makes up the whole static size of 8. An initial
    // image of 0 bytes means that the block starts out as zeros.
    EXPECT_EQ(game->tls.offset, 8u);
    EXPECT_EQ(linker->static_tls_size, 8u);
    EXPECT_EQ(linker->max_tls_index, 1u);
    EXPECT_EQ(game->proc_param_address, game->base_virtual_addr + 0x90000);
    EXPECT_EQ(game->GetElf().SdkVersion(), 0x04508101u);
    u32 sdk = 0;
    // The version is read a second time from the mapped process parameters, at byte 16, and must
    // agree with what the reader found in the file.
    std::memcpy(&sdk, reinterpret_cast<const void*>(game->proc_param_address + 16), sizeof(sdk));
    EXPECT_EQ(sdk, 0x04508101u);
    EXPECT_EQ(game->eh_frame_hdr_offset, 0x8819Cu);
    EXPECT_EQ(game->info.segment_count, 3u);
    EXPECT_STREQ(game->info.name, "winquake");
}

TEST_F(QuakeLinker, ModulesExportToEachOther) {
    const s32 libc = linker->LoadModule(QuakeDir() / "sce_module/libc.prx");
    ASSERT_EQ(libc, 1);
    const auto* module = linker->GetModule(libc);
    ASSERT_EQ(module->GetExports().Size(), 1u);
    const auto& record = module->GetExports().GetSymbols()[0];
    EXPECT_EQ(record.library, "libc");
    EXPECT_EQ(record.module, "libc");
    EXPECT_TRUE(module->Contains(record.address));
    // Lookup by address goes by image range: any address inside the image will do, not just an
    // exported one, and an address in no image gives null.
    EXPECT_EQ(linker->FindByAddress(record.address), module);
    EXPECT_EQ(linker->FindByAddress(game->base_virtual_addr + 0x100), game);
    EXPECT_EQ(linker->FindByAddress(1), nullptr);

    // Modules whose file lies in the system-modules folder are the console's own.
    Core::SetSystemModulesDir(QuakeDir() / "sce_module");
    // The module was loaded before the folder was set, so the answer comes from the setting at the
    // time of the call and not from one stored at load.
    EXPECT_TRUE(module->IsSystemLib());
    EXPECT_FALSE(game->IsSystemLib());
    Core::SetSystemModulesDir({});

    // LoadAndStartModule hands back a module loaded from the same path without loading it.
    s32 result = -7;
    EXPECT_EQ(linker->LoadAndStartModule(QuakeDir() / "sce_module/libc.prx", 0, nullptr, &result),
              1);
    EXPECT_EQ(result, -7);
    EXPECT_EQ(linker->ModuleCount(), 2u);
}

TEST_F(QuakeLinker, TrampolineSpaceIsHandedOutBehindTheImage) {
    const VAddr base = game->base_virtual_addr;
    void* first = Core::AllocTrampolineSpace(base + 0x100, 2048);
    EXPECT_EQ(reinterpret_cast<VAddr>(first), game->trampoline_base);
    void* second = Core::AllocTrampolineSpace(base + 0x100, 100);
    EXPECT_EQ(reinterpret_cast<VAddr>(second), game->trampoline_base + 2048);
    // Requests are rounded up to 64 bytes: the 100 bytes before this took 128, and these 8 take
    // 64, which puts the next block at 2048 + 192.
    void* third = Core::AllocTrampolineSpace(base + 0x100, 8);
    EXPECT_EQ(reinterpret_cast<VAddr>(third), game->trampoline_base + 2048 + 128);
    // Too large for what is left: nothing, and the fill level stays.
    EXPECT_EQ(Core::AllocTrampolineSpace(base, Core::TrampolineSpaceSize), nullptr);
    void* fourth = Core::AllocTrampolineSpace(base, 64);
    EXPECT_EQ(reinterpret_cast<VAddr>(fourth), game->trampoline_base + 2048 + 192);
    // The first argument selects the module whose space is used. The end of the image is
    // exclusive, so this address belongs to no module, and neither does 8; both give null.
    EXPECT_EQ(Core::AllocTrampolineSpace(base + game->aligned_base_size, 64), nullptr);
    EXPECT_EQ(Core::AllocTrampolineSpace(8, 64), nullptr);
    std::memset(first, 0xCC, 2048); // the space is writable memory
}

TEST_F(QuakeLinker, ThreadTlsThroughTheGsBase) {
    // Each thread gets its own TCB as its gs base and finds the executable's TLS block below it.
    auto run = [&](u64 marker, VAddr& tcb_out, u64& seen) {
        std::scoped_lock lock{linker->GetMutex()};
        auto* tcb = static_cast<Core::Tcb*>(Core::SetupGuestThreadTcb(*linker, false));
        tcb_out = reinterpret_cast<VAddr>(tcb);
        auto* slot = static_cast<u64*>(linker->TlsGetAddr(1, 0));
        // Module index 1 is the executable, and its TLS offset is 8, hence TCB - 8.
        EXPECT_EQ(reinterpret_cast<VAddr>(slot), tcb_out - 8);
        *slot = marker;
        u64 self = 0;
        // The first word of the TCB is a pointer to itself. Reading it through gs shows that the
        // register base really points at the TCB, which TlsGetAddr alone would not prove.
        asm volatile("movq %%gs:0, %0" : "=r"(self));
        EXPECT_EQ(self, tcb_out);
        seen = *static_cast<u64*>(linker->TlsGetAddr(1, 0));
    };
    VAddr tcb_a = 0, tcb_b = 0;
    u64 seen_a = 0, seen_b = 0;
    std::thread a([&] { run(0xAAAA, tcb_a, seen_a); });
    std::thread b([&] { run(0xBBBB, tcb_b, seen_b); });
    a.join();
    b.join();
    EXPECT_NE(tcb_a, tcb_b);
    EXPECT_EQ(seen_a, 0xAAAAu);
    EXPECT_EQ(seen_b, 0xBBBBu);
}

#ifdef LOADER_GUEST_SELF
TEST_F(QuakeLinker, EveryModuleLoadedBeforeAThreadHasItsStaticBlock) {
    ASSERT_EQ(linker->LoadModule(LOADER_GUEST_SELF), 1);
    const auto& tls = linker->GetModule(1)->tls;
    ASSERT_EQ(tls.index, 2u);
    std::thread thread([&] {
        std::scoped_lock lock{linker->GetMutex()};
        auto* tcb = static_cast<Core::Tcb*>(Core::SetupGuestThreadTcb(*linker, false));
        auto* tcb_bytes = reinterpret_cast<u8*>(tcb);
        linker->InitStaticTls(tcb_bytes, linker->static_tls_size, tcb->tcb_dtv);
        // Both modules' blocks lie in the static area, each at its offset, filled from its image.
        EXPECT_EQ(linker->TlsGetAddr(2, 0), tcb_bytes - tls.offset);
        // 11 is the initial value of the guest's tls_value, so the block was filled from the
        // module's image and not merely reserved.
        EXPECT_EQ(*static_cast<long*>(linker->TlsGetAddr(2, 0)), 11);
        EXPECT_EQ(linker->TlsGetAddr(1, 0), tcb_bytes - game->tls.offset);
        // A block that would not fit below the TCB is not placed there.
        u64 small_dtv[4] = {linker->dtv_generation_counter, 2, 0, 0};
        // The array mimics a DTV: generation, number of modules, then one pointer per module. With
        // one byte less than the second module's offset, the first block at offset 8 still fits
        // and the second does not, so its entry stays 0.
        linker->InitStaticTls(tcb_bytes, tls.offset - 1, small_dtv);
        EXPECT_NE(small_dtv[2], 0u);
        EXPECT_EQ(small_dtv[3], 0u);
    });
    thread.join();
}

TEST_F(QuakeLinker, LaterModulesGetTheirTlsBlockOnFirstUse) {
    std::thread thread([&] {
        std::scoped_lock lock{linker->GetMutex()};
        auto* tcb = static_cast<Core::Tcb*>(Core::SetupGuestThreadTcb(*linker, false));
        // Entry 0 of the DTV is its generation and entry 1 the number of modules it covers. Both
        // are noted before the load, to show afterwards that the old table was outdated.
        const u64 generation = tcb->tcb_dtv[0];
        ASSERT_EQ(tcb->tcb_dtv[1], 1u);

        // A module with TLS loaded after the thread's DTV was built.
        const s32 index = linker->LoadModule(LOADER_GUEST_SELF);
        ASSERT_EQ(index, 1);
        const auto& tls = linker->GetModule(index)->tls;
        EXPECT_EQ(tls.index, 2u);
        EXPECT_EQ(linker->max_tls_index, 2u);

        // This call notices the outdated DTV, extends it to two modules and creates the block for
        // module 2. The checks on the table must therefore come after it.
        auto* value = static_cast<long*>(linker->TlsGetAddr(2, 0));
        EXPECT_NE(tcb->tcb_dtv[0], generation);
        EXPECT_EQ(tcb->tcb_dtv[1], 2u);
        EXPECT_EQ(*value, 11); // the module's initial image
        // The initial image covers only the start of the block. The bytes from init_image_size up
        // to image_size, such as the guest's zeroed array, must read as 0.
        const auto* zeroed = static_cast<const u8*>(linker->TlsGetAddr(2, tls.init_image_size));
        for (u64 i = 0; i < tls.image_size - tls.init_image_size; ++i) {
            ASSERT_EQ(zeroed[i], 0) << i;
        }
        *value = 99;
        EXPECT_EQ(*static_cast<long*>(linker->TlsGetAddr(2, 0)), 99);
        // The executable's block stays the one in the static area.
        EXPECT_EQ(reinterpret_cast<VAddr>(linker->TlsGetAddr(1, 0)),
                  reinterpret_cast<VAddr>(tcb) - game->tls.offset);
    });
    thread.join();
}
#endif

TEST(Linker, CorruptExecutablesFailToLoad) {
    // Offsets of the fixture's dynamic table entries, found by their tag.
    const auto original = ReadAll(QuakeDir() / "eboot.bin");
    constexpr u64 DynamicAt = 0x93330 + 0xB950; // SELF offset of the dynamic table
    // Scans up to 0x280 / 16 = 40 entries and returns the file offset of the first one with the
    // tag. An entry is an 8-byte tag followed by an 8-byte value, so callers patch at the result
    // plus 8. A missing tag fails the test and gives 0.
    const auto entry_of = [&](s64 tag) -> u64 {
        for (u64 at = DynamicAt; at + 16 <= DynamicAt + 0x280; at += 16) {
            s64 t;
            std::memcpy(&t, original.data() + at, sizeof(t));
            if (t == tag) {
                return at;
            }
        }
        ADD_FAILURE() << "tag " << tag;
        return 0;
    };
    struct Case {
        const char* name;
        s64 tag;
        u64 value;
    };
    // Several values pass one check in order to reach another. 24 << 40 is a whole number of
    // 24-byte relocations, so the range has to be refused. 0x317 is 791, one byte short of 33
    // symbols of 24 bytes. Library and module names sit at the offset in the low 32 bits, here far
    // past the string table.
    const Case Cases[] = {
        {"string table size huge", DT_SCE_STRSZ, 1ULL << 40},
        {"string table outside", DT_SCE_STRTAB, 0xFFFFFFFFFFFF0000ULL},
        {"symbol table size not whole symbols", DT_SCE_SYMTABSZ, 0x317},
        {"symbol table outside", DT_SCE_SYMTAB, 0xBA00},
        {"relocation count huge", DT_SCE_RELASZ, 24ULL << 40},
        {"relocation table wraps", DT_SCE_RELA, ~0ULL - 8},
        {"PLT relocations outside", DT_SCE_PLTRELSZ, 0x1000000 * 24},
        {"relocation entry size wrong", DT_SCE_RELAENT, 16},
        {"library name outside", DT_SCE_IMPORT_LIB, 0x0001000100FFFFFFULL},
        {"module name outside", DT_SCE_NEEDED_MODULE, 0x00010101FFFFFFFFULL},
    };
    ::Test::TempDir dir;
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        auto bytes = original;
        const u64 at = entry_of(c.tag);
        ASSERT_NE(at, 0u);
        std::memcpy(bytes.data() + at + 8, &c.value, sizeof(c.value));
        const auto path = dir.Path() / "eboot.bin";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the linker reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        Core::Linker linker(std::make_unique<::Test::HostCodeMemory>());
        linker.SetGuestFileOpener(nullptr);
        EXPECT_EQ(linker.LoadModule(path), -1);
        // A failed load must not leave a half-built module in the list.
        EXPECT_EQ(linker.ModuleCount(), 0u);
    }

    // Image and entry bounds come from the program headers.
    struct HeaderCase {
        const char* name;
        u64 offset;
        u64 value;
    };
    constexpr u64 Phdrs = 32 + 8 * 32 + 64;
    // Offsets count from the file start, with headers of 56 bytes: the third one begins at 352 +
    // 112 = 464, and its memory size lies 40 bytes in, at 504. Within a header, 16 is the address
    // and 48 the alignment.
    const HeaderCase HeaderCases[] = {
        {"data segment beyond 4 GiB", Phdrs + 2 * 56 + 40, 1ULL << 40},
        {"segment address wraps", Phdrs + 2 * 56 + 16, ~0ULL - 0x1000},
        {"entry outside the image", 32 + 8 * 32 + 24, 0x7FFFFFFFULL},
        {"TLS image outside", Phdrs + 6 * 56 + 16, 0x7FFFFFFFULL},
        {"TLS block huge", Phdrs + 6 * 56 + 40, 1ULL << 32},
        {"TLS alignment not a power of two", Phdrs + 6 * 56 + 48, 24},
    };
    for (const auto& c : HeaderCases) {
        SCOPED_TRACE(c.name);
        auto bytes = original;
        std::memcpy(bytes.data() + c.offset, &c.value, sizeof(c.value));
        Elf elf;
        // A bad value may be caught at either stage. If the reader accepts the file, Create must
        // still succeed, and the refusal has to come from Map.
        if (!elf.Open(bytes, "broken.bin")) {
            continue; // refused already by the reader
        }
        std::string error;
        auto module = Core::Module::Create(std::move(elf), "broken.bin", 0, error);
        ASSERT_TRUE(module) << error;
        ::Test::HostCodeMemory host;
        EXPECT_FALSE(module->Map(host, 0, error));
        EXPECT_NE(error.find("broken.bin"), std::string::npos) << error;
    }
}

// Code memory that places images where they ask to be, inside one host block.
class FixedArenaMemory final : public Core::CodeMemory {
public:
    explicit FixedArenaMemory(u64 size)
        : size{size}, arena{static_cast<u8*>(std::aligned_alloc(0x4000, size))} {
        std::memset(arena, 0, size);
    }
    ~FixedArenaMemory() override { std::free(arena); }
    VAddr Start() const { return reinterpret_cast<VAddr>(arena); }

    // Returns the hint itself if the whole range fits in the arena, otherwise 0. The remaining
    // room is computed by subtraction, after the hint is known to lie inside, so a huge size
    // cannot wrap the sum: in an arena of 0x10000 bytes, a hint 0xC000 in leaves room for 0x4000.
    VAddr MapCode(VAddr hint, u64 bytes, std::string_view) override {
        return hint >= Start() && hint - Start() <= size && bytes <= size - (hint - Start()) ? hint
                                                                                             : 0;
    }
    bool Protect(VAddr, u64, Core::MemoryProt) override { return true; }
    VAddr MapData(u64, std::string_view) override { return 0; }

private:
    u64 size;
    u8* arena;
};

// A fixed-address executable names absolute addresses: its image, its relocation targets and
// the game's load address start at its first segment, not at 0.
TEST(Linker, FixedAddressExecutable) {
    auto arena = std::make_unique<FixedArenaMemory>(Core::TrampolineSpaceSize + 0x10000);
    // The address is needed before the file is built, because the executable below has absolute
    // addresses written into it. The block does not move when its owner is handed to the linker.
    const VAddr at = arena->Start();
    // The parts must not overlap: the headers end at 64 + 3 * 56 = 232, below 0x100; the segment's
    // 0x400 stored bytes end at 0x500; and four dynamic entries end at 0x540, below 0x600.
    constexpr u64 LoadOffset = 0x100, DynamicOffset = 0x500, DynlibOffset = 0x600;
    std::vector<u8> file(DynlibOffset + sizeof(Rela));
    ElfHeader header{};
    // The literal is split because E is a hex digit: written in one piece, \x7FE would be read as
    // a single escape.
    std::memcpy(header.ident,
                "\x7F"
                "ELF\x02\x01\x01",
                7);
    header.type = ET_SCE_EXEC;
    header.machine = 0x3E;
    header.version = 1;
    header.entry = at + 0x10;
    header.phoff = sizeof(ElfHeader);
    header.ehsize = sizeof(ElfHeader);
    header.phentsize = sizeof(ProgramHeader);
    header.phnum = 3;
    const ProgramHeader phdrs[] = {
        {PT_LOAD, PF_R | PF_X, LoadOffset, at, at, 0x400, 0x4000, 0x4000},
        {PT_DYNAMIC, PF_R, DynamicOffset, 0, 0, 4 * sizeof(DynamicEntry), 0, 8},
        {PT_SCE_DYNLIBDATA, PF_R, DynlibOffset, 0, 0, sizeof(Rela), 0, 8},
    };
    const DynamicEntry dynamic[] = {
        {DT_SCE_RELA, 0}, {DT_SCE_RELASZ, sizeof(Rela)}, {DT_SCE_RELAENT, sizeof(Rela)}, {0, 0}};
    // Target and value are both absolute. A loader that added the image address as a base would
    // write to the wrong place and store 2 * at + 0x200.
    const Rela rela{at + 0x100, R_X86_64_RELATIVE, static_cast<s64>(at + 0x200)};
    std::memcpy(file.data(), &header, sizeof(header));
    std::memcpy(file.data() + sizeof(header), phdrs, sizeof(phdrs));
    std::memcpy(file.data() + DynamicOffset, dynamic, sizeof(dynamic));
    std::memcpy(file.data() + DynlibOffset, &rela, sizeof(rela));
    ::Test::TempDir dir;
    const auto path = dir.Path() / "fixed.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));

    Core::Linker linker(std::move(arena));
    linker.SetGuestFileOpener(nullptr);
    ASSERT_EQ(linker.LoadModule(path), 0);
    const Core::Module& game = *linker.GetModule(0);
    EXPECT_EQ(game.image_base, at);
    EXPECT_EQ(game.entry_address, at + 0x10);
    EXPECT_EQ(ReadU64(at + 0x100), at + 0x200);
    EXPECT_EQ(MemoryPatcher::g_eboot_address, at);
    // The image is one segment of 0x4000 bytes, so 0x3FFF is its last byte. Trampoline space
    // starts right behind it and does not count as part of the image.
    EXPECT_TRUE(game.Contains(at + 0x3FFF));
    EXPECT_FALSE(game.Contains(at + 0x4000));
    EXPECT_EQ(linker.FindByAddress(at + 0x10), &game);
    EXPECT_EQ(Core::AllocTrampolineSpace(at + 0x10, 64), reinterpret_cast<void*>(at + 0x4000));
}

// A thread-local variable imported from another module is addressed from the thread pointer
// by the static offset of the module that defines it.
TEST(Linker, ImportedThreadLocalsUseTheProvidersOffset) {
    constexpr u64 DynamicOffset = 0x300, DynlibOffset = 0x400;
    constexpr char Strings[] = "\0v#A#A\0libT\0modT"; // names at 1, 7 and 12
    // The string table is 17 bytes with its final null. Symbols start at 24 to stay aligned to 8,
    // and two of them at 24 bytes each put the relocation at 72.
    constexpr u64 StrSize = sizeof(Strings), SymAt = 24, RelaAt = SymAt + 2 * sizeof(Symbol);
    std::vector<u8> file(DynlibOffset + RelaAt + sizeof(Rela));
    ElfHeader header{};
    std::memcpy(header.ident,
                "\x7F"
                "ELF\x02\x01\x01",
                7);
    header.type = ET_SCE_DYNEXEC;
    header.machine = 0x3E;
    header.version = 1;
    header.phoff = sizeof(ElfHeader);
    header.ehsize = sizeof(ElfHeader);
    header.phentsize = sizeof(ProgramHeader);
    header.phnum = 3;
    const DynamicEntry dynamic[] = {{DT_SCE_STRTAB, 0},
                                    {DT_SCE_STRSZ, StrSize},
                                    {DT_SCE_SYMTAB, SymAt},
                                    {DT_SCE_SYMTABSZ, 2 * sizeof(Symbol)},
                                    {DT_SCE_RELA, RelaAt},
                                    {DT_SCE_RELASZ, sizeof(Rela)},
                                    {DT_SCE_IMPORT_LIB, 7 | (1ULL << 32)},
                                    {DT_SCE_NEEDED_MODULE, 12},
                                    {0, 0}};
    const ProgramHeader phdrs[] = {
        {PT_LOAD, PF_R | PF_W, 0x100, 0, 0, 0x200, 0x4000, 0x4000},
        {PT_DYNAMIC, PF_R, DynamicOffset, 0, 0, sizeof(dynamic), 0, 8},
        {PT_SCE_DYNLIBDATA, PF_R, DynlibOffset, 0, 0, RelaAt + sizeof(Rela), 0, 8},
    };
    // ELF reserves symbol 0 as a null entry, so the import is number 1. Its name offset of 1 skips
    // the leading null byte and points at v#A#A.
    const Symbol symbols[2] = {{}, {1, (STB_GLOBAL << 4) | STT_TLS, 0, 0, 0}};
    // The info word carries the symbol index in its upper 32 bits and the relocation type in the
    // lower ones. The addend of 8 is part of the sum checked at the end.
    const Rela rela{0x100, (1ULL << 32) | R_X86_64_TPOFF64, 8};
    std::memcpy(file.data(), &header, sizeof(header));
    std::memcpy(file.data() + sizeof(header), phdrs, sizeof(phdrs));
    std::memcpy(file.data() + DynamicOffset, dynamic, sizeof(dynamic));
    std::memcpy(file.data() + DynlibOffset, Strings, StrSize);
    std::memcpy(file.data() + DynlibOffset + SymAt, symbols, sizeof(symbols));
    std::memcpy(file.data() + DynlibOffset + RelaAt, &rela, sizeof(rela));

    Elf elf;
    ASSERT_TRUE(elf.Open(std::move(file), "tls_import.bin")) << elf.Error();
    std::string error;
    auto module = Core::Module::Create(std::move(elf), "tls_import.bin", 1, error);
    ASSERT_NE(module, nullptr) << error;
    ::Test::HostCodeMemory host;
    ASSERT_TRUE(module->Map(host, 0, error)) << error;
    // The callback plays the linker's part: the variable lies 0x10 bytes into the block of module
    // 2, and that block begins 0x40 below the thread pointer.
    module->Relocate(host, [](const Core::Module&, const Core::ImportBinding& import) {
        EXPECT_EQ(import.library, "libT");
        EXPECT_EQ(import.module, "modT");
        return Core::Module::Resolution{.address = 0x10, .tls_index = 2, .tls_offset = 0x40};
    });
    // 0x10 + 8 - 0x40 is -0x28, stored as 0xFFFFFFFFFFFFFFD8: a negative distance from the thread
    // pointer, since static blocks lie below it.
    EXPECT_EQ(ReadU64(module->base_virtual_addr + 0x100), u64{0x10} + 8 - 0x40);
}

TEST(Linker, MissingFilesAndRelativeNames) {
    Core::Linker linker(std::make_unique<::Test::HostCodeMemory>());
    std::vector<std::string> asked;
    // The opener notes each path it is asked for and offers no file, so the list shows exactly
    // which guest names the linker tried.
    linker.SetGuestFileOpener([&](const std::string& path) {
        asked.push_back(path);
        return std::unique_ptr<Core::FileSys::IFile>{};
    });
    EXPECT_EQ(linker.LoadModule("/nonexistent/eboot.bin"), -1);
    // A relative name is a file of the game, never one of the working folder.
    ::Test::TempDir dir;
    const auto cwd = std::filesystem::current_path();
    // A loadable executable lies in the working folder under the requested name. Were that folder
    // searched, the load would succeed and return 0.
    std::filesystem::copy_file(QuakeDir() / "eboot.bin", dir.Path() / "eboot.bin");
    std::filesystem::current_path(dir.Path());
    const s32 relative = linker.LoadModule("eboot.bin");
    // The working folder is process-wide, so it is restored before any check and before the
    // temporary directory goes away.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(relative, -1);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], "/app0/eboot.bin");
    s32 result = 0;
    EXPECT_EQ(linker.LoadAndStartModule("missing.prx", 0, nullptr, &result), -1);
}

// The game's executable takes the patch files of the patches folder as it loads, before any
// of its code runs, and only while the folder is looked through; later modules take none.
TEST(Linker, TheExecutableTakesThePatchFolderWhileItsScanIsOn) {
    const auto file =
        Common::FS::GetUserPath(Common::FS::PathType::PatchesDir) / "linker_probe.xml";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream{file} << "<Patches><Patch Name='probe'><Write Offset='0x10' Value='5A A5'/>"
                           "</Patch></Patches>";
    // The patch file lies in the user's patches folder, where other tests would pick it up. The
    // destructor removes it on every normal way out of the test.
    struct RemoveFile {
        std::filesystem::path path;
        ~RemoveFile() { std::filesystem::remove(path); }
    } remove{file};
    // Loads the same executable twice into a fresh linker, first as the game and then as a later
    // module, and returns the two bytes at image offset 0x10 of each. They are copied out because
    // the images are freed together with the linker.
    const auto probe_at = [](bool scan) {
        Core::Linker linker(std::make_unique<::Test::HostCodeMemory>());
        linker.SetGuestFileOpener(nullptr);
        linker.SetPatchFolderScan(scan);
        EXPECT_EQ(linker.LoadModule(QuakeDir() / "eboot.bin"), 0);
        u16 game = 0;
        std::memcpy(&game, reinterpret_cast<const void*>(linker.GetModule(0)->image_base + 0x10),
                    sizeof(game));
        EXPECT_EQ(linker.LoadModule(QuakeDir() / "eboot.bin"), 1);
        u16 module = 0;
        std::memcpy(&module,
                    reinterpret_cast<const void*>(linker.GetModule(1)->image_base + 0x10),
                    sizeof(module));
        return std::pair{game, module};
    };
    const auto [on, module_on] = probe_at(true);
    // The patch writes the bytes 5A A5, which read as a little-endian u16 give 0xA55A.
    EXPECT_EQ(on, 0xA55A);
    EXPECT_NE(module_on, 0xA55A);
    EXPECT_NE(probe_at(false).first, 0xA55A);
}

} // namespace
