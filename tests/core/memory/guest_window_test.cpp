// The memory manager over the real host: the guest window is reserved in this process and
// every mapping is checked through guest pointers and against the host's own list of mappings.

#include "common/host/virtual_memory.h"
#include "core/memory/memory_fixture.h"
#include "support/test_env.h"
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>

namespace {

using Core::MemoryMapFlags;
using Core::MemoryProt;
using Core::VMAType;
namespace Status = Core::VmmStatus;

constexpr u64 Page = 0x4000;
constexpr VAddr Base = 0x200000000ULL;
constexpr auto Fixed = MemoryMapFlags::Fixed;

struct HostMapping {
    u64 start = 0;
    u64 end = 0;
    std::string perms;
    std::string name;
};

/// The host's entry that holds addr, from /proc/self/maps.
std::optional<HostMapping> HostMappingAt(u64 addr) {
    std::istringstream lines{Common::Host::ReadHostMappings()};
    std::string line;
    while (std::getline(lines, line)) {
        HostMapping m;
        char perms[8] = {};
        int name_at = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &m.start, &m.end, perms,
                        &name_at) < 3) {
            continue;
        }
        if (addr >= m.start && addr < m.end) {
            m.perms = perms;
            m.name = name_at > 0 ? line.substr(name_at) : "";
            return m;
        }
    }
    return std::nullopt;
}

template <typename T = u8>
T* Guest(VAddr addr) {
    return reinterpret_cast<T*>(addr);
}

class GuestWindow : public ::testing::Test {
protected:
    void SetUp() override {
        mm = std::make_unique<Core::MemoryManager>(
            Core::MemoryConfig{.private_memory_size = 0x40000000});
        mm->SetFileLookup(&lookup);
        mm->SetupMemoryRegions(0x20000000, true, true);
    }

    VAddr MapOrFail(VAddr addr, u64 size, VMAType type, PAddr phys = Core::InvalidAddress,
                    MemoryProt prot = MemoryProt::CpuReadWrite) {
        VAddr out = 0;
        EXPECT_EQ(mm->MapMemory(&out, addr, size, prot, Fixed, type, "t", false, phys), Status::Ok);
        return out;
    }

    ::Test::TestFileLookup lookup;
    std::unique_ptr<Core::MemoryManager> mm;
};

TEST_F(GuestWindow, WindowIsReservedInThisProcess) {
    std::cout << "Reserved guest window:\n";
    for (const auto& interval : mm->GetAddressSpace().GetUsableRegions()) {
        std::cout << fmt::format("  {:#x} - {:#x}\n", interval.lower(), interval.upper());
        const auto host = HostMappingAt(interval.lower());
        ASSERT_TRUE(host.has_value());
        EXPECT_EQ(host->perms, "---p");
    }
    EXPECT_GE(mm->SystemManagedVirtualBase(), 0x400000u);
}

TEST_F(GuestWindow, DirectAliasesShareMemoryAndFollowProtection) {
    const PAddr phys = mm->Allocate(0, mm->GetTotalDirectSize(), 2 * Page, 0, 0);
    MapOrFail(Base, 2 * Page, VMAType::Direct, phys);
    MapOrFail(Base + 0x100000, 2 * Page, VMAType::Direct, phys);
    std::strcpy(Guest<char>(Base + Page), "through one view");
    EXPECT_STREQ(Guest<char>(Base + 0x100000 + Page), "through one view");

    auto host = HostMappingAt(Base);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->perms, "rw-s");
    EXPECT_NE(host->name.find("vantor_backing"), std::string::npos);

    ASSERT_EQ(mm->Protect(Base, Page, MemoryProt::NoAccess), Status::Ok);
    EXPECT_EQ(HostMappingAt(Base)->perms, "---s");
    EXPECT_EQ(HostMappingAt(Base + Page)->perms, "rw-s");

    ASSERT_EQ(mm->UnmapMemory(Base, 2 * Page), Status::Ok);
    EXPECT_EQ(HostMappingAt(Base)->perms, "---p");
    EXPECT_STREQ(Guest<char>(Base + 0x100000 + Page), "through one view");
}

TEST_F(GuestWindow, BackingCopiesSeeEveryKindOfMappedMemory) {
    const PAddr phys = mm->Allocate(0, mm->GetTotalDirectSize(), Page, 0, 0);
    const VMAType kinds[] = {VMAType::Direct, VMAType::Flexible, VMAType::Code, VMAType::Stack};
    VAddr addr = Base;
    for (const VMAType kind : kinds) {
        MapOrFail(addr, Page, kind, kind == VMAType::Direct ? phys : Core::InvalidAddress);
        std::memset(Guest(addr), 0x10 + static_cast<int>(kind), Page);
        addr += 2 * Page;
    }
    std::vector<u8> out(8 * Page);
    ASSERT_TRUE(mm->CopyFromBacking(Base, out.data(), out.size()));
    for (u64 i = 0; i < std::size(kinds); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[2 * i * Page], 0x10 + static_cast<int>(kinds[i]));
        EXPECT_EQ(out[2 * i * Page + Page - 1], 0x10 + static_cast<int>(kinds[i]));
        EXPECT_EQ(out[(2 * i + 1) * Page], 0);
    }

    // Writes through the backing reach the guest, whatever its protection.
    ASSERT_EQ(mm->Protect(Base, Page, MemoryProt::CpuRead), Status::Ok);
    const u8 bytes[] = {1, 2, 3};
    ASSERT_TRUE(mm->TryWriteBacking(Base + 5, bytes, sizeof(bytes)));
    EXPECT_EQ(Guest(Base)[6], 2);
}

TEST_F(GuestWindow, CodeMappingsExecute) {
    MapOrFail(Base, Page, VMAType::Code, Core::InvalidAddress,
              MemoryProt::CpuReadWrite | MemoryProt::CpuExec);
    const u8 code[] = {0xb8, 0x2a, 0x00, 0x00, 0x00, 0xc3}; // mov eax, 42; ret
    std::memcpy(Guest(Base), code, sizeof(code));
    EXPECT_EQ(reinterpret_cast<int (*)()>(Base)(), 42);
    EXPECT_EQ(HostMappingAt(Base)->perms, "rwxs");
}

class GuestWindowFiles : public GuestWindow {
protected:
    void SetUp() override {
        GuestWindow::SetUp();
        path = dir.Path() / "file.bin";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        for (u64 i = 0; i < Page + 100; ++i) {
            std::fputc(static_cast<int>(i % 251), f);
        }
        std::fclose(f);
    }
    void TearDown() override {
        for (auto* f : open_files) {
            std::fclose(f);
        }
    }
    void Open(s32 fd, const char* mode) {
        std::FILE* f = std::fopen(path.c_str(), mode);
        ASSERT_NE(f, nullptr);
        open_files.push_back(f);
        auto file = std::make_shared<::Test::TestFile>(::Test::TestFile::Flavour::Host);
        lookup.files[fd] = {0, file, fileno(f),
                            std::string_view{mode}.find('+') != std::string::npos};
    }
    ::Test::TempDir dir;
    std::filesystem::path path;
    std::vector<std::FILE*> open_files;
};

TEST_F(GuestWindowFiles, WritableFileIsSharedAndPastTheEndReadsZero) {
    Open(3, "r+b");
    VAddr out = 0;
    ASSERT_EQ(mm->MapFile(&out, Base, 3 * Page, MemoryProt::CpuReadWrite, Fixed, 3, 0), Status::Ok);
    const u8* guest = Guest(Base);
    EXPECT_EQ(guest[250], 250);
    EXPECT_EQ(guest[251], 0);
    EXPECT_EQ(guest[Page + 99], (Page + 99) % 251);
    EXPECT_EQ(guest[Page + 100], 0);   // the rest of the file's last host page
    EXPECT_EQ(guest[3 * Page - 1], 0); // whole pages past the end: no fault
    Guest(Base)[0] = 0x77;
    ASSERT_EQ(mm->UnmapMemory(Base, 3 * Page), Status::Ok);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_EQ(std::fgetc(f), 0x77);
    std::fclose(f);
}

TEST_F(GuestWindowFiles, ReadOnlyFileIsACopy) {
    Open(4, "rb");
    VAddr out = 0;
    ASSERT_EQ(mm->MapFile(&out, 0, 2 * Page, MemoryProt::CpuReadWrite, {}, 4, 0), Status::Ok);
    EXPECT_GE(out, Base);
    EXPECT_EQ(Guest(out)[Page + 99], (Page + 99) % 251);
    EXPECT_EQ(Guest(out)[Page + 100], 0);
    EXPECT_EQ(HostMappingAt(out)->perms, "r--s");
    std::vector<u8> copy(4);
    ASSERT_TRUE(mm->CopyFromBacking(out + 1, copy.data(), copy.size()));
    EXPECT_EQ(copy, (std::vector<u8>{1, 2, 3, 4}));
}

} // namespace
