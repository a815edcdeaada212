/*
 * Supplies the parts the memory manager talks to in tests, and a fixture that wires them together.
 * Create builds a fake host, hands it to a new manager, then attaches the observer and the file
 * lookup. A test calls the manager directly or through Map and MustMap; file mappings go through
 * the lookup to TestFile, which places its data through callbacks. Results are read from map
 * snapshots, the recorded events and the host, and TearDown fails the test if the host noted
 * misuse.
 */
#pragma once

#include "core/file_sys/i_file.h"
#include "core/memory.h"
#include "core/memory/fake_host.h"
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Test {

/// Records what the renderer would hear.
class RecordingObserver : public Core::MemoryObserver {
public:
    enum class Kind { Map, Unmap, Prepare, Reprotect };
    struct Event {
        Kind kind;
        VAddr addr;
        u64 size;
        // Lets tests compare whole event lists, order included, with EXPECT_EQ.
        bool operator==(const Event&) const = default;
    };

    void MapMemory(VAddr a, u64 s) override { events.push_back({Kind::Map, a, s}); }
    void UnmapMemory(VAddr a, u64 s) override { events.push_back({Kind::Unmap, a, s}); }
    void PrepareRange(VAddr a, u64 s) override { events.push_back({Kind::Prepare, a, s}); }
    // The three flags are not recorded, so two calls that differ only in them give equal events.
    void ReprotectRange(VAddr a, u64 s, bool, bool, bool) override {
        events.push_back({Kind::Reprotect, a, s});
    }

    std::vector<Event> Of(Kind kind) const {
        std::vector<Event> out;
        for (const auto& e : events) {
            if (e.kind == kind) {
                out.push_back(e);
            }
        }
        return out;
    }

    std::vector<Event> events;
};

/// An open guest file. Host flavour maps a view of its host descriptor; archive flavour maps
/// anonymous memory, copies its bytes in and sets the protection, as the archive back end does.
class TestFile : public Core::FileSys::IFile {
public:
    enum class Flavour { Host, Archive, Refuses };

    TestFile(Flavour flavour_, std::vector<u8> data_ = {}) : flavour{flavour_}, data{data_} {}

    // Reading through the file interface fails; the archive flavour takes its bytes from data
    // instead.
    s64 Read(void*, u64) override { return -1; }
    s64 Write(const void*, u64) override { return -1; }
    bool Seek(s64, int) override { return false; }
    s64 Tell() const override { return 0; }
    u64 GetSize() const override { return data.size(); }
    void Flush() override {}
    bool IsOpen() const override { return true; }
    bool Stat(Core::FileSys::FileStat&) const override { return false; }
    Common::FS::NativeFile* GetNativeFile() override { return nullptr; }
    std::filesystem::path GetHostPath() const override { return {}; }
    bool IsWriteOnly() const override { return false; }
    bool MapInto(VAddr address, u64 size, u64 offset, Core::MemoryProt prot,
                 const Core::FileMapCallbacks& callbacks) override;

    /// Runs inside MapInto, before the file places its data.
    std::function<void()> on_map;
    /// Where the archive flavour writes its bytes (the backing, in tests without a window).
    std::function<u8*(VAddr)> guest_pointer;
    Flavour flavour;
    std::vector<u8> data;
    // Counts refused calls too, since MapInto adds one before it looks at the flavour.
    u32 map_calls = 0;
};

/// A handle table stand-in.
class TestFileLookup : public Core::FileLookup {
public:
    std::optional<Core::MappableFile> Find(s32 fd) override {
        const auto it = files.find(fd);
        if (it == files.end()) {
            return std::nullopt;
        }
        // Copied before the erase destroys the entry; the caller's copy can then be the last owner
        // of the file.
        auto found = it->second;
        if (close_on_lookup) {
            files.erase(it);
        }
        return found;
    }

    std::map<s32, Core::MappableFile> files;
    /// Drops the table's reference right after the lookup, as a racing close would.
    bool close_on_lookup = false;
};

/// Memory manager over the fake host, configured like a retail base-model game.
class MemoryTest : public ::testing::Test {
protected:
    static constexpr VAddr Base = 0x200000000ULL;
    static constexpr u64 Page = 0x4000;
    static constexpr Core::MemoryProt RW = Core::MemoryProt::CpuReadWrite;

    void SetUp() override { Create({}); }

    // May be called again inside a test to start over with another configuration. tune sees the
    // fake host before the manager exists; private_memory_size is overwritten whatever config
    // holds; setup = false skips the memory regions.
    void Create(Core::MemoryConfig config, std::function<void(FakeHost&)> tune = {},
                bool setup = true) {
        mm.reset();
        config.private_memory_size = 0x40000000;
        auto fake = std::make_unique<FakeHost>();
        if (tune) {
            tune(*fake);
        }
        // Taken before the move, after which fake is empty.
        host = fake.get();
        mm = std::make_unique<Core::MemoryManager>(config, std::move(fake));
        mm->SetObserver(&observer);
        mm->SetFileLookup(&lookup);
        if (setup) {
            mm->SetupMemoryRegions(0x20000000, true, true);
        }
        // Drops what set-up recorded, so a test's event list starts empty.
        observer.events.clear();
    }

    void TearDown() override {
        if (host) {
            EXPECT_TRUE(host->violations.empty())
                << "host misuse: " << (host->violations.empty() ? "" : host->violations[0]);
        }
    }

    PAddr AllocateDirect(u64 size, s32 type = 0) {
        return mm->Allocate(0, mm->GetTotalDirectSize(), size, 0, type);
    }

    // Returns the status and discards the address, so it suits Fixed requests, where the caller
    // knows the place.
    s32 Map(VAddr addr, u64 size, Core::VMAType type, PAddr phys = Core::InvalidAddress,
            Core::MemoryMapFlags flags = Core::MemoryMapFlags::Fixed, Core::MemoryProt prot = RW,
            std::string_view name = "anon") {
        VAddr out = 0;
        return mm->MapMemory(&out, addr, size, prot, flags, type, name, false, phys);
    }

    /// Maps and expects success.
    void MustMap(VAddr addr, u64 size, Core::VMAType type, PAddr phys = Core::InvalidAddress,
                 Core::MemoryMapFlags flags = Core::MemoryMapFlags::Fixed,
                 Core::MemoryProt prot = RW) {
        // ASSERT_EQ returns from this helper only: after a failure the test body runs on.
        ASSERT_EQ(Map(addr, size, type, phys, flags, prot), Core::VmmStatus::Ok);
    }

    /// The virtual-map entry that holds addr.
    Core::VirtualMemoryArea Vma(VAddr addr) {
        // Works on a snapshot and returns a copy, so call it again after a change. Ranges are
        // half-open: an address equal to End() belongs to the next entry.
        for (const auto& vma : mm->SnapshotVirtualMap()) {
            if (addr >= vma.base && addr < vma.End()) {
                return vma;
            }
        }
        ADD_FAILURE() << "no entry at " << std::hex << addr;
        return {};
    }

    Core::DirectMemoryArea Dmem(PAddr addr) {
        for (const auto& area : mm->SnapshotDirectMap()) {
            if (addr >= area.base && addr < area.End()) {
                return area;
            }
        }
        ADD_FAILURE() << "no direct area at " << std::hex << addr;
        return {};
    }

    /// Writes bytes straight into the backing behind a guest address.
    void Poke(VAddr addr, const std::vector<u8>& bytes) {
        for (u64 i = 0; i < bytes.size(); ++i) {
            // Looked up for each byte, so the range may span pages whose backing is not
            // contiguous.
            u8* p = mm->GetAddressSpace().GetBackingPointer(addr + i);
            ASSERT_NE(p, nullptr);
            *p = bytes[i];
        }
    }

    std::vector<u8> Peek(VAddr addr, u64 size) {
        // The non-zero fill keeps bytes that were not copied from passing for zeroes.
        std::vector<u8> out(size, 0xcd);
        EXPECT_TRUE(mm->CopyFromBacking(addr, out.data(), size));
        return out;
    }

    FakeHost* host = nullptr;
    RecordingObserver observer;
    TestFileLookup lookup;
    // Declared last so that it is destroyed first: it holds pointers to observer and lookup.
    std::unique_ptr<Core::MemoryManager> mm;
};

} // namespace Test
