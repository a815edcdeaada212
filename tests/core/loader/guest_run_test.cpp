// Runs a console executable made by the test-executable builder in the real guest address
// space: its imports land in functions registered by NID, and its thread-local variables are
// separate per thread.
#include "core/aerolib/nid.h"
#include "core/code_patcher.h"
#include "core/guest_entry.h"
#include "core/libraries/libs.h"
#include "common/memory_patcher.h"
#include "core/linker.h"
#include "core/memory.h"
#include "core/tls.h"
#include "support/test_env.h"
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Host functions called by the guest run on the guest's own thread, so this variable tells them
// which thread is calling. A thread that does not set it, such as the one Execute starts, reports
// 0 and records its sum under key 0.
thread_local long g_thread_id = 0;
std::mutex g_records_mutex;
std::map<long, long> g_records;

long sceTestThreadId() {
    return g_thread_id;
}

void sceTestYield() {
    // The pause sits between the guest's writes to its thread-locals and its later reads of them.
    // It gives the other thread time to write too, so storage shared by mistake would change the
    // recorded sums.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void sceTestRecord(long key, long value) {
    std::scoped_lock lock{g_records_mutex};
    g_records[key] = value;
}

// Returns a value far from the stub's 0, so the guest's recorded sum tells which of the two was
// called.
long LateUsleep(long) {
    return 1000;
}

void RegisterTestLibrary(Core::Loader::SymbolsResolver* sym) {
    static const Libraries::Export Exports[] = {
        LIB_FUNCTION(sceTestThreadId),
        LIB_FUNCTION(sceTestYield),
        LIB_FUNCTION(sceTestRecord),
    };
    Libraries::RegisterExports(sym, Exports, "libSceTest", "libSceTest");
}

class GuestRun : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::scoped_lock lock{g_records_mutex};
            // The map is global and outlives the fixture; entries of an earlier test would
            // otherwise pass for results of this one.
            g_records.clear();
        }
        linker = std::make_unique<Core::Linker>();
        linker->SetGuestFileOpener(nullptr);
        RegisterTestLibrary(&linker->GetHLESymbols());
        ASSERT_EQ(linker->LoadModule(LOADER_GUEST_SELF), 0);
        game = linker->GetModule(0);
    }

    // Returns -1 for a key the guest never recorded, which keeps a missing record apart from a
    // recorded 0.
    long Record(long key) {
        std::scoped_lock lock{g_records_mutex};
        const auto it = g_records.find(key);
        return it == g_records.end() ? -1 : it->second;
    }

    std::unique_ptr<Core::Linker> linker;
    Core::Module* game = nullptr;
};

TEST_F(GuestRun, ImportsBindToTheRegisteredLibrary) {
    for (const auto& import : game->GetImports()) {
        SCOPED_TRACE(import.nid);
        EXPECT_EQ(import.is_stub, import.library == "libkernel");
    }
}

TEST_F(GuestRun, ThreadsHaveTheirOwnThreadLocals) {
    std::vector<u8> stacks[2];
    std::atomic<long> results[2]{};
    auto run = [&](int i) {
        g_thread_id = i + 1;
        stacks[i].resize(1_MB);
        {
            std::scoped_lock lock{linker->GetMutex()};
            Core::SetupGuestThreadTcb(*linker, false);
        }
        // The guest stack grows downwards, so it is entered at the end of the buffer. The buffer
        // must stay alive until the guest returns; stacks is therefore declared outside the
        // threads.
        results[i] = static_cast<long>(Core::RunOnGuestStack(game->entry_address, 0, 0, 0,
                                                             stacks[i].data() + stacks[i].size()));
    };
    std::thread a(run, 0);
    std::thread b(run, 1);
    a.join();
    b.join();
    // 11 + 1 and 11 + 2. If both threads added to one variable, the later result would be 14.
    EXPECT_EQ(results[0], 12);
    EXPECT_EQ(results[1], 13);
    // tls_value + tls_zeroed[3] + the stub's 0, per thread.
    EXPECT_EQ(Record(1), 12 + 2);
    EXPECT_EQ(Record(2), 13 + 4);
}

TEST_F(GuestRun, ExecuteRunsTheEntryOnGameMain) {
    char* before[1] = {nullptr};
    char** environment = before;
    // The count of 3 includes the null end: two strings fit, and LEFT=out is dropped.
    linker->SetGuestEnvironment({"HOME=/app0", "LANG=C", "LEFT=out"}, &environment, 3);
    linker->Execute({"eboot.bin", "Zeta"});
    linker->WaitForMainThread();
    // Id 0 adds nothing: 11 + 0 + the stub's 0.
    EXPECT_EQ(Record(0), 11);
    // The raw system call was refused with ENOSYS, never passed to the host.
    EXPECT_EQ(Record(300), 78);
    EXPECT_EQ(Record(100), 2);
    EXPECT_EQ(Record(101), 'Z');
    // The guest ORs both addresses and shifts right by 32, so one address at or above 4 GiB is
    // enough for a nonzero record.
    EXPECT_EQ(Record(102), 0) << "the parameter block and its strings lie below 4 GiB";
    EXPECT_EQ(linker->GetArgc(), 2);
    EXPECT_STREQ(linker->GetArgv()[1], "Zeta");
    EXPECT_EQ(linker->GetArgv()[2], nullptr);
    // The list, in guest memory as well, keeps room for its null end.
    ASSERT_NE(environment, before);
    EXPECT_LT(reinterpret_cast<u64>(environment), 1ULL << 32);
    ASSERT_STREQ(environment[0], "HOME=/app0");
    EXPECT_STREQ(environment[1], "LANG=C");
    EXPECT_EQ(environment[2], nullptr);
    EXPECT_LT(reinterpret_cast<u64>(environment[1]), 1ULL << 32);
}

} // namespace

namespace {

TEST_F(GuestRun, LateRegistrationRebindsProtectedImports) {
    linker->GetHLESymbols().AddSymbol(Core::AeroLib::NidOfName("sceKernelUsleep"), "libkernel", 1,
                                      "libkernel", reinterpret_cast<u64>(&LateUsleep),
                                      Core::Loader::SymbolType::Function);
    // The import was bound to a stub when the module loaded, so its slot needs this pass to pick
    // up the symbol just added.
    linker->RelocateAllImports();
    std::vector<u8> stack(1_MB);
    g_thread_id = 3;
    {
        std::scoped_lock lock{linker->GetMutex()};
        Core::SetupGuestThreadTcb(*linker, false);
    }
    Core::RunOnGuestStack(game->entry_address, 0, 0, 0, stack.data() + stack.size());
    EXPECT_EQ(Record(3), 11 + 3 + 6 + 1000);
}

TEST_F(GuestRun, LoadAndStartModuleRunsTheStartRoutineOnce) {
    // The flag is static and outlives each linker, so a value left from an earlier load would make
    // the check below meaningless.
    Core::Linker::needs_libc = false;
    s32 result = 0;
    const s32 index = linker->LoadAndStartModule(LOADER_GUEST_MODULE, 5, nullptr, &result);
    ASSERT_EQ(index, 1);
    EXPECT_EQ(result, 77);
    EXPECT_EQ(Record(200), 5);
    // The guest C library's marker resolves to nothing: zeroed data, and the flag is set.
    EXPECT_EQ(Record(201), 0);
    EXPECT_TRUE(Core::Linker::needs_libc);

    // Both values are overwritten with markers. Were the start routine run a second time, key 200
    // would become 6 and result 77.
    sceTestRecord(200, -1);
    result = 0;
    EXPECT_EQ(linker->LoadAndStartModule(LOADER_GUEST_MODULE, 6, nullptr, &result), 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Record(200), -1);
}

} // namespace

namespace {

TEST(QuakeInGuestMemory, SegmentsHaveTheirProtections) {
    Core::Linker linker;
    linker.SetGuestFileOpener(nullptr);
    const auto path = ::Test::FixturesDir() / "homebrew/quake/eboot.bin";
    ASSERT_EQ(linker.LoadModule(path), 0);
    const auto* game = linker.GetModule(0);
    auto* memory = Core::GetMemoryManager();
    struct Case {
        u64 offset;
        Core::MemoryProt prot;
    };
    const Case Cases[] = {
        {0x0, Core::MemoryProt::CpuRead | Core::MemoryProt::CpuExec},
        {0x8C000, Core::MemoryProt::CpuRead},
        {0x90000, Core::MemoryProt::CpuReadWrite},
        {game->aligned_base_size,
         Core::MemoryProt::CpuReadWrite | Core::MemoryProt::CpuExec}, // trampoline space
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.offset);
        Core::MemoryProt prot{};
        ASSERT_EQ(memory->QueryProtection(game->base_virtual_addr + c.offset, nullptr, nullptr,
                                          &prot),
                  0);
        EXPECT_EQ(prot, c.prot);
    }
    EXPECT_NE(MemoryPatcher::g_eboot_address, 0u);
}

} // namespace
